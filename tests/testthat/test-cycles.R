# The cycle finder: its bindings, find_cycle() and find_cycles().

henon_p <- c(a = 1.4, b = 0.3)
# Fixed points of the Henon map: x = (-(1 - b) +- sqrt((1 - b)^2 + 4a)) / 2a, y = b x.
# Its 2-cycle has (1 - b) x2 = 1 - a x1^2 and (1 - b) x1 = 1 - a x2^2, so
# s = x1 + x2 = (1 - b) / a and x1 x2 = (s^2 - (2 - (1 - b) s) / a) / 2; y1 = b x2.
henon_fixed <- local({
  x <- (-0.7 + c(-1, 1) * sqrt(0.49 + 5.6)) / 2.8
  cbind(x = x, y = 0.3 * x)
})
henon_two <- local({
  s <- 0.5
  prod <- (s^2 - (2 - 0.7 * s) / 1.4) / 2
  x <- (s + c(-1, 1) * sqrt(s^2 - 4 * prod)) / 2
  cbind(x = x, y = 0.3 * rev(x))
})

failing_model <- function() model(lua_model(body = c(
  "function f(x)",
  "  if x > 0.6 then error('no image beyond 0.6') end",
  "  return 3.2 * x * (1 - x)",
  "end")))

test_that("the binding returns the point and the moduli as a named list", {
  h <- example_handle("logistic")
  r <- 2.8
  guess <- 0.5
  out <- .Call(C_rozuz_cycles_find, h, r, guess, 1L, 1e-9, 100L)
  expect_named(out, c("result", "eigvals"))
  expect_equal(out$result, 1 - 1 / r, tolerance = 1e-9)
  expect_equal(out$eigvals, abs(2 - r), tolerance = 1e-6)
  expect_identical(guess, 0.5)
  expect_identical(r, 2.8)

  out <- .Call(C_rozuz_cycles_find, example_handle("henon"), unname(henon_p), c(0.6, 0.2), 1L,
               1e-9, 100L)
  expect_identical(lengths(out), c(result = 2L, eigvals = 2L))
  expect_equal(.Call(C_rozuz_cycles_powf, h, 4, 0.5, 2L), 0)
})

test_that("the bindings refuse arguments of the wrong type, length or range", {
  h <- example_handle("henon")
  p <- unname(henon_p)
  g <- c(0.6, 0.2)
  find <- function(handle = h, par = p, guess = g, period = 1L, eps = 1e-9, max_iter = 100L)
    .Call(C_rozuz_cycles_find, handle, par, guess, period, eps, max_iter)
  cases <- list(
    list(args = list(handle = NULL), msg = "'model' must be a model handle"),
    list(args = list(handle = unserialize(serialize(h, NULL))), msg = "released"),
    list(args = list(par = 1.4), msg = "'par' must hold 2"),
    list(args = list(par = c(1L, 0L)), msg = "'par' must be a double vector"),
    list(args = list(guess = c(0.6, 0.2, 0)), msg = "'guess' must hold 2"),
    list(args = list(guess = NULL), msg = "'guess' must be a double vector"),
    list(args = list(period = 1), msg = "'period' must be an integer vector of length 1"),
    list(args = list(period = c(1L, 2L)), msg = "'period'"),
    list(args = list(period = NA_integer_), msg = "'period' must not be NA"),
    list(args = list(period = 0L), msg = "'period' must be at least 1, not 0"),
    list(args = list(eps = 1L), msg = "'eps' must be a double vector"),
    list(args = list(eps = c(1e-9, 1)), msg = "'eps' must be a double vector of length 1"),
    list(args = list(eps = -1e-9), msg = "'eps' must be a finite number of at least 0"),
    list(args = list(eps = NaN), msg = "'eps' must be a finite number"),
    list(args = list(eps = Inf), msg = "'eps' must be a finite number"),
    list(args = list(max_iter = 100), msg = "'max_iter' must be an integer vector"),
    list(args = list(max_iter = -1L), msg = "'max_iter' must not be negative, not -1")
  )
  for (case in cases)
    expect_error(do.call(find, case$args), case$msg, label = names(case$args))

  empty <- .Call(C_rozuz_model_alloc, lua_model(variables = "{}", body = "function f() end"))
  expect_error(find(empty, double(), double()), "no state variables")
  expect_error(.Call(C_rozuz_cycles_powf, h, p, g, 0L), "'period' must be at least 1")
  expect_error(.Call(C_rozuz_cycles_powf, h, p, 1, 1L), "'var' must hold 2")
  # the session goes on, and so does the model
  expect_equal(find()$result, henon_fixed[2, ], tolerance = 1e-9, ignore_attr = TRUE)
})

