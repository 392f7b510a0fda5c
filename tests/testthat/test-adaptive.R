# Error-controlled integration of flows: trajectory(..., times =).

OSC <- lua_model(c(
  "function f(w, x, v) return v, -w * w * x end",
  "function Jf(w, x, v) return 0, 1, -w * w, 0 end"),
  parameters = '{"w"}', variables = '{"x", "v"}', type = '"C"')
# x' = -2x + y, y' = x - 2y: eigenvalues -1 and -3; no Jf, so the implicit
# methods take their Jacobian by differences
LINEAR <- lua_model("function f(x, y) return -2 * x + y, x - 2 * y end",
                    variables = '{"x", "y"}', type = '"C"')
DECAY <- lua_model("function f(k, x) return -k * x end", parameters = '{"k"}', type = '"C"')
VDP <- lua_model(c(
  "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end",
  "function Jf(mu, x, y) return 0, 1, -2 * mu * x * y - 1, mu * (1 - x * x) end"),
  parameters = '{"mu"}', variables = '{"x", "y"}', type = '"C"')

# the error at each output time in units of the tolerance atol + rtol |y|
scaled_error <- function(states, exact, tol) max(abs(states - exact) / (tol + tol * abs(exact)))

test_that("every adaptive method meets its tolerance against closed forms", {
  cases <- list(
    oscillator = list(m = model(OSC), par = c(w = 2), var = c(x = 1, v = 0),
                      times = seq(0, pi, length.out = 9),
                      exact = function(t) cbind(cos(2 * t), -2 * sin(2 * t))),
    linear = list(m = model(LINEAR), par = numeric(0), var = c(x = 1, y = 0),
                  times = c(0, 0.1, 0.5, 1, 2, 5),
                  exact = function(t) cbind(exp(-t) + exp(-3 * t), exp(-t) - exp(-3 * t)) / 2),
    decay = list(m = model(DECAY), par = c(k = 0.7), var = c(x = 3),
                 times = c(1, 1.5, 4, 10), exact = function(t) cbind(3 * exp(-0.7 * (t - 1)))))
  for (name in names(cases)) for (method in adaptive_methods()) {
    cs <- cases[[name]]
    err <- c()
    for (tol in c(1e-6, 1e-9)) {
      tr <- trajectory(cs$m, cs$par, cs$var, times = cs$times, method = method, rtol = tol,
                       atol = tol)
      label <- sprintf("%s, %s, tol %g", name, method, tol)
      expect_identical(tr$time, cs$times, label = label)
      expect_identical(unname(tr$states[1L, ]), unname(cs$var), label = label)
      exact <- cs$exact(cs$times)
      # the high-order one-step methods keep the error at every output time
      # within the tolerance itself
      if (method %in% c("rk8pd", "bsimp"))
        expect_lt(scaled_error(unname(tr$states), exact, tol), 1, label = label)
      err[as.character(tol)] <- max(abs(unname(tr$states) - exact))
      expect_gt(tr$evaluations, tr$accepted, label = label)
    }
    # the tolerance bounds each step's error, so the error at the output
    # times falls with it: by 1000^(p / (p + 1)) for a method of order p,
    # at least 30 for the first-order rk1imp, unless it is at rounding level
    expect_true(err[["1e-09"]] < err[["1e-06"]] / 25 || err[["1e-06"]] < 1e-12,
                label = sprintf("%s, %s: errors %s", name, method, paste(format(err), collapse = ", ")))
  }
})

test_that("adaptive states agree with deSolve's lsoda and radau at tight tolerances", {
  skip_if_not_installed("deSolve")
  m <- model(VDP)
  times <- seq(0, 10, by = 0.5)
  field <- function(t, y, mu) list(c(y[2], mu * (1 - y[1]^2) * y[2] - y[1]))
  ref_l <- deSolve::lsoda(c(2, 0), times, field, 1, rtol = 1e-12, atol = 1e-12)[, 2:3]
  ref_r <- deSolve::radau(c(2, 0), times, field, 1, rtol = 1e-12, atol = 1e-12)[, 2:3]
  expect_lt(max(abs(ref_l - ref_r)), 1e-8)
  for (method in c("rkf45", "rkck", "rk8pd", "msadams", "rk4imp", "bsimp", "msbdf")) {
    tr <- trajectory(m, c(mu = 1), c(x = 2, y = 0), times = times, method = method,
                     rtol = 1e-10, atol = 1e-10)
    expect_lt(max(abs(unname(tr$states) - unname(ref_l))), 1e-6, label = method)
  }
})

