# Phase planes of planar flows, against the Lotka-Volterra system's closed
# forms: x' = x (a - b y), y' = y (d x - c) has the nullclines x = 0 and
# y = a / b (x' = 0), y = 0 and x = c / d (y' = 0), a saddle at the origin
# and a centre at (c / d, a / b), and V = d x - c log x + b y - a log y is
# constant along its orbits.

lv <- model(lua_model(type = '"C"', parameters = '{"a", "b", "c", "d"}',
  variables = '{"x", "y"}',
  body = "function f(a, b, c, d, x, y) return x * (a - b * y), y * (d * x - c) end"))
lv_par <- c(a = 1, b = 0.5, c = 0.75, d = 0.25)

test_that("the Lotka-Volterra nullclines, field and equilibria are the closed forms", {
  a <- 1; b <- 0.5; c <- 0.75; d <- 0.25
  # no grid node on a nullcline
  pp <- phase_plane(lv, lv_par, xlim = c(-0.37, 6.1), ylim = c(-0.29, 4.3), cells = 50,
                    arrows = 7, guesses = 6)
  nc <- pp$nullclines
  on_x <- nc[nc$variable == "x", ]
  on_y <- nc[nc$variable == "y", ]
  # both components are linear along every cell edge: the contours are exact
  expect_true(all(pmin(abs(on_x$x), abs(on_x$y - a / b)) < 1e-12))
  expect_true(all(pmin(abs(on_y$y), abs(on_y$x - c / d)) < 1e-12))
  # each line spans the box
  expect_equal(range(on_x$y[abs(on_x$x) < 1e-12]), c(-0.29, 4.3))
  expect_equal(range(on_y$x[abs(on_y$y) < 1e-12]), c(-0.37, 6.1))
  expect_equal(unname(summary(pp)$pieces), c(2L, 2L))

  f <- pp$field
  expect_equal(nrow(f), 49L)
  expect_equal(f$dx, f$x * (a - b * f$y))
  expect_equal(f$dy, f$y * (d * f$x - c))

  eq <- pp$equilibria
  expect_equal(as.matrix(eq[c("x", "y")]), cbind(x = c(0, c / d), y = c(0, a / b)),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(eq$type, c("saddle", "centre"))
  expect_equal(c(eq$eigenvalue1[2], eq$eigenvalue2[2]), c(1i, -1i) * sqrt(a * c),
               tolerance = 1e-12)
})

test_that("trajectories start where the matrix says and follow the flow", {
  a <- 1; b <- 0.5; c <- 0.75; d <- 0.25
  V <- function(x, y) d * x - c * log(x) + b * y - a * log(y)
  # columns named out of model order
  starts <- cbind(y = c(1, 3), x = c(2, 4))
  pp <- phase_plane(lv, lv_par, xlim = c(0, 8), ylim = c(0, 5), var = starts, time = 10,
                    step = 0.01, cells = 20, arrows = 3, guesses = 0)
  tr <- pp$trajectories
  expect_equal(unique(tr$start), 1:2)
  expect_equal(nrow(tr), 2 * 1001)
  first <- tr[tr$time == 0, ]
  expect_equal(cbind(first$x, first$y), cbind(c(2, 4), c(1, 3)))
  for (k in 1:2) {
    s <- tr[tr$start == k, ]
    expect_lt(max(abs(V(s$x, s$y) - V(s$x[1], s$y[1]))), 1e-7)
  }
  expect_null(pp$equilibria)
  # one start as a vector
  one <- phase_plane(lv, lv_par, xlim = c(0, 8), ylim = c(0, 5), var = c(x = 2, y = 1),
                     time = 1, cells = 4, arrows = 2, guesses = 0)
  expect_equal(unique(one$trajectories$start), 1L)
})

test_that("the van der Pol field's vertical nullcline is y = x / (mu (1 - x^2))", {
  vdp <- model(lua_model(type = '"C"', parameters = '{"mu"}', variables = '{"x", "y"}',
    body = "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end"))
  mu <- 1.5
  pp <- phase_plane(vdp, c(mu = mu), xlim = c(-3, 3), ylim = c(-3.1, 3.2), cells = 300,
                    arrows = 4)
  on_y <- pp$nullclines[pp$nullclines$variable == "y", ]
  # linear interpolation across cells of width 0.02: second order in the width
  expect_lt(max(abs(on_y$y - on_y$x / (mu * (1 - on_y$x^2)))), 1e-3 * max(abs(on_y$y)))
  # three branches, split at x = -1 and x = 1
  expect_equal(summary(pp)$pieces[["y"]], 3L)
  expect_equal(pp$equilibria$type, "unstable focus")
})

test_that("phase planes print, summarise, convert and draw", {
  pp <- phase_plane(lv, lv_par, xlim = c(-0.37, 6.1), ylim = c(-0.29, 4.3), var = c(2, 1),
                    time = 1, cells = 10, arrows = 4, guesses = 4)
  expect_output(print(pp), "saddle")
  expect_output(print(summary(pp)), "centre")
  for (what in c("nullclines", "field", "trajectories", "equilibria"))
    expect_identical(class(as.data.frame(pp, what = what)), "data.frame")
  expect_error(as.data.frame(pp, what = "arrows"), class = "rozuz_argument_error")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(pp), pp)
  expect_identical(plot(pp, field = FALSE, nullclines = FALSE, legend = FALSE), pp)
})

test_that("maps, flows of other dimensions and bad starts are argument errors", {
  henon <- model(file = model_example("henon"))
  lorenz <- model(file = model_example("lorenz"))
  cases <- list(
    list(quote(phase_plane(henon, c(a = 1.4, b = 0.3), xlim = c(-1, 1), ylim = c(-1, 1))),
         "is a map"),
    list(quote(phase_plane(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), xlim = c(-1, 1),
                           ylim = c(-1, 1))), "two variables; 'lorenz' has 3"),
    list(quote(phase_plane(lv, lv_par, xlim = c(0, 1))), "'ylim' is missing"),
    list(quote(phase_plane(lv, lv_par, xlim = c(0, 1), ylim = c(1, 1))), "'ylim' must be"),
    list(quote(phase_plane(lv, lv_par, xlim = c(0, 1), ylim = c(0, 1),
                           var = matrix(1, 2, 3))), "two columns"),
    list(quote(phase_plane(lv, lv_par, xlim = c(0, 1), ylim = c(0, 1),
                           var = cbind(x = 1, z = 2))), "'z'"),
    list(quote(phase_plane(lv, lv_par, xlim = c(0, 1), ylim = c(0, 1), cells = 1)), "'cells'")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "rozuz_argument_error")
    expect_match(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})
