# Branches, special points, branch switching and curves against closed forms.

cont_logistic <- function() model(file = model_example("logistic"))
specials <- function(b, label) {
  d <- as.data.frame(b)
  d[!is.na(d$special) & d$special == label, , drop = FALSE]
}

test_that("the logistic cascade: flips at 3 and 1 + sqrt(6), switched onto from the fixed point", {
  m <- cont_logistic()
  # small steps put the flip several batches into the branch
  fp <- continuation(m, c(r = 2), 0.5, "r", c(2, 3.6), step = 0.002, max_step = 0.002)
  d <- as.data.frame(fp)
  ok <- is.na(d$special)
  expect_gt(sum(ok), 300)
  expect_equal(d$x[ok], 1 - 1 / d$r[ok], tolerance = 1e-9)
  # stable while |f'(x)| = |2 - r| < 1
  expect_identical(d$stable[ok], abs(2 - d$r[ok]) < 1)
  expect_equal(Re(d$multiplier1[ok]), 2 - d$r[ok], tolerance = 1e-7)
  pd <- specials(fp, "PD")
  expect_equal(nrow(pd), 1L)
  expect_equal(pd$r, 3, tolerance = 1e-9)
  # x -> -x + a x^2 about 2/3 with a = f''/2 = -r: c = a^2 = 9
  expect_equal(pd$coefficient, 9, tolerance = 1e-5)

  two <- switch_branch(fp, "PD")
  expect_identical(two$period, 2L)
  d2 <- as.data.frame(two)
  on <- is.na(d2$special) & d2$r > 3.01
  # points of the 2-cycle: r^2 x^2 - r (r + 1) x + r + 1 = 0
  expect_equal(with(d2[on, ], r^2 * x^2 - r * (r + 1) * x + r + 1), rep(0, sum(on)),
               tolerance = 1e-8)
  # its multiplier, brute force: the product of f' over the two points
  mult <- with(d2[on, ], {
    x2 <- r * x * (1 - x)
    r^2 * (1 - 2 * x) * (1 - 2 * x2)
  })
  expect_equal(Re(d2$multiplier1[on]), mult, tolerance = 1e-7)
  pd2 <- specials(two, "PD")
  expect_equal(pd2$r[-1], 1 + sqrt(6), tolerance = 1e-9)
  four <- switch_branch(two, "PD")
  expect_identical(four$period, 4L)
  # the 4-cycle's own flip, the next step of the cascade (3.544090...)
  expect_equal(specials(four, "PD")$r[-1], 3.5440903595, tolerance = 1e-8)
})

test_that("the fold of the 3-cycles is at 1 + sqrt(8)", {
  m <- cont_logistic()
  x <- 0.5
  for (i in 1:3000) x <- 3.835 * x * (1 - x)
  b <- continuation(m, c(r = 3.835), x, "r", c(3.82, 3.86), period = 3, direction = -1)
  lp <- specials(b, "LP")
  expect_equal(nrow(lp), 1L)
  expect_equal(lp$r, 1 + sqrt(8), tolerance = 1e-9)
  # a fold of F^3: multiplier 1
  expect_equal(Re(lp$multiplier1), 1, tolerance = 1e-6)
  # the branch turns: past the fold it is the unstable 3-cycle at the same r
  d <- as.data.frame(b)
  after <- seq_len(nrow(d)) > which(d$special %in% "LP")
  expect_true(all(!d$stable[after & !is.na(d$stable)]))
})