test_that("a failing map raises the model's error", {
  expected <- "[tarnlib error: lua runtime error] 7: no image beyond 0.6\n"
  m <- failing_model()
  h <- model_ptr(m)
  # fails at the guess, and (from 0.5) on the way to the fixed point 0.6875
  for (guess in c(0.9, 0.5))
    expect_identical(error_message(.Call(C_rozuz_cycles_find, h, double(), guess, 1L, 1e-9, 100L)),
                     expected)
  # R shows it without the binding's prefix
  expect_identical(error_message(find_cycle(m, NULL, 0.5)), "7: no image beyond 0.6")
  # find_cycles() names the start of the search that failed
  expect_match(error_message(find_cycles(m, NULL, 1, xlim = c(0, 1))),
               "^the search for a cycle of period 1 from x = [0-9.]+ failed: 7: no image beyond 0.6$")
  # (under Lua 5.1 the script's test of x against a number keeps dual
  # numbers out: differences, with a warning)
  expect_equal(suppressWarnings(find_cycle(m, NULL, 0.1))$point, c(x = 0), tolerance = 1e-9)
})

test_that("find_cycle() finds the known cycles of the logistic and Henon maps", {
  logistic <- model(file = model_example("logistic"))
  r <- 3.2
  cases <- list(
    list(par = c(r = 2.8), guess = 0.5, period = 1, point = 9 / 14, moduli = 0.8),
    list(par = c(r = r), guess = 0.51, period = 2,
         point = (r + 1 - sqrt((r + 1) * (r - 3))) / (2 * r), moduli = abs(4 + 2 * r - r^2))
  )
  for (case in cases) {
    cy <- find_cycle(logistic, case$par, case$guess, period = case$period)
    expect_s3_class(cy, "rozuz_cycle")
    expect_equal(cy$point, c(x = case$point), tolerance = 1e-8)
    expect_equal(cy$moduli, case$moduli, tolerance = 1e-5)
    expect_true(cy$converged)
    expect_true(cy$stable)
    expect_identical(cy$period, as.integer(case$period))
    expect_lt(cy$residual, 1e-9)
  }

  cy <- find_cycle(model(file = model_example("henon")), henon_p, c(x = 0.6, y = 0.2))
  expect_equal(cy$point, c(x = 0.6313545, y = 0.1894063), tolerance = 1e-5)
  expect_equal(cy$moduli, c(1.923739, 0.155946), tolerance = 1e-5)
  expect_false(cy$stable)
  expect_output(print(cy), paste0("<rozuz cycle> period 1 at \\(x = 0.6313545, y = 0.1894063\\): ",
                                  "unstable\n  moduli 1.92373.*, 0.15594.*; converged"))
})

test_that("the moduli of long Henon cycles multiply to b^k, with Jf or without", {
  henon <- model(file = model_example("henon"))
  plain <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}',
                           body = "function f(a, b, x, y) return 1 - a * x * x + y, b * x end"))
  J <- function(x) matrix(c(-2 * 1.4 * x, 1, 0.3, 0), 2, byrow = TRUE)
  for (k in c(8L, 10L)) {
    cy <- find_cycles(henon, henon_p, period = k, xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5), guesses = 8)
    cy <- cy[cy$period == k, ]
    expect_gt(nrow(cy), 2L)
    # |det J| = b everywhere; the small modulus is some 1e-7 of the large one
    expect_equal(cy$modulus1 * cy$modulus2, rep(0.3^k, nrow(cy)), tolerance = 1e-8)
    orbits <- as.data.frame(cy)
    for (i in seq_len(nrow(cy))) {
      orbit <- as.matrix(orbits[orbits$cycle == cy$cycle[i], c("x", "y")])
      M <- diag(2)
      for (j in seq_len(k)) M <- J(orbit[j, "x"]) %*% M
      expect_equal(cy$modulus1[i], max(Mod(eigen(M, only.values = TRUE)$values)), tolerance = 1e-7)
      without <- find_cycle(plain, henon_p, orbit[1, ], period = k)
      expect_equal(without$moduli, c(cy$modulus1[i], cy$modulus2[i]), tolerance = 1e-6)
    }
  }
})

