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
  # one way only, a transient, and a bound by time; times count from the
  # end of the transient
  up <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), direction = 1,
                 time = 20, transient = 3, step = 0.1, method = "rk8pd")
  expect_near(up$time, (pi / 4 + pi * (0:7))[c(2, 4, 6, 8)] - 3, 1e-9)
  expect_equal(up$end, 20)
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

lorenz <- model(file = model_example("lorenz"))
LORENZ <- c(sigma = 10, rho = 28, beta = 8 / 3)
damped <- model(lua_model("function f(zeta, x, y) return y, -x - 2 * zeta * y end",
                          parameters = '{"zeta"}', variables = '{"x", "y"}', type = '"C"'))

test_that("the maxima of z of the Lorenz flow are those of a fine trajectory", {
  # the same fixed steps as trajectory() takes, so the samples are the same
  # and only the place of each maximum within its step is compared with a
  # parabola through the three samples about each sampled maximum
  h <- 1e-4
  s <- poincare(lorenz, LORENZ, c(x = 1, y = 1, z = 1), maxima = "z", time = 10, step = h,
                method = "rk8pd")
  tr <- trajectory(lorenz, LORENZ, c(x = 1, y = 1, z = 1), time = 10, step = h,
                   method = "rk8pd")
  z <- tr$states[, "z"]
  k <- which(diff(sign(diff(z))) < 0) + 1L
  vertex <- t(vapply(k, function(i) {
    y <- z[i + -1:1]
    a <- (y[1] - 2 * y[2] + y[3]) / 2
    b <- (y[3] - y[1]) / 2
    c(time = tr$time[i] - h * b / (2 * a), z = y[2] - b^2 / (4 * a))
  }, double(2)))
  expect_gt(length(k), 10L)
  expect_equal(nrow(s$states), length(k))
  expect_near(s$time, vertex[, "time"], 1e-7)
  expect_near(unname(s$states[, "z"]), vertex[, "z"], 2e-8)
  # dz/dt = x y - beta z vanishes there
  expect_near(s$states[, "x"] * s$states[, "y"] - 8 / 3 * s$states[, "z"], 0, 1e-9)
  expect_output(print(s), "16 maxima of z")
})

test_that("the turning points of a damped oscillator are where its closed form turns", {
  # x = exp(-zeta t) cos(w t), w = sqrt(1 - zeta^2), from (1, -zeta): x' = 0
  # where w t = k pi - atan(zeta / w), at x = (-1)^k w exp(-zeta t); even k
  # are maxima, odd k minima
  zeta <- 0.1
  w <- sqrt(1 - zeta^2)
  for (case in list(list(maxima = "x", k = 2 * (1:4)), list(minima = "x", k = 2 * (1:4) - 1))) {
    s <- do.call(poincare, c(list(damped, c(zeta = zeta), c(x = 1, y = -zeta), crossings = 4,
                                  step = 0.05, method = "rk8pd"), case[1L]))
    tk <- (case$k * pi - atan(zeta / w)) / w
    expect_near(s$time, tk, 1e-9)
    expect_near(unname(s$states[, "x"]), (-1)^case$k * w * exp(-zeta * tk), 1e-9)
    expect_near(s$states[, "y"], 0, 1e-12)
  }
})

test_that("a section written in the script crosses where the plane it equals does", {
  lz <- model(paste(lorenz$script, "function s(sigma, rho, beta, x, y, z) return z - 27 end",
                    sep = "\n"))
  for (d in c(-1, 0, 1)) {
    by_plane <- poincare(lz, LORENZ, c(x = 1, y = 1, z = 1), plane = c(z = 1), offset = 27,
                         direction = d, time = 30, step = 0.01)
    by_function <- poincare(lz, LORENZ, c(x = 1, y = 1, z = 1), section = "s", direction = d,
                            time = 30, step = 0.01)
    expect_gt(nrow(by_plane$states), 20L)
    expect_equal(nrow(by_function$states), nrow(by_plane$states))
    expect_near(by_function$time, by_plane$time, 1e-12)
    expect_near(by_function$states, by_plane$states, 1e-12)
  }
  expect_identical(by_function$section, "s")
  expect_null(by_function$plane)
  expect_output(print(by_function), "crossings of s = 0 \\(increasing\\)")
})

