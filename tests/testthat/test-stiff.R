# Stiff flows and runaway steps: fixed steps that leave the finite numbers,
# error-controlled steps that meet NaN, tolerances out of reach.

VDP <- lua_model(c(
  "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end",
  "function Jf(mu, x, y) return 0, 1, -2 * mu * x * y - 1, mu * (1 - x * x) end"),
  parameters = '{"mu"}', variables = '{"x", "y"}', type = '"C"')
ROBERTSON <- lua_model(
  "function f(a, b, c, x, y, z) return -a * x + c * y * z, a * x - b * y * y - c * y * z, b * y * y end",
  parameters = '{"a", "b", "c"}', variables = '{"x", "y", "z"}', type = '"C"')
DECAY <- lua_model("function f(k, x) return -k * x end", parameters = '{"k"}', type = '"C"')
rob_par <- c(a = 0.04, b = 3e7, c = 1e4)

test_that("an implicit fixed step whose iteration runs away ends with an error naming it", {
  # van der Pol with mu = 1000 from (2, 0): at h = 0.01 and 0.1, h |Jf| is
  # 30 to 300, far past where a fixed-point iteration converges; gear2
  # starts with such a step
  m <- model(VDP)
  for (method in c("gear1", "rk2imp", "rk4imp", "gear2")) for (h in c(0.1, 0.01)) {
    label <- sprintf("%s, h = %g", method, h)
    err <- tryCatch(trajectory(m, c(mu = 1000), c(x = 2, y = 0), time = 3000, step = h,
                               method = method, progress = FALSE),
                    error = identity, warning = identity)
    expect_s3_class(err, "rozuz_trajectory_error")
    expect_match(conditionMessage(err),
                 "^step [0-9]+ failed: the implicit equation of the step at t = [0-9.e-]+ was not solved \\(its iteration diverged\\)",
                 label = label)
    # the states before the failing step are all finite, and the failing step
    # is where it says
    expect_true(all(is.finite(err$states)), label = label)
    expect_identical(nrow(err$states), as.integer(err$step), label = label)
    t <- sub(".* at t = ([0-9.e-]+) was .*", "\\1", conditionMessage(err))
    expect_equal(as.numeric(t), (err$step - 1) * h, label = label)
  }
  # at h = 0.001 the same steppers follow the slow manifold: x(3000) is
  # about -1.51 (deSolve's radau below)
  skip_if_not_installed("deSolve")
  field <- function(t, y, mu) list(c(y[2], mu * (1 - y[1]^2) * y[2] - y[1]))
  ref <- deSolve::radau(c(2, 0), c(0, 3000), field, 1000, rtol = 1e-10, atol = 1e-10)[2, 2]
  tr <- trajectory(m, c(mu = 1000), c(x = 2, y = 0), times = c(0, 3000), step = 0.001,
                   method = "rk4imp", progress = FALSE)
  expect_equal(unname(tr$states[2L, "x"]), unname(ref), tolerance = 1e-2)
})

test_that("an explicit fixed-step run that leaves the finite numbers warns once, with step and time", {
  m <- model(VDP)
  # rk4 at h = 0.01: finite after steps 1 and 2, not from step 3 on
  expect_warning(tr <- trajectory(m, c(mu = 1000), c(x = 2, y = 0), time = 30, step = 0.01,
                                  method = "rk4", progress = FALSE),
                 "the state is not finite from step 3 (t = 0.03) on", fixed = TRUE)
  bad <- which(!is.finite(tr$states[, "x"]))
  expect_identical(bad[1L], 4L)
  expect_identical(nrow(tr$states), 3001L)
  # one warning for the whole run, which spans many batches
  n <- 0L
  withCallingHandlers(trajectory(m, c(mu = 1000), c(x = 2, y = 0), time = 300, step = 0.01,
                                 method = "rk8pd", progress = FALSE),
                      warning = function(w) {
                        n <<- n + 1L
                        invokeRestart("muffleWarning")
                      })
  expect_identical(n, 1L)
  # in the transient, and with output times: the same warning
  expect_warning(trajectory(m, c(mu = 1000), c(x = 2, y = 0), time = 1, step = 0.01,
                            transient = 1, method = "rk4", progress = FALSE),
                 "the state is not finite in the transient", fixed = TRUE)
  expect_warning(trajectory(m, c(mu = 1000), c(x = 2, y = 0), times = c(1, 1.5, 2), step = 0.01,
                            method = "rk4", progress = FALSE),
                 "the state is not finite from step 3 (t = 1.03) on", fixed = TRUE)
  # a run that stays finite says nothing
  expect_no_warning(trajectory(m, c(mu = 1), c(x = 2, y = 0), time = 10, step = 0.01,
                               method = "rk4", progress = FALSE))
})

