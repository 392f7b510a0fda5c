# The Jacobian of a return map: the derivative of the integration, from the
# flow's variational equations with the crossing time's correction.

# A saddle cycle: r' = mu r (1 - r^2), theta' = 1 + beta (r^2 - 1), z' = lam z.
# The cycle r = 1, z = 0 has the period 2 pi and the multipliers
# exp(-4 pi mu) (radial) and exp(2 pi lam); off the cycle the angular speed,
# and with it the return time, depends on r.  No Jf: the automatic Jacobian
# of the field goes into the variational equations.
saddle <- model('name = "saddle"; description = "a saddle cycle"; type = "C"
parameters = {"mu", "lam", "beta"}; variables = {"x", "y", "z"}
function f(mu, lam, beta, x, y, z)
  local r2 = x * x + y * y
  local q, w = mu * (1 - r2), 1 + beta * (r2 - 1)
  return q * x - w * y, q * y + w * x, lam * z
end')
saddle_par <- c(mu = 1, lam = 0.1, beta = 0.3)

# The return to the half-plane at angle phi (crossed counterclockwise) in
# closed form: with c = 1 / r0^2 - 1, r(t)^2 = 1 / (1 + c e^(-2 mu t)) and
# theta(t) = t + beta / (2 mu) log((1 + c e^(-2 mu t)) / (1 + c)); the
# return time T solves theta(T) = 2 pi.  The map's variables are x (the
# plane fixes y = x tan phi) and z.  Gives the image and the Jacobian.
saddle_return <- function(par, phi, x0, z0) {
  mu <- par[["mu"]]; lam <- par[["lam"]]; beta <- par[["beta"]]
  r0 <- x0 / cos(phi); cc <- 1 / r0^2 - 1
  theta <- function(t) t + beta / (2 * mu) * log((1 + cc * exp(-2 * mu * t)) / (1 + cc))
  T <- uniroot(function(t) theta(t) - 2 * pi, c(pi, 4 * pi), tol = 1e-15)$root
  E <- exp(-2 * mu * T)
  r <- (1 + cc * E)^-0.5
  # implicit differentiation of theta(T, c) = 2 pi; d theta / dt is the angular speed
  dT_dc <- -beta / (2 * mu) * (E / (1 + cc * E) - 1 / (1 + cc)) / (1 + beta * (r^2 - 1))
  dr_dc <- -0.5 * E * (1 + cc * E)^-1.5 + mu * cc * E * (1 + cc * E)^-1.5 * dT_dc
  dc_dx0 <- -2 / r0^3 / cos(phi)
  growth <- exp(lam * T)
  list(image = c(r * cos(phi), z0 * growth), time = T,
       jacobian = matrix(c(cos(phi) * dr_dc * dc_dx0, z0 * lam * growth * dT_dc * dc_dx0,
                           0, growth), 2))
}

test_that("a return map's Jacobian is its derivative, off and on a saddle cycle", {
  phi <- 0.5
  plane <- c(x = -sin(phi), y = cos(phi), z = 0)
  rm <- return_map(saddle, plane = plane, direction = 1, step = 0.01)
  expect_identical(rm$variables, c("x", "z"))
  # off the cycle the return time moves with the start: the crossing-time
  # term and the plane's slant both enter
  for (start in list(c(1.2, 0.5), c(0.85, -0.3))) {
    v <- c(x = start[1] * cos(phi), z = start[2])
    exact <- saddle_return(saddle_par, phi, v[["x"]], v[["z"]])
    expect_equal(unname(model_f(rm, saddle_par, v)), exact$image, tolerance = 1e-8)
    J <- model_jacobian(rm, saddle_par, v)
    expect_identical(dimnames(J), list(c("x", "z"), c("x", "z")))
    expect_equal(unname(J), exact$jacobian, tolerance = 1e-7)
    # the differences of the map still answer method = "numeric"
    expect_equal(unname(model_jacobian(rm, saddle_par, v, method = "numeric")),
                 exact$jacobian, tolerance = 1e-6)
  }
  # on the cycle: the small multiplier exp(-4 pi) = 3.5e-6 to the stepper's
  # error, where differences of the map lose a part in 1e5 of it
  cy <- find_cycle(rm, saddle_par, c(x = 1.01 * cos(phi), z = 0.001), period = 1)
  expect_true(cy$converged)
  expect_equal(unname(cy$point), c(cos(phi), 0), tolerance = 1e-9)
  expect_equal(cy$moduli, c(exp(2 * pi * saddle_par[["lam"]]), exp(-4 * pi * saddle_par[["mu"]])),
               tolerance = 1e-7)
  expect_identical(cy$jacobian, "variational")
})

test_that("the Rossler section's contracting exponent is the flow's third times the return time", {
  rossler <- model(file = model_example("rossler"))
  p <- c(a = 0.2, b = 0.2, c = 5.7)
  rm <- return_map(rossler, plane = c(x = 1), direction = 1, step = 0.01)
  start <- trajectory(rm, p, c(y = -5, z = 0.02), steps = 1, transient = 50)$states[2, ]
  expect_no_warning(l <- lyapunov(rm, p, start, steps = 1000))
  expect_identical(attr(l, "jacobian"), "variational")
  # the mean return time over the same attractor, from the flow's crossings
  pc <- poincare(rossler, p, c(x = 0, y = -5, z = 0.02), plane = c(x = 1), direction = 1,
                 time = 20000, step = 0.01, transient = 100)
  mean_return <- mean(diff(pc$time))
  # the flow's exponents (Wolf, Swift, Swinney and Vastano 1985): 0.0714, 0, -5.3943;
  # a return contracts volumes by e^-38 at most, beyond the Jacobian's entries
  expect_equal(l[[2]], -5.3943 * mean_return, tolerance = 0.01)
  expect_equal(l[[1]], 0.0714 * mean_return, tolerance = 0.1)
})

test_that("only an exact Jacobian is said to meet a critical point", {
  # the duals cannot follow tostring(), so the Jacobian is by differences;
  # above 1/2 the map is constant, and the orbit from 0.3 is there every
  # other step (0.777, 0.4, 0.888, 0.4, ...)
  kicked <- model(lua_model(paste(
    "function f(r, x) local s = tostring(x)",
    "if x > 0.5 then return 0.4 end return r * x * (1 - x) end"), parameters = '{"r"}'))
  said <- character()
  l <- withCallingHandlers(lyapunov(kicked, c(r = 3.7), 0.3, steps = 100),
                           warning = function(w) {
                             said <<- c(said, conditionMessage(w))
                             invokeRestart("muffleWarning")
                           })
  expect_identical(attr(l, "jacobian"), "numeric")
  expect_identical(c(l), c(lambda1 = -Inf))
  expect_match(said, "automatic Jacobian was refused", all = FALSE)
  expect_match(said, "Jacobian \\(numeric\\) maps frame direction 1 to zero at 50 of 100 steps",
               all = FALSE)
  expect_false(any(grepl("critical point of the map", said)))
})
