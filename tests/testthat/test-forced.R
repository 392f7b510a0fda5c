# Forced (non-autonomous) models: `forced = true` passes the clock first.

# x'' + w0^2 x = A cos(w t), as (x, v); Jf takes the time too
FORCED_OSC <- lua_model(c(
  "forced = true",
  "function f(t, w0, A, w, x, v) return v, -w0 * w0 * x + A * math.cos(w * t) end",
  "function Jf(t, w0, A, w, x, v) return 0, 1, -w0 * w0, 0 end"),
  parameters = '{"w0", "A", "w"}', variables = '{"x", "v"}', type = '"C"')
OSC_PAR <- c(w0 = 2, A = 0.8, w = 1.3)

# the solution through (x0, v0) at time 0
forced_osc <- function(t, x0 = 0.5, v0 = -0.2, w0 = 2, A = 0.8, w = 1.3) {
  k <- A / (w0^2 - w^2)
  x <- x0 * cos(w0 * t) + v0 / w0 * sin(w0 * t) + k * (cos(w * t) - cos(w0 * t))
  v <- -x0 * w0 * sin(w0 * t) + v0 * cos(w0 * t) + k * (-w * sin(w * t) + w0 * sin(w0 * t))
  cbind(x = x, v = v)
}

test_that("a forced oscillator follows its closed form, the clock starting at the first state kept", {
  m <- model(FORCED_OSC)
  expect_true(m$forced)
  expect_match(paste(capture.output(print(m)), collapse = "\n"), "forced: +its functions take the time first")
  # fixed steps: the transient runs over [-1, 0), so var is the state at -1
  start <- forced_osc(-1)[1L, ]
  # (a clock one step off would be wrong by about 1e-3 at step 0.005)
  for (cs in list(list("rk4", 0.005, 1e-9), list("rk8pd", 0.005, 1e-9),
                  list("gear2", 0.001, 2e-5), list("rk4imp", 0.005, 1e-9))) {
    tr <- trajectory(m, OSC_PAR, start, time = 4, step = cs[[2L]], transient = 1,
                     method = cs[[1L]])
    expect_lt(max(abs(tr$states - forced_osc(tr$time))), cs[[3L]], label = cs[[1L]])
  }
  # fixed steps kept at output times: the clock reads times[1] at the first
  times <- c(1, 1.25, 3)
  tr <- trajectory(m, OSC_PAR, forced_osc(0.5)[1L, ], times = times, step = 0.005,
                   transient = 0.5)
  expect_lt(max(abs(tr$states - forced_osc(times))), 1e-9)
  expect_error(trajectory(m, OSC_PAR, start, times = c(0.0025, 1.0025), step = 0.005),
               "must be a whole multiple of 'step' (0.005) for a forced model", fixed = TRUE)
  # error-controlled steps: var at times[1] - transient, explicit and implicit
  # methods (bsimp takes the time derivative of f by differences)
  times <- seq(2, 12, by = 0.5)
  for (method in c("rk8pd", "rkf45", "msadams", "bsimp", "msbdf", "rk4imp")) {
    tr <- trajectory(m, OSC_PAR, forced_osc(1.5)[1L, ], times = times, transient = 0.5,
                     method = method, rtol = 1e-10, atol = 1e-10)
    expect_lt(max(abs(tr$states - forced_osc(times))), 1e-6, label = method)
  }
})

test_that("a forced map sees its step number, the transient's steps counting up to 0", {
  m <- model(lua_model(c("forced = true",
                         "function f(n, a, x) return a * x + math.sin(n) end"),
                       parameters = '{"a"}'))
  tr <- trajectory(m, c(a = 0.9), c(x = 0.3), steps = 40, transient = 5)
  x <- 0.3
  for (k in -5:-1) x <- 0.9 * x + sin(k)
  expected <- x
  for (k in 0:39) {
    x <- 0.9 * x + sin(k)
    expected <- c(expected, x)
  }
  expect_equal(unname(tr$states[, "x"]), expected, tolerance = 1e-14)
  expect_identical(tr$time, 0:40)
  # the analyses without a clock refuse it
  expect_error(bifurcation(m, c(a = 0.9), 0.3, vary = "a", values = c(0.5, 0.6)),
               "bifurcation() studies autonomous models; 'test' is forced", fixed = TRUE)
  expect_error(find_cycle(m, c(a = 0.9), 0.3), "is forced", fixed = TRUE)
  expect_error(lyapunov(m, c(a = 0.9), 0.3, steps = 10), "is forced", fixed = TRUE)
})

test_that("scripts that do not set forced = true give the same bits as before", {
  henon <- model(file = model_example("henon"))
  tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), steps = 500)
  x <- 0
  y <- 0
  xs <- ys <- numeric(501)
  xs[1] <- x
  ys[1] <- y
  for (k in 1:500) {
    nx <- 1 - 1.4 * x * x + y
    y <- 0.3 * x
    x <- nx
    xs[k + 1] <- x
    ys[k + 1] <- y
  }
  expect_identical(unname(tr$states), cbind(xs, ys, deparse.level = 0))
  # `forced = false` (or nil) changes nothing, on maps and flows, on every
  # path a batch can take
  lorenz <- paste(readLines(model_example("lorenz")), collapse = "\n")
  lp <- c(sigma = 10, rho = 28, beta = 8 / 3)
  henon_text <- paste(readLines(model_example("henon")), collapse = "\n")
  for (value in c("false", "nil")) {
    m <- model(paste0(henon_text, "\nforced = ", value))
    expect_false(m$forced)
    expect_identical(trajectory(m, c(a = 1.4, b = 0.3), c(x = 0, y = 0), steps = 500)$states,
                     tr$states, label = value)
    plain <- model(lorenz)
    other <- model(paste0(lorenz, "\nforced = ", value))
    for (method in c("rk4", "rk8pd", "gear2"))
      expect_identical(trajectory(other, lp, c(1, 1, 1), time = 2, step = 0.01, method = method)$states,
                       trajectory(plain, lp, c(1, 1, 1), time = 2, step = 0.01, method = method)$states,
                       label = paste(value, method))
  }
})

test_that("the shipped forced Duffing oscillator is chaotic but reproducible", {
  m <- model(file = model_example("forced_duffing"))
  expect_true(m$forced)
  p <- c(delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2)
  # its Jf is the Jacobian of its f (model_jacobian() evaluates at time 0)
  v <- c(x = 0.4, v = -0.3)
  J <- model_jacobian(m, p, v)
  expect_equal(unname(J), rbind(c(0, 1), c(1 - 3 * 0.16, -0.3)))
  expect_equal(J, model_jacobian(m, p, v, numeric = TRUE), tolerance = 1e-6)
  period <- 2 * pi / 1.2
  a <- trajectory(m, p, c(x = 1, v = 0), times = period * 0:20, rtol = 1e-9, atol = 1e-9)
  b <- trajectory(m, p, c(x = 1, v = 0), time = 20 * period, step = period / 400,
                  method = "rk8pd")
  # the stroboscopic samples of both integrations agree while chaos has not
  # yet amplified their differences
  expect_equal(unname(a$states[1:6, ]), unname(b$states[1 + 400 * 0:5, ]), tolerance = 1e-5)
})
