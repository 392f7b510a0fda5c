# Lyapunov spectra from R: the bindings, lyapunov(), ky_dimension() and
# lyapunov_map().

henon_par <- c(a = 1.4, b = 0.3)
lorenz_par <- c(sigma = 10, rho = 28, beta = 8 / 3)

# x' = a1 x, y' = a2 y: each exponent is its rate, scaled by K h / (T + h)
diagonal_flow <- function(jacobian = TRUE) {
  model(lua_model(
    type = '"C"', parameters = '{"a1", "a2"}', variables = '{"x", "y"}',
    body = c("function f(a1, a2, x, y) return a1 * x, a2 * y end",
             if (jacobian) "function Jf(a1, a2, x, y) return a1, 0, 0, a2 end")))
}

test_that("map exponents agree with closed forms and published values", {
  # v -> A v with A = {{1, 2}, {3, 4}}: the logs of the eigenvalue moduli,
  # summing to log |det A| = log 2
  linear <- model(file = fixture_path("linear"))
  l <- lyapunov(linear, c(s = 1), c(0.3, -0.2), steps = 20000, transient = 20)
  expect_named(l, c("lambda1", "lambda2"))
  expect_equal(as.numeric(l), log(abs((5 + c(1, -1) * sqrt(33)) / 2)), tolerance = 1e-3)
  expect_equal(sum(l), log(2), tolerance = 1e-12)

  logistic <- model(file = model_example("logistic"))
  expect_equal(c(lyapunov(logistic, c(r = 4), 0.3, steps = 1e5, transient = 100)),
               c(lambda1 = log(2)), tolerance = 0.01)

  # Henon: ln b to rounding; 0.41922 and -1.62319 in the literature
  henon <- model(file = model_example("henon"))
  l <- lyapunov(henon, henon_par, c(0.1, 0.1), steps = 2e5, transient = 1000)
  expect_equal(sum(l), log(0.3), tolerance = 1e-12)
  expect_equal(as.numeric(l), c(0.41922, -1.62319), tolerance = 5e-3)

  # forward differences for a model without Jf
  numeric <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}',
                             body = "function f(a, b, x, y) return 1 - a * x * x + y, b * x end"))
  expect_equal(c(lyapunov(numeric, henon_par, c(0.1, 0.1), steps = 2000)),
               c(lyapunov(henon, henon_par, c(0.1, 0.1), steps = 2000)), tolerance = 1e-6)
})

test_that("the transient is run before the exponents are measured", {
  henon <- model(file = model_example("henon"))
  x <- c(0.1, 0.1)
  for (i in 1:37) x <- model_f(henon, henon_par, x)
  expect_identical(c(lyapunov(henon, henon_par, c(0.1, 0.1), steps = 100, transient = 37)),
                   c(lyapunov(henon, henon_par, unname(x), steps = 100)))

  # a flow's transient continues the same discretised orbit: measuring from
  # where a run of T ends is a transient of T
  lorenz <- model(file = model_example("lorenz"))
  ptr <- model_ptr(lorenz)
  settled <- .Call(C_rozuz_lexp_ode_transient, ptr, unname(lorenz_par), c(1, 1, 1), 0.5, 0.01)
  expect_identical(
    c(lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 1, step = 0.01, transient = 0.5,
               method = "rk2")),
    c(lyapunov(lorenz, lorenz_par, settled, time = 1, step = 0.01, method = "rk2")))
  expect_false(isTRUE(all.equal(settled, c(1, 1, 1))))
})

