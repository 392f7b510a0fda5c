# |x - y| below tol, entry by entry
expect_near <- function(x, y, tol) expect_lt(max(abs(x - y)), tol)

oscillator <- model(lua_model(
  "function f(x, y) return y, -x end", variables = '{"x", "y"}', type = '"C"'))
vdp <- model(lua_model(
  "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end",
  parameters = '{"mu"}', variables = '{"x", "y"}', type = '"C"'))
rossler <- model(file = model_example("rossler"))

test_that("a closed orbit crosses its section at one point, located within the step", {
  # radius 2: the plane x + y = 0 is met where x = -y = +-sqrt(2); a step of
  # 0.1 puts the nearest step up to 0.05 rad off, the located crossing is
  # rk8pd's own value there
  s <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), direction = 0,
                crossings = 8, step = 0.1, method = "rk8pd")
  expect_s3_class(s, "rozuz_poincare")
  expect_equal(nrow(s$states), 8L)
  # x + y = 0 is crossed first downwards at (sqrt 2, -sqrt 2) after pi / 4
  sign <- rep(c(1, -1), 4)
  expect_near(unname(s$states[, "x"]), sign * sqrt(2), 1e-9)
  expect_near(unname(s$states[, "y"]), -sign * sqrt(2), 1e-9)
  expect_near(s$time, pi / 4 + pi * (0:7), 1e-9)
  # one way only, a transient, and a bound by time
  up <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), direction = 1,
                 time = 20, transient = 3, step = 0.1, method = "rk8pd")
  expect_near(up$time, (pi / 4 + pi * (0:7))[c(2, 4, 6, 8)], 1e-9)
  expect_equal(up$end, 23)
  df <- as.data.frame(up)
  expect_named(df, c("time", "x", "y"))
  expect_equal(df$time, up$time)
})

test_that("the van der Pol cycle: its period and Floquet multiplier from the return map", {
  rm <- return_map(vdp, plane = c(y = 1), direction = -1, step = 0.001)
  expect_identical(rm$variables, "x")
  expect_false(startsWith(rm$type, "C"))
  cy <- find_cycle(rm, c(mu = 1), c(x = 2), period = 1)
  expect_true(cy$converged)
  x0 <- unname(cy$point)
  # the period, 6.6632868593 (van der Pol, mu = 1), from the crossing times
  s <- poincare(vdp, c(mu = 1), c(x = x0, y = 0), plane = c(y = 1), direction = -1,
                crossings = 3, step = 0.001)
  expect_near(diff(s$time), rep(6.6632868593, 2), 1e-6)
  expect_near(unname(s$states[, "x"]), rep(x0, 3), 1e-9)
  # the multiplier is exp of the divergence mu (1 - x^2) integrated over the
  # cycle: classical RK4 in R on (x, y, integral), the last step cut to end
  # at the period
  field <- function(u) c(u[2], (1 - u[1]^2) * u[2] - u[1], 1 - u[1]^2)
  rk4 <- function(u, h) {
    k1 <- field(u); k2 <- field(u + h / 2 * k1); k3 <- field(u + h / 2 * k2)
    k4 <- field(u + h * k3)
    u + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
  }
  period <- diff(s$time)[1]
  h <- 1e-3
  u <- c(x0, 0, 0)
  k <- floor(period / h)
  for (i in seq_len(k)) u <- rk4(u, h)
  u <- rk4(u, period - k * h)
  expect_near(u[1:2], c(x0, 0), 1e-8)
  expect_equal(cy$moduli, exp(u[3]), tolerance = 1e-5)
  # the map's exponent, per return, is the same integral
  expect_equal(as.numeric(lyapunov(rm, c(mu = 1), c(x = x0), 50)), u[3], tolerance = 1e-5)
})

test_that("the Rossler period doublings along c, from period_map() on its Poincare map", {
  # a = b = 0.2: period 1 -> 2 at c ~ 2.83 and 2 -> 4 at c ~ 3.84 (the
  # values found by continuation of the period-1 and period-2 orbits;
  # Strogatz, Nonlinear Dynamics and Chaos, sec. 12.3, shows period 1 at
  # c = 2.5, 2 at 3.5, 4 at 4)
  rm <- return_map(rossler, plane = c(x = 1), direction = 1, step = 0.02)
  expect_identical(rm$variables, c("y", "z"))
  doubling <- function(values, before) {
    pm <- period_map(rm, c(a = 0.2, b = 0.2), c(y = -4, z = 0.03), vary = c("c", "a"),
                     values = list(c = values, a = 0.2), transient = 2000)
    p <- pm$periods[, 1]
    expect_true(all(p[values < min(values) + 0.03] == before))
    expect_true(all(p[values > max(values) - 0.03] == 2 * before))
    # the first value past the last one of the shorter period
    values[max(which(p == before)) + 1L]
  }
  expect_near(doubling(seq(2.70, 2.96, by = 0.02), 1L), 2.83, 0.03)
  expect_near(doubling(seq(3.70, 3.96, by = 0.02), 2L), 3.84, 0.03)
})

