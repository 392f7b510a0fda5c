# Equilibria of flows and fixed points of maps, against closed forms.

lorenz <- model(file = model_example("lorenz"))
lorenz_auto <- model(lua_model(type = '"C"', parameters = '{"sigma", "rho", "beta"}',
  variables = '{"x", "y", "z"}', body = c(
  "function f(sigma, rho, beta, x, y, z)",
  "  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z",
  "end")))
# x' = a x + b y, y' = c x + d y
linear <- model(lua_model(type = '"C"', parameters = '{"a", "b", "c", "d"}',
  variables = '{"x", "y"}',
  body = "function f(a, b, c, d, x, y) return a * x + b * y, c * x + d * y end"))
# x' = mu + x^2: a fold at mu = 0
fold <- model(lua_model(type = '"C"', parameters = '{"mu"}',
                        body = "function f(mu, x) return mu + x * x end"))
logistic <- model(file = model_example("logistic"))
henon <- model(file = model_example("henon"))
# the Henon map with a third, contracting variable: three variables take the
# Newton searches of their own, not those of find_cycles()
henon3 <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y", "z"}',
  body = "function f(a, b, x, y, z) return 1 - a * x * x + y, b * x, 0.5 * z end"))

# decreasing real part, a pair's positive member first (as rounded roots of a
# polynomial a pair's real parts may differ in the last digits)
sorted_eigen <- function(v) v[order(-signif(Re(v), 10), -Im(v))]

test_that("the Lorenz equilibria and their eigenvalues are the closed forms", {
  s <- 10; b <- 8 / 3; r <- 28
  q <- sqrt(b * (r - 1))
  roots <- rbind(c(-q, -q, r - 1), c(0, 0, 0), c(q, q, r - 1))
  for (m in list(lorenz, lorenz_auto)) {
    eq <- equilibria(m, c(sigma = s, rho = r, beta = b), xlim = c(-12, 12), ylim = c(-12, 12),
                     box = list(z = c(0, 40)), guesses = 4)
    expect_equal(attr(eq, "search")$jacobian, if (identical(m, lorenz)) "script" else "auto")
    expect_equal(nrow(eq), 3L)
    expect_equal(unname(as.matrix(eq[c("x", "y", "z")])), roots, tolerance = 1e-12)
    expect_equal(eq$type, rep("saddle", 3))
    expect_false(any(eq$degenerate))
    eig <- unname(as.matrix(eq[paste0("eigenvalue", 1:3)]))
    # the origin: -b and the roots of l^2 + (s + 1) l + s (1 - r)
    expect_equal(eig[2, ], sorted_eigen(c(-b, polyroot(c(s * (1 - r), s + 1, 1)))),
                 tolerance = 1e-12)
    # the pair: roots of l^3 + (s + b + 1) l^2 + b (s + r) l + 2 s b (r - 1)
    cubic <- sorted_eigen(polyroot(c(2 * s * b * (r - 1), b * (s + r), s + b + 1, 1)))
    expect_equal(eig[1, ], cubic, tolerance = 1e-10)
    expect_equal(eig[3, ], cubic, tolerance = 1e-10)
  }
  # below rho = 1 the origin is the only one, a stable node
  eq <- equilibria(lorenz, c(sigma = s, rho = 0.5, beta = b), xlim = c(-5, 5), ylim = c(-5, 5),
                   box = list(z = c(-5, 5)), guesses = 3)
  expect_equal(nrow(eq), 1L)
  expect_equal(eq$type, "stable node")
  expect_true(eq$stable)
})

test_that("linear flows have the textbook types, and a centre is degenerate", {
  cases <- list(
    list(A = c(-1, 0, 0, -2), type = "stable node", stable = TRUE),
    list(A = c(1, 0, 0, 3), type = "unstable node", stable = FALSE),
    list(A = c(-1, 2, -2, -1), type = "stable focus", stable = TRUE),
    list(A = c(0.5, -3, 3, 0.5), type = "unstable focus", stable = FALSE),
    list(A = c(1, 2, 3, -1), type = "saddle", stable = FALSE),
    list(A = c(0, 1, -4, 0), type = "centre", stable = NA)
  )
  for (case in cases) {
    A <- case$A
    eq <- equilibria(linear, c(a = A[1], b = A[2], c = A[3], d = A[4]), xlim = c(-1, 1),
                     ylim = c(-1, 1), guesses = 3)
    expect_equal(nrow(eq), 1L, label = case$type)
    expect_equal(c(eq$x, eq$y), c(0, 0))
    expect_equal(eq$type, case$type)
    expect_identical(eq$stable, case$stable)
    expect_identical(eq$degenerate, case$type == "centre")
    # eigenvalues from the trace and determinant
    tr <- A[1] + A[4]
    det <- A[1] * A[4] - A[2] * A[3]
    disc <- as.complex(tr^2 - 4 * det)
    expect_equal(c(eq$eigenvalue1, eq$eigenvalue2),
                 sorted_eigen((tr + c(1, -1) * sqrt(disc)) / 2), tolerance = 1e-12)
  }
})

