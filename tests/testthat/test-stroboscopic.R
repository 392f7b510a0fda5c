# Stroboscopic maps: a forced flow advanced by one forcing period, as a map.

linear <- model('name = "linear"; description = "forced damped oscillator"; type = "C"
forced = true
parameters = {"zeta", "w", "W"}; variables = {"x", "v"}
function f(t, zeta, w, W, x, v) return v, -2 * zeta * w * v - w * w * x + math.cos(W * t) end')

# x'' + 2 zeta w x' + w^2 x = cos(W t), solved in closed form: the periodic
# response yp plus the decaying free motion exp(A (t - t0)) (y0 - yp(t0)).
linear_solution <- function(par, y0, t0, t) {
  zeta <- par[["zeta"]]; w <- par[["w"]]; W <- par[["W"]]
  D <- (w^2 - W^2)^2 + (2 * zeta * w * W)^2
  a <- (w^2 - W^2) / D; b <- 2 * zeta * w * W / D
  yp <- function(s) c(a * cos(W * s) + b * sin(W * s), W * (b * cos(W * s) - a * sin(W * s)))
  A <- matrix(c(0, -w^2, 1, -2 * zeta * w), 2)
  wd <- w * sqrt(1 - zeta^2); s <- t - t0
  E <- exp(-zeta * w * s) * (cos(wd * s) * diag(2) + sin(wd * s) / wd * (A + zeta * w * diag(2)))
  list(state = drop(yp(t) + E %*% (y0 - yp(t0))), response = yp(t0))
}

duffing_rk4 <- function(par, y, t0, periods, n) {
  f <- function(t, y) c(y[2], -par[["delta"]] * y[2] - par[["alpha"]] * y[1] -
                          par[["beta"]] * y[1]^3 + par[["gamma"]] * cos(par[["omega"]] * t))
  h <- 2 * pi / par[["omega"]] / n
  for (k in seq_len(periods * n)) {
    t <- t0 + (k - 1) * h
    k1 <- f(t, y); k2 <- f(t + h / 2, y + h / 2 * k1)
    k3 <- f(t + h / 2, y + h / 2 * k2); k4 <- f(t + h, y + h * k3)
    y <- y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
  }
  y
}

lin_par <- c(zeta = 0.1, w = 1.3, W = 0.7)
lin_T <- 2 * pi / lin_par[["W"]]

test_that("the map of a forced linear oscillator is its exact solution over one period", {
  t0 <- 0.4
  sm <- stroboscopic_map(linear, forcing_period = lin_T, phase = t0, step = lin_T / 400)
  expect_identical(sm$variables, c("x", "v"))
  expect_identical(sm$type, "stroboscopic map")
  for (y0 in list(c(1, -0.5), c(0, 0), c(-3, 2)))
    expect_equal(unname(model_f(sm, lin_par, y0)),
                 linear_solution(lin_par, y0, t0, t0 + lin_T)$state, tolerance = 1e-8)
  # every step starts at the phase: k steps follow the flow from t0 to t0 + kT
  y0 <- c(x = 2, v = 1)
  tr <- trajectory(sm, lin_par, y0, steps = 6)
  exact <- t(sapply(0:6, function(k) linear_solution(lin_par, y0, t0, t0 + k * lin_T)$state))
  expect_equal(unname(tr$states), exact, tolerance = 1e-8)
  # the periodic response is the fixed point; both multipliers have modulus exp(-zeta w T)
  cy <- find_cycle(sm, lin_par, c(x = 0, v = 0))
  expect_equal(unname(cy$point), linear_solution(lin_par, y0, t0, t0)$response, tolerance = 1e-8)
  expect_equal(cy$moduli, rep(exp(-lin_par[["zeta"]] * lin_par[["w"]] * lin_T), 2),
               tolerance = 1e-6)
})

test_that("the map's Jacobian is the flow's over one period, and every analysis says so", {
  t0 <- 0.4
  sm <- stroboscopic_map(linear, forcing_period = lin_T, phase = t0, step = lin_T / 400)
  # the free motion exp(A T) is the derivative of the map, whatever the state
  E <- function(y0) {
    one <- function(k) linear_solution(lin_par, y0 + diag(2)[, k], t0, t0 + lin_T)$state
    cbind(one(1), one(2)) - linear_solution(lin_par, y0, t0, t0 + lin_T)$state
  }
  for (y0 in list(c(x = 1, v = -0.5), c(x = -3, v = 2))) {
    J <- model_jacobian(sm, lin_par, y0)
    expect_equal(unname(J), E(y0), tolerance = 1e-8)
    expect_identical(dimnames(J), list(c("x", "v"), c("x", "v")))
  }
  expect_error(model_jacobian(sm, lin_par, c(1, 0), method = "auto"), "no script f")
  v <- c(x = 1, v = 0)
  expect_identical(find_cycle(sm, lin_par, v)$jacobian, "variational")
  expect_identical(attr(find_cycles(sm, lin_par, 1, xlim = c(-2, 2), ylim = c(-2, 2),
                                    guesses = 2), "search")$jacobian, "variational")
  ly <- lyapunov(sm, lin_par, v, steps = 20)
  expect_identical(attr(ly, "jacobian"), "variational")
  # the volume's contraction exp(-2 zeta w T) per period, exact in the sum
  expect_equal(sum(ly), -2 * lin_par[["zeta"]] * lin_par[["w"]] * lin_T, tolerance = 1e-12)
  expect_identical(lyapunov_map(sm, lin_par, v, "zeta", c(0.1, 0.2), steps = 5)$jacobian,
                   "variational")
})

test_that("every map analysis runs on a stroboscopic map, and so do clusters and saved copies", {
  t0 <- 0.4
  sm <- stroboscopic_map(linear, forcing_period = lin_T, phase = t0, step = lin_T / 200)
  v <- c(x = 1, v = 0)
  contraction <- -lin_par[["zeta"]] * lin_par[["w"]] * lin_T
  ly <- lyapunov(sm, lin_par, v, steps = 200)
  # the multipliers are a complex pair: their sum is exact, each only on average
  expect_equal(sum(ly), 2 * contraction, tolerance = 1e-7)
  expect_equal(unname(c(ly)), rep(contraction, 2), tolerance = 2e-3)
  # the recorded x is the periodic response's at t0, whatever zeta
  zetas <- c(0.05, 0.1, 0.2, 0.4)
  bd <- bifurcation(sm, lin_par, v, "zeta", zetas, record = "x", transient = 60, keep = 2)
  response <- sapply(zetas, function(z)
    linear_solution(replace(lin_par, "zeta", z), c(0, 0), t0, t0)$response[1])
  expect_equal(unname(as.data.frame(bd)$state), rep(response, each = 2), tolerance = 1e-6)
  pm <- period_map(sm, lin_par, v, c("zeta", "w"), list(zeta = c(0.1, 0.3), w = c(1, 1.3)),
                   transient = 60)
  expect_true(all(pm$periods == 1L))
  cs <- find_cycles(sm, lin_par, 1, xlim = c(-2, 2), ylim = c(-2, 2), guesses = 3)
  expect_equal(nrow(as.data.frame(cs)), 1L)
  b <- basin(sm, lin_par, xlim = c(-1, 2), ylim = c(-1, 1), cells = 10, seed = 1)
  expect_identical(b$attractors, 1L)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  expect_identical(bifurcation(sm, lin_par, v, "zeta", zetas, record = "x", transient = 60,
                               keep = 2, cl = 2), bd)
  path <- tempfile(fileext = ".rds")
  saveRDS(sm, path)
  back <- readRDS(path)
  expect_identical(model_f(back, lin_par, v), model_f(sm, lin_par, v))
})

duffing <- model(file = model_example("forced_duffing"))
duf_par <- c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1, omega = 1)