test_that("every map analysis runs on a return map, and so do clusters and saved copies", {
  rm <- return_map(rossler, plane = c(x = 1), direction = 1, step = 0.02)
  p <- c(a = 0.2, b = 0.2, c = 3.5)
  v <- c(y = -4, z = 0.03)
  # a trajectory's steps are the crossings of one orbit of the flow
  tr <- trajectory(rm, p, v, 5, transient = 50)
  s <- poincare(rossler, p, c(x = 0, y = -4, z = 0.03), plane = c(x = 1), crossings = 55,
                step = 0.02)
  # the map restarts the integration at each crossing, the section does not
  expect_equal(unname(tr$states), unname(s$states[50:55, c("y", "z")]), tolerance = 1e-6)
  bd <- bifurcation(rm, p, v, "c", seq(2.5, 4.5, length.out = 6), transient = 100)
  expect_identical(bifurcation(rm, p, v, "c", seq(2.5, 4.5, length.out = 6), transient = 100,
                               cl = 2), bd)
  # readRDS() gives back a model that rebuilds the map
  path <- tempfile(fileext = ".rds")
  saveRDS(rm, path)
  back <- readRDS(path)
  expect_identical(model_f(back, p, v), model_f(rm, p, v))
})

test_that("bad sections and failed returns are clear errors", {
  logistic <- model(file = model_example("logistic"))
  cases <- list(
    list(quote(poincare(logistic, c(r = 3), 0.5, plane = c(x = 1), time = 1, step = 0.1)),
         "is a map"),
    list(quote(poincare(oscillator, NULL, c(1, 0), plane = c(z = 1), time = 1, step = 0.1)),
         "'z'"),
    list(quote(poincare(oscillator, NULL, c(1, 0), plane = c(x = 0), time = 1, step = 0.1)),
         "non-zero"),
    list(quote(poincare(oscillator, NULL, c(1, 0), plane = c(x = 1), step = 0.1)),
         "'time', 'crossings'"),
    list(quote(poincare(oscillator, NULL, c(1, 0), plane = c(x = 1), direction = 2, time = 1,
                        step = 0.1)), "'direction'"),
    list(quote(return_map(logistic, plane = c(x = 1), step = 0.1)), "is a map"),
    list(quote(return_map(oscillator, plane = c(x = 1, y = 1, x = 2), step = 0.1)),
         "more than once")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)

  # x' = v never returns to x = 0
  drift <- model(lua_model("function f(v, x, y) return v, 0 end", parameters = '{"v"}',
                           variables = '{"x", "y"}', type = '"C"'))
  rm <- return_map(drift, plane = c(x = 1), step = 0.1, max_time = 10)
  expect_error(model_f(rm, c(v = 1), c(y = 0)), "did not cross the section within max_time = 10")
  expect_error(trajectory(rm, c(v = 1), c(y = 0), 3), "did not cross")
})

test_that("a failing flow ends poincare() with the script's message and the crossings so far", {
  wall <- model(lua_model(
    "function f(x, y) if x < -0.9 and y > 0 then error('hit the wall') end return y, -x end",
    variables = '{"x", "y"}', type = '"C"'))
  # crossings of y = 0 downwards at (1, 0) come first at t = pi / 2; the
  # wall is met on the way back up on the far side, near t = 3 pi / 2
  e <- tryCatch(poincare(wall, NULL, c(x = 0, y = 1), plane = c(y = 1), direction = -1,
                         time = 20, step = 0.01),
                rozuz_poincare_error = function(e) e)
  expect_s3_class(e, "rozuz_poincare_error")
  expect_match(conditionMessage(e), "hit the wall")
  expect_equal(e$crossings$time, pi / 2, tolerance = 1e-8)
  expect_near(unname(e$crossings$states[1, ]), c(1, 0), 1e-9)
})

test_that("Ctrl-C stops a section and a return map's long search within a second", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  # the orbit circles x^2 + y^2 = 1 and never meets the plane x = 10: the
  # section runs in batches, the return map's one evaluation in one call
  calls <- c(
    section = "poincare(m, NULL, c(x = 1, y = 0), plane = c(x = 1), offset = 10, crossings = 1, step = 0.001)",
    map = "model_f(return_map(m, plane = c(x = 1), offset = 10, step = 0.001, max_time = 1e9), NULL, c(y = 0))")
  for (what in names(calls)) {
    started <- tempfile()
    p <- callr::r_bg(function(script, call, started, lib) {
      .libPaths(lib)
      suppressPackageStartupMessages(library(Rozuz))
      m <- model(script)
      file.create(started)
      outcome <- tryCatch({
        eval(parse(text = call))
        "finished"
      }, interrupt = function(c) "interrupt", error = function(e) conditionMessage(e))
      list(outcome = outcome, ended = Sys.time(),
           again = model_f(m, NULL, c(x = 1, y = 0)))
    }, args = list(script = lua_model("function f(x, y) return y, -x end",
                                      variables = '{"x", "y"}', type = '"C"'),
                   call = calls[[what]], started = started, lib = .libPaths()))
    deadline <- Sys.time() + 60
    while (!file.exists(started) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
    Sys.sleep(1)
    signalled <- Sys.time()
    p$interrupt()
    p$wait(20000)
    expect_false(p$is_alive(), label = what)
    if (p$is_alive()) {
      p$kill()
      next
    }
    res <- p$get_result()
    expect_identical(res$outcome, "interrupt", label = what)
    expect_lt(as.numeric(difftime(res$ended, signalled, units = "secs")), 1.5, label = what)
    expect_equal(unname(res$again), c(0, -1), label = what)
  }
})

test_that("the section's copy of a stochastic flow draws from its seed", {
  noisy <- model(lua_model("function f(x, y) return y, -x + 0.1 * (runif() - 0.5) end",
                           variables = '{"x", "y"}', type = '"C"'))
  run <- function(seed) poincare(noisy, NULL, c(x = 1, y = 0), plane = c(y = 1), direction = -1,
                                 crossings = 3, step = 0.01, seed = seed)$states
  expect_identical(run(7), run(7))
  expect_false(identical(run(7), run(8)))
})