test_that("the fold's double root is one degenerate point, its neighbours two nodes", {
  eq <- equilibria(fold, c(mu = -1), xlim = c(-3, 3), guesses = 12)
  expect_equal(eq$x, c(-1, 1), tolerance = 1e-12)
  expect_equal(eq$type, c("stable node", "unstable node"))
  expect_equal(Re(eq$eigenvalue1), c(-2, 2), tolerance = 1e-12)
  # at mu = 0 the searches end anywhere within sqrt(residual_tol) of 0
  eq <- equilibria(fold, c(mu = 0), xlim = c(-3, 3), guesses = 12, boundary_tol = 1e-4)
  expect_equal(nrow(eq), 1L)
  expect_lt(abs(eq$x), 1e-5)
  expect_true(eq$degenerate)
  expect_equal(eq$type, "neutral")
  expect_output(print(eq), "degenerate")
  expect_equal(nrow(equilibria(fold, c(mu = 1), xlim = c(-3, 3))), 0L)
})

test_that("the logistic map's fixed points and 2-cycle have their multipliers", {
  for (r in c(2.5, 3.2)) {
    eq <- equilibria(logistic, c(r = r), xlim = c(0, 1))
    expect_equal(eq$x, c(0, 1 - 1 / r), tolerance = 1e-12)
    expect_equal(Re(eq$multiplier1), c(r, 2 - r), tolerance = 1e-12)
    expect_equal(eq$type, c("repelling", if (r < 3) "attracting" else "repelling"))
  }
  r <- 3.2
  eq <- equilibria(logistic, c(r = r), xlim = c(0, 1), period = 2)
  two <- eq[eq$period == 2, ]
  expect_equal(nrow(two), 1L)
  expect_equal(two$x, (r + 1 - sqrt((r + 1) * (r - 3))) / (2 * r), tolerance = 1e-12)
  expect_equal(Re(two$multiplier1), 4 + 2 * r - r^2, tolerance = 1e-12)
  expect_equal(two$type, "attracting")
  # at r = 3 the multiplier of 2/3 is -1: on the unit circle
  eq <- equilibria(logistic, c(r = 3), xlim = c(0, 1))
  expect_equal(eq$x[2], 2 / 3, tolerance = 1e-12)
  expect_true(eq$degenerate[2])
  expect_true(is.na(eq$stable[2]))
})

test_that("the Henon fixed points and 2-cycle are the closed forms, in two and three variables", {
  a <- 1.4; b <- 0.3
  xs <- (-(1 - b) + c(-1, 1) * sqrt((1 - b)^2 + 4 * a)) / (2 * a)
  # multipliers: the roots of m^2 + 2 a x m - b
  mult <- function(x) {
    m <- -a * x + c(1, -1) * sqrt(a^2 * x^2 + b)
    m[order(-abs(m))]
  }
  # the 2-cycle: x1 + x2 = s, x1 x2 = p
  s <- (1 - b) / a
  p <- ((1 - b) * s - 2 + a * s^2) / (2 * a)
  x2 <- (s + c(-1, 1) * sqrt(s^2 - 4 * p)) / 2
  for (m in list(henon, henon3)) {
    box <- if (identical(m, henon3)) list(z = c(-1, 1))
    eq <- equilibria(m, c(a = a, b = b), xlim = c(-2, 2), ylim = c(-1, 1), box = box,
                     guesses = 6)
    expect_equal(eq$x, xs, tolerance = 1e-12)
    expect_equal(eq$y, b * xs, tolerance = 1e-12)
    expect_equal(eq$type, c("saddle", "saddle"))
    mu <- unname(as.matrix(eq[grep("^multiplier", names(eq))]))
    for (i in 1:2) {
      want <- c(mult(xs[i]), if (identical(m, henon3)) 0.5)
      expect_equal(mu[i, ], as.complex(want[order(-abs(want))]), tolerance = 1e-12)
    }
    eq2 <- equilibria(m, c(a = a, b = b), xlim = c(-2, 2), ylim = c(-1, 1), box = box,
                      guesses = 8, period = 2)
    expect_equal(eq2$period, c(1L, 1L, 2L))
    # one row for the cycle, at its point of smaller x
    expect_equal(eq2$x[3], x2[1], tolerance = 1e-10)
    expect_equal(eq2$y[3], b * x2[2], tolerance = 1e-10)
  }
})