test_that("the forced Duffing oscillator's period-1 responses and their basins", {
  sm <- stroboscopic_map(duffing, forcing_period = 2 * pi, step = 2 * pi / 100)
  # two responses in each well, small and large, each the limit of a long
  # integration in R (whose steps of T / 200 are the map's: GSL's rk4 takes
  # two half steps)
  starts <- list(c(1, 0), c(-1, 0), c(-0.7, 0.55), c(0.5, 0.42))
  responses <- lapply(starts, function(y) duffing_rk4(duf_par, y, 0, 40, 200))
  expect_gt(min(dist(do.call(rbind, responses))), 0.3)
  for (y in responses) {
    cy <- find_cycle(sm, duf_par, y + 0.01)
    expect_equal(unname(cy$point), y, tolerance = 1e-7)
    # the flow shrinks areas by exp(-delta T) over a period
    expect_equal(prod(cy$moduli), exp(-duf_par[["delta"]] * 2 * pi), tolerance = 1e-5)
  }
  b <- basin(sm, duf_par, xlim = c(-2, 2), ylim = c(-2, 2), cells = 60, seed = 1)
  expect_identical(b$attractors, 4L)
  # each response lies in the cells of an attractor of its own
  edges <- seq(-2, 2, length.out = 61)
  cell <- function(y) c(findInterval(y[1], edges), findInterval(y[2], edges))
  codes <- vapply(responses, function(y) b$cells[cell(y)[1], cell(y)[2]], 1L)
  expect_setequal(codes, c(2L, 4L, 6L, 8L))
  # cells far from the responses, in bands wider than a cell, are labelled by
  # where their centre's orbit goes (in the thin outer bands the labels that
  # orbits inherit from the cells they cross are a cell's worth coarse)
  for (xy in list(c(-1.2, -1.2), c(1.55, 1.55), c(0.05, -0.45), c(-0.95, -0.55),
                  c(1.05, 0.55), c(0.05, 1.45), c(-1.8, 0))) {
    ij <- cell(xy)
    end <- duffing_rk4(duf_par, c(b$x[ij[1]], b$y[ij[2]]), 0, 40, 200)
    near <- which.min(vapply(responses, function(y) sum((y - end)^2), 1))
    code <- b$cells[ij[1], ij[2]]
    expect_identical(code - code %% 2L, codes[near], label = deparse(xy))
  }
})

