# Every result is data: as.data.frame() gives plain columns, one row per
# observation, that survive write.csv() and read.csv(); summary() gives the
# numbers an R loop over the result's observations gives.

# A result's data frame after a trip through a CSV file, checked to hold
# only plain columns on the way out; write.csv() takes the result itself.
csv_trip <- function(x) {
  df <- if (is.data.frame(x)) x else as.data.frame(x)
  plain <- vapply(df, function(col) is.atomic(col) && is.null(dim(col)), NA)
  expect_true(all(plain), label = paste("plain columns:", paste(names(df), collapse = ", ")))
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(x, file, row.names = FALSE)
  back <- utils::read.csv(file)
  expect_identical(names(back), names(df))
  expect_identical(nrow(back), nrow(df))
  back
}

henon_p <- c(a = 1.4, b = 0.3)

test_that("trajectories: one row per state, and a summary of each variable", {
  henon <- model(file = model_example("henon"))
  tr <- trajectory(henon, henon_p, c(x = 0, y = 0), steps = 40)
  states <- matrix(0, 41, 2)
  for (k in 2:41) {
    x <- states[k - 1, ]
    states[k, ] <- c(1 - 1.4 * x[1] * x[1] + x[2], 0.3 * x[1])
  }
  back <- csv_trip(tr)
  expect_identical(names(back), c("time", "x", "y"))
  expect_identical(back$time, 0:40)
  expect_equal(cbind(back$x, back$y), states, tolerance = 1e-14)

  s <- summary(tr)
  expect_s3_class(s, "summary.rozuz_trajectory")
  expect_identical(s$steps, 40L)
  expect_equal(s$variables$min, apply(states, 2, min), tolerance = 1e-14)
  expect_equal(s$variables$max, apply(states, 2, max), tolerance = 1e-14)
  expect_equal(s$variables$mean, colMeans(states), tolerance = 1e-14)
  expect_equal(s$variables$last, states[41, ], tolerance = 1e-14)
  expect_identical(s$variables$nonfinite, c(0, 0))
  expect_output(print(s), "Trajectory of henon \\(map\\): 40 steps")

  # a flow: the times are those of the steps; a diverging map keeps its Inf,
  # which the summary counts and leaves out of the ranges
  decay <- model(lua_model(type = '"C"', body = "function f(x) return -x end"))
  fl <- as.data.frame(trajectory(decay, var = 1, time = 1, step = 0.25))
  expect_equal(csv_trip(fl)$time, (0:4) / 4)
  up <- model(lua_model(body = "function f(x) return 1e200 * x end"))
  s <- summary(trajectory(up, var = 1, steps = 3))
  expect_identical(s$variables$nonfinite, 2)
  expect_identical(c(s$variables$min, s$variables$max), c(1, 1e200))
  expect_identical(s$variables$last, Inf)
})

test_that("basins: one row per cell, and shares that count the cells", {
  duffing <- model(file = model_example("duffing"))
  b <- basin(duffing, c(a = 1.8, b = 0.2), c(-2, 2), c(-1.5, 1.5), cells = c(24, 18))
  back <- csv_trip(b)
  expect_identical(names(back), c("x", "y", "code", "attractor", "kind"))
  # cells[i, j] is centred at (-2 + (i - 0.5) 4 / 24, -1.5 + (j - 0.5) 3 / 18)
  i <- rep(1:24, times = 18)
  j <- rep(1:18, each = 24)
  expect_equal(back$x, -2 + (i - 0.5) * 4 / 24, tolerance = 1e-14)
  expect_equal(back$y, -1.5 + (j - 0.5) * 3 / 18, tolerance = 1e-14)
  expect_identical(back$code, b$cells[cbind(i, j)])
  kind <- c("escaping", "attractor", "basin")[ifelse(back$code == 1L, 1L, 2L + back$code %% 2L)]
  expect_identical(back$kind, kind)
  expect_identical(back$attractor, ifelse(back$code == 1L, NA, back$code %/% 2L))

  s <- summary(b)
  codes <- sort(unique(b$cells[b$cells %% 2L == 0L]))
  expect_identical(s$attractors$code, codes)
  expect_identical(s$attractors$attractor_cells, vapply(codes, function(k) sum(b$cells == k), 0L))
  expect_identical(s$attractors$basin_cells,
                   vapply(codes, function(k) sum(b$cells == k | b$cells == k + 1L), 0L))
  expect_equal(s$attractors$share,
               vapply(codes, function(k) sum(b$cells == k | b$cells == k + 1L), 0L) / (24 * 18))
  expect_equal(s$escaping, sum(b$cells == 1L) / (24 * 18))
})

