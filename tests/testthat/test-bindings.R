# The .Call entry points of src/r, called directly.

henon_par <- c(1.4, 0.3)

test_that("alloc reports syntax errors with the compiler's line", {
  for (case in list(list(script = "a = 1\nb = 2\nc = = 3", line = 3L),
                    list(script = "c = = 3\nparameters = {}", line = 1L))) {
    msg <- error_message(.Call(C_rozuz_model_alloc, case$script))
    expect_match(msg, sprintf("^\\[tarnlib error: lua syntax error\\] %d: .*\n$", case$line))
  }
})

test_that("alloc refuses scripts that break the model contract, saying which global", {
  malformed <- list(
    list(lua_model(body = "function g(x) return x end"), "'f' is not defined (it must be a function)"),
    list(lua_model(body = "f = 5"), "'f' must be a function, not a number"),
    list(lua_model(parameters = NULL), "'parameters' is not defined (it must be a table of names)"),
    list(lua_model(variables = NULL), "'variables' is not defined (it must be a table of names)"),
    list(lua_model(parameters = '"a"'), "'parameters' must be a table of names, not a string"),
    list(lua_model(variables = '{"x", true}'),
         "element 2 of 'variables' must be a string or a number, not a boolean"),
    list(lua_model(name = "5"), "'name' must be a string, not a number"),
    list(lua_model(description = "5"), "'description' must be a string, not a number"),
    list(lua_model(type = "{}"), "'type' must be a string, not a table"),
    list(lua_model(name = NULL), "'name' is not defined (it must be a string)"),
    list("", "'parameters' is not defined (it must be a table of names)")
  )
  for (case in malformed)
    expect_identical(error_message(.Call(C_rozuz_model_alloc, case[[1]])),
                     paste0("[tarnlib error] malformed model\n", case[[2]]), label = case[[2]])
  # the main chunk's own error, with its line
  expect_identical(error_message(.Call(C_rozuz_model_alloc, paste(lua_model(), "error('x')"))),
                   "[tarnlib error] inconsistent state\n6: x")
})

test_that("alloc refuses a script that is not a string", {
  for (script in list(NULL, NA_character_, list(), character()))
    expect_error(.Call(C_rozuz_model_alloc, script), "'script'")
  expect_true(.Call(C_rozuz_handle_isValid, .Call(C_rozuz_model_alloc, lua_model())))
})

test_that("getInfos describes the model", {
  h <- .Call(C_rozuz_model_alloc, lua_model(
    name = '"nm"', description = '"desc"', type = '"C1"',
    parameters = '{"p", "q"}', variables = '{"u", "v", "w"}',
    body = c("function f(p, q, u, v, w) return u, v, w end",
             "function g(p, q, u, v, w) return u, v, w end")))
  expect_identical(.Call(C_rozuz_model_getInfos, h),
                   list(c("nm", "desc", "C1"), c(1L, 0L), c(2L, 3L), c("p", "q"), c("u", "v", "w")))

  # the flags are has_g then has_Jf
  expect_identical(.Call(C_rozuz_model_getInfos, example_handle("logistic"))[[2]], c(0L, 1L))
})

test_that("getInfos reads name tables as Lua sequences", {
  cases <- list(
    list(variables = '{"x"}', names = "x"),
    list(variables = '{"x", 2}', names = c("x", "2")),
    list(variables = '{"a", nil, "c"}', names = "a"),
    list(variables = "{}", names = character())
  )
  for (case in cases) {
    h <- .Call(C_rozuz_model_alloc, lua_model(variables = case$variables,
                                              body = "function f(...) return ... end"))
    infos <- .Call(C_rozuz_model_getInfos, h)
    expect_identical(infos[[5]], case$names, label = case$variables)
    expect_identical(infos[[3]], c(0L, length(case$names)))
    expect_identical(infos[[4]], character())
  }
})

test_that("version is 0.10.3", {
  expect_identical(.Call(C_rozuz_version), c(major = 0L, minor = 10L, micro = 3L))
})

