# trajectory() and its methods (R/trajectory.R).

henon <- model(file = model_example("henon"))
henon_p <- c(a = 1.4, b = 0.3)
lorenz <- model(file = model_example("lorenz"))
lorenz_p <- c(sigma = 10, rho = 28, beta = 8 / 3)
decay <- model(lua_model(type = '"C"', body = "function f(x) return -x end"))
# x -> x + 1 until x reaches `limit`, where f raises
stops_at <- function(limit, type = '"D"', value = "x + 1")
  model(lua_model(type = type, body = c(
    "function f(x)",
    sprintf("  if x >= %s then error('too big') end", limit),
    sprintf("  return %s", value),
    "end")))

test_that("a map's trajectory holds the start point and then the iterates", {
  tr <- trajectory(henon, c(b = 0.3, a = 1.4), c(y = 0.2, x = 0.1), steps = 30)
  expect_s3_class(tr, "rozuz_trajectory")
  expect_identical(dim(tr$states), c(31L, 2L))
  expect_identical(colnames(tr$states), c("x", "y"))
  expect_identical(tr$time, 0:30)
  expect_identical(tr$parameters, henon_p)
  expect_null(tr$method)
  x <- c(x = 0.1, y = 0.2)
  expect_identical(tr$states[1, ], x)
  for (k in 1:30) {
    x <- model_f(henon, henon_p, x)
    expect_identical(tr$states[k + 1, ], x)
  }
  # the transient is run first and dropped
  long <- trajectory(henon, henon_p, c(0.1, 0.2), steps = 8)
  short <- trajectory(henon, henon_p, c(0.1, 0.2), steps = 3, transient = 5)
  expect_identical(short$states, long$states[6:9, ])
  expect_identical(short$time, 0:3)
  expect_identical(nrow(trajectory(henon, henon_p, c(0.1, 0.2), steps = 0, transient = 5)$states), 1L)
})

test_that("a trajectory runs on its own copy of the model", {
  counter <- model(fixture_script("counter"))
  for (i in 1:2)
    expect_identical(drop(trajectory(counter, var = 0, steps = 3)$states), c(0, 1, 2, 3))
  expect_identical(model_f(counter, var = 0), c(x = 1))
  # a model restored from a saved session reloads itself
  expect_identical(trajectory(unserialize(serialize(henon, NULL)), henon_p, c(0, 0), steps = 5)$states,
                   trajectory(henon, henon_p, c(0, 0), steps = 5)$states)
})

test_that("a flow is integrated with fixed steps and any of the nine methods", {
  expect_identical(ode_methods(), c("rk2", "rk4", "rkf45", "rkck", "rk8pd", "rk2imp", "rk4imp",
                                    "gear1", "gear2"))
  for (method in ode_methods()) {
    tr <- trajectory(decay, var = 1, time = 1, step = 0.01, method = method)
    expect_identical(tr$method, method)
    expect_equal(tr$time, (0:100) * 0.01)
    tol <- switch(method, gear1 = 1e-2, gear2 = 1e-4, 1e-5)
    expect_equal(tr$states[101, ], c(x = exp(-1)), tolerance = tol, label = method)
  }
  tr <- trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 2, step = 0.01)
  expect_identical(dim(tr$states), c(201L, 3L))
  expect_identical(tr$step, 0.01)
  # a transient of flow time continues the same integration
  later <- trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0.01, transient = 1)
  expect_identical(later$states, tr$states[101:201, ])
  expect_equal(later$time, (0:100) * 0.01)
})