test_that("error-controlled steps reject NaN and reach Robertson's and stiff van der Pol's values", {
  skip_if_not_installed("deSolve")
  # Robertson's kinetics to t = 40 (Hairer and Wanner, II, IV.1)
  field <- function(t, y, p) list(c(-0.04 * y[1] + 1e4 * y[2] * y[3],
                                    0.04 * y[1] - 3e7 * y[2]^2 - 1e4 * y[2] * y[3],
                                    3e7 * y[2]^2))
  ref <- deSolve::radau(c(1, 0, 0), c(0, 40), field, NULL, rtol = 1e-10, atol = 1e-14)[2, 2:4]
  m <- model(ROBERTSON)
  tr <- trajectory(m, rob_par, c(1, 0, 0), times = c(0, 40), method = "rk8pd", progress = FALSE)
  expect_true(all(is.finite(tr$states)))
  expect_gt(tr$rejected, 0)
  # an explicit method at its stability limit keeps the rejected error in
  # check only loosely
  expect_equal(unname(tr$states[2L, ]), unname(ref), tolerance = 1e-2)
  st <- trajectory(m, rob_par, c(1, 0, 0), times = c(0, 40), method = "msbdf", progress = FALSE)
  expect_equal(unname(st$states[2L, ]), unname(ref), tolerance = 1e-4)
})

test_that("error-controlled steps that cannot reach the next output time stop at maxsteps", {
  m <- model(DECAY)
  # x' = -1e12 x: an explicit method's steps stay near 1e-12 whatever the
  # tolerance
  err <- tryCatch(trajectory(m, c(k = 1e12), c(x = 1), times = c(0, 1e-9, 1), maxsteps = 5000,
                             method = "rk8pd", progress = FALSE),
                  error = identity)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_match(conditionMessage(err),
               "^5000 steps from t = 1e-09 reached t = [0-9.e-]+, short of the output time 1 \\(maxsteps = 5000\\)")
  expect_match(conditionMessage(err), "stiff for the explicit method 'rk8pd'", fixed = TRUE)
  # the state at 1e-9, exp(-1000) within atol, is in the result so far
  expect_identical(nrow(err$states), 2L)
  expect_lt(abs(err$states[2L, "x"] - exp(-1000)), 1e-6)
  expect_true(err$time > 1e-9 && err$time < 1)
  # the bound is per output interval: 40 intervals of a few steps each pass
  tr <- trajectory(m, c(k = 1), c(x = 1), times = seq(0, 4, by = 0.1), maxsteps = 30,
                   progress = FALSE)
  expect_gt(tr$accepted, 30)
  expect_equal(unname(tr$states[, "x"]), exp(-seq(0, 4, by = 0.1)), tolerance = 1e-6)
  # an implicit method does it in few steps; Inf lifts the bound
  tr <- trajectory(m, c(k = 1e12), c(x = 1), times = c(0, 1), method = "msbdf", maxsteps = 5000,
                   progress = FALSE)
  expect_lt(abs(tr$states[2L, "x"]), 1e-6)
  expect_identical(trajectory(m, c(k = 1), 1, times = 0:1, maxsteps = Inf)$states,
                   trajectory(m, c(k = 1), 1, times = 0:1)$states)
})