test_that("results are data with their search, summary and pictures", {
  eq <- equilibria(fold, c(mu = -1), xlim = c(-3, 3))
  df <- as.data.frame(eq)
  expect_identical(class(df), "data.frame")
  expect_named(df, c("point", "x", "type", "stable", "degenerate", "residual", "eigenvalue1"))
  expect_null(attr(df, "search"))
  s <- summary(eq)
  expect_equal(s$types$type, c("stable node", "unstable node"))
  expect_equal(s$types$points, c(1L, 1L))
  expect_equal(attr(eq, "search")$jacobians[[2]], matrix(2, 1, 1, dimnames = list("x", "x")),
               tolerance = 1e-12)
  expect_output(print(s), "stable node")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(eq), eq)
  expect_identical(points(eq), eq)
})

test_that("a root whose Jacobian is not finite is kept, its type unknown", {
  # the start is the root; the script's Jf is NaN there
  m <- model(lua_model(type = '"C"', body = c("function f(x) return x - 1 end",
    "function Jf(x) if x == 1 then return 0 / 0 end return 1 end")))
  expect_warning(eq <- equilibria(m, numeric(), xlim = c(0.5, 1.5), guesses = 1),
                 "not finite")
  expect_equal(eq$x, 1)
  expect_true(is.na(eq$type) && is.na(eq$stable) && is.na(eq$eigenvalue1))
  expect_equal(summary(eq)$types$type, "unknown")
})

test_that("a failing script is a script error naming the start", {
  broken <- model(lua_model(type = '"C"', body = c(
    'function f(x) if x > 2 then error("past two") end return x - 3 end')))
  err <- expect_error(equilibria(broken, numeric(), xlim = c(0, 1), guesses = 2),
                      class = "rozuz_script_error")
  expect_match(conditionMessage(err), "the search from x = 0.25")
  expect_equal(err$script_message, "past two")
})

test_that("bad boxes, periods and models are argument errors", {
  p3 <- c(sigma = 10, rho = 28, beta = 8 / 3)
  cases <- list(
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1))), "range of 'z'"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1))), "'y', 'z'"),
    list(quote(equilibria(lorenz, p3, ylim = c(-1, 1), box = list(z = c(0, 1)))), "'xlim'"),
    list(quote(equilibria(lorenz, p3, xlim = c(1, -1), ylim = c(-1, 1),
                          box = list(z = c(0, 1)))), "'xlim' must be two"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1),
                          box = list(w = c(0, 1)))), "'w', not a variable"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1),
                          box = list(x = c(0, 1), z = c(0, 1)))), "given twice"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1),
                          box = list(z = c(0, NA)))), "box\\$z"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1), box = c(z = 1))),
         "list of ranges"),
    list(quote(equilibria(fold, c(mu = 1), xlim = c(-1, 1), ylim = c(-1, 1))), "two or more"),
    list(quote(equilibria(fold, c(mu = 1), xlim = c(-1, 1), period = 2)), "for maps"),
    list(quote(equilibria(logistic, c(r = 3), xlim = c(0, 1), period = 0)), "'period'"),
    list(quote(equilibria(lorenz, p3, xlim = c(-1, 1), ylim = c(-1, 1),
                          box = list(z = c(0, 1)), guesses = 1000)), "at most 1e7"),
    list(quote(equilibria(fold, c(mu = 1), xlim = c(-1, 1), boundary_tol = -1)),
         "'boundary_tol'"),
    list(quote(equilibria(model(file = model_example("forced_duffing")),
                          c(delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2),
                          xlim = c(-1, 1), ylim = c(-1, 1))), "forced")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "rozuz_argument_error")
    expect_match(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a return map's fixed point is the van der Pol limit cycle, with its Floquet multiplier", {
  vdp <- model(lua_model(type = '"C"', parameters = '{"mu"}', variables = '{"x", "y"}',
    body = "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end"))
  mu <- c(mu = 1)
  rm <- return_map(vdp, plane = c(y = 1), direction = -1, step = 0.005)
  eq <- equilibria(rm, mu, xlim = c(0.5, 3), guesses = 3)
  expect_equal(attr(eq, "search")$jacobian, "variational")
  expect_equal(nrow(eq), 1L)
  # the cycle's amplitude at mu = 1, a published value
  expect_equal(eq$x, 2.00861986, tolerance = 1e-7)
  expect_equal(eq$type, "attracting")
  # a planar flow's return map has the derivative exp(integral of div f over
  # one period) at its fixed point: div f = mu (1 - x^2), by Simpson's rule
  period <- diff(poincare(vdp, mu, c(x = eq$x, y = 0), plane = c(y = 1), direction = -1,
                          crossings = 2, time = 20, step = 0.001)$time)
  n <- 20000
  tr <- trajectory(vdp, mu, c(x = eq$x, y = 0), time = period, step = period / n,
                   method = "rk8pd")
  div <- mu * (1 - tr$states[, "x"]^2)
  simpson <- period / n / 3 * sum(div * c(1, rep(c(4, 2), n / 2 - 1), 4, 1))
  expect_equal(Re(eq$multiplier1), exp(simpson), tolerance = 1e-5)
})