test_that("f, g and the Jacobians evaluate the script's functions", {
  h <- example_handle("henon")
  x <- 0.7; y <- -0.2; a <- 1.4; b <- 0.3
  expect_equal(.Call(C_rozuz_model_f, h, henon_par, c(x, y)), c(1 - a * x^2 + y, b * x))
  expect_equal(.Call(C_rozuz_model_g, h, henon_par, c(x, y)), c(y / b, x - 1 + a * (y / b)^2))
  expect_equal(.Call(C_rozuz_model_Jf, h, henon_par, c(x, y)), c(-2 * a * x, 1, b, 0))

  # every entry distinct: catches transposition and Jf/Jg mix-ups
  lin <- fixture_handle("linear")
  A <- matrix(c(1, 2, 3, 4), 2, byrow = TRUE)
  v <- c(0.5, -1.5)
  s <- 2
  expect_equal(.Call(C_rozuz_model_f, lin, s, v), drop(s * A %*% v))
  expect_equal(.Call(C_rozuz_model_g, lin, s, v), drop(solve(s * A, v)))
  expect_equal(.Call(C_rozuz_model_Jf, lin, s, v), as.vector(t(s * A)))
  expect_equal(.Call(C_rozuz_model_Jg, lin, s, v), as.vector(t(solve(s * A))))
})

test_that("NumJf approximates the Jacobian without needing Jf", {
  henon_f_only <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a", "b"}', variables = '{"x", "y"}',
    body = "function f(a, b, x, y) return 1 - a * x * x + y, b * x end"))
  x <- 0.7
  expect_equal(.Call(C_rozuz_model_NumJf, henon_f_only, henon_par, c(x, 3)),
               c(-2 * 1.4 * x, 1, 0.3, 0), tolerance = 1e-6)

  # components above 1 take a relative step, negative ones an absolute step
  lorenz <- example_handle("lorenz")
  par <- c(10, 28, 8 / 3)
  for (v in list(c(1, 1, 1), c(2.5, -3, 20), c(-40, 0, 1e3))) {
    expect_equal(.Call(C_rozuz_model_NumJf, lorenz, par, v),
                 .Call(C_rozuz_model_Jf, lorenz, par, v), tolerance = 1e-6)
  }
})

test_that("Lua errors during evaluation become R errors with the script's message", {
  h <- .Call(C_rozuz_model_alloc, lua_model(body = c(
    "function f(x)",
    "  if x > 0 then error('positive state') end",
    "  return x",
    "end")))
  expected <- "[tarnlib error: lua runtime error] 7: positive state\n"
  expect_identical(error_message(.Call(C_rozuz_model_f, h, double(), 1)), expected)
  expect_identical(error_message(.Call(C_rozuz_model_NumJf, h, double(), 1)), expected)
  expect_identical(.Call(C_rozuz_model_f, h, double(), -1), -1)

  # an absent function is a call of nil, raised outside the script: kept whole
  missing_fn <- "[tarnlib error: lua runtime error] attempt to call a nil value\n"
  # (without Jf the Jacobian is the automatic one, which evaluates f first)
  expect_identical(error_message(.Call(C_rozuz_model_Jf, h, double(), 1)), expected)
  expect_identical(error_message(.Call(C_rozuz_model_g, h, double(), 1)), missing_fn)
  expect_identical(error_message(.Call(C_rozuz_model_Jg, example_handle("henon"), henon_par,
                                       c(0, 0))), missing_fn)
})

test_that("non-numeric results and wrong result counts are refused", {
  two <- function(body) .Call(C_rozuz_model_alloc,
                              lua_model(variables = '{"x", "y"}', body = body))
  fn_msg <- "[tarnlib error: lua runtime error] non numeric function result\n"
  mat_msg <- "[tarnlib error: lua runtime error] non numeric matrix result\n"
  count_msg <- function(fn, got, want, what)
    sprintf("[tarnlib error: lua runtime error] %s returned %s, not %d (%s)\n", fn, got, want, what)
  per_var <- "one per variable"
  entries <- "the 2 x 2 entries, row by row"
  cases <- list(
    list(body = "function f(x, y) return 'abc', 1 end", call = C_rozuz_model_f, msg = fn_msg),
    list(body = "function g(x, y) return {}, 1 end\nf = g", call = C_rozuz_model_g, msg = fn_msg),
    list(body = "f = print\nfunction Jg(x, y) return 1, nil, 3, 4 end", call = C_rozuz_model_Jg,
         msg = mat_msg),
    list(body = "function f(x, y) return 1 end", call = C_rozuz_model_f,
         msg = count_msg("f", "1 value", 2, per_var)),
    list(body = "function f(x, y) return 1, 2, 3 end", call = C_rozuz_model_f,
         msg = count_msg("f", "3 values", 2, per_var)),
    list(body = "function g(x, y) end\nf = g", call = C_rozuz_model_g,
         msg = count_msg("g", "0 values", 2, per_var)),
    list(body = "f = print\nfunction Jf(x, y) return 1, 2, 3 end", call = C_rozuz_model_Jf,
         msg = count_msg("Jf", "3 values", 4, entries)),
    list(body = "f = print\nfunction Jg(x, y) return 1, 2, 3, 4, 5 end", call = C_rozuz_model_Jg,
         msg = count_msg("Jg", "5 values", 4, entries))
  )
  for (case in cases)
    expect_identical(error_message(.Call(case$call, two(case$body), double(), c(1, 2))),
                     case$msg, label = case$body)
})