test_that("find_cycle() returns a search that stopped short, marked as such", {
  logistic <- model(file = model_example("logistic"))
  cy <- find_cycle(logistic, c(r = 2.8), 0.1, max_iter = 0)
  expect_false(cy$converged)
  x <- cy$point[["x"]]
  expect_equal(cy$residual, abs(2.8 * x * (1 - x) - x))
  expect_gt(cy$residual, 1e-3)
  expect_equal(cy$moduli, abs(2.8 * (1 - 2 * x)), tolerance = 1e-6)
  expect_output(print(cy), "did not converge \\(residual")
})

test_that("find_cycle() and find_cycles() refuse flows and bad arguments", {
  henon <- model(file = model_example("henon"))
  lorenz <- model(file = model_example("lorenz"))
  expect_error(find_cycle(lorenz, c(10, 28, 8 / 3), c(1, 1, 1)), "maps; 'lorenz' is a flow")
  expect_error(find_cycles(lorenz, c(10, 28, 8 / 3), 1, c(0, 1), c(0, 1)), "find_cycles\\(\\).*flow")
  expect_error(find_cycle(model(lua_model(variables = "{}", body = "function f() end")), NULL, NULL),
               "no state variables")
  bad <- list(
    list(args = list(), msg = "'var' is missing.*'x', 'y'"),
    list(args = list(var = c(x = 1, z = 2)), msg = "'var' has 'z'"),
    list(args = list(var = c(0, NA)), msg = "'var' has a non-finite value for 'y'"),
    list(args = list(var = c(0, 0), period = 0), msg = "'period' must be a whole number of at least 1"),
    list(args = list(var = c(0, 0), period = 1.5), msg = "'period'"),
    list(args = list(var = c(0, 0), residual_tol = -1), msg = "'residual_tol'"),
    list(args = list(var = c(0, 0), residual_tol = NA), msg = "'residual_tol'"),
    list(args = list(var = c(0, 0), max_iter = -1), msg = "'max_iter'")
  )
  for (case in bad)
    expect_error(do.call(find_cycle, c(list(henon, henon_p), case$args)), case$msg)
  expect_error(find_cycle(henon, c(a = 1.4), c(0, 0)), "'par' lacks a value for 'b'")

  box <- list(xlim = c(-1, 1), ylim = c(-1, 1))
  bad <- list(
    list(args = list(xlim = c(-1, 1)), msg = "'period' is missing"),
    list(args = list(period = 1, ylim = c(-1, 1)), msg = "'xlim' is missing"),
    list(args = list(period = 1, xlim = c(-1, 1)), msg = "'ylim' is missing"),
    list(args = c(list(period = 1), box, list(guesses = 0)), msg = "'guesses'"),
    list(args = list(period = 1, xlim = c(1, -1), ylim = c(-1, 1)), msg = "'xlim' must be two"),
    list(args = list(period = 1, xlim = c(-1, 1), ylim = c(0, Inf)), msg = "'ylim' must be two"),
    list(args = c(list(period = 1), box, list(same_tol = 0)), msg = "'same_tol' must be a positive"),
    list(args = c(list(period = 1), box, list(residual_tol = -1)), msg = "'residual_tol'"),
    list(args = c(list(period = 1), box, list(cl = 0)), msg = "'cl' must be a whole number"),
    list(args = c(list(period = 1), box, list(progress = "yes")), msg = "'progress'")
  )
  for (case in bad)
    expect_error(do.call(find_cycles, c(list(henon, henon_p), case$args)), case$msg)
  expect_error(find_cycles(model(file = model_example("logistic")), 3.2, 1, c(0, 1), c(0, 1)),
               "'ylim' is for maps of two variables")
  three <- model(lua_model(variables = '{"x", "y", "z"}',
                           body = "function f(x, y, z) return y, z, x end"))
  expect_error(find_cycles(three, NULL, 1, c(0, 1), c(0, 1)), "one or two variables.*has 3")
})