test_that("one cycle search is its orbit as long data, the columns of a table of cycles", {
  logistic <- model(file = model_example("logistic"))
  f <- function(r, x) r * x * (1 - x)
  r <- 3.2
  two <- (r + 1 + c(-1, 1) * sqrt((r - 3) * (r + 1))) / (2 * r)
  box <- names(as.data.frame(find_cycles(logistic, c(r = r), period = 2, xlim = c(0, 1))))
  cases <- list(
    # from near the larger point of the 2-cycle: the orbit starts there
    list(par = r, var = 0.8, period = 2, max_iter = 100, orbit = rev(two),
         modulus = abs(4 + 2 * r - r^2), stable = TRUE, converged = TRUE),
    # a search for period 2 that ends on the fixed point 1 - 1/r of multiplier 2 - r:
    # least period 1, and the modulus of f itself
    list(par = 2.8, var = 0.5, period = 2, max_iter = 100, orbit = 1 - 1 / 2.8,
         modulus = 0.8, stable = TRUE, converged = TRUE),
    # a search that stopped short keeps the points its guess visits
    list(par = r, var = 0.1, period = 2, max_iter = 0, orbit = c(0.1, f(r, 0.1)),
         modulus = abs(r^2 * (1 - 2 * 0.1) * (1 - 2 * f(r, 0.1))), stable = FALSE,
         converged = FALSE)
  )
  for (case in cases) {
    cy <- find_cycle(logistic, c(r = case$par), var = case$var, period = case$period,
                     max_iter = case$max_iter)
    p <- length(case$orbit)
    expect_equal(cy$orbit, matrix(case$orbit, dimnames = list(NULL, "x")), tolerance = 1e-9)
    expect_identical(cy[c("model", "par")], list(model = "logistic", par = c(r = case$par)))
    back <- csv_trip(cy)
    expect_identical(names(back), c(box, "residual", "converged"))
    expect_identical(back$cycle, rep(1L, p))
    expect_identical(back$period, rep(p, p))
    expect_identical(back$point, seq_len(p))
    expect_equal(back$x, case$orbit, tolerance = 1e-9)
    expect_equal(back$modulus1, rep(case$modulus, p), tolerance = 1e-6)
    expect_identical(back$stable, rep(case$stable, p))
    expect_identical(back$converged, rep(case$converged, p))
    expect_equal(back$residual, rep(cy$residual, p))
  }
  expect_output(print(find_cycle(logistic, c(r = 2.8), var = 0.5, period = 2)),
                "period 2 \\(least period 1\\) at \\(x = 0.6428571\\)")

  # in the plane: the Henon 2-cycle, an R loop of the map from its first point
  henon <- model(file = model_example("henon"))
  cy <- find_cycle(henon, henon_p, var = c(x = -0.5, y = 0.3), period = 2)
  x <- (0.7 + c(-1, 1) * sqrt(4 * 1.4 - 3 * 0.7^2)) / (2 * 1.4)
  expect_equal(cy$orbit[1, ], c(x = x[1], y = 0.3 * x[2]), tolerance = 1e-9)
  loop <- cy$orbit[c(1, 1), ]
  loop[2, ] <- c(1 - 1.4 * loop[1, 1]^2 + loop[1, 2], 0.3 * loop[1, 1])
  expect_equal(cy$orbit, loop, tolerance = 1e-12)
  back <- csv_trip(cy)
  expect_equal(cbind(back$x, back$y), unname(loop), tolerance = 1e-9)
  expect_equal(back$modulus1 * back$modulus2, rep(0.3^2, 2), tolerance = 1e-8)

  s <- summary(find_cycle(logistic, c(r = 2.8), var = 0.5))
  expect_equal(s$largest_modulus, 0.8, tolerance = 1e-9)
  expect_output(print(s), "period 1: converged")
})

