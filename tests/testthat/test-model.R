# The R-level model API of R/model.R.

henon <- function() model(file = model_example("henon"))
henon_par <- c(a = 1.4, b = 0.3)

test_that("model() loads a script from text or from a file", {
  path <- model_example("henon")
  from_file <- model(file = path)
  from_lines <- model(readLines(path))
  for (m in list(from_file, from_lines)) {
    expect_s3_class(m, "rozuz_model")
    expect_identical(m$name, "henon")
    expect_identical(m$variables, c("x", "y"))
  }
  expect_equal(model_f(from_lines, henon_par, c(0.1, 0.2)), model_f(from_file, henon_par, c(0.1, 0.2)))

  m <- model(lua_model(name = '"inline"', description = '"twice x"'))
  expect_identical(m[c("name", "description", "type", "has_g", "has_Jf", "parameters", "variables")],
                   list(name = "inline", description = "twice x", type = "D", has_g = FALSE,
                        has_Jf = FALSE, parameters = character(), variables = "x"))
})

test_that("model() refuses bad arguments and passes on load errors", {
  expect_error(model(), "either as 'text' or as 'file'")
  expect_error(model("x", file = model_example("henon")), "either as 'text' or as 'file'")
  expect_error(model(file = file.path(tempdir(), "no-such-model.lua")), "cannot find.*no-such-model")
  expect_error(model(file = c("a", "b")), "'file'")
  for (text in list(5, NA_character_, character(), c("name = 'x'", NA), NULL))
    expect_error(model(text), "'text'")
  expect_error(model("x = = 1"), "^1: unexpected symbol near '='$")
  expect_error(model(lua_model(body = "")), "malformed model")
  empty <- tempfile(fileext = ".lua")
  file.create(empty)
  expect_error(model(file = empty), "malformed model")
  unlink(empty)
})

in_dir <- function(dir, expr) {
  old <- setwd(dir)
  on.exit(setwd(old))
  expr
}

test_that("a text that is the path of a file says to use file =", {
  dir <- tempfile()
  dir.create(file.path(dir, "scripts"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "scripts", "vdp.lua")
  file.copy(model_example("logistic"), path)
  for (given in c(path, file.path("scripts", "vdp.lua"))) {
    err <- in_dir(dir, tryCatch(model(given), error = identity))
    expect_s3_class(err, "rozuz_argument_error")
    expect_identical(conditionMessage(err),
                     sprintf("'text' is the path of a file, not a script: to load it, use model(file = \"%s\")",
                             given))
  }
  expect_identical(model(file = path)$name, "logistic")
  # a path that names no file is taken as a script, as before
  for (given in file.path(dir, "scripts", c("none.lua", "")))
    expect_false(grepl("file =", error_message(model(given)), fixed = TRUE))
})

test_that("functions that take another number of arguments are refused at load", {
  header <- function(...) lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}', ...)
  err <- tryCatch(model(header(body = "function f(a, x, y) return x, y end")), error = identity)
  expect_s3_class(err, "rozuz_script_error")
  expect_match(conditionMessage(err),
               paste0("^malformed model\n'f' takes 3 arguments, but it is called with 4: the ",
                      "parameters \\(a, b\\), then the variables \\(x, y\\)\\. A model script"))
  body <- "function f(a, b, x, y) return a * x, b * y end"
  cases <- list(
    list(extra = "function Jf(a, b, x) return 1, 0, 0, 1 end", message = "'Jf' takes 3 arguments"),
    list(extra = "function g(a, b, x, y, t) return x, y end", message = "'g' takes 5 arguments"),
    list(extra = c("forced = true"), message = "'f' takes 4 arguments, but it is called with 5: the step number"))
  for (case in cases)
    expect_error(model(header(body = c(case$extra, body))), case$message, fixed = TRUE,
                 class = "rozuz_script_error")
  # as many as given, or varargs: the values land where they belong
  for (f in c(body, "function f(a, ...) local b, x, y = ... return a * x, b * y end")) {
    m <- model(header(body = f))
    expect_identical(model_f(m, c(a = 2, b = 3), c(x = 5, y = 7)), c(x = 10, y = 21))
  }
})

test_that("forced must be true or false", {
  for (value in c("1", "'yes'", "{}")) {
    kind <- switch(value, "1" = "a number", "'yes'" = "a string", "{}" = "a table")
    expect_error(model(lua_model(c(paste("forced =", value), "function f(x) return x end"))),
                 paste0("'forced' must be true or false, not ", kind), fixed = TRUE,
                 class = "rozuz_script_error")
  }
  expect_false(model(lua_model(c("forced = false", "function f(x) return x end")))$forced)
})