test_that("a flow ends exactly at 'time': spans must be whole multiples of the step", {
  cases <- list(list(time = 0.3, step = 0.1, steps = 3L),  # 0.3 / 0.1 < 3 in doubles
                list(time = 10, step = 0.05, steps = 200L),
                list(time = 0, step = 0.1, steps = 0L))
  for (case in cases) {
    tr <- trajectory(decay, var = 1, time = case$time, step = case$step)
    expect_identical(nrow(tr$states), case$steps + 1L, label = format(case$time))
    expect_identical(tr$time, seq.int(0L, case$steps) * case$step)
    # x' = -x with rk4, which advances by two classical half steps u = h / 2:
    # (1 - u + u^2/2 - u^3/6 + u^4/24)^(2k)
    u <- case$step / 2
    expect_equal(unname(tr$states[, "x"]),
                 (1 - u + u^2 / 2 - u^3 / 6 + u^4 / 24)^(2 * (0:case$steps)), tolerance = 1e-13)
  }
  refused <- list(
    list(quote(trajectory(decay, var = 1, time = 10.03, step = 0.05)),
         "'time' (10.03) is not a whole multiple of 'step' (0.05)"),
    list(quote(trajectory(decay, var = 1, time = 1, step = 0.3)),
         "'time' (1) is not a whole multiple of 'step' (0.3)"),
    list(quote(trajectory(decay, var = 1, time = 1e-3, step = 0.5)),
         "'time' (0.001) is not a whole multiple of 'step' (0.5)"),
    list(quote(trajectory(decay, var = 1, time = 1, step = 0.1, transient = 0.25)),
         "'transient' (0.25) is not a whole multiple of 'step' (0.1)"),
    # off by more than the relative 1e-9 that rounding is allowed
    list(quote(trajectory(decay, var = 1, time = 1 + 1e-8, step = 0.1)),
         "'time' (1) is not a whole multiple of 'step' (0.1)"))
  for (case in refused)
    expect_identical(error_message(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
  # within rounding: accepted as the multiple
  expect_identical(nrow(trajectory(decay, var = 1, time = 1 + 1e-11, step = 0.1)$states), 11L)
})

# x' = y, y' = -x, with and without its Jacobian (right or wrong), and a
# field that depends on time through a clock variable s' = 1:
# x' = cos s - x + sin s, whose solution from x = 0 is sin t.
oscillator_body <- "function f(x, y) return y, -x end"
oscillator <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = oscillator_body))
oscillator_jf <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
  oscillator_body, "function Jf(x, y) return 0, 1, -1, 0 end")))
oscillator_bad_jf <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
  oscillator_body, "function Jf(x, y) return 3, -2, 10, 4 end")))
forced <- model(lua_model(type = '"C"', variables = '{"s", "x"}',
                          body = "function f(s, x) return 1, math.cos(s) - x + math.sin(s) end"))

test_that("gear2 is second-order BDF, not rk4imp", {
  cases <- list(
    list(m = decay, var = 1, exact = function(t) exp(-t)),
    list(m = oscillator, var = c(1, 0), exact = function(t) c(cos(t), -sin(t))),
    list(m = oscillator_jf, var = c(1, 0), exact = function(t) c(cos(t), -sin(t))),
    list(m = forced, var = c(0, 0), exact = function(t) c(t, sin(t))))
  for (case in cases) {
    err <- function(h, method = "gear2") {
      tr <- trajectory(case$m, var = case$var, time = 2, step = h, method = method)
      max(abs(tr$states[nrow(tr$states), ] - case$exact(2)))
    }
    e <- vapply(c(0.02, 0.01, 0.005), err, 0)
    label <- case$m$name
    expect_equal(e[1:2] / e[2:3], c(4, 4), tolerance = 0.03, label = label)
    # rk4imp at the same step is of fourth order and far closer
    expect_lt(err(0.01, "rk4imp"), e[2] / 1e4)
  }
  # the oscillator's phase error after t: t h^2 / 3
  tr <- trajectory(oscillator, var = c(1, 0), time = 1, step = 1e-3, method = "gear2")
  expect_equal(sqrt(sum((tr$states[1001, ] - c(cos(1), -sin(1)))^2)), 1e-6 / 3, tolerance = 0.01)

  # the formula itself: from the second step on, each state solves
  # y[k+1] - 4/3 y[k] + 1/3 y[k-1] = 2/3 h f(y[k+1]), exactly for x' = -x
  h <- 0.1
  x <- trajectory(decay, var = 1, time = 3, step = h, method = "gear2")$states[, "x"]
  rk <- trajectory(decay, var = 1, time = h, step = h, method = "rk4imp")$states[, "x"]
  expect_identical(x[1:2], rk)
  want <- x[1:2]
  for (k in 3:31) want[k] <- (4 * want[k - 1] - want[k - 2]) / 3 / (1 + 2 * h / 3)
  expect_equal(x, want, tolerance = 1e-15)
})

test_that("gear2 solves its equation whatever Jacobian the model gives", {
  runs <- lapply(list(oscillator, oscillator_jf, oscillator_bad_jf), function(m)
    trajectory(m, var = c(1, 0), time = 5, step = 0.05, method = "gear2")$states)
  # each step's equation is solved to about 1e-13, whichever way it is
  expect_equal(runs[[2]], runs[[1]], tolerance = 1e-11)
  expect_equal(runs[[3]], runs[[1]], tolerance = 1e-11)
  # a transient continues the same integration, across batches
  long <- trajectory(oscillator, var = c(1, 0), time = 5, step = 0.001, method = "gear2")
  later <- trajectory(oscillator, var = c(1, 0), time = 3, step = 0.001, method = "gear2",
                      transient = 2)
  expect_identical(later$states, long$states[2001:5001, ])
})