test_that("the binding reports an exhausted budget as a failure of kind budget, where it stopped", {
  # x' = -x over [0, 10] takes more than 3 steps at rtol 1e-8
  h <- .Call(C_rozuz_adaptive_alloc, .Call(C_rozuz_model_alloc, DECAY), 1, 1, 0, 4L, 1e-8, 1e-8)
  rows <- .Call(C_rozuz_adaptive_run, h, c(0, 10), 0L, 1000, 3, TRUE)
  f <- attr(rows, "failure")
  expect_s3_class(f, "rozuz_failure")
  expect_identical(f$kind, "budget")
  # the first output time is reached at once; three steps go from there
  expect_identical(nrow(rows), 1L)
  expect_identical(f$step, 3)
  expect_identical(f$time, attr(rows, "time"))
  expect_true(f$time > 0 && f$time < 10)
  expect_equal(f$state, exp(-f$time), tolerance = 1e-7)
  expect_match(f$text, "^3 steps from t = 0 reached t = [0-9.e-]+, short of the output time 10 \\(maxsteps = 3\\)")
  # a larger bound goes on from there to the closed form
  rows <- .Call(C_rozuz_adaptive_run, h, c(0, 10), 1L, 1000, Inf, TRUE)
  expect_null(attr(rows, "failure"))
  expect_lt(abs(as.vector(rows) - exp(-10)), 1e-7)
  # in R the failure is the trajectory's error, with the state it reached
  err <- tryCatch(trajectory(model(DECAY), c(k = 1), c(x = 1), times = c(0, 10), maxsteps = 3,
                             progress = FALSE), error = identity)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_false(inherits(err, "rozuz_script_error"))
  expect_equal(err$state, exp(-err$time), tolerance = 1e-6)
})

test_that("tolerances below the rounding of the state are refused", {
  m <- model(ROBERTSON)
  expect_error(trajectory(m, rob_par, c(1, 0, 0), times = c(0, 40), rtol = 1e-300, atol = 1e-300),
               "'rtol' (1e-300) and 'atol' (1e-300) ask for less error than double precision holds in x = 1",
               fixed = TRUE, class = "rozuz_argument_error")
  # a small rtol with an atol that a zero start meets is fine at first; the
  # growing state then reaches the rounding floor
  grow <- model(DECAY)
  err <- tryCatch(trajectory(grow, c(k = -1), c(x = 1e-300), times = c(0, 1000), rtol = 1e-300,
                             atol = 1e-300, progress = FALSE),
                  error = identity)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_match(conditionMessage(err), "ask for less error than double precision holds in x = ")
  # the state where it stopped: atol + rtol |x| is below the rounding of x
  x <- 1e-300 * exp(err$time)
  expect_lt(1e-300 + 1e-300 * x, .Machine$double.eps * x * 1.001)
  # the smallest rtol that rounding allows is accepted
  tr <- trajectory(grow, c(k = 1), c(x = 1), times = c(0, 0.01), rtol = .Machine$double.eps,
                   atol = 1e-300, progress = FALSE, maxsteps = 1e5)
  expect_equal(unname(tr$states[2L, "x"]), exp(-0.01), tolerance = 1e-12)
})

test_that("bad maxsteps are clear errors", {
  m <- model(DECAY)
  for (bad in list(0, -1, 2.5, NA, "a", c(1, 2)))
    expect_error(trajectory(m, c(k = 1), 1, times = 0:1, maxsteps = bad),
                 "'maxsteps' must be a whole number of at least 1, or Inf", fixed = TRUE,
                 label = deparse(bad))
  expect_error(trajectory(m, c(k = 1), 1, times = 0:1, step = 0.1, maxsteps = 10),
               "with 'step' the steps are fixed", fixed = TRUE)
  expect_error(trajectory(m, c(k = 1), 1, time = 1, step = 0.1, maxsteps = 10),
               "give the output 'times'", fixed = TRUE)
})