test_that("find_cycles() reports each Henon cycle once, with its least period", {
  henon <- model(file = model_example("henon"))
  box <- list(xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5))
  one <- do.call(find_cycles, c(list(henon, henon_p, period = 1), box))
  expect_s3_class(one, c("rozuz_cycles", "data.frame"))
  expect_named(one, c("cycle", "period", "x", "y", "modulus1", "modulus2", "stable"))
  expect_identical(one$period, c(1L, 1L))
  expect_equal(as.matrix(one[c("x", "y")]), henon_fixed, tolerance = 1e-9, ignore_attr = TRUE)
  expect_equal(one$modulus1[2], 1.923739, tolerance = 1e-5)
  expect_equal(one$modulus2[2], 0.155946, tolerance = 1e-5)
  expect_identical(one$stable, c(FALSE, FALSE))

  two <- do.call(find_cycles, c(list(henon, henon_p, period = 2), box))
  expect_identical(sum(two$period == 2L), 1L)
  expect_true(all(two$period %in% c(1L, 2L)))
  fixed <- two[two$period == 1L, ]
  expect_equal(as.matrix(fixed[c("x", "y")]), henon_fixed, tolerance = 1e-9, ignore_attr = TRUE)
  # the fixed points found by period-2 searches carry the moduli of F itself
  expect_equal(unlist(fixed[fixed$x > 0, c("modulus1", "modulus2")]), c(1.923739, 0.155946),
               tolerance = 1e-5, ignore_attr = TRUE)
  cycle <- two[two$period == 2L, ]
  expect_equal(as.matrix(as.data.frame(cycle)[c("x", "y")]), henon_two, tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_equal(unlist(cycle[c("x", "y")]), henon_two[1, ], tolerance = 1e-9, ignore_attr = TRUE)
  # the moduli of F^2 on the 2-cycle, from its Jacobians J(p2) J(p1)
  J <- function(x) matrix(c(-2 * 1.4 * x, 1, 0.3, 0), 2, byrow = TRUE)
  expected <- sort(Mod(eigen(J(henon_two[2, 1]) %*% J(henon_two[1, 1]))$values), decreasing = TRUE)
  expect_equal(unlist(cycle[c("modulus1", "modulus2")]), expected, tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_output(print(two), "<rozuz cycles> 3 cycles of henon whose period divides 2 \\(a = 1.4, b = 0.3\\)")
})

test_that("find_cycles() on the logistic map tells stable from unstable", {
  logistic <- model(file = model_example("logistic"))
  cy <- find_cycles(logistic, c(r = 3.2), period = 2, xlim = c(0, 1))
  expect_identical(cy$period, c(1L, 1L, 2L))
  expect_equal(cy$x, c(0, 0.6875, (4.2 - sqrt(4.2 * 0.2)) / 6.4), tolerance = 1e-9)
  expect_equal(cy$modulus1, c(3.2, 1.2, 0.16), tolerance = 1e-5)
  expect_identical(cy$stable, c(FALSE, FALSE, TRUE))
  expect_output(print(cy), "1 +1 +0\\.0000000 +3\\.2")

  # nothing to find: x -> x + 1 has no fixed point
  none <- find_cycles(model(lua_model(body = "function f(x) return x + 1 end")), NULL, 1, c(0, 1))
  expect_identical(nrow(none), 0L)
  expect_output(print(none), "^<rozuz cycles> 0 cycles of test whose period divides 1$")

  # far out, F^3 of x -> x^2 + 10 overflows: one search is an error, a grid drops them
  far <- model(lua_model(body = "function f(x) return x * x + 10 end"))
  expect_error(find_cycle(far, NULL, 1e100, period = 3),
               "^the Jacobian at the point found is not finite")
  expect_identical(nrow(find_cycles(far, NULL, 3, c(1e99, 1e100), guesses = 3)), 0L)
})

test_that("find_cycles() reports a cycle at a tangent bifurcation once, as neutral", {
  logistic <- model(file = model_example("logistic"))
  # At r = 1 + sqrt(8) the stable and unstable 3-cycles are born together:
  # F^3(x) - x has a double root where (F^3)'(x) = 1; just above, two simple
  # roots flank the point where (F^3)' = 1.
  cycle3 <- function(r) {
    f <- function(x) r * x * (1 - x)
    g <- function(x) f(f(f(x))) - x
    slope <- function(x) r^3 * (1 - 2 * x) * (1 - 2 * f(x)) * (1 - 2 * f(f(x)))
    mid <- uniroot(function(x) slope(x) - 1, c(0.155, 0.165), tol = 1e-14)$root
    x <- if (abs(g(mid)) < 1e-12) mid else  # a double root, to rounding
      c(uniroot(g, c(0.15, mid), tol = 1e-14)$root, uniroot(g, c(mid, 0.17), tol = 1e-14)$root)
    list(x = x, orbit = lapply(x, function(x0) c(x0, f(x0), f(f(x0)))), slope = slope(x))
  }
  cases <- list(
    list(r = 1 + sqrt(8), stable = NA),
    list(r = 1 + sqrt(8) + 1e-7, stable = c(TRUE, FALSE)),  # 6e-5 apart: two cycles
    list(r = 3.83, stable = c(TRUE, FALSE))
  )
  for (case in cases) {
    expected <- cycle3(case$r)
    cy <- find_cycles(logistic, c(r = case$r), period = 3, xlim = c(0, 1), guesses = 200)
    three <- cy[cy$period == 3L, ]
    label <- format(case$r, digits = 10)
    expect_identical(nrow(three), length(expected$x), label = label)
    expect_identical(three$stable, case$stable, label = label)
    if (nrow(three) != length(expected$x)) next
    orbits <- as.data.frame(three)
    for (i in seq_along(expected$x))
      expect_equal(orbits$x[orbits$cycle == three$cycle[i]], expected$orbit[[i]], tolerance = 1e-4,
                   label = label)
    expect_equal(three$modulus1, abs(expected$slope), tolerance = 1e-3, label = label)
    expect_identical(cy$period[cy$period != 3L], c(1L, 1L))
  }
  # in the plane: the Henon fixed points (-(1 - b) +- sqrt((1 - b)^2 + 4a)) / 2a
  # are born together at a = -(1 - b)^2 / 4, with moduli 1 and b
  a <- -0.7^2 / 4
  born <- find_cycles(model(file = model_example("henon")), c(a = a, b = 0.3), period = 1,
                      xlim = c(2, 4), ylim = c(0.5, 1.5), guesses = 15)
  expect_identical(nrow(born), 1L)
  expect_equal(unlist(born[c("x", "y")]), c(x = -0.7 / (2 * a), y = -0.21 / (2 * a)), tolerance = 1e-4)
  expect_equal(unlist(born[c("modulus1", "modulus2")]), c(modulus1 = 1, modulus2 = 0.3),
               tolerance = 1e-4)
  expect_identical(born$stable, NA)

  neutral <- find_cycles(logistic, c(r = 1 + sqrt(8)), period = 3, xlim = c(0, 1), guesses = 200)
  expect_output(print(neutral), "3 +0\\.1599.* +NA")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(neutral))
})