test_that("os.exit() in a script is an error of the script, and R goes on", {
  said <- "os.exit is disabled: a model script may not end the process it runs in"
  err <- tryCatch(model(lua_model(c("function f(x) return x end", "os.exit(1)"))),
                  error = identity)
  expect_s3_class(err, "rozuz_script_error")
  expect_identical(err$script_message, said)
  expect_identical(err$line, 7L)
  m <- model(lua_model(c("local quit = os.exit",
                         "function f(x) if x > 1 then quit(0) end return 2 * x end")))
  for (i in 1:2) {
    err <- tryCatch(model_f(m, var = 3), error = identity)
    expect_s3_class(err, "rozuz_script_error")
    expect_identical(err$script_message, said)
    expect_identical(err$line, 7L)
  }
  expect_error(trajectory(m, numeric(), c(x = 0.5), steps = 5), said, fixed = TRUE)
  expect_identical(model_f(m, var = 0.25), c(x = 0.5))
})

test_that("print() summarises the model", {
  expect_output(print(model(file = model_example("lorenz"))),
                "<rozuz model> lorenz\n.*Lorenz flow.*type: +flow \\(\"C\"\\).*parameters: sigma, rho, beta\n.*variables: +x, y, z\n.*functions: +f, Jf$")
  expect_output(print(henon()), "type: +map \\(\"D\"\\).*functions: +f, g, Jf$")
  # the Jacobian the evaluations and analyses take
  expect_output(print(model(file = model_example("noisy_logistic"))),
                "functions: +f  \\(Jacobian by automatic differentiation\\)")
  expect_output(print(model(lua_model(c("forced = true", "function f(n, x) return x + n end")))),
                "functions: +f  \\(Jacobian by finite differences\\)")
  expect_output(print(model(lua_model(variables = "{}", body = "function f() end"))),
                "parameters: none\n.*variables: +none\n")
  expect_output(expect_invisible(print(henon())))
})

test_that("the shipped models are listed and load", {
  expected <- list(
    logistic = list(type = "D", parameters = "r", variables = "x", has_g = FALSE, has_Jf = TRUE),
    henon = list(type = "D", parameters = c("a", "b"), variables = c("x", "y"),
                 has_g = TRUE, has_Jf = TRUE),
    lorenz = list(type = "C", parameters = c("sigma", "rho", "beta"), variables = c("x", "y", "z"),
                  has_g = FALSE, has_Jf = TRUE),
    rossler = list(type = "C", parameters = c("a", "b", "c"), variables = c("x", "y", "z"),
                   has_g = FALSE, has_Jf = TRUE),
    noisy_logistic = list(type = "D", parameters = c("r", "sigma"), variables = "x",
                          has_g = FALSE, has_Jf = FALSE),
    duffing = list(type = "D", parameters = c("a", "b"), variables = c("x", "y"),
                   has_g = FALSE, has_Jf = TRUE)
  )
  expect_true(all(names(expected) %in% model_example()))
  for (name in model_example()) {
    path <- model_example(name)
    expect_true(file.exists(path))
    m <- model(file = path)
    expect_identical(m$name, name)
    if (!is.null(expected[[name]]))
      expect_identical(m[names(expected[[name]])], expected[[name]], label = name)
  }
  expect_error(model_example("nope"), "no example model 'nope'.*'henon'.*'lorenz'")
  expect_error(model_example(c("henon", "lorenz")), "'name'")
})

test_that("model_f() gives known images", {
  cases <- list(
    list(model = "logistic", par = c(r = 4), var = 0.25, image = 0.75),
    # x = sin^2(t) maps to sin^2(2 t) at r = 4: a 2-cycle at t = pi/5
    list(model = "logistic", par = c(r = 4), var = sin(pi / 5)^2, image = sin(2 * pi / 5)^2),
    list(model = "henon", par = henon_par, var = c(0, 0), image = c(1, 0)),
    list(model = "henon", par = henon_par, var = c(1, 0), image = c(-0.4, 0.3)),
    list(model = "lorenz", par = c(sigma = 10, rho = 28, beta = 8 / 3), var = c(1, 1, 1),
         image = c(0, 26, -5 / 3)),
    list(model = "rossler", par = c(a = 0.2, b = 0.2, c = 5.7), var = c(1, 2, 3),
         image = c(-5, 1.4, 0.2 + 3 * (1 - 5.7)))
  )
  for (case in cases) {
    m <- model(file = model_example(case$model))
    expect_equal(model_f(m, case$par, case$var), setNames(case$image, m$variables),
                 label = case$model)
  }
  logistic <- model(file = model_example("logistic"))
  expect_equal(model_f(logistic, c(r = 4), model_f(logistic, c(r = 4), sin(pi / 5)^2)),
               c(x = sin(pi / 5)^2))
})