test_that("a map's exponents run in batches under a bar, as one run would give them", {
  # Gram-Schmidt in R along the Henon orbit: the frame's rows mapped by the
  # Jacobian at the state before each step, the second reduced against the
  # renewed first.  At a = 0.9 the orbit settles on a stable cycle, so the
  # rounding of the two computations does not grow.
  a <- 0.9
  b <- 0.3
  x <- c(0.1, 0.1)
  for (k in 1:1500) x <- c(1 - a * x[1]^2 + x[2], b * x[1])
  q <- diag(2)
  s <- c(0, 0)
  N <- 20000
  for (k in seq_len(N)) {
    J <- matrix(c(-2 * a * x[1], b, 1, 0), 2)
    w1 <- J %*% q[1, ]
    w2 <- J %*% q[2, ]
    q1 <- w1 / sqrt(sum(w1^2))
    r2 <- w2 - sum(w2 * q1) * q1
    s <- s + log(c(sqrt(sum(w1^2)), sqrt(sum(r2^2))))
    q <- rbind(c(q1), c(r2) / sqrt(sum(r2^2)))
    x <- c(1 - a * x[1]^2 + x[2], b * x[1])
  }
  henon <- model(file = model_example("henon"))
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  # batches of 1000 steps and more: the transient ends inside the second
  l <- suppressMessages(lyapunov(henon, c(a = a, b = b), c(0.1, 0.1), steps = N,
                                 transient = 1500, progress = TRUE))
  expect_equal(c(l), c(lambda1 = s[1], lambda2 = s[2]) / N, tolerance = 1e-10)
  expect_identical(c(l), c(lyapunov(henon, c(a = a, b = b), c(0.1, 0.1), steps = N,
                                    transient = 1500, progress = FALSE)))
  # and bit for bit the exponents of the whole run in one native call
  settled <- .Call(C_rozuz_lexp_transient, model_ptr(henon), c(a, b), c(0.1, 0.1), 1500L)
  one <- .Call(C_rozuz_lexp, model_ptr(henon), c(a, b), settled, as.integer(N))
  expect_identical(unname(c(l)), sort(one, decreasing = TRUE))
  expect_error(lyapunov(henon, c(a = a, b = b), c(0.1, 0.1), steps = 10, progress = "yes"),
               "'progress'")
})

test_that("batches shrink by whole steps when they take long", {
  # four slow batches halve the size from 1000 to 62, never to 62.5: the
  # batch runs count whole steps and add what they were asked to do
  asked <- numeric()
  done <- 0
  drive_batches(function(k) {
    asked <<- c(asked, k)
    if (length(asked) <= 4L) Sys.sleep(0.21)
    done <<- done + k
  }, 2000, progress = FALSE)
  expect_identical(asked[1:5], c(1000, 500, 250, 125, 62))
  expect_identical(sum(asked), 2000)
})

test_that("a flow's exponents run in batches under a bar, as one call gives them", {
  lorenz <- model(file = model_example("lorenz"))
  # cli's logger writes a line for each event of a bar
  old <- options(cli.progress_show_after = 0, cli.progress_handlers_only = "logger")
  on.exit(options(old))
  # 1e5 steps after a transient of 555, which ends inside the first batch
  shown <- capture.output(
    l <- lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 1000, step = 0.01, transient = 5.55,
                  progress = TRUE))
  expect_match(shown, " 0/100555 created", all = FALSE)
  expect_match(shown, " 100555/100555 terminated", all = FALSE)
  # bit for bit the one native call of the whole run
  one <- .Call(C_rozuz_lexp_flow, model_ptr(lorenz), unname(lorenz_par), c(1, 1, 1), 1L, 0.01,
               555, 1e5)
  expect_identical(unname(c(l)), sort(one, decreasing = TRUE))
  # the sum is trace J = -(sigma + 1 + beta), to rk4's error; 0.9056, 0 and
  # -14.5723 in the literature, which a time of 1000 gives to about 0.02
  # (the spread over starts on the attractor)
  expect_equal(sum(l), -(10 + 1 + 8 / 3), tolerance = 1e-5)
  expect_lt(max(abs(l - c(0.9056, 0, -14.5723))), 0.03)
  expect_lt(abs(l[[2]]), 0.01)
  # the continuous QR method too, whose loops run while the time is short
  # of its end; the transient ends inside a batch
  shown <- capture.output(
    l <- lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 100, step = 0.01, transient = 5.55,
                  method = "rk2", progress = TRUE))
  expect_match(shown, " terminated", all = FALSE)
  settled <- .Call(C_rozuz_lexp_ode_transient, model_ptr(lorenz), unname(lorenz_par), c(1, 1, 1),
                   5.55, 0.01)
  one <- .Call(C_rozuz_lexp_ode, model_ptr(lorenz), unname(lorenz_par), settled, 100, 0.01)
  expect_identical(unname(c(l)), sort(one, decreasing = TRUE))
  # a failing field ends the batches with the script's message, as one call
  bad <- model(lua_model(
    type = '"C"', parameters = '{"a"}', variables = '{"x"}',
    body = c("function f(a, x) if x > 2 then error('blew up at x > 2') end return a * x end",
             "function Jf(a, x) return a end")))
  for (method in c("rk4", "rk2"))
    expect_error(lyapunov(bad, c(a = 1), 1, time = 10, step = 0.01, method = method,
                          progress = TRUE),
                 "blew up at x > 2")
})