test_that("cycles can be drawn on a plot of their own or over another", {
  henon <- model(file = model_example("henon"))
  two <- find_cycles(henon, henon_p, 2, c(-1.5, 1.5), c(-0.5, 0.5), guesses = 4)
  one_dim <- find_cycles(model(file = model_example("logistic")), c(r = 3.2), 2, c(0, 1))
  none <- two[0, ]
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (cy in list(two, one_dim, none)) {
    expect_invisible(plot(cy))
    plot(c(-2, 2), c(-2, 2), type = "n")
    expect_invisible(points(cy, col = c("red", "blue")))
    expect_invisible(plot(cy, add = TRUE, legend = TRUE))
  }
  expect_error(plot(two, add = NA), "'add'")
})

test_that("a cycle the residual cannot tell from a shorter one is that cycle, neutral", {
  logistic <- model(file = model_example("logistic"))
  henon <- model(file = model_example("henon"))
  # At r = 3 the logistic fixed point 1 - 1/r = 2/3 has multiplier -1, and
  # F^2(x) - x has a triple root there. The Henon fixed point
  # x = (-(1 - b) + sqrt((1 - b)^2 + 4a)) / 2a has the multiplier -1 where
  # 2 a x = 1 - b, at a = 3 (1 - b)^2 / 4; its other multiplier is -b.
  a <- 3 * 0.7^2 / 4
  fixed <- function(a, b) {
    x <- (-(1 - b) + c(-1, 1) * sqrt((1 - b)^2 + 4 * a)) / (2 * a)
    cbind(x = x, y = b * x)
  }
  cases <- list(
    list(m = logistic, par = c(r = 3), period = 2, box = list(xlim = c(0, 1)),
         points = cbind(x = c(0, 2 / 3)), moduli = c(3, 1), stable = c(FALSE, NA)),
    list(m = logistic, par = c(r = 3), period = 4, box = list(xlim = c(0, 1), guesses = 40),
         points = cbind(x = c(0, 2 / 3)), moduli = c(3, 1), stable = c(FALSE, NA)),
    # just past the doubling the 2-cycle stands apart: nothing is merged
    list(m = logistic, par = c(r = 3.01), period = 2, box = list(xlim = c(0, 1), guesses = 40),
         points = cbind(x = c(0, 1 - 1 / 3.01, (4.01 - sqrt(4.01 * 0.01)) / 6.02)),
         moduli = c(3.01, 1.01, abs(4 + 2 * 3.01 - 3.01^2)), stable = c(FALSE, FALSE, TRUE)),
    list(m = henon, par = c(a = a, b = 0.3), period = 2,
         box = list(xlim = c(-3, 3), ylim = c(-1, 1)), points = fixed(a, 0.3),
         moduli = c(NA, 1), stable = c(FALSE, NA))
  )
  for (case in cases) {
    label <- sprintf("%s, period %d", case$m$name, case$period)
    cy <- do.call(find_cycles, c(list(case$m, case$par, period = case$period), case$box))
    expect_identical(cy$period, rep(1L, nrow(case$points)) + (seq_len(nrow(case$points)) > 2L),
                     label = label)
    expect_equal(as.matrix(cy[colnames(case$points)]), case$points, tolerance = 1e-7,
                 ignore_attr = TRUE, label = label)
    expect_equal(cy$modulus1[!is.na(case$moduli)], case$moduli[!is.na(case$moduli)],
                 tolerance = 1e-5, label = label)
    expect_identical(cy$stable, case$stable, label = label)
  }

  # one search: the point found is the fixed point's, reported neutral
  cases <- list(
    list(m = logistic, par = c(r = 3), var = 0.6, point = c(x = 2 / 3), moduli = 1),
    list(m = henon, par = c(a = a, b = 0.3), var = c(x = 0.9, y = 0.3),
         point = fixed(a, 0.3)[2, ], moduli = c(1, 0.09))
  )
  for (case in cases) {
    cy <- find_cycle(case$m, case$par, case$var, period = 2)
    expect_equal(cy$point, case$point, tolerance = 1e-7)
    expect_equal(cy$orbit, t(case$point), tolerance = 1e-7, ignore_attr = TRUE)
    expect_equal(cy$moduli, case$moduli, tolerance = 1e-5)
    expect_true(cy$converged)
    expect_lt(cy$residual, 1e-9)
    expect_identical(cy$stable, NA)
    expect_output(print(cy), "period 2 \\(least period 1\\) at .*: neutral")
    expect_identical(as.data.frame(cy)$stable, NA)
  }
})