test_that("forced flows: sections pass the clock, Poincare maps are refused", {
  clocked <- model('name = "clocked"; description = "x\' = cos t"; type = "C"; forced = true
parameters = {}; variables = {"x", "y"}
function f(t, x, y) return math.cos(t), 1 end')
  # the clock reads 0 where the transient ends: from (0, 0) at t = -0.5,
  # y = t + 0.5 crosses y = 1 at t = 0.5 with x = sin(0.5) - sin(-0.5)
  s <- poincare(clocked, numeric(), c(x = 0, y = 0), plane = c(y = 1), offset = 1,
                crossings = 1, transient = 0.5, step = 0.01)
  expect_equal(s$time, 0.5, tolerance = 1e-9)
  expect_equal(unname(s$states[1, ]), c(2 * sin(0.5), 1), tolerance = 1e-9)
  expect_error(return_map(duffing, plane = c(x = 1), step = 0.01),
               "forced.*stroboscopic_map")
})

test_that("bad stroboscopic maps are clear errors", {
  logistic <- model(file = model_example("logistic"))
  expect_error(stroboscopic_map(logistic, forcing_period = 1, step = 0.1), "is a map")
  expect_error(stroboscopic_map(duffing, step = 0.1), "give the forcing period")
  expect_error(stroboscopic_map(duffing, forcing_period = -1, step = 0.1), "'forcing_period' must be")
  expect_error(stroboscopic_map(duffing, forcing_period = 1), "give the step size")
  expect_error(stroboscopic_map(duffing, forcing_period = 1, phase = NA, step = 0.1), "'phase'")
  expect_error(stroboscopic_map(duffing, forcing_period = 1, step = 0.1, method = "euler2"), "'method'")
  # an orbit beyond double escapes as a map's does
  blow <- model('name = "blow"; description = "x\' = x^2"; type = "C"
parameters = {}; variables = {"x"}
function f(x) return x * x end')
  sm <- stroboscopic_map(blow, forcing_period = 2, step = 0.01)
  expect_true(all(is.infinite(model_f(sm, numeric(), 1))))
})