test_that("rk2 flow exponents agree with closed forms and published values", {
  # T = 1, h = 0.5 takes two steps: (2/3) a; T = 1, h = 0.1 eleven: a;
  # largest first, though the frame has the contracting direction first
  flow <- diagonal_flow()
  expect_equal(c(lyapunov(flow, c(-1, 2), c(1, 1), time = 1, step = 0.5, method = "rk2")),
               c(lambda1 = 4 / 3, lambda2 = -2 / 3), tolerance = 1e-14)
  expect_equal(c(lyapunov(flow, c(-1, 2), c(1, 1), time = 1, step = 0.1, method = "rk2")),
               c(lambda1 = 2, lambda2 = -1), tolerance = 1e-14)
  for (method in c("rk2", "rk4"))
    expect_identical(c(lyapunov(flow, c(-1, 2), c(1, 1), time = 0, step = 0.1, method = method)),
                     c(lambda1 = 0, lambda2 = 0))

  # Lorenz: the sum is trace J = -(sigma + 1 + beta) in every step;
  # 0.9056, 0 and -14.5723 in the literature
  lorenz <- model(file = model_example("lorenz"))
  l <- lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 200, step = 0.01, transient = 10,
                method = "rk2")
  expect_equal(sum(l), -(10 + 1 + 8 / 3), tolerance = 1e-9)
  expect_lt(max(abs(l - c(0.9056, 0, -14.5723))), 0.03)
  expect_lt(abs(ky_dimension(l) - 2.062), 0.003)
})

test_that("ky_dimension() follows the Kaplan-Yorke formula", {
  cases <- list(
    list(l = c(0.9056, 0, -14.5723), d = 2 + 0.9056 / 14.5723),
    list(l = c(-1.62319, 0.41922), d = 1 + 0.41922 / 1.62319),  # sorted first
    list(l = c(1, 0.5, -2, -3), d = 2 + 1.5 / 2),
    list(l = c(-0.1, -2), d = 0),
    list(l = c(0.3, 0.1), d = 2),
    list(l = c(0.5, -Inf), d = 1),
    list(l = c(lambda1 = log(2)), d = 1)
  )
  for (case in cases)
    expect_equal(ky_dimension(case$l), case$d, label = deparse(case$l))
  for (bad in list(numeric(), c(1, NA), "1", c(Inf, -1), NULL))
    expect_error(ky_dimension(bad), "'l'")
})

test_that("the bindings check their arguments and leave the caller's state alone", {
  henon <- example_handle("henon")
  lorenz <- example_handle("lorenz")
  var <- c(0.1, 0.1)
  l <- .Call(C_rozuz_lexp, henon, c(1.4, 0.3), var, 100L)
  expect_length(l, 2)
  expect_identical(var, c(0.1, 0.1))
  # the first n values of a longer var are the state
  expect_identical(.Call(C_rozuz_lexp, henon, c(1.4, 0.3), c(var, 99), 100L), l)
  expect_length(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1, 0.01), 3)

  bad <- list(
    list(quote(.Call(C_rozuz_lexp, henon, c(1.4, 0.3), var, 100)), "'iterations'"),
    list(quote(.Call(C_rozuz_lexp, henon, c(1.4, 0.3), var, 0L)), "'iterations' must be at least 1"),
    list(quote(.Call(C_rozuz_lexp, henon, 1.4, var, 10L)), "'par' must hold 2"),
    list(quote(.Call(C_rozuz_lexp, henon, c(1.4, 0.3), 0.1, 10L)), "'var' must hold 2"),
    list(quote(.Call(C_rozuz_lexp, henon, c(1.4, 0.3), 1:2, 10L)), "'var' must be a double"),
    list(quote(.Call(C_rozuz_lexp, "henon", c(1.4, 0.3), var, 10L)), "'model'"),
    list(quote(.Call(C_rozuz_lexp_transient, henon, c(1.4, 0.3), var, -1L)), "'transient'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1, 0)), "'step'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1, NaN)), "'step'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), -1, 0.1)), "'time'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), Inf, 0.1)), "'time'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1e20, 1)),
         "too small to advance the time to 'time'"),
    list(quote(.Call(C_rozuz_lexp_ode, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1L, 0.1)),
         "'time' must be a double"),
    list(quote(.Call(C_rozuz_lexp_ode_transient, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), -1, 0.1)),
         "'transient'"),
    list(quote(.Call(C_rozuz_lexp_flow, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 5L, 0.01, 0, 10)),
         "explicit steppers 0 to 4"),
    list(quote(.Call(C_rozuz_lexp_flow, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1L, 0, 0, 10)),
         "'step'"),
    list(quote(.Call(C_rozuz_lexp_flow, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1L, 0.01, 0, 1.5)),
         "'steps' must be a whole number"),
    list(quote(.Call(C_rozuz_lexp_flow, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1L, 0.01, NaN, 1)),
         "'transient' must be a whole number"),
    list(quote(.Call(C_rozuz_lexp_flow, lorenz, c(10, 28, 8 / 3), c(1, 1, 1), 1L, 0.01, 0, -1)),
         "'steps' must be a whole number")
  )
  for (case in bad)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
})