test_that("the cycles of a box are a plain table, and their orbits long data", {
  logistic <- model(file = model_example("logistic"))
  r <- 3.2
  cy <- find_cycles(logistic, c(r = r), period = 2, xlim = c(0, 1))
  # the fixed points 0 and 1 - 1/r, and the 2-cycle (r + 1 -+ sqrt((r + 1)(r - 3))) / 2r,
  # the smaller point first
  two <- (r + 1 + c(-1, 1) * sqrt((r + 1) * (r - 3))) / (2 * r)
  table <- csv_trip(cy)
  expect_identical(names(table), c("cycle", "period", "x", "modulus1", "stable"))
  expect_identical(table$cycle, 1:3)
  expect_equal(table$x, c(0, 1 - 1 / r, two[1]), tolerance = 1e-9)

  back <- csv_trip(as.data.frame(cy))
  expect_identical(names(back), c("cycle", "period", "point", "x", "modulus1", "stable"))
  expect_identical(back$cycle, c(1L, 2L, 3L, 3L))
  expect_identical(back$period, c(1L, 1L, 2L, 2L))
  expect_identical(back$point, c(1L, 1L, 1L, 2L))
  expect_equal(back$x, c(0, 1 - 1 / r, two), tolerance = 1e-9)
  # moduli: |r|, |2 - r|, and |f'(p1) f'(p2)| = |4 + 2r - r^2| on the 2-cycle
  expect_equal(back$modulus1, c(r, r - 2, abs(4 + 2 * r - r^2), abs(4 + 2 * r - r^2)),
               tolerance = 1e-6)
  expect_identical(back$stable, c(FALSE, FALSE, TRUE, TRUE))
  # rows kept from the table keep their own cycles
  expect_equal(as.data.frame(cy[cy$period == 2L, ])$x, two, tolerance = 1e-9)

  s <- summary(cy)$periods
  expect_identical(s$period, c(1L, 2L))
  expect_identical(s$cycles, c(sum(cy$period == 1L), sum(cy$period == 2L)))
  expect_identical(s$stable, c(0L, 1L))
  expect_identical(s$unstable, c(2L, 0L))
  expect_identical(s$points, c(2L, 2L))

  # in the plane: the Henon 2-cycle, x1 + x2 = (1 - b) / a, x1 x2 = ((1 - b)^2 - a) / a^2
  henon <- model(file = model_example("henon"))
  hc <- find_cycles(henon, henon_p, period = 2, xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5), guesses = 6)
  long <- csv_trip(as.data.frame(hc))
  orbit <- long[long$period == 2L, ]
  x <- (0.7 + c(-1, 1) * sqrt(4 * 1.4 - 3 * 0.7^2)) / (2 * 1.4)
  expect_identical(orbit$point, 1:2)
  expect_equal(orbit$x, x, tolerance = 1e-9)
  expect_equal(orbit$y, 0.3 * rev(x), tolerance = 1e-9)
  expect_identical(nrow(long), sum(hc$period))
})

test_that("bifurcation diagrams: one row per recorded state, ranges per value", {
  r <- c(2.8, 3.2, 3.5, 3.9)
  logistic <- model(file = model_example("logistic"))
  bd <- bifurcation(logistic, var = 0.5, vary = "r", values = r, transient = 30, keep = 8)
  recorded <- vapply(r, function(ri) {
    x <- 0.5
    for (k in 1:30) x <- ri * x * (1 - x)
    out <- numeric(8)
    for (k in 1:8) out[k] <- x <- ri * x * (1 - x)
    out
  }, numeric(8))
  back <- csv_trip(bd)
  expect_identical(names(back), c("value", "iteration", "state"))
  expect_identical(back$value, rep(r, each = 8))
  expect_identical(back$iteration, rep(1:8, 4))
  expect_equal(back$state, as.vector(recorded), tolerance = 1e-12)

  s <- summary(bd)$ranges
  expect_identical(s$value, r)
  expect_equal(s$min, apply(recorded, 2, min), tolerance = 1e-12)
  expect_equal(s$max, apply(recorded, 2, max), tolerance = 1e-12)
  expect_identical(s$failed, rep(FALSE, 4))

  # failed values are NA rows, said so in the summary
  picky <- model(lua_model(parameters = '{"r"}', body = c(
    "function f(r, x)", "  if r > 3 then error('no') end", "  return r * x * (1 - x)", "end")))
  expect_warning(bd <- bifurcation(picky, var = 0.5, vary = "r", values = c(2.8, 3.2),
                                   transient = 30, keep = 2), "1 of 2 values failed")
  back <- csv_trip(bd)
  expect_identical(is.na(back$state), c(FALSE, FALSE, TRUE, TRUE))
  s <- summary(bd)$ranges
  expect_identical(s$failed, c(FALSE, TRUE))
  expect_identical(is.na(s$min), c(FALSE, TRUE))
  expect_output(print(summary(bd)), "1 values failed")
})