test_that("gear2 solves a stiff flow at a step where explicit and fixed-point steppers fail", {
  # x' = -k (x - cos s), s' = 1, from x = 1: with k = 1000 and h = 0.01,
  # h k = 10; the solution is (k^2 cos t + k sin t + exp(-k t)) / (k^2 + 1)
  stiff <- model(lua_model(type = '"C"', parameters = '{"k"}', variables = '{"s", "x"}',
                           body = "function f(k, s, x) return 1, -k * (x - math.cos(s)) end"))
  k <- 1000
  exact <- (k^2 * cos(2) + k * sin(2) + exp(-2 * k)) / (k^2 + 1)
  e <- vapply(c(0.02, 0.01, 0.005), function(h)
    trajectory(stiff, c(k = k), c(0, 1), time = 2, step = h, method = "gear2")$states[2 / h + 1, "x"] -
      exact, 0)
  expect_lt(abs(e[2]), 1e-7)
  expect_equal(e[1:2] / e[2:3], c(4, 4), tolerance = 0.03)
  # rk4 keeps the states it blows up to, and says so once; rk4imp's
  # fixed-point iteration runs away, which ends the trajectory
  expect_warning(tr <- trajectory(stiff, c(k = k), c(0, 1), time = 2, step = 0.01, method = "rk4"),
                 "the state is not finite from step")
  expect_false(is.finite(tr$states[201, "x"]))
  expect_error(trajectory(stiff, c(k = k), c(0, 1), time = 2, step = 0.01, method = "rk4imp"),
               "its iteration diverged", class = "rozuz_trajectory_error")
})

test_that("a gear2 step whose equation has no solution ends the trajectory", {
  # x' = x^2 from 1 blows up at t = 1; with h = 0.5 the second step's
  # equation z - z^2 / 3 = 7 / 3 has no real root
  blowup <- model(lua_model(type = '"C"', body = "function f(x) return x * x end"))
  err <- tryCatch(trajectory(blowup, var = 1, time = 2, step = 0.5, method = "gear2"),
                  error = identity)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_match(conditionMessage(err), "^step 2 failed: the implicit equation .* was not solved")
  expect_identical(err$step, 2)
  expect_identical(nrow(err$states), 2L)
})

test_that("divergent states are kept, not refused", {
  m <- model(lua_model(body = "function f(x) return x * x - x end"))
  tr <- trajectory(m, var = 1e100, steps = 4)
  expect_true(is.infinite(tr$states[3, 1]))
  expect_true(is.nan(tr$states[4, 1]))
})

test_that("a failing step ends the trajectory with its number and the model's message", {
  # the failure comes after several batches
  err <- tryCatch(trajectory(stops_at(2500), var = 0, steps = 10000), error = identity)
  expect_s3_class(err, "rozuz_trajectory_error")
  expect_identical(conditionMessage(err), "step 2501 failed: 7: too big")
  expect_identical(err$step, 2501)
  expect_identical(dim(err$states), c(2501L, 1L))
  expect_identical(err$states[, "x"], as.double(0:2500))

  expect_error(trajectory(stops_at(3), var = 0, steps = 10, transient = 2),
               "^step 2 failed: 7: too big$")
  err <- tryCatch(trajectory(stops_at(3), var = 0, steps = 10, transient = 5), error = identity)
  expect_identical(conditionMessage(err), "step 4 of the transient failed: 7: too big")
  expect_identical(err$step, NA_real_)
  expect_null(err$states)

  # a flow: rk4 with h = 0.5 from 0 looks ahead past 1.5 in its fourth step
  err <- tryCatch(trajectory(stops_at("1.6", '"C"', "1"), var = 0, time = 10, step = 0.5),
                  error = identity)
  expect_identical(conditionMessage(err), "step 4 failed: 7: too big")
  expect_equal(err$states[, "x"], c(0, 0.5, 1, 1.5))
})