test_that("core failures become R errors in the documented format", {
  failing <- .Call(C_rozuz_model_alloc, lua_model(body = c("", "", "function f(x)",
                                                           "  error('no map here')", "end")))
  expect_error(.Call(C_rozuz_lexp, failing, double(), 1, 5L),
               "^\\[tarnlib error: lua runtime error\\] 9: no map here")
  expect_error(.Call(C_rozuz_lexp_transient, failing, double(), 1, 5L),
               "^\\[tarnlib error: lua runtime error\\] 9: no map here")
  expect_error(lyapunov(model(lua_model(body = "function f(x) error('no map here') end")),
                        var = 1, steps = 3),
               "^step 1 failed: 6: no map here$")
})

test_that("lyapunov() refuses arguments that do not fit the model", {
  henon <- model(file = model_example("henon"))
  lorenz <- model(file = model_example("lorenz"))
  v <- c(1, 1, 1)
  cases <- list(
    list(quote(lyapunov(henon, henon_par, c(0.1, 0.1))), "'steps' is missing"),
    list(quote(lyapunov(henon, henon_par, c(0.1, 0.1), time = 10, step = 0.1)), "is a map"),
    list(quote(lyapunov(henon, henon_par, c(0.1, 0.1), steps = 0)), "'steps'"),
    list(quote(lyapunov(henon, henon_par, c(0.1, 0.1), steps = 10.5)), "'steps'"),
    list(quote(lyapunov(henon, henon_par, c(0.1, 0.1), steps = 10, transient = -1)),
         "'transient'"),
    list(quote(lyapunov(henon, c(a = 1.4), c(0.1, 0.1), steps = 10)), "lacks a value for 'b'"),
    list(quote(lyapunov(henon, henon_par, c(x = 0.1, z = 0.1), steps = 10)), "'z'"),
    list(quote(lyapunov(lorenz, lorenz_par, v, steps = 10)), "is a flow"),
    list(quote(lyapunov(lorenz, lorenz_par, v, time = 10)), "'step' is missing"),
    list(quote(lyapunov(lorenz, lorenz_par, v, time = NA, step = 0.1)), "'time'"),
    list(quote(lyapunov(lorenz, lorenz_par, v, time = 1, step = -0.1)), "'step'"),
    list(quote(lyapunov(lorenz, lorenz_par, v, time = 1, step = 0.1, transient = Inf)),
         "'transient'"),
    list(quote(lyapunov(lorenz, lorenz_par, v, time = 1e20, step = 1)), "too small"),
    list(quote(lyapunov(model(lua_model(variables = "{}", body = "function f() end")),
                        steps = 5)), "no state variables"),
    list(quote(lyapunov(list(), henon_par, c(0.1, 0.1), steps = 10)), "'m'")
  )
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
})

henon_grid <- list(a = c(1.05, 1.2, 1.4), b = c(0.3, 0.2))