test_that("period maps: one row per value pair, shares that count them", {
  # the logistic map with a second parameter it does not use; r = 5
  # escapes from 0.5
  m <- model(lua_model(parameters = '{"r", "s"}',
                       body = "function f(r, s, x) return r * x * (1 - x) end"))
  r <- c(2.8, 3.2, 3.5, 3.9, 5)
  pm <- period_map(m, var = 0.5, vary = c("r", "s"), values = list(r = r, s = c(0, 1)),
                   transient = 500, max_period = 16)
  back <- csv_trip(pm)
  expect_identical(names(back), c("r", "s", "period", "outcome"))
  expect_identical(back$r, rep(r, 2))
  expect_identical(back$s, rep(c(0L, 1L), each = 5))
  expect_identical(back$period, rep(c(1L, 2L, 4L, 16L, NA), 2))
  expect_identical(back$outcome, rep(c("period", "period", "period", "none", "escaped"), 2))

  s <- summary(pm)$shares
  counted <- table(ifelse(back$outcome == "period", back$period, back$outcome))
  expect_identical(s$cells, as.vector(counted[c("1", "2", "4", "none", "escaped")]))
  expect_equal(s$share, s$cells / 10)
})

test_that("lyapunov() returns the exponents largest first, as an object", {
  # v -> diag(1/2, 2) v keeps the frame on the axes, the contracting one
  # first: the exponents log 2 and -log 2
  diagonal <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}', body = c(
    "function f(a, b, x, y) return a * x, b * y end",
    "function Jf(a, b, x, y) return a, 0, 0, b end")))
  l <- lyapunov(diagonal, c(a = 0.5, b = 2), c(1, 1), steps = 100)
  expect_s3_class(l, "rozuz_lyapunov")
  expect_equal(as.numeric(l), c(log(2), -log(2)), tolerance = 1e-12)
  # what callers of a plain vector rely on
  expect_named(l, c("lambda1", "lambda2"))
  expect_identical(l[[1]], as.numeric(l)[1])
  expect_equal(sum(l), 0, tolerance = 1e-12)
  expect_false(inherits(l - 1, "rozuz_lyapunov"))
  expect_false(inherits(abs(l), "rozuz_lyapunov"))
  # all partial sums non-negative: the dimension is the number of exponents
  expect_identical(ky_dimension(l), 2)
  expect_identical(ky_dimension(l), ky_dimension(rev(as.numeric(l))))

  back <- csv_trip(l)
  expect_identical(names(back), c("exponent", "name", "lambda"))
  expect_identical(back$exponent, 1:2)
  expect_identical(back$name, c("lambda1", "lambda2"))
  expect_equal(back$lambda, c(log(2), -log(2)), tolerance = 1e-12)

  # a direction that collapses to -Inf comes last; 1 + log 2 / log 3 for
  # log 3, -log 2 and -Inf
  l <- lyapunov(model(lua_model(variables = '{"x", "y", "z"}', body = c(
    "function f(x, y, z) return 0, 3 * y, 0.5 * z end",
    "function Jf(x, y, z) return 0, 0, 0, 0, 3, 0, 0, 0, 0.5 end"))), NULL, c(1, 1, 1),
    steps = 50)
  expect_equal(as.numeric(l), c(log(3), -log(2), -Inf), tolerance = 1e-12)
  s <- summary(l)
  expect_equal(s$ky_dimension, 2 + (log(3) - log(2)) / Inf)
  expect_equal(s$sum, -Inf)
  expect_identical(c(s$positive, s$zero, s$negative), c(1L, 0L, 2L))
  expect_output(print(l), "<rozuz Lyapunov exponents> test \\(map, 50 steps\\)")

  # a flow: x' = -x, y' = 2y, the contracting direction first in the frame
  flow <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
    "function f(x, y) return -x, 2 * y end", "function Jf(x, y) return -1, 0, 0, 2 end")))
  l <- lyapunov(flow, NULL, c(1, 1), time = 10, step = 0.01)
  expect_equal(as.numeric(l), c(2, -1), tolerance = 1e-9)
  expect_equal(ky_dimension(l), 2)
  expect_output(print(summary(l)), "flow, time 10, step 0.01, rk4")
})

test_that("exponent maps: one row per grid point, counts of the signs", {
  # the diagonal map's largest exponent is log max(|a|, |b|)
  diagonal <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}', body = c(
    "function f(a, b, x, y) return a * x, b * y end",
    "function Jf(a, b, x, y) return a, 0, 0, b end")))
  a <- c(0.5, 2, 3)
  b <- c(0.25, 1.5)
  lm <- lyapunov_map(diagonal, var = c(1, 1), vary = c("a", "b"), values = list(a = a, b = b),
                     steps = 50)
  expected <- log(pmax(rep(a, 2), rep(b, each = 3)))
  back <- csv_trip(lm)
  expect_identical(names(back), c("a", "b", "lambda"))
  expect_identical(back$a, rep(a, 2))
  expect_identical(back$b, rep(b, each = 3))
  expect_equal(back$lambda, expected, tolerance = 1e-12)

  s <- summary(lm)
  expect_identical(c(s$points, s$positive, s$negative, s$not_finite),
                   c(6L, sum(expected > 0), sum(expected < 0), 0L))
  expect_equal(c(s$min, s$max), range(expected), tolerance = 1e-12)
  expect_output(print(s), "over 6 points of a and b")
})

