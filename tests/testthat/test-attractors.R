# Attractors found from recurrences, their basins and basin fractions.

newton <- model('name = "newton"; description = "Newton for z^3 = 1"; type = "D"
parameters = {}; variables = {"x", "y"}
function f(x, y)
  local r2 = x * x + y * y
  local r4 = r2 * r2
  return 2 * x / 3 + (x * x - y * y) / (3 * r4), 2 * y / 3 - 2 * x * y / (3 * r4)
end')
newton_box <- list(x = c(-3, 3), y = c(-3, 3))
roots <- exp(2i * pi * (0:2) / 3)

# The root each start's Newton loop reaches, from the complex iteration.
newton_root <- function(x, y) {
  z <- complex(real = x, imaginary = y)
  for (k in 1:100) z <- z - (z^3 - 1) / (3 * z^2)
  vapply(z, function(w) which.min(Mod(w - roots)), 1L)
}

# The attractor number of each root, from the attractors' points.
root_labels <- function(found) vapply(found$points, function(p)
  newton_root(p[nrow(p), 1L], p[nrow(p), 2L]), 1L)

test_that("Newton's method for z^3 = 1: three fixed points, every cell as the Newton loop says", {
  b <- basin(newton, numeric(), c(-2, 2), c(-2, 2), cells = 100, method = "recurrences",
             box = newton_box)
  expect_identical(b$attractors, 3L)
  expect_identical(b$found$kind, rep("fixed point", 3))
  ends <- t(vapply(b$found$points, function(p) p[nrow(p), ], c(0, 0)))
  z <- complex(real = ends[, 1], imaginary = ends[, 2])
  near <- vapply(z, function(w) which.min(Mod(w - roots)), 1L)
  expect_setequal(near, 1:3)
  expect_lt(max(Mod(z - roots[near])), 1e-12)
  g <- expand.grid(x = b$x, y = b$y)
  truth <- matrix(newton_root(g$x, g$y), length(b$x))
  lab <- root_labels(b$found)
  expect_identical(b$labels, matrix(match(truth, lab), length(b$x)))
  s <- summary(b)
  expect_equal(sum(s$attractors$share), 1)
  d <- as.data.frame(b)
  expect_identical(names(d), c("x", "y", "label", "attractor", "outcome"))
  expect_identical(d$label, as.vector(b$labels))
  expect_equal(d$x[2] - d$x[1], 0.04)
})

test_that("Newton's basins: fractions of 1/3 in a disk, a fractal boundary", {
  set.seed(7)
  disk <- function(n) {
    r <- 2 * sqrt(stats::runif(n))
    t <- stats::runif(n, 0, 2 * pi)
    cbind(r * cos(t), r * sin(t))
  }
  f <- basin_fractions(newton, numeric(), newton_box, samples = 3000, sampler = disk)
  expect_identical(nrow(f$fractions), 3L)
  expect_true(all(abs(f$fractions$fraction - 1 / 3) < 2 * f$fractions$se))
  expect_equal(f$fractions$se, sqrt(f$fractions$fraction * (1 - f$fractions$fraction) / 3000))
  expect_identical(f$escaping + f$undecided, 0)
  # each start's label is its own Newton loop's root
  lab <- root_labels(f$attractors)
  expect_identical(f$labels, match(newton_root(f$starts[, 1], f$starts[, 2]), lab))
  # the three basins meet everywhere on their boundary (Wada): boxes of it
  # hold three outcomes often enough that S_bb > log 2
  b <- basin(newton, numeric(), c(-1.5, 1.5), c(-1.5, 1.5), cells = 400,
             method = "recurrences", box = newton_box, control = list(cells = 100))
  e <- basin_entropy(b)
  expect_gt(e$boundary_entropy, log(2))
  expect_true(e$fractal)
  # the entropy of the boxes, by a loop over them
  o <- b$labels
  S <- vapply(0:79, function(I) vapply(0:79, function(J) {
    p <- table(o[I * 5 + 1:5, J * 5 + 1:5]) / 25
    -sum(p * log(p))
  }, 1), numeric(80))
  expect_equal(e$entropy, mean(S))
  expect_equal(e$boundary_entropy, mean(S[S > 0]))
  u <- uncertainty_exponent(b)
  expect_lt(u$exponent, 0.8)
})

test_that("a smooth basin boundary: the entropy goes to 0 and the uncertainty exponent to 1", {
  # u = x - y^2 follows u -> tanh(2 u): the basins of its two fixed points
  # are the sides of the parabola x = y^2
  smooth <- model('name = "smooth"; description = "two basins split by x = y^2"; type = "D"
parameters = {}; variables = {"x", "y"}
function f(x, y)
  local v = 0.5 * y
  return math.tanh(2 * (x - y * y)) + v * v, v
end')
  cells <- c(50, 100, 200, 400)
  runs <- lapply(cells, function(n) {
    b <- basin(smooth, numeric(), c(-1, 1), c(-1, 1), cells = n, method = "recurrences")
    g <- expand.grid(x = b$x, y = b$y)
    side <- matrix(g$x > g$y^2, n)
    # the side of the parabola is the label, whatever the numbering
    expect_identical(b$labels == b$labels[n, n / 2], side)
    list(e = basin_entropy(b), u = uncertainty_exponent(b))
  })
  S <- vapply(runs, function(r) r$e$entropy, 1)
  expect_true(all(diff(S) < 0))
  # boundary boxes are a share of about 1 / cells: S_b halves with the cell
  expect_equal(S[-1] / S[-4], rep(0.5, 3), tolerance = 0.1)
  expect_true(all(vapply(runs, function(r) r$e$boundary_entropy, 1) <= log(2)))
  alpha <- vapply(runs, function(r) r$u$exponent, 1)
  expect_lt(abs(alpha[4] - 1), 0.01)
  expect_true(all(abs(alpha - 1) < 0.03))
  # the fraction of uncertain cells counted by a loop
  r <- runs[[2]]
  expect_equal(r$u$dimension, 2 - r$u$exponent)
})

lorenz84 <- model('name = "lorenz84"; description = "Lorenz-84"; type = "C"
parameters = {"F", "G", "a", "b"}; variables = {"x", "y", "z"}
function f(F, G, a, b, x, y, z)
  return -y * y - z * z - a * x + a * F, x * y - b * x * z - y + G, b * x * y + x * z - z
end')

test_that("Lorenz-84: a fixed point, a limit cycle and a chaotic attractor side by side", {
  p <- c(F = 6.886, G = 1.347, a = 0.255, b = 4.0)
  set.seed(1)
  a <- attractors(lorenz84, p, box = list(x = c(-1, 3), y = c(-2, 3), z = c(-3, 3)),
                  cells = 200, samples = 100, step = 0.01, sample = 0.1,
                  control = list(locate = 2000))
  expect_length(a$points, 3L)
  fixed <- which(a$kind == "fixed point")
  expect_length(fixed, 1L)
  # the fixed point solves f = 0
  x0 <- a$points[[fixed]][2000, ]
  expect_lt(max(abs(model_f(lorenz84, p, x0))), 1e-4)
  others <- setdiff(1:3, fixed)
  # the largest exponent of each of the others, from a point on it
  lambda <- vapply(others, function(k)
    lyapunov(lorenz84, p, a$points[[k]][2000, ], time = 400, step = 0.01,
             transient = 20, progress = FALSE)[[1]], 1)
  chaotic <- others[which.max(lambda)]
  cycle <- others[which.min(lambda)]
  expect_gt(max(lambda), 0.01)
  expect_lt(abs(min(lambda)), 0.01)
  # the cycle returns on itself: the closest returns of a long orbit to its
  # start come within a few thousandths, one period (920 steps of 0.01)
  # after another; the chaotic orbit's returns come at no such rhythm
  closest <- function(k) {
    tr <- trajectory(lorenz84, p, a$points[[k]][2000, ], time = 200, step = 0.01,
                     transient = 100, progress = FALSE)$states
    d <- sqrt(rowSums(sweep(tr, 2L, tr[1L, ])^2))
    m <- which(diff(sign(diff(d))) == 2) + 1L
    list(at = m[d[m] < 0.01], d = d[m[d[m] < 0.01]])
  }
  cy <- closest(cycle)
  expect_gt(length(cy$at), 15)
  expect_lte(diff(range(diff(cy$at))), 2)
  ch <- closest(chaotic)
  expect_gt(diff(range(diff(c(1, ch$at, 20001)))), 50)
  s <- summary(a)$attractors
  expect_identical(s$kind[fixed], "fixed point")
  expect_identical(nrow(as.data.frame(a)), 6000L)
})

duffing <- model(file = model_example("forced_duffing"))
duf_par <- c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1, omega = 1)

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

test_that("the forced Duffing oscillator's stroboscopic map: basin()'s four responses and basins", {
  sm <- stroboscopic_map(duffing, forcing_period = 2 * pi, step = 2 * pi / 100)
  fast <- basin(sm, duf_par, xlim = c(-2, 2), ylim = c(-2, 2), cells = 60, seed = 1)
  r <- basin(sm, duf_par, xlim = c(-2, 2), ylim = c(-2, 2), cells = 60, method = "recurrences",
             box = list(x = c(-3, 3), v = c(-3, 3)), control = list(cells = 100))
  expect_identical(r$attractors, 4L)
  expect_identical(r$found$kind, rep("fixed point", 4))
  # each response lies in a cell of one of the fast method's attractors
  edges <- seq(-2, 2, length.out = 61)
  ends <- lapply(r$found$points, function(p) p[nrow(p), ])
  code <- vapply(ends, function(y) fast$cells[findInterval(y[1], edges),
                                              findInterval(y[2], edges)], 1L)
  expect_setequal(code, c(2L, 4L, 6L, 8L))
  f <- matrix(match(fast$cells - fast$cells %% 2L, code), 60)
  # cells that differ all lie on the fast picture's boundaries, where its
  # tracks pass on their labels a cell's worth coarse
  n <- 60
  edge <- matrix(FALSE, n, n)
  for (di in -1:1) for (dj in -1:1) {
    sh <- matrix(NA, n, n)
    ii <- max(1, 1 + di):min(n, n + di)
    jj <- max(1, 1 + dj):min(n, n + dj)
    sh[ii - di, jj - dj] <- f[ii, jj]
    edge <- edge | (!is.na(sh) & sh != f)
  }
  differ <- f != r$labels
  expect_false(any(differ & !edge))
  expect_lt(mean(differ), 0.15)
  # and where they differ, the recurrences' label is the one a long
  # integration in R gives
  set.seed(3)
  w <- which(differ, arr.ind = TRUE)
  w <- w[sample(nrow(w), 8), , drop = FALSE]
  for (k in seq_len(nrow(w))) {
    i <- w[k, 1]
    j <- w[k, 2]
    e <- duffing_rk4(duf_par, c(r$x[i], r$y[j]), 0, 40, 200)
    expect_identical(r$labels[i, j], which.min(vapply(ends, function(y) sum((y - e)^2), 1)))
  }
})

test_that("a 6-D map: the sparse store needs memory for visited cells only", {
  # three uncoupled copies of a map with attracting fixed points at +-1 in
  # x and a contraction in y: 2^3 attractors on a grid of 100^6 cells
  six <- model('name = "six"; description = "three bistable pairs"; type = "D"
parameters = {}; variables = {"x1", "y1", "x2", "y2", "x3", "y3"}
function f(x1, y1, x2, y2, x3, y3)
  local function g(u) return 1.5 * u - 0.5 * u * u * u end
  return g(x1), 0.5 * y1, g(x2), 0.5 * y2, g(x3), 0.5 * y3
end')
  box <- stats::setNames(rep(list(c(-2, 2)), 6), six$variables)
  set.seed(2)
  f <- basin_fractions(six, numeric(), box, samples = 400, cells = 100,
                       sampler = function(n) matrix(stats::runif(6 * n, -1.2, 1.2), n))
  expect_identical(nrow(f$fractions), 8L)
  sign_of <- function(s) paste(sign(s[c(1, 3, 5)]), collapse = "")
  ends <- vapply(f$attractors$points, function(p) sign_of(p[nrow(p), ]), "")
  expect_identical(ends[f$labels], apply(f$starts, 1L, sign_of))
  expect_true(all(f$attractors$cells == 1))
})

test_that("escaping, undecided, slices and errors", {
  # x -> 2x escapes; a rotation by an irrational angle never settles in a
  # fine grid and is undecided within a small budget
  grow <- model(lua_model("function f(x) return 2 * x end"))
  f <- basin_fractions(grow, numeric(), list(x = c(-1, 1)), samples = 20)
  expect_identical(f$escaping, 1)
  rot <- model('name = "rot"; description = "rotation"; type = "D"
parameters = {}; variables = {"x", "y"}
function f(x, y) local c, s = math.cos(1), math.sin(1) return c * x - s * y, s * x + c * y end')
  u <- basin_fractions(rot, numeric(), list(x = c(-1, 1), y = c(-1, 1)), samples = 5,
                       cells = 1000, control = list(budget = 200),
                       sampler = function() c(0.5, 0.1))
  expect_identical(u$undecided, 1)
  expect_identical(nrow(u$fractions), 0L)
  # a slice of Lorenz-84 through z = 0
  p <- c(F = 6.886, G = 1.347, a = 0.255, b = 4.0)
  b <- basin(lorenz84, p, c(-1, 3), c(-2, 3), cells = 6, method = "recurrences",
             slice = c(z = 0), box = list(x = c(-1, 3), y = c(-2, 3), z = c(-3, 3)),
             step = 0.01, sample = 0.1, control = list(cells = 200))
  expect_identical(b$variables, c("x", "y"))
  expect_true(all(b$labels >= 1L))
  cases <- list(
    list(quote(attractors(newton, numeric(), list(x = c(-1, 1)))), "lacks a range for 'y'"),
    list(quote(attractors(newton, numeric(), list(x = c(-1, 1), y = c(1, -1)))), "box\\$y"),
    list(quote(attractors(newton, numeric(), list(x = c(-1, 1), y = c(-1, 1), w = 1:2))),
         "does not have"),
    list(quote(attractors(lorenz84, p, list(x = c(-1, 1), y = c(-1, 1), z = c(-1, 1)))),
         "give the step size 'step'"),
    list(quote(attractors(newton, numeric(), newton_box, control = list(hits = 0))),
         "control\\$hits"),
    list(quote(attractors(newton, numeric(), newton_box, control = list(speed = 1))),
         "'control' must be"),
    list(quote(basin(lorenz84, p, c(-1, 1), c(-1, 1), method = "recurrences", step = 0.01)),
         "'slice' must fix all variables but two"),
    list(quote(basin(lorenz84, p, c(-1, 1), c(-1, 1), method = "recurrences", step = 0.01,
                     slice = c(z = 0))), "give the finder's 'box'"),
    list(quote(basin_fractions(newton, numeric(), newton_box, sampler = function(n) 1)),
         "'sampler' must give"),
    list(quote(basin_entropy(list())), "'b' must be a basin"),
    list(quote(uncertainty_exponent(matrix(1L, 20, 20))), "no boundary"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], class = "rozuz_argument_error",
                 label = deparse(case[[1]])[1])
})

test_that("a script error on an orbit names its start; pictures are drawn", {
  bad <- model('name = "bad"; description = "fails"; type = "D"
parameters = {}; variables = {"x", "y"}
function f(x, y) if x > 0.5 then error("too far") end return x + 0.1, y end')
  e <- tryCatch(basin(bad, numeric(), c(0, 1), c(0, 1), cells = 4, method = "recurrences"),
                error = function(e) e)
  expect_s3_class(e, "rozuz_script_error")
  expect_match(conditionMessage(e), "too far")
  b <- basin(newton, numeric(), c(-2, 2), c(-2, 2), cells = 40, method = "recurrences",
             box = newton_box)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(b), b)
  f <- basin_fractions(newton, numeric(), newton_box, samples = 50)
  expect_identical(plot(f), f)
  expect_identical(plot(f$attractors), f$attractors)
  expect_identical(plot(uncertainty_exponent(b)), uncertainty_exponent(b))
  expect_s3_class(plot(basin_entropy(b, size = c(2, 4))), "rozuz_basin_entropy")
})

test_that("a script's random numbers come from a copy seeded from R's generator", {
  # the noisy logistic map at r = 2.5: its fixed point 0.6 blurred by noise
  noisy <- model(file = model_example("noisy_logistic"))
  run <- function() {
    set.seed(11)
    attractors(noisy, c(r = 2.5, sigma = 1e-3), list(x = c(0, 1)), samples = 3, cells = 50)
  }
  a <- run()
  expect_identical(run()$points, a$points)
  expect_length(a$points, 1L)
  expect_lt(max(abs(a$points[[1]] - 0.6)), 0.02)
  expect_gt(stats::sd(a$points[[1]][, 1]), 1e-4)
  set.seed(12)
  expect_false(identical(attractors(noisy, c(r = 2.5, sigma = 1e-3), list(x = c(0, 1)),
                                    samples = 3, cells = 50)$points, a$points))
})

test_that("a cluster labels as a serial run does", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  b1 <- basin(newton, numeric(), c(-2, 2), c(-2, 2), cells = 30, method = "recurrences",
              box = newton_box)
  b2 <- basin(newton, numeric(), c(-2, 2), c(-2, 2), cells = 30, method = "recurrences",
              box = newton_box, cl = 2)
  expect_identical(b2$labels, b1$labels)
})

test_that("continuation through a saddle-node: the lower fixed point dies and its basin tips", {
  # x -> 1.5 x - 0.5 x^3 + mu: the fixed points solve x^3 - x - 2 mu = 0;
  # the outer two attract until the lower one meets the middle one at
  # mu = 1 / (3 sqrt(3))
  tilted <- model('name = "tilted"; description = "a tilted bistable map"; type = "D"
parameters = {"mu"}; variables = {"x"}
function f(mu, x) return 1.5 * x - 0.5 * x^3 + mu end')
  mus <- seq(0, 0.3, by = 0.025)
  set.seed(4)
  ac <- attractor_continuation(tilted, c(mu = 0), "mu", mus, box = list(x = c(-2, 2)),
                               samples = 400)
  crit <- 1 / (3 * sqrt(3))
  tab <- ac$table
  for (mu in mus) {
    r <- polyroot(c(-2 * mu, -1, 0, 1))
    real <- sort(Re(r[abs(Im(r)) < 1e-9]))
    here <- tab[tab$value == mu, ]
    expect_equal(sort(here$x), if (mu < crit) real[c(1, 3)] else max(real), tolerance = 1e-9,
                 label = paste("mu =", mu))
    # the lower fixed point keeps its number as long as it lives
    if (mu < crit) expect_identical(here$attractor[which.min(here$x)],
                                    tab$attractor[tab$value == 0 & tab$x < 0])
    out <- ac$outcomes[ac$outcomes$value == mu, ]
    expect_equal(sum(here$fraction) + out$escaping + out$undecided, 1)
  }
  low <- tab$attractor[tab$value == 0 & tab$x < 0]
  high <- tab$attractor[tab$value == 0 & tab$x > 0]
  expect_identical(ac$events$event, "tipping")
  expect_identical(ac$events$attractor, low)
  expect_identical(ac$events$to, high)
  expect_identical(ac$events$value, mus[mus > crit][1])
  # the map is odd at mu = 0 and the box symmetric: half the starts each way
  f0 <- tab[tab$value == 0, ]
  expect_true(all(abs(f0$fraction - 0.5) < 2 * f0$se))
  expect_identical(summary(ac)$counts$attractors, ifelse(mus < crit, 2L, 1L))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(ac), ac)
  expect_identical(plot(ac, type = "attractors"), ac)
  expect_error(attractor_continuation(tilted, c(mu = 0), "nu", mus, box = list(x = c(-2, 2))),
               "'vary' must name")
})