test_that("lyapunov_map() holds the largest exponent at values1[i], values2[j]", {
  henon <- model(file = model_example("henon"))
  lm <- lyapunov_map(henon, henon_par, c(0.1, 0.1), vary = c("a", "b"), values = henon_grid,
                     steps = 300, transient = 50, progress = TRUE)
  expect_s3_class(lm, "rozuz_lyapunov_map")
  expect_identical(dim(lm$lambda), c(3L, 2L))
  for (i in 1:3) for (j in 1:2)
    expect_identical(lm$lambda[i, j],
                     max(lyapunov(henon, c(a = henon_grid$a[i], b = henon_grid$b[j]), c(0.1, 0.1),
                                  steps = 300, transient = 50)))
  # the other order of the parameters is the transpose; values may be named in any order
  swapped <- lyapunov_map(henon, var = c(0.1, 0.1), vary = c("b", "a"), values = henon_grid,
                          steps = 300, transient = 50)
  expect_identical(swapped$lambda, t(lm$lambda))
  expect_identical(swapped$values, henon_grid[c("b", "a")])

  # flows too; a point that fails is NA, with one warning for the sweep
  flow <- diagonal_flow()
  fm <- lyapunov_map(flow, var = c(1, 1), vary = c("a1", "a2"),
                     values = list(c(-1, 3), c(-2, 0.5, 1)), time = 1, step = 0.1)
  expect_equal(fm$lambda, outer(c(-1, 3), c(-2, 0.5, 1), pmax), tolerance = 1e-5)
  picky <- model(lua_model(parameters = '{"a", "b"}',
                           body = "function f(a, b, x) if a > 1 then error('a > 1') end return a * x end"))
  expect_warning(pm <- lyapunov_map(picky, var = 0.5, vary = c("a", "b"),
                                    values = list(c(0.5, 2, 0.25), c(0, 1)), steps = 10),
                 "2 of 6 grid points failed and are NA; the first failure: .*a > 1")
  expect_equal(pm$lambda, matrix(log(c(0.5, NA, 0.25)), 3, 2))
})

test_that("lyapunov_map() on a 2-worker cluster equals the serial run", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  libs <- .libPaths()
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), libs)
  henon <- model(file = model_example("henon"))
  args <- list(henon, var = c(0.1, 0.1), vary = c("a", "b"),
               values = list(a = seq(1, 1.4, length.out = 7), b = c(0.1, 0.2, 0.3)),
               steps = 200, transient = 20)
  serial <- do.call(lyapunov_map, args)
  expect_identical(do.call(lyapunov_map, c(args, list(cl = cl))), serial)
})

test_that("lyapunov_map() refuses a grid it cannot sweep", {
  henon <- model(file = model_example("henon"))
  run <- function(...) lyapunov_map(henon, henon_par, c(0.1, 0.1), steps = 10, ...)
  cases <- list(
    list(quote(run(vary = "a", values = henon_grid)), "a list of one\\) for the one parameter 'a'"),
    list(quote(run(vary = c("a", "a"), values = henon_grid)), "'vary' must name one parameter or two"),
    list(quote(run(vary = c("a", "c"), values = henon_grid)), "'vary' has 'c'"),
    list(quote(run(vary = c("a", "b"), values = henon_grid$a)), "'values' must be a list of two"),
    list(quote(run(vary = c("a", "b"), values = list(a = 1, c = 2))), "'values' must be named"),
    list(quote(run(vary = c("a", "b"), values = list(a = c(1, NA), b = 2))), "'values' for 'a'"),
    list(quote(run(vary = c("a", "b"), values = list(a = 1, b = numeric()))), "'values' for 'b'"),
    list(quote(run(vary = c("a", "b"), values = henon_grid, progress = "yes")), "'progress'"),
    list(quote(run(vary = c("a", "b"), values = henon_grid, cl = 0)), "'cl'"),
    list(quote(lyapunov_map(henon, henon_par, c(0.1, 0.1), vary = c("a", "b"), values = henon_grid,
                            time = 1, step = 0.1)), "is a map")
  )
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
})