test_that("times count from the end of the transient, and a forced flow's clock with them", {
  # x'' + 4 x = 0.8 cos(1.3 t) from (x0, v0) at t = 0; the transient starts
  # at t = -2 from the closed form there
  forced <- model(lua_model(c(
    "forced = true",
    "function f(t, A, w, x, v) return v, -4 * x + A * math.cos(w * t) end",
    "function s(t, A, w, x, v) return math.sin(w * t) end"),
    parameters = '{"A", "w"}', variables = '{"x", "v"}', type = '"C"'))
  par <- c(A = 0.8, w = 1.3)
  exact <- function(t, x0 = 0.5, v0 = -0.2) {
    k <- 0.8 / (4 - 1.3^2)
    cbind(x = x0 * cos(2 * t) + v0 / 2 * sin(2 * t) + k * (cos(1.3 * t) - cos(2 * t)),
          v = -2 * x0 * sin(2 * t) + v0 * cos(2 * t) + k * (-1.3 * sin(1.3 * t) + 2 * sin(2 * t)))
  }
  start <- exact(-2)[1L, ]
  # the maxima of x, v going down through 0, by root finding on the closed form
  grid <- seq(0, 10, by = 0.01)
  vg <- exact(grid)[, "v"]
  down <- which(vg[-length(vg)] > 0 & vg[-1L] <= 0)
  tmax <- vapply(down, function(i) uniroot(function(t) exact(t)[, "v"], grid[i + 0:1],
                                            tol = 1e-13)$root, 1)
  cases <- list(
    list(args = list(plane = c(v = 1), direction = -1), times = tmax),
    list(args = list(maxima = "x"), times = tmax),
    # the script's own function of the clock: sin(w t) rises through 0 at 2 pi k / w
    list(args = list(section = "s", direction = 1), times = 2 * pi * 1:2 / 1.3))
  for (case in cases) {
    s <- do.call(poincare, c(list(forced, par, start, time = 10, transient = 2, step = 0.005,
                                  method = "rk8pd"), case$args))
    expect_near(s$time, case$times, 1e-8)
    expect_near(s$states, exact(case$times), 1e-8)
    expect_equal(s$end, 10)
  }
})

test_that("a failure before the first crossing gives the script's message and no crossings", {
  # from (0, -1) the orbit x = -sin t reaches the wall x = -0.5 at t = pi / 6,
  # before it crosses y = 0 upwards at t = pi / 2
  wall <- model(lua_model(c(
    "function f(x, y) if x < -0.5 then error('hit the wall') end return y, -x end",
    "function s(x, y) if x < -0.1 then error('no section here') end return y end"),
    variables = '{"x", "y"}', type = '"C"'))
  cases <- list(
    list(args = list(plane = c(y = 1)), said = "the step after t = 0.52 failed: 6: hit the wall"),
    list(args = list(plane = c(y = 1), transient = 3),
         said = "the step after t = -2.48 (in the transient) failed: 6: hit the wall"),
    list(args = list(section = "s"), said = "the section failed near t = 0.11: 7: no section here"),
    list(args = list(section = "nothing"),
         said = "the section failed near t = 0: the script has no function 'nothing'"))
  for (case in cases) {
    e <- tryCatch(do.call(poincare, c(list(wall, NULL, c(x = 0, y = -1), time = 5, step = 0.01),
                                      case$args)),
                  error = identity)
    expect_s3_class(e, c("rozuz_poincare_error", "rozuz_script_error"))
    expect_true(startsWith(conditionMessage(e), case$said), label = conditionMessage(e))
    expect_s3_class(e$crossings, "rozuz_poincare")
    expect_identical(dim(e$crossings$states), c(0L, 2L))
  }
  expect_identical(e$script_message, "the script has no function 'nothing' (the global is nil)")
  # x' = x^2 from 1 blows up at t = 1, before y = t reaches 5
  blow <- model(lua_model("function f(x, y) return x * x, 1 end", variables = '{"x", "y"}',
                          type = '"C"'))
  expect_warning(s <- poincare(blow, NULL, c(x = 1, y = 0), plane = c(y = 1), offset = 5,
                               time = 8, step = 0.01),
                 "left the range of double at t = 1")
  expect_identical(dim(s$states), c(0L, 2L))
  expect_identical(s$time, double())
})