test_that("Lorenz: the pitchfork at rho = 1 and the subcritical Hopf of the pair", {
  m <- model(file = model_example("lorenz"))
  sigma <- 10
  beta <- 8 / 3
  p <- c(sigma = sigma, rho = 0.5, beta = beta)
  zero <- continuation(m, p, c(x = 0, y = 0, z = 0), "rho", c(0, 30))
  bp <- specials(zero, "BP")
  expect_equal(nrow(bp), 1L)
  expect_equal(bp$rho, 1, tolerance = 1e-9)
  pair <- switch_branch(zero, "BP", max_step = 0.2)
  d <- as.data.frame(pair)
  on <- is.na(d$special)
  expect_equal(d$z[on], d$rho[on] - 1, tolerance = 1e-8)
  expect_equal(abs(d$x[on]), sqrt(beta * (d$rho[on] - 1)), tolerance = 1e-8)
  h <- specials(pair, "H")
  expect_equal(nrow(h), 1L)
  expect_equal(h$rho, sigma * (sigma + beta + 3) / (sigma - beta - 1), tolerance = 1e-9)
  expect_gt(h$coefficient, 0)
  # eigenvalues against R's of the Jacobian written out here
  i <- which(on)[10]
  J <- with(d[i, ], matrix(c(-sigma, sigma, 0, rho - z, -1, -x, y, x, -beta), 3, byrow = TRUE))
  ev <- eigen(J, only.values = TRUE)$values
  got <- unname(unlist(d[i, c("eigenvalue1", "eigenvalue2", "eigenvalue3")]))
  expect_equal(sort(Re(got)), sort(Re(ev)), tolerance = 1e-7)
  expect_equal(sort(abs(Im(got))), sort(abs(Im(ev))), tolerance = 1e-7)
  # stable before the Hopf point, unstable after
  expect_identical(d$stable[on], d$rho[on] < h$rho)
})