test_that("a Lyapunov map prints and plots, whatever its values", {
  henon <- model(file = model_example("henon"))
  lm <- lyapunov_map(henon, henon_par, c(0.1, 0.1), vary = c("a", "b"), values = henon_grid,
                     steps = 300)
  expect_output(print(lm), paste0("<rozuz Lyapunov map> henon: largest exponent over 3 x 2 ",
                                  "values of a and b\n.*300 steps\n.*positive at"))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_invisible(plot(lm))
  # decreasing values, a single column, exponents that are not finite
  lm$values$b <- 0.3
  lm$lambda <- matrix(c(-Inf, NaN, 0.5), 3, 1)
  lm$values$a <- rev(lm$values$a)
  expect_invisible(plot(lm))
  expect_output(print(lm), "2 points without a finite exponent \\(NA or NaN: 1\\)")
})

test_that("flows: the tangent equations with an explicit stepper, rk2 as before", {
  lorenz <- model(file = model_example("lorenz"))
  # 0.9056, 0, -14.5723 in the literature; the rk2 scheme at this step is
  # off by 0.01 in the first two
  l <- lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 2000, step = 0.01, transient = 10)
  expect_lt(abs(l[[1]] - 0.9056), 0.008)
  expect_lt(abs(l[[2]]), 0.003)
  expect_lt(abs(l[[3]] + 14.5723), 0.008)
  expect_equal(sum(l), -(10 + 1 + 8 / 3), tolerance = 1e-6)

  # x' = A x: the exponents are the real parts of A's eigenvalues, here
  # -1 +- 4i (a rotating pair) and -3, in decreasing order
  A <- rbind(c(-1, 4, 0), c(-4, -1, 0), c(1, 2, -3))
  linear <- model(lua_model(
    type = '"C"', variables = '{"x", "y", "z"}',
    body = c(sprintf("function f(x, y, z) return %s end",
                     paste(sprintf("%g * x + %g * y + %g * z", A[, 1], A[, 2], A[, 3]),
                           collapse = ", ")),
             sprintf("function Jf(x, y, z) return %s end", paste(t(A), collapse = ", ")))))
  lin <- lyapunov(linear, numeric(), c(1, 1, 1), time = 400, step = 0.01, method = "rk8pd")
  expect_equal(as.numeric(lin), sort(Re(eigen(A)$values), decreasing = TRUE), tolerance = 0.01)
  expect_equal(sum(lin), sum(diag(A)), tolerance = 1e-9)

  # divided by the time integrated: 20 / 0.01 is 2000 steps, where the rk2
  # scheme divides by 20.01
  flow <- diagonal_flow()
  for (method in c("rk4", "rkf45", "rkck", "rk8pd"))
    expect_equal(c(lyapunov(flow, c(-1, 2), c(1, 1), time = 20, step = 0.01, method = method)),
                 c(lambda1 = 2, lambda2 = -1), tolerance = 1e-9, label = method)
  expect_equal(c(lyapunov(flow, c(-1, 2), c(1, 1), time = 20, step = 0.01, method = "rk2")),
               c(lambda1 = 2, lambda2 = -1) * 20 / 20.01, tolerance = 1e-12)

  # "rk2" is the continuous QR run bit for bit, transient included, sorted:
  # over so short a time the frame gives the first two in the other order
  ptr <- model_ptr(lorenz)
  settled <- .Call(C_rozuz_lexp_ode_transient, ptr, unname(lorenz_par), c(1, 1, 1), 3, 0.01)
  frame <- .Call(C_rozuz_lexp_ode, ptr, unname(lorenz_par), settled, 5, 0.01)
  expect_lt(frame[1], frame[2])
  expect_identical(
    as.numeric(lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 5, step = 0.01, transient = 3,
                        method = "rk2")),
    sort(frame, decreasing = TRUE))

  expect_error(lyapunov(flow, c(-1, 2), c(1, 1), time = 10.03, step = 0.05),
               "'time' \\(10.03\\) is not a whole multiple of 'step' \\(0.05\\)")
  expect_error(lyapunov(flow, c(-1, 2), c(1, 1), time = 1, step = 0.1, transient = 0.25),
               "'transient' \\(0.25\\) is not a whole multiple")
  expect_error(lyapunov(flow, c(-1, 2), c(1, 1), time = 1, step = 0.1, method = "gear2"),
               "'method' must be one of 'rk4', 'rk2'")
  expect_error(lyapunov(model(file = model_example("henon")), henon_par, c(0.1, 0.1),
                        steps = 10, method = "rk4"), "'method' applies to flows only")
})