test_that("bad section functions and section arguments are clear errors", {
  odd <- model(lua_model(c("function f(x, y) return y, -x end",
                           "function two(x, y) return x, y end",
                           "function nan(x, y) return 0 / 0 end",
                           "notfun = 3"),
                         variables = '{"x", "y"}', type = '"C"'))
  run <- function(...) poincare(odd, NULL, c(x = 1, y = 0), time = 1, step = 0.1, ...)
  script <- list(
    list(quote(run(section = "two")), "two returned 2 values, not 1"),
    list(quote(run(section = "nan")), "the section function 'nan' gave NaN at t = 0"),
    list(quote(run(section = "notfun")), "the script has no function 'notfun' (the global is number)"))
  for (case in script)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "rozuz_poincare_error")
  arg <- list(
    list(quote(run()), "give the section"),
    list(quote(run(plane = c(x = 1), maxima = "x")), "give one section, not 'plane' and 'maxima'"),
    list(quote(run(section = "two", offset = 1)), "'offset' is the plane's"),
    list(quote(run(maxima = "x", direction = 1)), "'maxima' sets the direction"),
    list(quote(run(minima = "z")), "'minima' must name one variable of the model ('x', 'y')"),
    list(quote(run(section = 1)), "'section' must be the name of a function"),
    list(quote(run(section = NA_character_)), "'section' must be the name of a function"))
  for (case in arg)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "rozuz_argument_error")
})

test_that("a section's memory is that of its crossings, not one a step", {
  old <- options(rozuz.memory_limit = 1e5)
  on.exit(options(old))
  # 2e5 steps, 318 crossings of x = 0 rightwards (period 2 pi): about 8 KB
  s <- poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), time = 2000, step = 0.01)
  expect_equal(nrow(s$states), floor((2000 - 3 * pi / 2) / (2 * pi)) + 1)
  # ten times as long outgrows 1e5 bytes as the crossings come
  expect_error(poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), time = 20000,
                        step = 0.01),
               "poincare() would need about", fixed = TRUE, class = "rozuz_size_error")
  # a count asked for is checked before the run
  expect_error(poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), crossings = 1e4,
                        step = 0.01),
               class = "rozuz_size_error")
})

test_that("return maps say what is wrong with a budget, in basin() too", {
  expect_error(return_map(oscillator, plane = c(x = 1), step = 0.01, max_time = 1e300),
               "'max_time' (1e+300) is more steps of 0.01 than an evaluation can count",
               fixed = TRUE, class = "rozuz_argument_error")
  # x' = v never returns to x = 0: every cell's evaluation runs out of time
  drift <- model(lua_model("function f(v, x, y, z) return v, 0, 0 end", parameters = '{"v"}',
                           variables = '{"x", "y", "z"}', type = '"C"'))
  rm <- return_map(drift, plane = c(x = 1), step = 0.1, max_time = 10)
  for (method in c("fast", "slow"))
    expect_error(basin(rm, c(v = 1), xlim = c(-1, 1), ylim = c(-1, 1), cells = 4,
                       method = method),
                 "did not cross the section within max_time = 10", fixed = TRUE)
})

test_that("plot() of maxima draws each against the next: the Lorenz map", {
  s <- poincare(lorenz, LORENZ, c(x = 1, y = 1, z = 1), maxima = "z", time = 40,
                transient = 5, step = 0.01)
  pic <- section_picture(s)
  z <- unname(s$states[, "z"])
  expect_identical(pic$x, z[-length(z)])
  expect_identical(pic$y, z[-1L])
  expect_identical(c(pic$xlab, pic$ylab, pic$main), c("z[k]", "z[k+1]", "maxima of z"))
  # a function section fixes no variable: all of them, pairwise
  lz <- model(paste(lorenz$script, "function s(sigma, rho, beta, x, y, z) return z - 27 end",
                    sep = "\n"))
  f <- poincare(lz, LORENZ, c(x = 1, y = 1, z = 1), section = "s", time = 10, step = 0.01)
  expect_identical(section_picture(f)$pairs, f$states)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(s))
  expect_silent(plot(f))
})