test_that("a stiff van der Pol oscillator takes about as many implicit steps as deSolve's", {
  skip_if_not_installed("deSolve")
  # mu = 1000 over one period, (3 - 2 log 2) mu ~ 1614
  m <- model(VDP)
  times <- seq(0, 1600, by = 100)
  field <- function(t, y, mu) list(c(y[2], mu * (1 - y[1]^2) * y[2] - y[1]))
  l <- deSolve::lsoda(c(2, 0), times, field, 1000, rtol = 1e-6, atol = 1e-6)
  r <- deSolve::radau(c(2, 0), times, field, 1000, rtol = 1e-6, atol = 1e-6)
  most <- max(attr(l, "istate")[2L], attr(r, "istate")[2L])
  for (method in c("msbdf", "bsimp")) {
    tr <- trajectory(m, c(mu = 1000), c(x = 2, y = 0), times = times, method = method,
                     rtol = 1e-6, atol = 1e-6)
    expect_lt(tr$accepted + tr$rejected, 10 * most, label = method)
    expect_lt(max(abs(tr$states[, "x"] - l[, 2])), 1e-2, label = method)
  }
  # without Jf the Jacobian comes from differences, at the same cost in steps
  nojf <- model(sub("function Jf[^\n]*", "", VDP))
  tr <- trajectory(nojf, c(mu = 1000), c(x = 2, y = 0), times = times, method = "msbdf",
                   rtol = 1e-6, atol = 1e-6)
  expect_lt(tr$accepted + tr$rejected, 10 * most)
  expect_gt(tr$jacobians, 0)
})

test_that("a transient runs up to the first output time and the counts are reported", {
  m <- model(DECAY)
  tr <- trajectory(m, c(k = 1), c(x = 1), times = c(0, 1), transient = 2, method = "rk8pd",
                   rtol = 1e-10, atol = 1e-12)
  expect_equal(unname(tr$states[, "x"]), exp(-c(2, 3)), tolerance = 1e-9)
  expect_identical(tr$transient, 2)
  out <- capture.output(print(tr))
  expect_match(out[1L], "rk8pd, adaptive (rtol 1e-10, atol 1e-12)", fixed = TRUE)
  expect_match(out[3L], sprintf("%d accepted, %d rejected; %d evaluations of f",
                                tr$accepted, tr$rejected, tr$evaluations), fixed = TRUE)
  expect_match(capture.output(print(summary(tr)))[2L], "accepted", fixed = TRUE)
  # the default method, and one output time: the start state alone
  one <- trajectory(m, c(k = 1), c(x = 5), times = 3)
  expect_identical(one$method, "auto")
  expect_identical(unname(one$states[, "x"]), 5)
  expect_identical(one$accepted, 0)
})

test_that("fixed steps keep the states at the output times only", {
  m <- model(OSC)
  times <- c(0.5, 0.6, 1.5, 3.5)
  tr <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = times, step = 0.001,
                   transient = 0.25)
  # from (1, 0) at t = 0.25, the state at t is (cos 2(t - 0.25), -2 sin 2(t - 0.25))
  exact <- cbind(cos(2 * (times - 0.25)), -2 * sin(2 * (times - 0.25)))
  expect_identical(tr$time, times)
  expect_lt(max(abs(unname(tr$states) - exact)), 1e-10)
  # the same bits as the full run, of which they are rows
  full <- trajectory(m, c(w = 2), c(x = 1, v = 0), time = 3, step = 0.001, transient = 0.25)
  expect_identical(tr$states, full$states[c(1, 101, 1001, 3001), ])
  expect_match(capture.output(print(tr))[2L], "3000 steps, t from 0.5 to 3.5, 4 states kept",
               fixed = TRUE)
  expect_error(trajectory(m, c(w = 2), c(1, 0), times = c(0, 0.15, 0.3), step = 0.1),
               "times[2] - times[1] = 0.15 is not a whole multiple of 'step' (0.1)", fixed = TRUE)
})