test_that("find_cycles() takes several periods and reports each cycle once, by its least period", {
  logistic <- model(file = model_example("logistic"))
  # every cycle of the logistic map whose period is in `periods`, by brute
  # force: sign changes of F^k(x) - x on a fine grid, refined, reduced to
  # least periods and distinct orbits
  brute <- function(r, periods) {
    f <- function(x) r * x * (1 - x)
    fk <- function(x, k) { for (i in seq_len(k)) x <- f(x); x }
    xs <- seq(-1e-3, 1, length.out = 20001)
    out <- NULL
    for (k in periods) {
      g <- fk(xs, k) - xs
      for (i in which(sign(g[-1]) != sign(g[-length(g)]))) {
        x <- uniroot(function(x) fk(x, k) - x, xs[c(i, i + 1)], tol = 1e-14)$root
        p <- which(vapply(seq_len(k), function(d) abs(fk(x, d) - x) < 1e-8, NA))[1L]
        orbit <- vapply(seq_len(p) - 1L, function(j) fk(x, j), 0)
        slope <- prod(r * (1 - 2 * orbit))
        out <- rbind(out, c(period = p, x = min(orbit), modulus = abs(slope)))
      }
    }
    out <- out[order(out[, "period"], out[, "x"]), , drop = FALSE]
    out[c(TRUE, diff(out[, "x"]) > 1e-6 | diff(out[, "period"]) != 0), , drop = FALSE]
  }
  cases <- list(
    list(r = 3.5, period = 1:6, text = "of period at most 6"),
    list(r = 3.83, period = c(3, 2, 3), text = "whose period divides 2 or 3")
  )
  for (case in cases) {
    expected <- brute(case$r, unique(case$period))
    cy <- find_cycles(logistic, c(r = case$r), period = case$period, xlim = c(0, 1),
                      guesses = 100)
    label <- format(case$r)
    expect_identical(cy$period, as.integer(expected[, "period"]), label = label)
    expect_equal(cy$x, expected[, "x"], tolerance = 1e-7, label = label)
    expect_equal(cy$modulus1, expected[, "modulus"], tolerance = 1e-5, label = label)
    expect_identical(cy$stable, expected[, "modulus"] < 1, label = label)
    expect_identical(attr(cy, "search")$period, sort(unique(as.integer(case$period))))
    expect_output(print(cy), paste("cycles of logistic", case$text), fixed = TRUE)
    expect_output(print(summary(cy)), paste("cycles of logistic", case$text), fixed = TRUE)
  }

  henon <- model(file = model_example("henon"))
  bad <- list(c(1, 0), c(1, NA), c(1, 1.5), numeric(), c("1", "2"))
  for (period in bad)
    expect_error(find_cycles(henon, henon_p, period, c(-1, 1), c(-1, 1)),
                 "'period' must be (a )?whole number", label = deparse(period))
  expect_error(find_cycle(henon, henon_p, c(0, 0), period = 1:2), "'period' must be a whole number")
})