# ---- error-controlled steps ----

test_that("error-controlled sections locate crossings to the tolerance, with every one-step method", {
  # x + y = 0 on the circle of radius 2: crossed at pi / 4 + k pi, at
  # (+-sqrt 2, -+sqrt 2); long steps of the high-order methods hold two
  # crossings, which the rates at the step's ends reveal
  cases <- list(rk2 = 1e-6, rk4 = 1e-5, rkf45 = 1e-6, rkck = 1e-6, rk8pd = 1e-7, rk1imp = 1e-2,
                rk2imp = 1e-4, rk4imp = 1e-5, bsimp = 1e-6)
  expect_setequal(names(cases), with(method_table(), name[adaptive & !multistep]))
  for (method in names(cases)) {
    s <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), direction = 0,
                  time = 40, method = method, rtol = 1e-8, atol = 1e-8, progress = FALSE)
    expect_identical(nrow(s$states), 13L, label = method)
    expect_near(s$time, pi / 4 + pi * (0:12), cases[[method]])
    expect_near(abs(s$states), sqrt(2), cases[[method]])
    expect_null(s$step)
    expect_identical(c(s$method, s$rtol, s$atol), c(method, "1e-08", "1e-08"))
  }
  # one way only, a transient, a bound by time, and a number of crossings
  up <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), time = 20,
                 transient = 3, rtol = 1e-10, atol = 1e-10)
  expect_identical(up$method, "rk8pd")
  expect_near(up$time, (pi / 4 + pi * (0:7))[c(2, 4, 6, 8)] - 3, 1e-8)
  expect_identical(up$end, 20)
  two <- poincare(oscillator, NULL, c(x = 2, y = 0), plane = c(x = 1, y = 1), crossings = 2,
                  rtol = 1e-10, atol = 1e-10)
  expect_near(two$time, pi / 4 + 2 * pi * (0:1) + pi, 1e-8)
  expect_output(print(two), "rk8pd adaptive (rtol 1e-10, atol 1e-10)", fixed = TRUE)
})

test_that("error-controlled maxima of z of the Lorenz flow are deSolve's roots of dz/dt", {
  skip_if_not_installed("deSolve")
  s <- poincare(lorenz, LORENZ, c(x = 1, y = 1, z = 1), maxima = "z", time = 5, rtol = 1e-11,
                atol = 1e-11)
  field <- function(t, u, p) list(c(10 * (u[2] - u[1]), u[1] * (28 - u[3]) - u[2],
                                    u[1] * u[2] - 8 / 3 * u[3]))
  rate <- function(t, u, p) u[1] * u[2] - 8 / 3 * u[3]
  out <- deSolve::lsodar(c(x = 1, y = 1, z = 1), c(0, 5), field, NULL, rootfunc = rate,
                         rtol = 1e-12, atol = 1e-12,
                         events = list(root = TRUE, func = function(t, u, p) u))
  roots <- attr(out, "troot")
  # maxima only: z'' = x' y + x y' - beta z' < 0 where z' = 0
  at <- sapply(roots, function(t) deSolve::lsoda(c(x = 1, y = 1, z = 1), c(0, t), field, NULL,
                                                 rtol = 1e-12, atol = 1e-12)[2L, -1L])
  curv <- apply(at, 2L, function(u) {
    d <- field(0, u)[[1L]]
    d[1] * u[2] + u[1] * d[2] - 8 / 3 * d[3]
  })
  expect_gt(sum(curv < 0), 3L)
  expect_near(s$time, roots[curv < 0], 1e-7)
  expect_near(unname(s$states[, "z"]), at["z", curv < 0], 1e-6)
})

