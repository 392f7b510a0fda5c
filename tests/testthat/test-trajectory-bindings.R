# The trajectory entry points of src/r/traj.cpp, called directly.

henon_par <- c(1.4, 0.3)
lorenz_par <- c(10, 28, 8 / 3)

# x' = -x, from which one fixed step of each stepper can be checked.
decay_handle <- function() .Call(C_rozuz_model_alloc, lua_model(type = '"C"',
                                                                body = "function f(x) return -x end"))

test_that("a discrete trajectory steps through the iterates of the map", {
  h <- example_handle("henon")
  par <- c(1.4, 0.3)
  var <- c(0.1, 0.2)
  tr <- .Call(C_rozuz_dtrajectory_alloc, h, par, var)
  # the core copies: changing the vectors afterwards changes nothing
  par[1] <- 0
  var[1] <- 5
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, tr), c(0.1, 0.2))
  x <- c(0.1, 0.2)
  for (k in 1:20) {
    expect_null(.Call(C_rozuz_dtrajectory_step, tr))
    x <- .Call(C_rozuz_model_f, h, henon_par, x)
    expect_identical(.Call(C_rozuz_dtrajectory_getValue, tr), x)
  }
  # a fresh copy each time
  v <- .Call(C_rozuz_dtrajectory_getValue, tr)
  v[1] <- 99
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, tr), x)

  # a batch of steps gives the same states, one row per step
  twin <- .Call(C_rozuz_dtrajectory_alloc, h, henon_par, c(0.1, 0.2))
  rows <- .Call(C_rozuz_dtrajectory_run, twin, 20L)
  expect_identical(dim(rows), c(20L, 2L))
  expect_identical(rows[20, ], x)
  expect_null(attributes(rows)[["status"]])
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, twin), x)
  expect_identical(dim(.Call(C_rozuz_dtrajectory_run, twin, 0L)), c(0L, 2L))
})

test_that("a trajectory runs on a clone: the source model's Lua state does not move", {
  h <- fixture_handle("counter")
  tr <- .Call(C_rozuz_dtrajectory_alloc, h, double(), 0)
  for (i in 1:3) .Call(C_rozuz_dtrajectory_step, tr)
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, tr), 3)
  expect_identical(drop(.Call(C_rozuz_dtrajectory_run, tr, 2L)), c(4, 5))
  expect_identical(.Call(C_rozuz_model_f, h, double(), 0), 1)

  # getModel reaches the clone the trajectory runs on
  clone <- .Call(C_rozuz_dtrajectory_getModel, tr)
  expect_identical(.Call(C_rozuz_model_f, clone, double(), 0), 6)
  expect_identical(.Call(C_rozuz_model_getInfos, clone), .Call(C_rozuz_model_getInfos, h))
})

test_that("a batched run that fails keeps its good rows and says why", {
  h <- .Call(C_rozuz_model_alloc, lua_model(body = c(
    "function f(x)",
    "  if x >= 3 then error('too big') end",
    "  return x + 1",
    "end")))
  tr <- .Call(C_rozuz_dtrajectory_alloc, h, double(), 0)
  rows <- .Call(C_rozuz_dtrajectory_run, tr, 10L)
  expect_identical(as.vector(rows), c(1, 2, 3))
  expect_identical(attr(rows, "status"), 3L)
  expect_identical(attr(rows, "message"), "7: too big")
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, tr), 3)
  # a single failing step raises nothing
  expect_null(.Call(C_rozuz_dtrajectory_step, tr))

  # a flow whose field fails beyond x = 1.5; rk4 with h = 0.5 from 0 looks
  # ahead to 1.75 in the fourth step, which is abandoned
  flow <- .Call(C_rozuz_model_alloc, lua_model(type = '"C"', body = c(
    "function f(x)",
    "  if x > 1.5 then error('left the domain') end",
    "  return 1",
    "end")))
  ct <- .Call(C_rozuz_ctrajectory_alloc, flow, double(), 0, 0.5, 1L)
  rows <- .Call(C_rozuz_ctrajectory_run, ct, 10L)
  expect_equal(as.vector(rows), c(0.5, 1, 1.5))
  expect_identical(attr(rows, "status"), 5L)
  expect_identical(attr(rows, "message"), "7: left the domain")
  expect_identical(.Call(C_rozuz_ctrajectory_getValue, ct), 1.5)
  expect_null(.Call(C_rozuz_ctrajectory_step, ct))
  expect_identical(.Call(C_rozuz_ctrajectory_getValue, ct), 1.5)
})