test_that("the Henon fixed point is fixed and g inverts f", {
  m <- henon()
  a <- 1.4; b <- 0.3
  x <- (-(1 - b) + sqrt((1 - b)^2 + 4 * a)) / (2 * a)
  p <- c(x = x, y = b * x)
  expect_equal(model_f(m, henon_par, p), p)
  for (v in list(c(0.1, 0.2), c(-1.2, 0.35), c(3, -7)))
    expect_equal(model_g(m, henon_par, model_f(m, henon_par, v)), c(x = v[1], y = v[2]))
})

test_that("the Duffing map has two stable fixed points at a = 1.8, b = 0.2", {
  m <- model(file = model_example("duffing"))
  par <- c(a = 1.8, b = 0.2)
  s <- sqrt(0.6)
  for (sign in c(1, -1)) {
    p <- c(x = sign * s, y = sign * s)
    expect_equal(model_f(m, par, p), p)
    v <- sign * c(0.5, 0.5)
    for (i in 1:100) v <- model_f(m, par, v)
    expect_equal(v, p, tolerance = 1e-10)
  }
})

test_that("model_jacobian() gives an n x n matrix, row r holding the derivatives of f_r", {
  m <- model(file = model_example("lorenz"))
  par <- c(sigma = 10, rho = 28, beta = 8 / 3)
  xyz <- c("x", "y", "z")
  J <- matrix(c(-10, 10, 0,
                27, -1, -1,
                1, 1, -8 / 3), 3, byrow = TRUE, dimnames = list(xyz, xyz))
  expect_identical(model_jacobian(m, par, c(1, 1, 1)), J)
  expect_equal(model_jacobian(m, par, c(1, 1, 1), numeric = TRUE), J, tolerance = 1e-6)

  h <- henon()
  expect_identical(model_jacobian(h, henon_par, c(0.5, 0)),
                   matrix(c(-1.4, 1, 0.3, 0), 2, byrow = TRUE,
                          dimnames = list(c("x", "y"), c("x", "y"))))
  expect_error(model_jacobian(h, henon_par, c(0.5, 0), numeric = NA), "'numeric'")
  expect_error(model_jacobian(h, henon_par, c(0.5, 0), numeric = "yes"), "'numeric'")
})

test_that("every shipped Jacobian agrees with finite differences", {
  points <- list(
    logistic = list(par = c(r = 3.7), var = 0.3),
    henon = list(par = henon_par, var = c(0.4, -0.1)),
    lorenz = list(par = c(sigma = 10, rho = 28, beta = 8 / 3), var = c(-3, 2.5, 20)),
    rossler = list(par = c(a = 0.2, b = 0.2, c = 5.7), var = c(1.5, -2, 0.5)),
    duffing = list(par = c(a = 1.8, b = 0.2), var = c(0.3, -0.9))
  )
  for (name in names(points)) {
    m <- model(file = model_example(name))
    pt <- points[[name]]
    expect_equal(model_jacobian(m, pt$par, pt$var, numeric = TRUE),
                 model_jacobian(m, pt$par, pt$var), tolerance = 1e-6, label = name)
  }
})

test_that("model_g() and model_jacobian() refuse what the script does not define", {
  expect_error(model_g(model(file = model_example("logistic")), c(r = 4), 0.5),
               "'logistic' defines no inverse map 'g'")
  noisy <- model(file = model_example("noisy_logistic"))
  expect_error(model_jacobian(noisy, c(r = 3, sigma = 0), 0.5, method = "script"),
               "'noisy_logistic' defines no Jacobian")
  expect_equal(model_jacobian(noisy, c(r = 3, sigma = 0), 0.25, numeric = TRUE),
               matrix(1.5, dimnames = list("x", "x")), tolerance = 1e-6)
})

test_that("model_seed() makes a stochastic model repeatable", {
  m <- model(file = model_example("noisy_logistic"))
  par <- c(r = 3.7, sigma = 0.05)
  run <- function(seed) {
    model_seed(m, seed)
    vapply(1:5, function(i) model_f(m, par, 0.5), numeric(1))
  }
  first <- run(42)
  expect_identical(run(42), first)
  expect_identical(run(42L), first)
  expect_false(identical(run(43), first))
  expect_false(identical(run(-42), first))
  expect_identical(withVisible(model_seed(m, 1))$value, m)
  expect_invisible(model_seed(m, .Machine$integer.max))
})

test_that("model_seed() refuses a seed that is not a whole number in int range", {
  m <- model(file = model_example("noisy_logistic"))
  for (seed in list(1.5, NA, NA_real_, NaN, Inf, 2^31, -2^31, "1", c(1, 2), numeric(), NULL))
    expect_error(model_seed(m, seed), "'seed' must be a whole number", label = deparse(seed))
})