test_that("normal forms: the fold's a and the sign and size of Hopf's l1", {
  fold <- model('name = "fold"; description = "fold"; type = "C"
    parameters = {"mu"}; variables = {"x"}
    function f(mu, x) return mu + x * x end')
  b <- continuation(fold, c(mu = -1), -1, "mu", c(-1, 1))
  lp <- specials(b, "LP")
  expect_equal(c(lp$mu, lp$x), c(0, 0), tolerance = 1e-6)
  expect_equal(lp$coefficient, 1, tolerance = 1e-6)
  d <- as.data.frame(b)
  expect_equal(d$x^2, -d$mu, tolerance = 1e-9)

  hopf <- model('name = "hopf"; description = "Hopf normal form"; type = "C"
    parameters = {"mu", "omega", "a", "b"}; variables = {"x", "y"}
    function f(mu, omega, a, b, x, y)
      local r2 = x * x + y * y
      return mu * x - omega * y + (a * x - b * y) * r2, omega * x + mu * y + (b * x + a * y) * r2
    end')
  # in z = x + iy, z' = (mu + i omega) z + (a + ib) z |z|^2; with <q, q> = 1,
  # z = sqrt(2) w, so l1 = 2 a / omega: negative (supercritical) for a < 0
  cases <- data.frame(omega = c(1, 2, 0.5), a = c(-1, -0.25, 0.4), b = c(0, 1, -2))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    br <- continuation(hopf, c(mu = -0.5, omega = cs$omega, a = cs$a, b = cs$b), c(0, 0), "mu",
                       c(-0.5, 0.5))
    h <- specials(br, "H")
    expect_equal(nrow(h), 1L)
    expect_equal(h$mu, 0, tolerance = 1e-10)
    expect_equal(h$coefficient, 2 * cs$a / cs$omega, tolerance = 1e-5)
  }
})

test_that("the van der Pol cycle from its Hopf point, through its return map", {
  vdp <- model('name = "vdp"; description = "van der Pol"; type = "C"
    parameters = {"mu"}; variables = {"x", "y"}
    function f(mu, x, y) return y, mu * (1 - x * x) * y - x end')
  eq <- continuation(vdp, c(mu = -0.5), c(0, 0), "mu", c(-0.5, 0.5))
  expect_equal(specials(eq, "H")$mu, 0, tolerance = 1e-10)
  rm <- return_map(vdp, plane = c(y = 1), direction = -1, step = 0.005)
  b <- continuation(rm, c(mu = 0.02), c(x = 2), "mu", c(0.02, 2), step = 0.05)
  d <- as.data.frame(b)
  expect_identical(b$stopped, "range")
  expect_true(all(d$stable))
  # near the Hopf point the amplitude is 2 and the multiplier exp(-2 pi mu)
  expect_equal(d$x[1], 2, tolerance = 1e-3)
  expect_equal(Re(d$multiplier1[1]), exp(-2 * pi * 0.02), tolerance = 1e-3)
  # the period at mu = 2 against the crossings poincare() measures
  last <- d[nrow(d), ]
  expect_equal(last$mu, 2)
  pc <- poincare(vdp, c(mu = 2), c(x = last$x, y = 0), plane = c(y = 1), direction = -1,
                 time = 40, step = 0.005)
  expect_equal(last$return_time, mean(diff(pc$time)), tolerance = 1e-6)
})

# Henon's fixed point at b = 0.3 (a closed form) followed in a, both ways
# from a = 0.2.
henon_branches <- function() {
  m <- model(file = model_example("henon"))
  b0 <- 0.3
  a0 <- 0.2
  x0 <- (-(1 - b0) + sqrt((1 - b0)^2 + 4 * a0)) / (2 * a0)
  list(m = m, b0 = b0,
       down = continuation(m, c(a = a0, b = b0), c(x0, b0 * x0), "a", c(-1, 1),
                           direction = -1, points = 300),
       up = continuation(m, c(a = a0, b = b0), c(x0, b0 * x0), "a", c(-1, 1)))
}

test_that("Henon: curves of folds and flips of the fixed point bound the period regions", {
  hb <- henon_branches()
  m <- hb$m
  b0 <- hb$b0
  down <- hb$down
  up <- hb$up
  lp <- specials(down, "LP")
  expect_equal(lp$a, -(1 - b0)^2 / 4, tolerance = 1e-9)
  flip_point <- specials(up, "PD")
  expect_equal(flip_point$a, 3 * (1 - b0)^2 / 4, tolerance = 1e-9)
  # the flip coefficient -<p, B(q, (J - I)^-1 B(q, q))> / 2 with the exact
  # second derivative of the map, B(u, v) = (-2 a u1 v1, 0), and C = 0
  with(flip_point, {
    J <- matrix(c(-2 * a * x, 1, b0, 0), 2, byrow = TRUE)
    right <- eigen(J)
    q <- right$vectors[, which.min(abs(right$values + 1))]
    q <- q / sqrt(sum(q^2))
    left <- eigen(t(J))
    w <- left$vectors[, which.min(abs(left$values + 1))]
    w <- w / sum(w * q)
    B <- function(u, v) c(-2 * a * u[1] * v[1], 0)
    expect_equal(coefficient, -0.5 * sum(w * B(q, solve(J - diag(2), B(q, q)))),
                 tolerance = 1e-5)
  })
  fold <- continuation_curve(down, "LP", "b", c(-0.9, 0.9))
  flip <- continuation_curve(up, "PD", "b", c(-0.9, 0.9), first_range = c(-1, 3))
  f <- as.data.frame(fold)
  g <- as.data.frame(flip)
  # both ways from the start, to both ends of the range of b
  expect_equal(range(f$b), c(-0.9, 0.9))
  expect_equal(range(g$b), c(-0.9, 0.9))
  expect_equal((1 - f$b)^2 + 4 * f$a, rep(0, nrow(f)), tolerance = 1e-8)
  expect_equal(g$a, 3 * (1 - g$b)^2 / 4, tolerance = 1e-8)
  expect_true(all(g$special == "PD"))

  # the period map's period-1 cells lie between the curves, its period-2
  # cells beyond the flip curve, away from the curves where orbits settle slowly
  av <- seq(0.05, 1.0, length.out = 12)
  bv <- seq(-0.2, 0.4, length.out = 7)
  pm <- period_map(m, c(a = 0.2, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
                   values = list(a = av, b = bv), transient = 3000)
  pd <- as.data.frame(pm)
  gap <- pd$a - 3 * (1 - pd$b)^2 / 4
  clear <- abs(gap) > 0.08
  expect_true(all(pd$period[clear & gap < 0] == 1))
  expect_true(all(pd$period[clear & gap > 0 & gap < 0.15] == 2))
  pdf(NULL)
  on.exit(dev.off())
  plot(pm)
  expect_invisible(plot(flip, add = TRUE, col = "white"))
  expect_invisible(plot(fold, add = TRUE, axes = c("a", "b")))
})

test_that("points of codimension two on curves: Bogdanov-Takens, cusp, 1:1 and 1:2", {
  codim2 <- function(curve) {
    d <- as.data.frame(curve)
    d[!(d$special %in% c("LP", "H", "PD", "NS")), , drop = FALSE]
  }
  # x' = y, y' = b1 + b2 x + x^2 + x y: Hopf points on b1 = 0, b2 < 0 (x = 0),
  # folds on b1 = b2^2 / 4 (x = -b2 / 2); both curves meet at the origin,
  # where the Jacobian [0 1; b2 + 2x x] is a Jordan block
  bt <- model('name = "bt"; description = "Bogdanov-Takens normal form"; type = "C"
    parameters = {"b1", "b2"}; variables = {"x", "y"}
    function f(b1, b2, x, y) return y, b1 + b2 * x + x * x + x * y end')
  br <- continuation(bt, c(b1 = -0.5, b2 = -1), c((1 - sqrt(3)) / 2, 0), "b1", c(-0.5, 0.5))
  hc <- continuation_curve(br, "H", "b2", c(-1, 1))
  fb <- continuation(bt, c(b1 = 0, b2 = -1), c(1, 0), "b1", c(-0.5, 0.5))
  fc <- continuation_curve(fb, "LP", "b2", c(-1, 1))
  expect_equal(as.data.frame(fc)$b1, as.data.frame(fc)$b2^2 / 4, tolerance = 1e-8)
  for (curve in list(hc, fc)) {
    p <- codim2(curve)
    expect_identical(p$special, "BT")
    expect_equal(c(p$b1, p$b2, p$x, p$y), c(0, 0, 0, 0), tolerance = 1e-6)
  }

  # x' = b1 + b2 x - x^3: folds on 27 b1^2 = 4 b2^3 (x^2 = b2 / 3), where the
  # fold's a = -3x vanishes at the cusp, the origin
  cusp <- model('name = "cusp"; description = "cusp normal form"; type = "C"
    parameters = {"b1", "b2"}; variables = {"x"}
    function f(b1, b2, x) return b1 + b2 * x - x * x * x end')
  cb <- continuation(cusp, c(b1 = 0, b2 = 1), 1, "b1", c(-1, 1), direction = -1)
  cc <- continuation_curve(cb, "LP", "b2", c(-0.5, 1.5))
  d <- as.data.frame(cc)
  expect_equal(27 * d$b1^2, 4 * d$b2^3, tolerance = 1e-8)
  expect_true(any(d$x > 0.5) && any(d$x < -0.5))
  p <- codim2(cc)
  expect_identical(p$special, "CP")
  expect_equal(c(p$b1, p$b2, p$x), c(0, 0, 0), tolerance = 1e-6)

  # Henon's fixed point: multipliers with product -b; a double 1 on the fold
  # curve and a double -1 on the flip curve where b = -1, at a = -1 and 3
  hb <- henon_branches()
  m <- hb$m
  b0 <- hb$b0
  down <- hb$down
  up <- hb$up
  cases <- list(list(curve = continuation_curve(down, "LP", "b", c(-1.5, 0.9),
                                                first_range = c(-3, 3)),
                     label = "R1", a = -1, x = 1, mult = 1),
                list(curve = continuation_curve(up, "PD", "b", c(-1.5, 0.9),
                                                first_range = c(-1, 5)),
                     label = "R2", a = 3, x = 1 / 3, mult = -1))
  for (cs in cases) {
    p <- codim2(cs$curve)
    expect_identical(p$special, cs$label)
    expect_equal(c(p$a, p$b, p$x), c(cs$a, -1, cs$x), tolerance = 1e-6)
    expect_equal(c(p$multiplier1, p$multiplier2), c(cs$mult, cs$mult) + 0i, tolerance = 1e-4)
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(hc))
  expect_output(print(cc), "CP")
})

test_that("several starts give one branch each, the same serially and on a cluster", {
  fold <- model('name = "fold"; description = "fold"; type = "C"
    parameters = {"mu"}; variables = {"x"}
    function f(mu, x) return mu + x * x end')
  starts <- matrix(c(-1, 1), ncol = 1, dimnames = list(NULL, "x"))
  bs <- continuation(fold, c(mu = -1), starts, "mu", c(-1, 1), direction = -1)
  expect_length(bs, 2L)
  # each branch is the one its start alone gives, on its own side of the fold
  for (k in 1:2) {
    expect_identical(bs[[k]], continuation(fold, c(mu = -1), starts[k, ], "mu", c(-1, 1),
                                           direction = -1))
    d <- as.data.frame(bs[[k]])
    expect_equal(d$x, sign(starts[k, 1]) * sqrt(-d$mu), tolerance = 1e-9)
  }

  # the logistic map's fixed point 0 has multiplier r: a flip at r = -1 and
  # the transcritical crossing of x = 1 - 1/r at r = 1
  m <- cont_logistic()
  zero <- continuation(m, c(r = -1.5), 0, "r", c(-1.5, 2))
  expect_equal(specials(zero, "PD")$r, -1, tolerance = 1e-9)
  expect_equal(specials(zero, "BP")$r, 1, tolerance = 1e-9)
  sw <- switch_branch(zero, c("PD", "BP"))
  expect_identical(vapply(sw, `[[`, 1L, "period"), c(2L, 1L))
  d2 <- as.data.frame(sw[[1]])
  on <- is.na(d2$special)
  expect_true(all(d2$r[on] < -1))
  expect_equal(with(d2[on, ], r^2 * x^2 - r * (r + 1) * x + r + 1), rep(0, sum(on)),
               tolerance = 1e-8)
  # the transcritical crossing leaves at an angle to the old branch, not
  # at right angles, and is followed to the end of the range
  d1 <- as.data.frame(sw[[2]])
  expect_identical(sw[[2]]$stopped, "range")
  expect_equal(max(d1$r), 2)
  on <- is.na(d1$special)
  expect_equal(d1$x[on], 1 - 1 / d1$r[on], tolerance = 1e-9)
  expect_identical(sw[[2]], switch_branch(zero, "BP"))

  skip_if_not_installed("callr")
  skip_on_os("windows")
  expect_identical(continuation(fold, c(mu = -1), starts, "mu", c(-1, 1), direction = -1,
                                cl = 2), bs)
  expect_identical(switch_branch(zero, c("PD", "BP"), cl = 2), sw)
})

test_that("plots of branches: a state variable or the norm", {
  m <- cont_logistic()
  fp <- continuation(m, c(r = 2), 0.5, "r", c(2, 3.6))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fp))
  expect_invisible(plot(fp, y = "norm", add = TRUE, col = "red"))
  expect_error(plot(fp, y = "q"), class = "rozuz_argument_error")
  expect_output(print(fp), "PD")
  s <- summary(fp)
  expect_equal(s$special[["PD"]], 1L)
})

test_that("bad arguments are refused before anything runs", {
  m <- cont_logistic()
  lorenz <- model(file = model_example("lorenz"))
  fp <- continuation(m, c(r = 2), 0.5, "r", c(2, 3.6))
  cases <- list(
    list(quote(continuation(m, c(r = 2), 0.5, "s", c(2, 3))), "which the model does not have"),
    list(quote(continuation(m, c(r = 2), 0.5, "r", c(2.5, 3))), "outside 'range'"),
    list(quote(continuation(m, c(r = 2), 0.5, "r", c(3, 2))), "'range'"),
    list(quote(continuation(m, c(r = 2), 0.5, "r", c(1, 3), period = 0)), "'period'"),
    list(quote(continuation(lorenz, c(sigma = 10, rho = 1, beta = 1), c(0, 0, 0), "rho", c(0, 2),
                            period = 2)), "must be 1 for a flow"),
    list(quote(continuation(m, c(r = 2), 0.5, "r", c(1, 3), direction = 0)), "'direction'"),
    list(quote(continuation(m, c(r = 2), 0.5, "r", c(1, 3), step = 1, max_step = 0.1)),
         "min_step <= step <= max_step"),
    list(quote(switch_branch(fp, "LP")), "no point labelled 'LP'"),
    list(quote(switch_branch(fp, 2)), "needs a point labelled 'BP' or 'PD'"),
    list(quote(continuation_curve(fp, "PD", "r", c(0, 1))), "another parameter"),
    list(quote(switch_branch(list(), 1)), "made by continuation"),
    list(quote(continuation(model(file = model_example("forced_duffing")),
                            c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1, omega = 1),
                            c(0, 0), "gamma", c(0, 1))), "is forced"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], class = "rozuz_argument_error", fixed = TRUE)
})

test_that("a start far from any branch, and a script that fails on the way, are errors", {
  none <- model('name = "none"; description = "no equilibria"; type = "C"
    parameters = {"mu"}; variables = {"x"}
    function f(mu, x) return 1 + mu * mu + x * x end')
  expect_error(continuation(none, c(mu = 0), 0, "mu", c(-1, 1)),
               "no point of the branch was found near the start", class = "rozuz_error")
  breaks <- model('name = "breaks"; description = "fails past mu = 0.5"; type = "C"
    parameters = {"mu"}; variables = {"x"}
    function f(mu, x)
      if mu > 0.5 then error("mu too large") end
      return mu - x
    end')
  expect_error(continuation(breaks, c(mu = 0), 0, "mu", c(-1, 1)), "mu too large",
               class = "rozuz_script_error")
  # where the field is not a number the branch ends, kept, with a warning
  edge <- model('name = "edge"; description = "NaN past mu = 0.5"; type = "C"
    parameters = {"mu"}; variables = {"x"}
    function f(mu, x) return mu - x + 0 * math.sqrt(0.5 - mu) end')
  expect_warning(b <- continuation(edge, c(mu = 0), 0, "mu", c(-1, 1)),
                 "stopped at mu = 0.5")
  expect_identical(b$stopped, "step")
  d <- as.data.frame(b)
  expect_true(all(is.finite(d$x)))
  expect_equal(d$x, d$mu)
  expect_equal(max(d$mu), 0.5, tolerance = 1e-6)
})

test_that("a Neimark-Sacker point and a curve of Hopf points where they are known", {
  # the delayed logistic map: at x = y = 1 - 1/r the multipliers have
  # modulus^2 = det J = r - 1, on the unit circle at r = 2
  delayed <- model('name = "delayed"; description = "delayed logistic"; type = "D"
    parameters = {"r"}; variables = {"x", "y"}
    function f(r, x, y) return r * x * (1 - y), x end')
  b <- continuation(delayed, c(r = 1.5), c(1 / 3, 1 / 3), "r", c(1.5, 2.2))
  ns <- specials(b, "NS")
  expect_equal(nrow(ns), 1L)
  expect_equal(ns$r, 2, tolerance = 1e-9)
  expect_equal(Mod(ns$multiplier1), 1, tolerance = 1e-9)
  expect_equal(c(ns$x, ns$y), c(0.5, 0.5), tolerance = 1e-9)
  # its coefficient d from the map's exact second derivatives, <q, q> = 1
  # and <w, q> = 1: B(u, v) = (-r (u1 v2 + u2 v1), 0), no cubic terms
  A <- matrix(c(1, -1, 1, 0), 2, byrow = TRUE)
  B <- function(u, v) c(-2 * (u[1] * v[2] + u[2] * v[1]), 0)
  mu <- exp(1i * pi / 3)
  e <- eigen(A)
  q <- e$vectors[, which.min(Mod(e$values - mu))]
  q <- q / sqrt(sum(Mod(q)^2))
  et <- eigen(t(A))
  w <- et$vectors[, which.min(Mod(et$values - Conj(mu)))]
  w <- w / Conj(sum(Conj(w) * q))
  ip <- function(a, b) sum(Conj(a) * b)
  h11 <- solve(diag(2) - A, B(q, Conj(q)))
  h20 <- solve(mu^2 * diag(2) - A, B(q, q))
  d <- 0.5 * Re(Conj(mu) * (2 * ip(w, B(q, h11)) + ip(w, B(Conj(q), h20))))
  expect_equal(ns$coefficient, d, tolerance = 1e-5)
  expect_lt(ns$coefficient, 0)

  # z -> e^{i theta} (1 + mu) z + c z |z|^2 in z = x + iy; with <q, q> = 1,
  # z = sqrt(2) w and d = Re(e^{-i theta} 2 c): negative (supercritical,
  # a stable invariant circle is born) for the first case
  rot <- model('name = "ns"; description = "Neimark-Sacker normal form"; type = "D"
    parameters = {"mu", "theta", "cr", "ci"}; variables = {"x", "y"}
    function f(mu, theta, cr, ci, x, y)
      local r2, c, s = x * x + y * y, math.cos(theta), math.sin(theta)
      return (1 + mu) * (c * x - s * y) + (cr * x - ci * y) * r2,
             (1 + mu) * (s * x + c * y) + (ci * x + cr * y) * r2
    end')
  cases <- data.frame(theta = c(1, 0.4, 2.5), cr = c(-1, 0.3, 0.2), ci = c(0, -2, 1))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    br <- continuation(rot, c(mu = -0.3, theta = cs$theta, cr = cs$cr, ci = cs$ci), c(0, 0),
                       "mu", c(-0.3, 0.3))
    h <- specials(br, "NS")
    expect_equal(nrow(h), 1L)
    expect_equal(h$mu, 0, tolerance = 1e-10)
    expect_equal(h$coefficient, 2 * (cos(cs$theta) * cs$cr + sin(cs$theta) * cs$ci),
                 tolerance = 1e-5)
  }

  # Lorenz's Hopf points in (rho, sigma): rho = sigma (sigma + beta + 3) / (sigma - beta - 1)
  m <- model(file = model_example("lorenz"))
  beta <- 8 / 3
  x <- sqrt(beta)
  pair <- continuation(m, c(sigma = 10, rho = 2, beta = beta), c(x, x, 1), "rho", c(1.5, 40))
  hc <- continuation_curve(pair, "H", "sigma", c(6, 20), first_range = c(1, 200))
  d <- as.data.frame(hc)
  expect_gt(nrow(d), 20)
  expect_equal(range(d$sigma), c(6, 20))
  expect_equal(d$rho, d$sigma * (d$sigma + beta + 3) / (d$sigma - beta - 1), tolerance = 1e-8)
})

test_that("Ctrl-C stops a long continuation and leaves the model usable", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  started <- tempfile()
  p <- callr::r_bg(function(started, lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    vdp <- model('name = "vdp"; description = "van der Pol"; type = "C"
      parameters = {"mu"}; variables = {"x", "y"}
      function f(mu, x, y) return y, mu * (1 - x * x) * y - x end')
    rm <- return_map(vdp, plane = c(y = 1), direction = -1, step = 1e-4, max_time = 100)
    file.create(started)
    outcome <- tryCatch({
      continuation(rm, c(mu = 0.1), c(x = 2), "mu", c(0.05, 1e6), points = 1e6, step = 1e-4,
                   max_step = 1e-4, progress = TRUE)
      "finished"
    }, interrupt = function(c) "interrupt")
    list(outcome = outcome, ended = Sys.time(), after = model_f(vdp, c(mu = 1), c(2, 1)))
  }, args = list(started = started, lib = .libPaths()))
  on.exit(p$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (!file.exists(started) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(1.5)
  signalled <- Sys.time()
  p$interrupt()
  p$wait(20000)
  expect_false(p$is_alive())
  res <- p$get_result()
  expect_identical(res$outcome, "interrupt")
  expect_lt(as.numeric(difftime(res$ended, signalled, units = "secs")), 2)
  expect_equal(unname(res$after), c(1, 1 * (1 - 4) * 1 - 2))
})