test_that("bad arguments are refused with errors that say what to give", {
  cases <- list(
    list(quote(trajectory(henon, henon_p, c(0, 0), time = 1, step = 0.1)), "'henon' is a map.*'steps'"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 1, method = "rk4")), "is a map: 'method'"),
    list(quote(trajectory(henon, henon_p, c(0, 0))), "give the number of steps, 'steps'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), steps = 10)), "'lorenz' is a flow.*'time' and 'step'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1)), "'lorenz' is a flow"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0.1, method = "euler")),
         "'method' must be one of 'rk2', 'rk4', 'rkf45', 'rkck', 'rk8pd', 'rk2imp', 'rk4imp', 'gear1', 'gear2'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0.1, method = 2)), "'method'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0)), "'step' must be a positive"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = -0.1)), "'step'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = NA)), "'step'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = -1, step = 0.1)), "'time'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = Inf, step = 0.1)), "'time'"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1e10, step = 1e-5)), "at most"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0.1, transient = -1)), "'transient'"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 1.5)), "'steps' must be a whole number"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = -1)), "'steps'"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 10, transient = 0.5)), "'transient'"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 10, progress = "yes")), "'progress'"),
    list(quote(trajectory(henon, henon_p, c(x = 0), steps = 10)), "'var' lacks a value for 'y'"),
    list(quote(trajectory(henon, c(a = 1.4), c(0, 0), steps = 10)), "'par' lacks a value for 'b'"),
    list(quote(trajectory(list(), henon_p, c(0, 0), steps = 10)), "'m' must be a model")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("progress bars change nothing in the result", {
  expect_identical(trajectory(henon, henon_p, c(0, 0), steps = 5000, progress = TRUE)$states,
                   trajectory(henon, henon_p, c(0, 0), steps = 5000, progress = FALSE)$states)
})

test_that("print, as.data.frame and plot describe the trajectory", {
  tr <- trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 0.01, transient = 0.5)
  expect_output(print(tr), paste0("<rozuz trajectory> lorenz \\(flow, rk4 with step 0.01\\)\n",
                                  "  100 steps, t from 0 to 1 after a transient of 0.5\n",
                                  "  parameters: sigma = 10, rho = 28, beta = 2.666667\n",
                                  "  last state: x = "), fixed = FALSE)
  expect_output(print(trajectory(henon, henon_p, c(0, 0), steps = 1)),
                "\\(map\\)\n  1 step\n.*last state: x = 1, y = 0$")
  capture.output(expect_invisible(print(tr)))
  df <- as.data.frame(tr)
  expect_identical(names(df), c("time", "x", "y", "z"))
  expect_identical(nrow(df), 101L)
  expect_identical(df$z, unname(tr$states[, "z"]))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(tr))
  expect_invisible(plot(tr, phase = c("x", "z"), col = "red", main = "custom"))
  expect_invisible(plot(tr, vars = c("z", "x")))
  expect_invisible(plot(trajectory(henon, henon_p, c(0, 0), steps = 100), vars = "x"))
  expect_error(plot(tr, phase = "x"), "two variables")
  expect_error(plot(tr, phase = c("x", "w")), "'phase' must name variables.*'x', 'y', 'z'")
  expect_error(plot(tr, vars = 1), "'vars'")
  expect_error(plot(tr, "x"), "'vars'.*'phase'")
  expect_invisible(plot(tr, "x", "z", col = "blue"))
  expect_error(plot(tr, "x", "w"), "'phase' must name variables")
})

test_that("a map's states over many batches are those of a loop over model_f()", {
  # two variables, so that each batch must put its states in the right rows
  # of both columns; more steps than the first batches take
  m <- model(lua_model(parameters = '{"a", "b", "sigma"}', variables = '{"x", "y"}',
                       body = "function f(a, b, sigma, x, y) return 1 - a * x * x + y + sigma * rnorm(), b * x end"))
  p <- c(a = 1.4, b = 0.3, sigma = 0.001)
  skip <- 7
  n <- 4000
  model_seed(m, 21)
  v <- c(x = 0.1, y = 0.1)
  want <- matrix(NA_real_, n + 1, 2, dimnames = list(NULL, c("x", "y")))
  for (k in seq_len(skip + n)) {
    v <- model_f(m, p, v)
    if (k >= skip) want[k - skip + 1, ] <- v
  }
  tr <- trajectory(m, p, c(x = 0.1, y = 0.1), steps = n, transient = skip, seed = 21)
  expect_identical(tr$states, want)
  expect_identical(trajectory(m, p, c(0.1, 0.1), steps = 0, transient = skip, seed = 21)$states,
                   want[1, , drop = FALSE])
})