test_that("the key of a picture of cycles names the periods each colour stands for", {
  logistic <- model(file = model_example("logistic"))
  # at r = 3.74: fixed points, a 2-cycle, 5-cycles and 6-cycles; 5 and 6
  # share the colour of the class 5-6
  cy <- find_cycles(logistic, c(r = 3.74), period = c(2, 5, 6), xlim = c(0, 1), guesses = 60)
  expect_setequal(unique(cy$period), c(1L, 2L, 5L, 6L))
  seen <- new.env()
  seen$keys <- list()
  suppressMessages(trace("legend", where = asNamespace("graphics"), print = FALSE,
        tracer = bquote(assign("keys", c(.(seen)$keys, list(list(legend = legend, col = col))),
                               envir = .(seen)))))
  on.exit(suppressMessages(untrace("legend", where = asNamespace("graphics"))), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(cy)
  plot(0:1, 0:1, type = "n")
  points(cy, legend = TRUE)
  points(cy)
  expect_length(seen$keys, 2L)
  for (key in seen$keys) {
    expect_identical(key$legend, c("stable", "unstable", "period 1", "period 2", "periods 5 and 6"))
    drawn <- unique(Rozuz:::cycle_colours(cy)[match(c(1L, 2L, 5L), cy$period)])
    expect_identical(unname(key$col[3:5]), drawn)
  }
})

test_that("rbind() joins tables of cycles with their orbits; points() takes a fill", {
  henon <- model(file = model_example("henon"))
  box <- list(xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5))
  one <- do.call(find_cycles, c(list(henon, henon_p, period = 1), box))
  two <- do.call(find_cycles, c(list(henon, henon_p, period = 2), box))
  both <- rbind(one, two[two$period == 2L, ])
  expect_s3_class(both, "rozuz_cycles")
  expect_identical(both$cycle, 1:3)
  expect_identical(both$period, c(1L, 1L, 2L))
  expect_identical(attr(both, "search")$period, c(1L, 2L))
  expect_output(print(both), "of period at most 2")
  # every orbit kept is a cycle of the Henon map written here
  step <- function(z) c(1 - 1.4 * z[1]^2 + z[2], 0.3 * z[1])
  long <- as.data.frame(both)
  for (id in both$cycle) {
    orbit <- as.matrix(long[long$cycle == id, c("x", "y")])
    k <- nrow(orbit)
    expect_identical(k, both$period[id])
    for (i in seq_len(k))
      expect_equal(step(orbit[i, ]), orbit[i %% k + 1L, ], tolerance = 1e-9, ignore_attr = TRUE)
  }
  logistic <- find_cycles(model(file = model_example("logistic")), c(r = 3.2), 2, c(0, 1))
  expect_error(rbind(one, logistic), class = "rozuz_argument_error")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(both)
  expect_invisible(points(both, bg = "red"))
  expect_invisible(points(both, bg = c("red", "blue", "green"), col = "black"))
})