test_that("a cobweb is one row per state of its orbit", {
  logistic <- model(file = model_example("logistic"))
  cw <- cobweb(logistic, c(r = 3.9), 0.3, steps = 12, transient = 3)
  x <- 0.3
  for (k in 1:3) x <- 3.9 * x * (1 - x)
  orbit <- x
  for (k in 1:12) orbit <- c(orbit, 3.9 * orbit[k] * (1 - orbit[k]))
  back <- csv_trip(cw)
  expect_identical(names(back), c("step", "x"))
  expect_identical(back$step, 0:12)
  expect_equal(back$x, orbit, tolerance = 1e-12)
  s <- summary(cw)
  expect_identical(c(s$steps, s$transient, s$nonfinite), c(12L, 3L, 0L))
  expect_equal(c(s$first, s$last, s$min, s$max), c(orbit[1], orbit[13], range(orbit)),
               tolerance = 1e-12)
  expect_output(print(s), "Cobweb of logistic: 12 steps of x after a transient of 3")
})

# x' = y, y' = -x - 2 zeta y: from x = 0 going right it returns there after
# 2 pi / sqrt(1 - zeta^2), with y shrunk by exp(-zeta) to that power
damped <- lua_model(parameters = '{"zeta"}', variables = '{"x", "y"}', type = '"C"',
                    body = "function f(zeta, x, y) return y, -x - 2 * zeta * y end")
damped_return <- function(zeta) exp(-zeta * 2 * pi / sqrt(1 - zeta^2))

test_that("sections and error-controlled flows: one row per crossing or output time", {
  osc <- model(damped)
  # undamped from (1, 0): x = cos t, y = -sin t crosses x = 0 rightwards at
  # t = 3 pi / 2 + 2 pi k, at y = 1
  s <- poincare(osc, c(zeta = 0), c(x = 1, y = 0), plane = c(x = 1), crossings = 3, step = 0.01)
  back <- csv_trip(s)
  expect_identical(names(back), c("time", "x", "y"))
  expect_equal(back$time, 3 * pi / 2 + 2 * pi * 0:2, tolerance = 1e-9)
  expect_lt(max(abs(back$x)), 1e-9)
  expect_equal(back$y, rep(1, 3), tolerance = 1e-9)
  sm <- summary(s)
  expect_identical(sm$crossings, 3L)
  expect_equal(unname(sm$return_time), rep(2 * pi, 3), tolerance = 1e-9)

  t <- seq(0, 10, by = 0.5)
  tr <- trajectory(osc, c(zeta = 0), c(x = 1, y = 0), times = t, rtol = 1e-10, atol = 1e-12)
  back <- csv_trip(tr)
  expect_identical(names(back), c("time", "x", "y"))
  expect_equal(back$time, t)
  expect_equal(cbind(back$x, back$y), cbind(cos(t), -sin(t)), tolerance = 1e-8)
  sm <- summary(tr)
  expect_equal(sm$variables$last, c(cos(10), -sin(10)), tolerance = 1e-8)
  expect_equal(c(sm$start, sm$end), c(0, 10))
  expect_identical(sm$accepted, tr$accepted)
})

test_that("a return map's trajectory and bifurcation diagram are plain tables", {
  rm <- return_map(model(damped), plane = c(x = 1), step = 0.01)
  q <- damped_return(0.1)
  back <- csv_trip(trajectory(rm, c(zeta = 0.1), c(y = 1), steps = 4))
  expect_identical(names(back), c("time", "y"))
  expect_identical(back$time, 0:4)
  expect_equal(back$y, q^(0:4), tolerance = 1e-8)

  zeta <- c(0.05, 0.2)
  bd <- bifurcation(rm, var = c(y = 1), vary = "zeta", values = zeta, transient = 1, keep = 3)
  back <- csv_trip(bd)
  expect_identical(names(back), c("value", "iteration", "state"))
  expect_identical(back$value, rep(zeta, each = 3))
  expect_equal(back$state, as.vector(outer(1:3 + 1, damped_return(zeta), function(k, q) q^k)),
               tolerance = 1e-8)
})