test_that("each stepper index selects its stepper, the same one every time", {
  expect_identical(with(.Call(C_rozuz_methods), name[!adaptive]),
                   c("rk2", "rk4", "rkf45", "rkck", "rk8pd", "rk2imp", "rk4imp", "gear1", "gear2"))
  h <- decay_handle()
  step <- 0.1
  # GSL's rk4 step is two classical half steps (the full step only serves
  # the error estimate); on x' = -x each half step is the Taylor polynomial
  # of degree 4
  tr <- .Call(C_rozuz_ctrajectory_alloc, h, double(), 1, step, 1L)
  .Call(C_rozuz_ctrajectory_step, tr)
  expect_equal(.Call(C_rozuz_ctrajectory_getValue, tr), sum((-step / 2)^(0:4) / factorial(0:4))^2,
               tolerance = 1e-15)
  for (i in 0:8) {
    a <- .Call(C_rozuz_ctrajectory_alloc, h, double(), 1, step, i)
    b <- .Call(C_rozuz_ctrajectory_alloc, h, double(), 1, step, i)
    expect_identical(.Call(C_rozuz_ctrajectory_getValue, a), 1)
    rows <- .Call(C_rozuz_ctrajectory_run, a, 10L)
    for (k in 1:10) .Call(C_rozuz_ctrajectory_step, b)
    expect_identical(.Call(C_rozuz_ctrajectory_getValue, b), rows[10, ], label = i)
    # gear1 (implicit Euler) is first order, gear2 (BDF2) second, the others better
    expect_equal(rows[10, ], exp(-1), tolerance = c(1e-3, 0.05, 0.01)[match(i, 7:8, 0) + 1L],
                 label = i)
  }
  lorenz <- example_handle("lorenz")
  ct <- .Call(C_rozuz_ctrajectory_alloc, lorenz, lorenz_par, c(1, 1, 1), 0.01, 1L)
  expect_identical(dim(.Call(C_rozuz_ctrajectory_run, ct, 7L)), c(7L, 3L))
})

test_that("a continuous trajectory from a map fails with the algorithm status", {
  expect_match(error_message(.Call(C_rozuz_ctrajectory_alloc, example_handle("henon"), henon_par,
                                   c(0, 0), 0.1, 1L)),
               "^\\[tarnlib error: algorithm failed\\] \n$")
})

test_that("creation refuses bad arguments before the core runs", {
  h <- example_handle("lorenz")
  v <- c(1, 1, 1)
  calls <- list(
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, 9L)), msg = "'stepper'.*0 to 8, not 9"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, -1L)), msg = "'stepper'.*not -1"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, NA_integer_)), msg = "'stepper'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, 1)), msg = "'stepper'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, "rk4")), msg = "'stepper'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0.01, integer())), msg = "'stepper'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 0, 1L)), msg = "'step'.*non-zero"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, Inf, 1L)), msg = "'step'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, NaN, 1L)), msg = "'step'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, double(), 1L)), msg = "'step'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, v, 1L, 1L)), msg = "'step'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, c(1, 1), 0.01, 1L)), msg = "'var'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, c(10, 28), v, 0.01, 1L)), msg = "'par'"),
    list(expr = quote(.Call(C_rozuz_ctrajectory_alloc, h, lorenz_par, c(1L, 1L, 1L), 0.01, 1L)), msg = "'var'"),
    list(expr = quote(.Call(C_rozuz_dtrajectory_alloc, h, lorenz_par, 1)), msg = "'var'"),
    list(expr = quote(.Call(C_rozuz_dtrajectory_alloc, h, NULL, v)), msg = "'par'"),
    list(expr = quote(.Call(C_rozuz_dtrajectory_alloc, NULL, lorenz_par, v)), msg = "'model'")
  )
  for (case in calls)
    expect_error(eval(case$expr), case$msg, label = deparse(case$expr))
  # a negative step integrates backwards
  back <- .Call(C_rozuz_ctrajectory_alloc, decay_handle(), double(), 1, -0.1, 1L)
  expect_equal(drop(.Call(C_rozuz_ctrajectory_run, back, 10L))[10], exp(1), tolerance = 1e-6)
})