test_that("a flow whose Jacobian fails stops at the first step", {
  calls <- model(lua_model(type = '"C"', body = c(
    "n = 0", "function f(x) n = n + 1 return -x end",
    "function Jf(x) error('no Jacobian here') end",
    "function g(x) return n end")))
  for (method in c("rk4", "rk2")) {
    expect_error(lyapunov(calls, numeric(), 1, time = 1e4, step = 1e-3, method = method),
                 "no Jacobian here", label = method)
    # f ran for at most one step of each call, not for 10^7 steps
    expect_lt(model_g(calls, numeric(), 0), 10, label = method)
  }
})

test_that("a direction mapped to zero is -Inf, with a warning when met at a critical point", {
  # Henon at b = 0 is x -> 1 - a x^2 on its first coordinate and kills the
  # second direction at every iteration
  henon <- model(file = model_example("henon"))
  x <- 0.1
  s <- 0
  for (k in 1:2000) {
    s <- s + log(abs(2 * 1.4 * x))
    x <- 1 - 1.4 * x^2
  }
  expect_no_warning(l <- lyapunov(henon, c(a = 1.4, b = 0), c(0.1, 0), steps = 2000))
  expect_equal(l[[1]], s / 2000, tolerance = 1e-12)
  expect_identical(l[[2]], -Inf)
  lm <- lyapunov_map(henon, var = c(0.1, 0), vary = c("a", "b"),
                     values = list(a = 1.4, b = c(0, 0.3)), steps = 2000)
  expect_equal(lm$lambda[1, 1], s / 2000, tolerance = 1e-12)
  expect_true(all(is.finite(lm$lambda)))

  # the logistic map from its critical point: f'(0.5) = 0 at the first
  # iteration, so the product of the derivatives along the orbit is 0 and the
  # finite-time exponent -Inf; one iteration of transient gives the value of
  # an R loop over the same 1000 iterations after it
  logistic <- model(file = model_example("logistic"))
  r <- 3.7
  expect_warning(l <- lyapunov(logistic, c(r = r), 0.5, steps = 1000),
                 "passes exactly through a critical point.*direction 1 to zero at 1 of 1000.*-Inf")
  expect_identical(c(l), c(lambda1 = -Inf))
  x <- r * 0.25
  s <- 0
  for (k in 1:1000) {
    s <- s + log(abs(r * (1 - 2 * x)))
    x <- r * x * (1 - x)
  }
  expect_equal(expect_no_warning(c(lyapunov(logistic, c(r = r), 0.5, steps = 1000,
                                            transient = 1))),
               c(lambda1 = s / 1000), tolerance = 1e-12)
})

test_that("a noisy map's numeric Jacobian follows one realisation of the noise", {
  # the same noisy map in R, with R's own noise: about 0.332 (the noiseless
  # value is 0.357), where fresh noise in every difference gave 14.7
  set.seed(1)
  x <- 0.3
  s <- 0
  N <- 2e5
  for (k in seq_len(N)) {
    s <- s + log(abs(3.7 * (1 - 2 * x)))
    x <- abs(3.7 * x * (1 - x) + 0.05 * rnorm(1))
    if (x > 1) x <- 2 - x
  }
  noisy <- model(file = model_example("noisy_logistic"))
  p <- c(r = 3.7, sigma = 0.05)
  # under Lua 5.1 the script's tests y < 0 keep dual numbers out: differences
  quietly <- function(expr) withCallingHandlers(expr, warning = function(w)
    if (grepl("automatic Jacobian was refused", conditionMessage(w))) invokeRestart("muffleWarning"))
  # 1000 iterations scatter by about 0.017 over seeds (not from 0.5, where
  # the exact Jacobian is 0)
  expect_lt(abs(quietly(lyapunov(noisy, p, 0.3, steps = 1000))[[1]] - s / N), 0.06)
  model_seed(noisy, 3)
  expect_lt(abs(quietly(lyapunov(noisy, p, 0.3, steps = 1e5, transient = 10))[[1]] - s / N),
            0.01)
})