test_that("bad adaptive arguments are clear errors", {
  flow <- model(DECAY)
  map <- model(lua_model())
  p <- c(k = 1)
  cases <- list(
    list(quote(trajectory(flow, p, 1, times = c(0, 2, 1))), "times[3] = 1 does not come after times[2] = 2"),
    list(quote(trajectory(flow, p, 1, times = c(0, 1, 1))), "'times' must increase"),
    list(quote(trajectory(flow, p, 1, times = c(0, NaN))), "'times' must be a vector of finite numbers"),
    list(quote(trajectory(flow, p, 1, times = c(0, Inf))), "finite numbers"),
    list(quote(trajectory(flow, p, 1, times = "a")), "finite numbers"),
    list(quote(trajectory(flow, p, 1, times = 0:1, rtol = 0)), "'rtol' must be a positive"),
    list(quote(trajectory(flow, p, 1, times = 0:1, atol = -1)), "'atol' must be a positive"),
    list(quote(trajectory(flow, p, 1, times = 0:1, rtol = NA)), "'rtol' must be a positive"),
    list(quote(trajectory(flow, p, 1, times = 0:1, method = "gear2")),
         "method 'gear2' takes fixed steps only"),
    list(quote(trajectory(flow, p, 1, times = 0:1, method = "rk9")), "'method' must be one of"),
    list(quote(trajectory(flow, p, 1, times = 0:1, time = 1)), "not both"),
    list(quote(trajectory(flow, p, 1, times = 0:1, step = 0.1, rtol = 1e-3)),
         "with 'step' the steps are fixed"),
    list(quote(trajectory(flow, p, 1, time = 1, step = 0.1, rtol = 1e-3)), "give the output 'times'"),
    list(quote(trajectory(map, numeric(0), 1, times = 0:1)), "is a map"),
    list(quote(trajectory(flow, p, 1, times = 0:1, transient = -1)), "'transient' must be"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], fixed = TRUE, label = deparse(cs[[1L]]))
})

test_that("a failing field stops with the script's message and the states so far", {
  m <- model(lua_model("function f(x) if x > 2 then error('too big') end return x end",
                       type = '"C"'))
  err <- tryCatch(trajectory(m, numeric(0), c(x = 1), times = c(0, 0.5, 1, 2)),
                  rozuz_trajectory_error = function(e) e)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_match(conditionMessage(err), "too big", fixed = TRUE)
  # x = exp(t) passes 2 at t = log(2) ~ 0.69: the states at 0 and 0.5 were reached
  expect_identical(nrow(err$states), 2L)
  expect_equal(unname(err$states[, "x"]), exp(c(0, 0.5)), tolerance = 1e-5)
  expect_true(err$time >= 0.5 && err$time < log(2))
  # the model is still usable afterwards
  expect_equal(unname(model_f(m, numeric(0), 1)), 1)
})

test_that("stepping past where the field blows up is an error, not a hang", {
  m <- model(lua_model("function f(x) return x * x end", type = '"C"'))
  # x' = x^2, x(0) = 1: x = 1 / (1 - t) reaches infinity at t = 1
  err <- tryCatch(trajectory(m, numeric(0), c(x = 1), times = c(0, 0.5, 2), method = "rkf45"),
                  error = function(e) e)
  if (inherits(err, "rozuz_trajectory")) {
    # GSL may step across the pole with non-finite states, which are kept
    expect_false(is.finite(err$states[3L, "x"]))
  } else {
    expect_s3_class(err, "rozuz_trajectory_error")
    expect_equal(unname(err$states[2L, "x"]), 2, tolerance = 1e-5)
  }
})

test_that("Ctrl-C stops a long adaptive integration within a second", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  setup <- sprintf("m <- model(%s)", deparse(OSC))
  call <- 'trajectory(m, c(w = 1), c(x = 1, v = 0), times = c(0, 1e9), method = "rk2",
                      rtol = 1e-10, atol = 1e-10, progress = FALSE, maxsteps = Inf)'
  res <- interrupt_child(setup, call, after = "model_f(m, c(w = 1), c(1, 0))")
  expect_identical(res$outcome, "interrupt")
  expect_lt(res$lag, 1)
  expect_identical(res$after, c(x = 0, v = -1))
})