test_that("stepping and reading refuse what is not a live trajectory handle of their kind", {
  model <- example_handle("henon")
  dtr <- .Call(C_rozuz_dtrajectory_alloc, model, henon_par, c(0, 0))
  ctr <- .Call(C_rozuz_ctrajectory_alloc, example_handle("lorenz"), lorenz_par, c(1, 1, 1), 0.01, 1L)
  restored <- unserialize(serialize(dtr, NULL))
  per_kind <- list(
    d = list(C_rozuz_dtrajectory_step, C_rozuz_dtrajectory_getValue, C_rozuz_dtrajectory_getModel,
             function(h) .Call(C_rozuz_dtrajectory_run, h, 1L)),
    c = list(C_rozuz_ctrajectory_step, C_rozuz_ctrajectory_getValue, C_rozuz_ctrajectory_getModel,
             function(h) .Call(C_rozuz_ctrajectory_run, h, 1L))
  )
  wrong <- list(
    d = list(list(h = ctr, msg = "continuous trajectory handle, not a discrete"),
             list(h = restored, msg = "released")),
    c = list(list(h = dtr, msg = "discrete trajectory handle, not a continuous"),
             list(h = unserialize(serialize(ctr, NULL)), msg = "released"))
  )
  for (kind in c("d", "c")) {
    for (fn in per_kind[[kind]]) {
      call <- if (is.function(fn)) fn else function(h) .Call(fn, h)
      for (case in c(wrong[[kind]], list(list(h = model, msg = "model handle, not"),
                                         list(h = NULL, msg = "external pointer"),
                                         list(h = new("externalptr"), msg = "not a"))))
        expect_error(call(case$h), case$msg)
    }
  }
  for (n in list(-1L, NA_integer_, 1, c(1L, 2L), "1"))
    expect_error(.Call(C_rozuz_dtrajectory_run, dtr, n), "'n'")
  expect_identical(.Call(C_rozuz_dtrajectory_getValue, dtr), c(0, 0))
})

test_that("the model handle of a trajectory keeps it alive and cannot be freed", {
  tr <- .Call(C_rozuz_ctrajectory_alloc, example_handle("lorenz"), lorenz_par, c(1, 1, 1), 0.01, 1L)
  m <- .Call(C_rozuz_ctrajectory_getModel, tr)
  expect_error(.Call(C_rozuz_model_free, m), "borrowed")
  expect_true(.Call(C_rozuz_handle_isValid, m))
  dm <- .Call(C_rozuz_dtrajectory_getModel, .Call(C_rozuz_dtrajectory_alloc, fixture_handle("counter"),
                                                  double(), 0))
  # the trajectories are unreachable but for the model handles
  rm(tr)
  invisible(gc())
  invisible(gc())
  expect_equal(.Call(C_rozuz_model_f, m, lorenz_par, c(1, 1, 1)), c(0, 26, 1 - 8 / 3))
  expect_identical(.Call(C_rozuz_model_f, dm, double(), 0), 1)
  # a borrowed handle serves as the model of a new trajectory
  again <- .Call(C_rozuz_ctrajectory_alloc, m, lorenz_par, c(1, 1, 1), 0.01, 1L)
  expect_identical(.Call(C_rozuz_ctrajectory_getValue, again), c(1, 1, 1))
  rm(m, dm, again)
  invisible(gc())
  expect_true(.Call(C_rozuz_handle_isValid, example_handle("henon")))
})

