# method = "auto", the default of error-controlled trajectories: rk8pd
# until its step is held at the stability limit, then msbdf.

LORENZ_A <- lua_model("function f(s, r, b, x, y, z) return s * (y - x), x * (r - z) - y, x * y - b * z end",
                      parameters = '{"s", "r", "b"}', variables = '{"x", "y", "z"}', type = '"C"')
ROBER_A <- lua_model(
  "function f(a, b, c, x, y, z) return -a * x + c * y * z, a * x - b * y * y - c * y * z, b * y * y end",
  parameters = '{"a", "b", "c"}', variables = '{"x", "y", "z"}', type = '"C"')
VDP_A <- lua_model(c(
  "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end",
  "function Jf(mu, x, y) return 0, 1, -2 * mu * x * y - 1, mu * (1 - x * x) end"),
  parameters = '{"mu"}', variables = '{"x", "y"}', type = '"C"')

test_that("a non-stiff flow never switches and keeps rk8pd's states bit for bit", {
  m <- model(LORENZ_A)
  p <- c(s = 10, r = 28, b = 8 / 3)
  for (case in list(list(rtol = 1e-3, times = c(0, 100), land = TRUE),
                    list(rtol = 1e-6, times = seq(0, 60, by = 0.5), land = FALSE),
                    list(rtol = 1e-6, times = seq(0, 60, by = 0.5), land = TRUE),
                    list(rtol = 1e-10, times = c(0, 50), land = TRUE))) {
    label <- sprintf("rtol %g, %d times, land %s", case$rtol, length(case$times), case$land)
    run <- function(...) trajectory(m, p, c(1, 1, 1), times = case$times, rtol = case$rtol,
                                    atol = case$rtol, land = case$land, progress = FALSE, ...)
    auto <- run()
    plain <- run(method = "rk8pd")
    expect_identical(auto$method, "auto", label = label)
    expect_identical(auto$switched_at, NA_real_, label = label)
    expect_identical(auto$states, plain$states, label = label)
    expect_identical(auto$methods$method, "rk8pd", label = label)
    expect_identical(c(auto$accepted, auto$rejected), c(plain$accepted, plain$rejected),
                     label = label)
    expect_null(auto$jacobian)
  }
})

test_that("Robertson's kinetics switch to msbdf and reach the published values", {
  m <- model(ROBER_A)
  p <- c(a = 0.04, b = 3e7, c = 1e4)
  # Hairer and Wanner, Solving ODEs II, IV.10: the state at t = 40
  y40 <- c(0.7158270687, 9.185534765e-6, 0.2841637457)
  tr <- trajectory(m, p, c(1, 0, 0), times = c(0, 40), rtol = 1e-8, atol = 1e-12,
                   progress = FALSE)
  expect_identical(tr$method, "auto")
  # the fast transient ends near t = 1e-2 ... 1; the switch comes within it
  expect_true(tr$switched_at > 0 && tr$switched_at < 1)
  expect_identical(tr$methods$method, c("rk8pd", "msbdf"))
  expect_identical(tr$methods$from, c(0, tr$switched_at))
  expect_identical(colSums(tr$methods[c("evaluations", "jacobians", "accepted", "rejected")]),
                   c(evaluations = tr$evaluations, jacobians = tr$jacobians,
                     accepted = tr$accepted, rejected = tr$rejected))
  expect_true(tr$land)
  expect_identical(tr$jacobian, "auto")
  expect_equal(unname(tr$states[2L, ]), y40, tolerance = 1e-6)
  expect_output(print(tr), sprintf("stiff from t = %s on: rk8pd then msbdf",
                                   format(tr$switched_at)), fixed = TRUE)
  # rk8pd alone needs many times the steps at its stability limit
  rk <- trajectory(m, p, c(1, 0, 0), times = c(0, 40), rtol = 1e-8, atol = 1e-12,
                   method = "rk8pd", progress = FALSE)
  expect_gt(rk$accepted, 20 * tr$accepted)
})

test_that("a switch within dense output goes on landing, every output time in order", {
  skip_if_not_installed("deSolve")
  field <- function(t, y, p) list(c(-0.04 * y[1] + 1e4 * y[2] * y[3],
                                    0.04 * y[1] - 3e7 * y[2]^2 - 1e4 * y[2] * y[3],
                                    3e7 * y[2]^2))
  times <- c(0, 1e-4, 1e-3, seq(0.01, 4, by = 0.01))
  ref <- deSolve::radau(c(1, 0, 0), times, field, NULL, rtol = 1e-12, atol = 1e-16)[, 2:4]
  tr <- trajectory(model(ROBER_A), c(a = 0.04, b = 3e7, c = 1e4), c(1, 0, 0), times = times,
                   rtol = 1e-8, atol = 1e-12, land = FALSE, progress = FALSE)
  expect_true(is.finite(tr$switched_at))
  expect_identical(dim(tr$states), c(length(times), 3L))
  expect_equal(unname(tr$states), unname(ref), tolerance = 1e-6)
})

test_that("van der Pol at mu = 1000 switches and follows the slow manifold", {
  skip_if_not_installed("deSolve")
  field <- function(t, y, mu) list(c(y[2], mu * (1 - y[1]^2) * y[2] - y[1]))
  times <- c(0, 500, 1500, 3000)
  ref <- deSolve::radau(c(2, 0), times, field, 1000, rtol = 1e-10, atol = 1e-10)[, 2]
  tr <- trajectory(model(VDP_A), c(mu = 1000), c(x = 2, y = 0), times = times, rtol = 1e-8,
                   atol = 1e-8, progress = FALSE)
  expect_true(tr$switched_at > 0 && tr$switched_at < 500)
  # the script's Jf is the one the implicit part took
  expect_identical(tr$jacobian, "script")
  expect_equal(unname(tr$states[, "x"]), unname(ref), tolerance = 1e-5)
})

test_that("a decay too stiff for rk8pd within maxsteps passes with the default", {
  # x' = -1e12 x: rk8pd's steps stay near 5e-12 (its maxsteps error is in
  # test-stiff.R); after the switch x is 0 within atol
  m <- model(lua_model("function f(k, x) return -k * x end", parameters = '{"k"}', type = '"C"'))
  tr <- trajectory(m, c(k = 1e12), c(x = 1), times = c(0, 1e-9, 1), maxsteps = 5000,
                   progress = FALSE)
  expect_true(tr$switched_at < 1e-9)
  expect_lt(max(abs(tr$states[2:3, "x"] - exp(-c(1000, 1e12)))), 1e-6)
})

test_that("a model that draws or keeps values between calls runs on rk8pd alone", {
  # stiff decays whose f depends on its stream or on how often it ran: a
  # look at the Jacobian would evaluate f and change what follows
  cases <- list(
    draws = "function f(k, x) return -k * x * (1 + 1e-9 * runif()) end",
    keeps = c("calls = 0",
              "function f(k, x) calls = calls + 1; return -k * x * (1 + 1e-12 * (calls % 2)) end"))
  for (name in names(cases)) {
    m <- model(lua_model(cases[[name]], parameters = '{"k"}', type = '"C"'))
    run <- function(...) trajectory(m, c(k = 1e4), c(x = 1), times = c(0, 0.05), seed = 7,
                                    progress = FALSE, ...)
    auto <- run()
    expect_identical(auto$switched_at, NA_real_, label = name)
    expect_identical(auto$states, run(method = "rk8pd")$states, label = name)
  }
})