test_that("dense output: states within the steps to the tolerance, the steps independent of the output times", {
  m <- model(OSC)
  explicit <- method_names(adaptive = TRUE, implicit = FALSE)
  one_step <- setdiff(explicit, "msadams")
  for (method in one_step) {
    few <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = c(0, 10), method = method,
                      rtol = 1e-9, atol = 1e-9, land = FALSE)
    t <- seq(0, 10, length.out = 1001)
    many <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = t, method = method, rtol = 1e-9,
                       atol = 1e-9, land = FALSE)
    expect_false(many$land, label = method)
    # the same steps, and the last time landed on as with two output times
    expect_identical(c(many$accepted, many$rejected), c(few$accepted, few$rejected),
                     label = method)
    expect_identical(many$states[1001L, ], few$states[2L, ], label = method)
    # each state within a step is a step of the method from the step's start
    exact <- cbind(cos(2 * t), -2 * sin(2 * t))
    expect_lt(max(abs(unname(many$states) - exact)), 1e-6, label = method)
    # landing on every output time cuts steps
    landed <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = t, method = method,
                         rtol = 1e-9, atol = 1e-9)
    expect_true(landed$land, label = method)
    expect_gt(landed$accepted, many$accepted, label = method)
  }
  # more output times in a step than a batch holds: the rest come in the next
  t <- seq(0, 10, length.out = 40001)
  full <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = t, rtol = 1e-6, atol = 1e-6,
                     land = FALSE)
  two <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = c(0, 10), rtol = 1e-6, atol = 1e-6,
                    land = FALSE)
  expect_lt(two$accepted, 100)
  expect_identical(full$accepted, two$accepted)
  expect_lt(max(abs(unname(full$states) - cbind(cos(2 * t), -2 * sin(2 * t)))), 1e-4)
  # a multistep method has no step from a given state: it lands
  ms <- trajectory(m, c(w = 2), c(x = 1, v = 0), times = c(0, 1, 2), method = "msadams",
                   land = FALSE)
  expect_true(ms$land)
  # a forced flow's clock in the states within a step: x' = cos(t), x = sin(t)
  forced <- model(lua_model(c("forced = true", "function f(t, x) return math.cos(t) end"),
                            type = '"C"'))
  t <- seq(0, 6, by = 0.05)
  for (method in c("rk2", "rk4")) {
    tr <- trajectory(forced, NULL, c(x = 0), times = t, method = method, rtol = 1e-10,
                     atol = 1e-10, land = FALSE)
    expect_lt(max(abs(tr$states[, "x"] - sin(t))), 1e-7, label = method)
  }
})

test_that("dense output follows deSolve's lsoda on the Lorenz flow, and land is checked", {
  skip_if_not_installed("deSolve")
  lorenz <- model(file = model_example("lorenz"))
  p <- c(sigma = 10, rho = 28, beta = 8 / 3)
  t <- seq(0, 5, by = 0.01)
  tr <- trajectory(lorenz, p, c(x = 1, y = 1, z = 1), times = t, rtol = 1e-11, atol = 1e-11,
                   land = FALSE)
  field <- function(t, u, q) list(c(10 * (u[2] - u[1]), u[1] * (28 - u[3]) - u[2],
                                    u[1] * u[2] - 8 / 3 * u[3]))
  ref <- deSolve::lsoda(c(x = 1, y = 1, z = 1), t, field, NULL, rtol = 1e-12, atol = 1e-12)
  expect_lt(max(abs(unname(tr$states) - unname(ref[, -1L]))), 1e-6)
  expect_error(trajectory(lorenz, p, c(x = 1, y = 1, z = 1), times = t, land = NA),
               "'land' must be TRUE or FALSE", fixed = TRUE)
  expect_error(trajectory(lorenz, p, c(x = 1, y = 1, z = 1), time = 1, step = 0.1, land = FALSE),
               "'land' are for adaptive steps", fixed = TRUE)
})