test_that("an explicit free releases the trajectory and the model handles it lent", {
  cases <- list(
    list(alloc = function() .Call(C_rozuz_dtrajectory_alloc, example_handle("henon"), henon_par, c(0, 0)),
         free = C_rozuz_dtrajectory_free, step = C_rozuz_dtrajectory_step,
         model = C_rozuz_dtrajectory_getModel),
    list(alloc = function() .Call(C_rozuz_ctrajectory_alloc, example_handle("lorenz"), lorenz_par,
                                  c(1, 1, 1), 0.01, 1L),
         free = C_rozuz_ctrajectory_free, step = C_rozuz_ctrajectory_step,
         model = C_rozuz_ctrajectory_getModel))
  for (case in cases) {
    tr <- case$alloc()
    m <- .Call(case$model, tr)
    expect_null(.Call(case$free, tr))
    expect_null(.Call(case$free, tr))      # a second free is harmless
    expect_error(.Call(case$step, tr), "released")
    expect_false(.Call(C_rozuz_handle_isValid, m))
    expect_error(.Call(C_rozuz_model_f, m, henon_par, c(0, 0)), "released")
    expect_null(.Call(C_rozuz_model_free, m))
    rm(tr, m)
    invisible(gc())
  }
})

test_that("a batch into the trajectory's matrix writes its rows there and nowhere else", {
  h <- .Call(C_rozuz_model_alloc, lua_model(
    variables = '{"x", "y"}',
    body = c("function f(x, y)", "  if x >= 4 then error('too big') end", "  return x + 1, -x", "end")))
  tr <- .Call(C_rozuz_dtrajectory_alloc, h, double(), c(0, 0))
  out <- matrix(-7, 5, 2)
  # a transient: nothing kept
  expect_identical(.Call(C_rozuz_dtrajectory_runInto, tr, 1L, out, NA_integer_), 1L)
  expect_identical(out, matrix(-7, 5, 2))
  # the current state in row 1 (0-based), the next two below it
  expect_identical(.Call(C_rozuz_dtrajectory_runInto, tr, 2L, out, 1L), 2L)
  expect_identical(out, cbind(c(-7, 1, 2, 3, -7), c(-7, 0, -1, -2, -7)))
  # a failure: the good steps in place, the rest untouched
  got <- .Call(C_rozuz_dtrajectory_runInto, tr, 1L, out, 3L)
  expect_identical(as.vector(got), 1L)
  expect_identical(out[5, ], c(4, -3))
  got <- .Call(C_rozuz_dtrajectory_runInto, tr, 0L, out, 4L)
  expect_identical(attributes(got), NULL)
  got <- .Call(C_rozuz_dtrajectory_runInto, tr, 3L, out, 0L)
  expect_identical(as.vector(got), 0L)
  expect_identical(attr(got, "message"), "7: too big")
  expect_identical(out[1:2, ], rbind(c(4, -3), c(1, 0)))

  bad <- list(
    list(n = 1L, out = matrix(0, 5, 3), row = 0L, msg = "double matrix with 2 columns"),
    list(n = 1L, out = matrix(0L, 5, 2), row = 0L, msg = "double matrix with 2 columns"),
    list(n = 1L, out = double(10), row = 0L, msg = "double matrix with 2 columns"),
    list(n = 5L, out = matrix(0, 5, 2), row = 0L, msg = "within the 5 rows"),
    list(n = 0L, out = matrix(0, 5, 2), row = 5L, msg = "within the 5 rows"),
    list(n = 1L, out = matrix(0, 5, 2), row = -1L, msg = "within the 5 rows"),
    list(n = 1L, out = matrix(0, 5, 2), row = 0, msg = "'row' must be an integer"),
    list(n = -1L, out = matrix(0, 5, 2), row = 0L, msg = "'n' must not be negative"))
  for (b in bad)
    expect_error(.Call(C_rozuz_dtrajectory_runInto, tr, b$n, b$out, b$row), b$msg)
  expect_error(.Call(C_rozuz_dtrajectory_statesMatrix, -1L, "x"), "'rows'")
  expect_identical(dimnames(.Call(C_rozuz_dtrajectory_statesMatrix, 2L, c("x", "y"))),
                   list(NULL, c("x", "y")))
})