test_that("an orbit that escapes gives NaN with one warning that says so", {
  spiral <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
    "function f(x, y) return x - y + 0.5 * x * (x * x + y * y), x + y + 0.5 * y * (x * x + y * y) end")))
  # without Jf: the automatic Jacobian at an infinite state is not a number
  grow <- model(lua_model(variables = '{"x", "y"}', body = "function f(x, y) return 3 * x, 0.5 * y end"))
  blow <- model(lua_model(type = '"C"', body = "function f(x) return x * x end"))
  cases <- list(
    "return map" = quote(lyapunov(return_map(spiral, plane = c(y = 1), step = 0.01), NULL,
                                  c(x = 1), steps = 10)),
    "map" = quote(lyapunov(grow, NULL, c(1, 1), steps = 1000)),
    "flow" = quote(lyapunov(blow, NULL, 1, time = 2, step = 0.01)))
  for (name in names(cases)) {
    warnings <- character()
    l <- withCallingHandlers(eval(cases[[name]]), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_true(all(is.nan(l)), label = name)
    expect_identical(warnings, paste("the orbit left the range of double (it escaped to",
                                     "infinity), so its exponents are NaN"), label = name)
  }
  # v -> A v escapes too, with exponents all the same: no warning
  expect_no_warning(l <- lyapunov(model(file = fixture_path("linear")), c(s = 1), c(0.3, -0.2),
                                  steps = 2000))
  expect_equal(as.numeric(l), log(abs((5 + c(1, -1) * sqrt(33)) / 2)), tolerance = 1e-2)
})

test_that("lyapunov_map() names itself in its refusals", {
  forced <- model(lua_model(parameters = '{"r"}',
                            body = c("forced = true", "function f(t, r, x) return r * x end")))
  wide <- model(lua_model(parameters = '{"r"}',
                          variables = paste0("{", paste0('"x', 1:20, '"', collapse = ", "), "}"),
                          body = "function f(r, ...) return ... end"))
  old <- options(rozuz.memory_limit = 1e4)
  on.exit(options(old))
  cases <- list(
    list(m = forced, msg = "lyapunov_map() studies autonomous models"),
    list(m = wide, msg = "lyapunov_map() would need about"))
  for (case in cases) {
    err <- tryCatch(lyapunov_map(case$m, NULL, rep(0.1, length(case$m$variables)), vary = "r",
                                 values = 1:2, steps = 5), error = identity)
    expect_match(conditionMessage(err), case$msg, fixed = TRUE)
  }
})

test_that("an exponent counts as zero within the accuracy of its run", {
  lorenz <- model(file = model_example("lorenz"))
  henon <- model(file = model_example("henon"))
  # the accuracy is the largest change of an exponent between the halves of
  # the run: a run half as long is the first half
  halves <- function(m, p, v, ...) {
    args <- list(...)
    whole <- do.call(lyapunov, c(list(m, p, v), args))
    if (!is.null(args$time)) args$time <- args$time / 2 else args$steps <- args$steps / 2
    first <- c(do.call(lyapunov, c(list(m, p, v), args)))
    list(l = whole, expected = max(abs((2 * c(whole) - first) - first)))
  }
  # Lorenz's second exponent is 0: at time 1000 it comes out as -0.0022
  lz <- halves(lorenz, lorenz_par, c(1, 1, 1), time = 1000, step = 0.01, transient = 10)
  he <- halves(henon, henon_par, c(0.1, 0.1), steps = 4000, transient = 100)
  for (case in list(lz, he))
    expect_equal(attr(case$l, "accuracy"), case$expected, tolerance = 1e-9)
  l <- lz$l
  expect_lt(l[[2]], -2e-3)
  s <- summary(l)
  expect_identical(c(s$positive, s$zero, s$negative), c(1L, 1L, 1L))
  expect_output(print(s), sprintf("1 zero \\(within %s\\)", format(s$zero_band, digits = 2)))
  # drawn grey, between the red and the blue
  seen <- new.env()
  suppressMessages(trace("segments", where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(assign("col", col, envir = .(seen)))))
  on.exit(suppressMessages(untrace("segments", where = asNamespace("graphics"))), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(l)
  expect_identical(seen$col, c("#B2182B", "grey40", "#2166AC"))
  # the continuous QR method's bias is of the order of its step
  rk2 <- lyapunov(lorenz, lorenz_par, c(1, 1, 1), time = 20, step = 0.05, method = "rk2")
  expect_gte(summary(rk2)$zero_band, 0.05)
})
