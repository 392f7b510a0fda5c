# A model keeps the copy a call ran on for the next call, where its script
# can neither draw nor keep anything between calls: every call must give
# what a model fresh from its script gives.

fresh_model <- function(m) model(m$script)

test_that("calls on a kept copy give the results of a fresh model", {
  lorenz <- model(file = model_example("lorenz"))
  duffing <- model(file = model_example("forced_duffing"))
  henon <- model(file = model_example("henon"))
  runs <- list(
    lorenz = function(m, par) trajectory(m, par, c(x = 1, y = 1, z = 1), time = 2, step = 0.01,
                                         progress = FALSE)$states,
    duffing = function(m, par) trajectory(m, par, c(x = 0.1, v = 0), time = 3, step = 0.01,
                                          transient = 1, progress = FALSE)$states,
    henon = function(m, par) trajectory(m, par, c(x = 0, y = 0), steps = 500,
                                        progress = FALSE)$states,
    # error-controlled and sampled runs keep their copy too: its counts, its
    # Jacobian's record and a compiled stepper must not carry over
    adaptive = function(m, par) {
      run <- function(method, ...) {
        tr <- trajectory(m, par, c(x = 1, y = 1, z = 1), times = seq(0, 2, by = 0.5),
                         method = method, rtol = 1e-8, atol = 1e-8, progress = FALSE, ...)
        tr[c("states", "accepted", "rejected", "evaluations", "jacobians", "jacobian")]
      }
      list(run("rk8pd"), run("rkf45", land = FALSE), run("msbdf"))
    },
    sampled = function(m, par) trajectory(m, par, c(x = 1, y = 1, z = 1),
                                          times = seq(1, 2, by = 0.25), step = 0.01,
                                          transient = 0.5, progress = FALSE)$states
  )
  pars <- list(
    lorenz = list(c(sigma = 10, rho = 28, beta = 8 / 3), c(sigma = 16, rho = 45.92, beta = 4)),
    duffing = list(c(delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2),
                   c(delta = 0.2, alpha = -1, beta = 1, gamma = 0.3, omega = 1)),
    henon = list(c(a = 1.4, b = 0.3), c(a = 1.2, b = 0.3))
  )
  pars$adaptive <- pars$sampled <- pars$lorenz
  models <- list(lorenz = lorenz, duffing = duffing, henon = henon, adaptive = lorenz,
                 sampled = lorenz)
  for (name in names(runs)) {
    m <- models[[name]]
    run <- runs[[name]]
    # other parameters in between are no change of the model
    first <- run(m, pars[[name]][[1]])
    other <- run(m, pars[[name]][[2]])
    again <- run(m, pars[[name]][[1]])
    expect_identical(again, first, label = name)
    expect_identical(run(fresh_model(m), pars[[name]][[2]]), other, label = name)
    expect_identical(run(fresh_model(m), pars[[name]][[1]]), first, label = name)
  }
})

test_that("a script that draws or keeps state starts afresh in every call", {
  # its calls are counted in a global: the fifth hundred fails
  counting <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
    "calls = 0",
    "function f(x, y)",
    "  calls = calls + 1",
    "  if calls > 500 then error('worn out') end",
    "  return y, -x",
    "end")))
  fails_at <- function() {
    err <- tryCatch(trajectory(counting, numeric(), c(1, 0), time = 10, step = 0.1,
                               progress = FALSE),
                    rozuz_trajectory_error = function(e) e)
    expect_s3_class(err, "rozuz_trajectory_error")
    conditionMessage(err)
  }
  expect_identical(fails_at(), fails_at())
  # a seed gives one realisation, whatever ran before
  noisy <- model(lua_model(type = '"C"', variables = '{"x", "y"}',
                           body = "function f(x, y) return y + 0.1 * rnorm(), -x end"))
  run <- function(m, seed) trajectory(m, numeric(), c(1, 0), time = 1, step = 0.01,
                                      seed = seed, progress = FALSE)$states
  a <- run(noisy, 7)
  run(noisy, 8)
  expect_identical(run(noisy, 7), a)
  expect_identical(run(fresh_model(noisy), 7), a)
  expect_false(identical(run(noisy, 8), a))
})

test_that("a kept copy serves after a failed call, and a restored model makes its own", {
  m <- model(lua_model(type = '"C"', parameters = '{"k"}', variables = '{"x"}', body = c(
    "function f(k, x)",
    "  if k < 0 then error('k must not be negative') end",
    "  return -k * x",
    "end")))
  run <- function(m, k) trajectory(m, c(k = k), c(x = 1), time = 1, step = 0.01,
                                   progress = FALSE)$states
  good <- run(m, 0.5)
  expect_error(run(m, -1), "k must not be negative", class = "rozuz_error")
  expect_identical(run(m, 0.5), good)
  # the exact solution to rk4's accuracy
  expect_equal(good[, "x"], exp(-0.5 * seq(0, 1, by = 0.01)), tolerance = 1e-9)
  path <- tempfile(fileext = ".rds")
  saveRDS(m, path)
  restored <- readRDS(path)
  unlink(path)
  expect_identical(run(restored, 0.5), good)
  expect_identical(run(m, 0.5), good)
})