test_that("a model read back from a file reloads its script once, on first use", {
  path <- tempfile(fileext = ".rds")
  m <- henon()
  saveRDS(m, path)
  back <- readRDS(path)
  expect_false(.Call(C_rozuz_handle_isValid, back$handle$ptr))
  v <- c(x = 0.3, y = -0.4)
  expect_identical(model_f(back, henon_par, v), model_f(m, henon_par, v))
  expect_identical(model_g(back, henon_par, v), model_g(m, henon_par, v))
  expect_identical(model_jacobian(back, henon_par, v), model_jacobian(m, henon_par, v))

  # a stateful script shows whether the reload happens once or on every call
  counter <- model(file = fixture_path("counter"))
  model_f(counter, var = 0)
  saveRDS(counter, path)
  back <- readRDS(path)
  expect_identical(model_f(back, var = 0), c(x = 1))
  expect_identical(model_f(back, var = 0), c(x = 2))
  expect_identical(model_f(counter, var = 0), c(x = 2))
  unlink(path)
})

test_that("a Lua panic in a script leaves R and other models working", {
  m <- model(file = fixture_path("panic"))
  expect_identical(model_f(m, var = 1), c(x = 1))
  expect_error(model_f(m, var = 1), "^inconsistent state$")
  expect_error(model_f(m, var = 1), "^an earlier Lua panic left the model's Lua state unusable")
  expect_equal(model_f(henon(), henon_par, c(0, 0)), c(x = 1, y = 0))
})

test_that("a model with 150 parameters and 60 variables works from R", {
  m <- model(big_model_script(150L, 60L))
  expect_length(m$parameters, 150L)
  expect_length(m$variables, 60L)
  p <- setNames(seq_len(150) / 100, m$parameters)
  x <- setNames(seq_len(60) / 10 - 3, m$variables)
  shuffled <- rev(p)
  expect_equal(model_f(m, shuffled, x), setNames(big_model_f(p, unname(x)), m$variables))
  J <- big_model_jacobian(p, 60)
  dimnames(J) <- list(m$variables, m$variables)
  expect_equal(model_jacobian(m, shuffled, x), J)
  expect_equal(model_jacobian(m, p, x, numeric = TRUE), J, tolerance = 1e-6)
})

test_that("model() says what is wrong with a refused script", {
  msg <- error_message(model(lua_model(name = "1")))
  expect_match(msg, "^malformed model\n'name' must be a string, not a number\\.")
  expect_match(msg, "A model script must define the tables 'parameters'")
  # a typo in a call: the line and Lua's text
  expect_match(error_message(model(paste(lua_model(), "\nprnt('x')"))),
               paste0("^inconsistent state\nThe script raised an error while it ",
                      "ran for the first time: 7: attempt to call global 'prnt' \\(a nil value\\)$"))
})

test_that("evaluations match values however they are given, and hand out names of their own", {
  m <- henon()
  a <- 1.4; b <- 0.3; x <- 0.3; y <- -0.2
  f <- c(x = 1 - a * x^2 + y, y = b * x)
  J <- matrix(c(-2 * a * x, 1, b, 0), 2, byrow = TRUE, dimnames = list(c("x", "y"), c("x", "y")))
  g_of_f <- c(x = x, y = y)
  restored <- unserialize(serialize(m, NULL))
  inputs <- list(
    unnamed = list(m, c(a, b), c(x, y)),
    named = list(m, c(a = a, b = b), c(x = x, y = y)),
    reordered = list(m, c(b = b, a = a), c(y = y, x = x)),
    array = list(m, array(c(a, b), 2, list(c("a", "b"))), array(c(x, y))),
    restored = list(restored, c(a = a, b = b), c(x, y))
  )
  for (name in names(inputs)) {
    args <- inputs[[name]]
    expect_equal(do.call(model_f, args), f, tolerance = 1e-15, label = name)
    expect_equal(model_g(args[[1]], args[[2]], f), g_of_f, tolerance = 1e-15, label = name)
    expect_identical(do.call(model_jacobian, args), J, label = name)
    expect_equal(do.call(model_jacobian, c(args, numeric = TRUE)), J, tolerance = 1e-6, label = name)
  }
  # a result's names can change without touching the model's
  out <- model_f(m, c(a, b), c(x, y))
  names(out)[1] <- "u"
  jac <- model_jacobian(m, c(a, b), c(x, y))
  dimnames(jac)[[1]][2] <- "v"
  expect_identical(m$variables, c("x", "y"))
  expect_identical(names(model_f(m, c(a, b), c(x, y))), c("x", "y"))
  expect_identical(dimnames(model_jacobian(m, c(a, b), c(x, y))), list(c("x", "y"), c("x", "y")))
})