test_that("a name that stands for two values is refused at load, naming it", {
  cases <- list(
    list(parameters = "{}", variables = '{"x", "x"}', msg = "'x' appears twice in 'variables'"),
    list(parameters = '{"a", "a"}', variables = '{"x"}', msg = "'a' appears twice in 'parameters'"),
    list(parameters = '{"a", "x"}', variables = '{"x", "y"}',
         msg = "'x' is both a parameter and a variable")
  )
  for (case in cases) {
    msg <- error_message(model(lua_model(parameters = case$parameters, variables = case$variables,
                                         body = "function f(...) return 0 end")))
    expect_match(msg, "malformed model", fixed = TRUE, label = case$msg)
    expect_match(msg, case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("seeding makes draws repeatable, and setSeed in the script uses the same generator", {
  h <- fixture_handle("random")
  draws <- function(seed, n = 3) {
    .Call(C_rozuz_model_setGslRngSeed, h, seed)
    unlist(lapply(seq_len(n), function(i) .Call(C_rozuz_model_f, h, double(), c(0, 0))))
  }
  first <- draws(7L)
  expect_identical(draws(7L), first)
  expect_false(identical(draws(8L), first))
  expect_identical(.Call(C_rozuz_model_f, h, double(), c(7, 0)), first[1:2])
})

test_that("a clone has a Lua state of its own", {
  h <- fixture_handle("counter")
  count <- function(handle) .Call(C_rozuz_model_f, handle, double(), 0)
  expect_identical(count(h), 1)
  expect_identical(count(h), 2)
  cl <- .Call(C_rozuz_model_clone, h)
  expect_identical(.Call(C_rozuz_model_getInfos, cl), .Call(C_rozuz_model_getInfos, h))
  expect_identical(count(cl), 1)
  expect_identical(count(h), 3)
  expect_identical(count(cl), 2)

  # reseeding or drawing from the clone leaves the original's sequence alone
  r <- fixture_handle("random")
  draw <- function(handle) .Call(C_rozuz_model_f, handle, double(), c(0, 0))
  .Call(C_rozuz_model_setGslRngSeed, r, 5L)
  expected <- c(draw(r), draw(r))
  .Call(C_rozuz_model_setGslRngSeed, r, 5L)
  rc <- .Call(C_rozuz_model_clone, r)
  .Call(C_rozuz_model_setGslRngSeed, rc, 5L)
  got <- draw(r)
  expect_identical(draw(rc), expected[1:2])
  .Call(C_rozuz_model_setGslRngSeed, rc, 99L)
  draw(rc)
  expect_identical(c(got, draw(r)), expected)
})

test_that("evaluation bindings refuse par and var of the wrong type or length", {
  h <- example_handle("henon")
  bindings <- list(f = C_rozuz_model_f, g = C_rozuz_model_g, Jf = C_rozuz_model_Jf,
                   Jg = C_rozuz_model_Jg, NumJf = C_rozuz_model_NumJf)
  bad <- list(c(1L, 0L), c("1", "0"), NULL, list(1, 0), 1, c(1, 2, 3), double())
  for (fn in names(bindings)) {
    for (b in bad) {
      expect_error(.Call(bindings[[fn]], h, b, c(0.1, 0.2)), "'par'", label = fn)
      expect_error(.Call(bindings[[fn]], h, henon_par, b), "'var'", label = fn)
    }
  }
  expect_equal(.Call(C_rozuz_model_f, h, henon_par, c(0, 0)), c(1, 0))
})

test_that("seeding refuses a seed that is not one integer", {
  h <- fixture_handle("random")
  for (seed in list(1, integer(), c(1L, 2L), NA_integer_, "1", NULL, TRUE))
    expect_error(.Call(C_rozuz_model_setGslRngSeed, h, seed), "'seed'")
  expect_null(.Call(C_rozuz_model_setGslRngSeed, h, -3L))
})

test_that("every binding refuses what is not a live model handle", {
  freed <- example_handle("henon")
  expect_null(.Call(C_rozuz_model_free, freed))
  expect_null(.Call(C_rozuz_model_free, freed))
  restored <- unserialize(serialize(example_handle("henon"), NULL))

  calls <- list(
    getInfos = function(h) .Call(C_rozuz_model_getInfos, h),
    clone = function(h) .Call(C_rozuz_model_clone, h),
    f = function(h) .Call(C_rozuz_model_f, h, henon_par, c(0, 0)),
    g = function(h) .Call(C_rozuz_model_g, h, henon_par, c(0, 0)),
    Jf = function(h) .Call(C_rozuz_model_Jf, h, henon_par, c(0, 0)),
    Jg = function(h) .Call(C_rozuz_model_Jg, h, henon_par, c(0, 0)),
    NumJf = function(h) .Call(C_rozuz_model_NumJf, h, henon_par, c(0, 0)),
    seed = function(h) .Call(C_rozuz_model_setGslRngSeed, h, 1L)
  )
  handles <- list(
    list(h = NULL, msg = "external pointer"),
    list(h = 1, msg = "external pointer"),
    list(h = "henon", msg = "external pointer"),
    list(h = list(), msg = "external pointer"),
    list(h = new("externalptr"), msg = "not a model handle"),
    list(h = freed, msg = "released"),
    list(h = restored, msg = "released")
  )
  for (fn in names(calls))
    for (case in handles)
      expect_error(calls[[fn]](case$h), case$msg, label = fn)

  expect_error(.Call(C_rozuz_model_free, NULL), "external pointer")
  expect_error(.Call(C_rozuz_model_free, new("externalptr")), "not a model handle")
  expect_null(.Call(C_rozuz_model_free, restored))

  # the finalizer of a handle freed by hand must not free it again
  rm(freed)
  invisible(gc())
  expect_equal(calls$f(example_handle("henon")), c(1, 0))
})

test_that("isValid tells a live handle from a dead one", {
  h <- example_handle("henon")
  expect_true(.Call(C_rozuz_handle_isValid, h))
  expect_false(.Call(C_rozuz_handle_isValid, unserialize(serialize(h, NULL))))
  expect_false(.Call(C_rozuz_handle_isValid, new("externalptr")))
  expect_false(.Call(C_rozuz_handle_isValid, NULL))
  .Call(C_rozuz_model_free, h)
  expect_false(.Call(C_rozuz_handle_isValid, h))
})

test_that("a Lua panic leaves the model unusable but R running", {
  h <- fixture_handle("panic")
  expect_identical(.Call(C_rozuz_model_f, h, double(), 2), 2)
  expect_match(error_message(.Call(C_rozuz_model_f, h, double(), 2)),
               "^\\[tarnlib error: inconsistent state\\]")
  # the state stays broken
  expect_match(error_message(.Call(C_rozuz_model_f, h, double(), 2)), "inconsistent state")
  expect_match(error_message(.Call(C_rozuz_model_setGslRngSeed, h, 1L)), "inconsistent state")
  # a clone is a fresh load of the script
  expect_identical(.Call(C_rozuz_model_f, .Call(C_rozuz_model_clone, h), double(), 3), 3)

  .Call(C_rozuz_model_free, h)
  expect_equal(.Call(C_rozuz_model_f, example_handle("henon"), henon_par, c(0, 0)), c(1, 0))
})

test_that("a model with 150 parameters and 60 variables evaluates", {
  h <- .Call(C_rozuz_model_alloc, big_model_script(150L, 60L))
  expect_identical(.Call(C_rozuz_model_getInfos, h)[[3]], c(150L, 60L))
  p <- seq_len(150) / 100
  x <- seq_len(60) / 10 - 3
  expect_equal(.Call(C_rozuz_model_f, h, p, x), big_model_f(p, x))
  J <- big_model_jacobian(p, 60)
  expect_equal(.Call(C_rozuz_model_Jf, h, p, x), as.vector(t(J)))
  expect_equal(.Call(C_rozuz_model_NumJf, h, p, x), as.vector(t(J)), tolerance = 1e-6)
})