test_that("an error-controlled section ends with the script's failure or, past double, a warning", {
  wall <- model(lua_model(
    "function f(x, y) if x < -0.9 and y > 0 then error('hit the wall') end return y, -x end",
    variables = '{"x", "y"}', type = '"C"'))
  e <- tryCatch(poincare(wall, NULL, c(x = 0, y = 1), plane = c(y = 1), direction = -1,
                         time = 20, rtol = 1e-10, atol = 1e-10),
                rozuz_poincare_error = function(e) e)
  expect_s3_class(e, "rozuz_script_error")
  expect_match(conditionMessage(e), "hit the wall")
  expect_near(e$crossings$time, pi / 2, 1e-8)
  # x' = x^2 from 1 is 1 / (1 - t): x = 2 at t = 1/2, then it blows up at 1
  blowup <- model(lua_model("function f(x) return x * x end", type = '"C"'))
  expect_warning(s <- poincare(blowup, NULL, c(x = 1), plane = c(x = 1), offset = 2, time = 2),
                 "left the range of double")
  expect_near(s$time, 0.5, 1e-6)
  expect_lt(abs(s$end - 1), 1e-3)
})

test_that("error-controlled sections refuse what cannot locate a crossing", {
  for (method in c("msadams", "msbdf"))
    expect_error(poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), time = 1,
                          method = method),
                 sprintf("method '%s' builds each step on the ones before it", method),
                 class = "rozuz_argument_error")
  expect_error(poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), time = 1,
                        method = "gear2"), "takes fixed steps only: give 'step'")
  expect_error(poincare(oscillator, NULL, c(x = 1, y = 0), plane = c(x = 1), time = 1,
                        step = 0.1, rtol = 1e-8),
               "'rtol' and 'atol' are for error-controlled steps", fixed = TRUE)
  expect_error(return_map(oscillator, plane = c(x = 1), method = "msbdf", max_time = 10),
               "'method' must be one of", fixed = TRUE)
  expect_error(return_map(oscillator, plane = c(x = 1)), "give 'step' for fixed steps",
               fixed = TRUE)
})

test_that("an error-controlled return map gives the van der Pol multiplier from its own steps", {
  rm <- return_map(vdp, plane = c(y = 1), direction = -1, rtol = 1e-11, atol = 1e-11,
                   max_time = 100)
  expect_identical(rm$section$method, "rk8pd")
  cy <- find_cycle(rm, c(mu = 1), c(x = 2), period = 1)
  expect_true(cy$converged)
  x0 <- unname(cy$point)
  s <- poincare(vdp, c(mu = 1), c(x = x0, y = 0), plane = c(y = 1), direction = -1,
                crossings = 2, rtol = 1e-11, atol = 1e-11)
  expect_near(diff(s$time), 6.6632868593, 1e-8)
  # exp of the divergence integrated over the cycle: RK4 in R on (x, y, integral)
  field <- function(u) c(u[2], (1 - u[1]^2) * u[2] - u[1], 1 - u[1]^2)
  rk4 <- function(u, h) {
    k1 <- field(u); k2 <- field(u + h / 2 * k1); k3 <- field(u + h / 2 * k2)
    k4 <- field(u + h * k3)
    u + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
  }
  period <- diff(s$time)
  u <- c(x0, 0, 0)
  k <- floor(period / 1e-3)
  for (i in seq_len(k)) u <- rk4(u, 1e-3)
  u <- rk4(u, period - k * 1e-3)
  expect_equal(cy$moduli, exp(u[3]), tolerance = 1e-6)
  # the Jacobian differentiates the steps taken: central differences of
  # the map agree with it
  expect_equal(model_jacobian(rm, c(mu = 1), cy$point),
               model_jacobian(rm, c(mu = 1), cy$point, method = "numeric"), tolerance = 1e-4)
  # a copy rebuilds the same map, as a cluster's worker does
  back <- unserialize(serialize(rm, NULL))
  expect_identical(model_f(back, c(mu = 1), c(x = 2)), model_f(rm, c(mu = 1), c(x = 2)))
})
