# Calls and scripts that once ended or hung the R session, each run in a child
# R process: the child must survive, with the error it should now give.

# Runs `code` in a fresh R process with the package loaded; returns the error
# message of `code` (NA when none), then the result of `after`, evaluated in
# the same session to show that it is still usable.
in_child <- function(code, after = "model_f(model(file = model_example('logistic')), 4, 0.25)") {
  callr::r(function(code, after, lib, lua_model) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    env <- new.env()
    env$lua_model <- lua_model
    msg <- tryCatch({
      eval(parse(text = code), env)
      NA_character_
    }, error = conditionMessage)
    list(message = msg, after = eval(parse(text = after), env))
  }, args = list(code = code, after = after, lib = .libPaths(), lua_model = lua_model),
  timeout = 60)
}

skip_if_not_installed("callr")

test_that("every registered entry checks its argument count; core symbols are unreachable", {
  res <- in_child(
    code = "",
    after = '
      routines <- getDLLRegisteredRoutines("Rozuz")$.Call
      counts <- vapply(routines, function(r) r$numParameters, integer(1))
      names(counts) <- vapply(routines, function(r) r$name, character(1))
      wrong <- function(name, n)
        tryCatch({ do.call(.Call, c(list(name), rep(list(NULL), n), PACKAGE = "Rozuz")); "no error" },
                 error = conditionMessage)
      few <- mapply(function(nm, n) if (n > 0) wrong(nm, n - 1) else "Incorrect number of arguments", names(counts), counts)
      many <- mapply(wrong, names(counts), counts + 1)
      core <- vapply(c("tarn_model_free", "tarn_model_alloc", "tarn_model_f", "initGslRng",
                       "pdToNumVec", "numVecToPd"),
                     function(s) tryCatch({ .Call(s, 1L, PACKAGE = "Rozuz"); "called" },
                                          error = conditionMessage), "")
      byname <- .Call("rozuz_model_f", .Call("rozuz_model_alloc", paste(readLines(model_example("logistic")), collapse = "\\n")),
                      4, 0.25, PACKAGE = "Rozuz")
      list(names = names(counts), few = few, many = many, core = core, byname = byname)')
  out <- res$after
  expect_true(all(c("rozuz_model_alloc", "rozuz_model_f", "rozuz_version") %in% out$names))
  expect_true(all(grepl("Incorrect number of arguments", out$few)), label = "one argument too few")
  expect_true(all(grepl("Incorrect number of arguments", out$many)), label = "one argument too many")
  expect_true(all(grepl("not available for .Call", out$core)), label = "core symbols")
  expect_identical(out$byname, 0.75)
})

test_that("every registered entry survives junk arguments", {
  # Each entry gets many random draws of wrong types, lengths, NA, huge
  # numbers, released and foreign handles: an R error or a result, never a
  # crash (the child would die and take the result with it).
  res <- in_child(code = "", after = '
    routines <- getDLLRegisteredRoutines("Rozuz")$.Call
    h <- .Call("rozuz_model_alloc", paste(readLines(model_example("henon")), collapse = "\\n"),
               PACKAGE = "Rozuz")
    junk <- list(NULL, "a", 1L, 1.5, -1L, NA_integer_, NaN, c(1, 2), list(1), h,
                 new("externalptr"), TRUE, .Machine$integer.max, 1e308, -1e308, integer(0),
                 double(0))
    set.seed(1)
    calls <- 0L
    for (r in routines) {
      if (r$numParameters == 0L) next
      for (trial in 1:200) {
        args <- sample(junk, r$numParameters, replace = TRUE)
        try(do.call(.Call, c(list(r$name), args, PACKAGE = "Rozuz")), silent = TRUE)
        calls <- calls + 1L
      }
    }
    calls')
  expect_gt(res$after, 5000L)
})

test_that("hostile scripts give R errors and leave the session usable", {
  cases <- list(
    list(label = "finalizer changes a name table while it is read",
         code = 'm <- model(lua_model(parameters = NULL, body = c(
                   "P = {} for i = 1, 20000 do P[i] = i end",
                   "parameters = P",
                   "local p = newproxy(true)",
                   "getmetatable(p).__gc = function() P[1] = string.rep(\\"A\\", 1e5) end",
                   "p = nil",
                   "collectgarbage(\\"setpause\\", 0)",
                   "function f(...) return 1 end")))
                 length(m$parameters)',
         # whichever way the collector runs, the names read are consistent
         after = "length(m$parameters)", want_after = 20000L),
    list(label = "finalizers draw random numbers after the generator is freed",
         code = 'm <- model(lua_model(body = c(
                   "local keep = {}",
                   "for i = 1, 50 do local p = newproxy(true)",
                   "  getmetatable(p).__gc = function() setSeed(1) runif() rnorm() rpois(2) end",
                   "  keep[i] = p end",
                   "holder = keep",
                   "function f(x) return x end")))
                 rm(m); invisible(gc()); invisible(gc())'),
    list(label = "recursion through string.gsub",
         code = 'm <- model(lua_model(body = c(
                   "local function r(s) return (string.gsub(s, \\".\\", r)) end",
                   "function f(x) return r(\\"a\\") end")))
                 model_f(m, var = 1)',
         # Lua 5.1 stops it with its own runtime error; LuaJIT overflows and
         # the model is lost
         error = "^(C stack overflow|6: |the script overflowed the C stack)"),
    list(label = "recursion through coroutines",
         code = 'm <- model(lua_model(body = c(
                   "local function r() return coroutine.wrap(r)() end",
                   "function f(x) return r() end")))
                 model_f(m, var = 1)',
         # Lua 5.1 stops it with its own runtime error; LuaJIT overflows and
         # the model is lost
         error = "^(C stack overflow|6: |the script overflowed the C stack)"),
    list(label = "Poisson mean 1e300",
         code = 'model_f(model(lua_model(body = "function f(x) return rpois(1e300) end")), var = 1)',
         error = "^(6: )?rpois: 'mu' must be a finite number between 0 and 4e\\+09, not 1e\\+300"),
    list(label = "Poisson mean math.huge",
         code = 'model_f(model(lua_model(body = "function f(x) return rpois(math.huge) end")), var = 1)',
         error = "^(6: )?rpois: 'mu' must be a finite number between 0 and 4e\\+09, not inf"),
    list(label = "beta shape -1e300",
         code = 'model_f(model(lua_model(body = "function f(x) return rbeta(5, -1e300) end")), var = 1)',
         error = "^(6: )?rbeta: 'b' must be a finite number above 0, not -1e\\+300"),
    list(label = "a typo in the main chunk",
         code = 'model(paste(lua_model(), "\\nprnt(1)"))',
         error = "inconsistent state\nThe script raised an error while it ran for the first time: 7: attempt to call global 'prnt'")
  )
  for (case in cases) {
    after <- if (is.null(case$after)) "model_f(model(file = model_example('logistic')), 4, 0.25)" else case$after
    res <- in_child(case$code, after = after)
    if (is.null(case$error)) {
      expect_identical(res$message, NA_character_, label = case$label)
    } else {
      expect_match(res$message, case$error, label = case$label)
    }
    expect_identical(res$after, if (is.null(case$want_after)) c(x = 0.75) else case$want_after,
                     label = case$label)
  }
})

test_that("a model lost to a C stack overflow is refused, not run on", {
  res <- in_child(
    code = 'm <- model(lua_model(body = c(
              "local function r() return coroutine.wrap(r)() end",
              "function f(x) if x > 0 then return r() end return x end")))
            model_f(m, var = 1)',
    after = 'c(tryCatch(model_f(m, var = -1), error = conditionMessage),
               tryCatch(model_f(m, var = -1), error = conditionMessage))')
  # Lua 5.1 bounds the recursion itself and the model stays usable; LuaJIT
  # does not, and the model is then refused every time
  if (grepl("overflowed the C stack", res$message)) {
    expect_match(res$after, "^the script overflowed the C stack.*load it again$")
  } else {
    expect_identical(res$after, c(x = -1, x = -1))
  }
})

test_that("valid distribution arguments draw what they drew before", {
  m <- model(lua_model(body = c(
    "function f(x) return rpois(3.5) + rpois(0) + rpois(1e6) + rbeta(2, 3) + rlaplace(1) +",
    "  rexponential(2) + rlognormal(0, 1) + rlogistic(1) + rpareto(2, 1) + rlaplace(0) end")))
  model_seed(m, 7)
  first <- model_f(m, var = 0)
  model_seed(m, 7)
  expect_identical(model_f(m, var = 0), first)
  for (bad in c("rpois(-1)", "rexponential(-1)", "rpareto(0, 1)", "rbeta(0, 1)",
                "rlognormal(0/0, 1)", "rlogistic(-2)"))
    expect_match(error_message(model_f(model(lua_model(body = sprintf("function f(x) return %s end", bad))),
                                       var = 0)),
                 "^(6: )?r[a-z]+: '[a-z]+' must be a finite number", label = bad)
})

test_that("evaluation errors name no internal function; a model without variables says so", {
  m <- model(lua_model(body = "function f(x) error('bad') end"))
  err <- tryCatch(model_f(m, var = 1), error = identity)
  expect_identical(conditionCall(err), quote(model_f(m, var = 1)))
  expect_identical(conditionMessage(err), "6: bad")
  none <- model(lua_model(variables = "{}", body = "function f() end"))
  expect_error(model_f(none), "the model has no variables")
  expect_identical(model_f(none, var = numeric()), setNames(numeric(), character()))
})

test_that("a copy of a model whose script now defines another model is refused, saying why", {
  # The top level reads the environment: it defines a third variable, makes
  # the model a flow, adds a parameter or fails, as ROZUZ_TEST_SHAPE says.
  script <- lua_model(
    variables = 'os.getenv("ROZUZ_TEST_SHAPE") == "vars" and {"x", "y", "z"} or {"x", "y"}',
    parameters = 'os.getenv("ROZUZ_TEST_SHAPE") == "pars" and {"k"} or {}',
    type = 'os.getenv("ROZUZ_TEST_SHAPE") == "type" and "C" or "D"',
    body = c('if os.getenv("ROZUZ_TEST_SHAPE") == "fail" then error("no settings found") end',
             "function f(...) local a = {...} for i = 1, #a do a[i] = a[i] / 2 end return unpack(a) end"))
  calls <- c(
    trajectory = "trajectory(m, var = c(1, 2), steps = 3)",
    basin = "basin(m, numeric(), xlim = c(-1, 1), ylim = c(-1, 1), cells = 2)"
  )
  why <- c(
    vars = "variables (x, y, z) instead of (x, y)",
    pars = "parameters (k) instead of ()",
    type = 'type "C" instead of "D"',
    fail = "the model's script failed when it ran again for a copy: 6: no settings found"
  )
  for (call in names(calls)) for (shape in names(why)) {
    code <- sprintf('m <- model(%s)\nSys.setenv(ROZUZ_TEST_SHAPE = "%s")\n%s',
                    deparse1(script), shape, calls[[call]])
    # the original model is untouched: f(4, 2) = (2, 1)
    res <- in_child(code, after = "model_f(m, var = c(4, 2))")
    expect_match(res$message, why[[shape]], fixed = TRUE, label = paste(call, shape))
    expect_identical(res$after, c(x = 2, y = 1), label = paste(call, shape))
  }
  # a model restored from a saved session reloads itself, with the same check
  code <- sprintf('m <- model(%s)\nback <- unserialize(serialize(m, NULL))
                   Sys.setenv(ROZUZ_TEST_SHAPE = "vars")\nmodel_f(back, var = c(1, 2))',
                  deparse1(script))
  res <- in_child(code, after = "model_f(m, var = c(4, 2))")
  expect_match(res$message, "again to reload it: variables (x, y, z) instead of (x, y)", fixed = TRUE)
  expect_identical(res$after, c(x = 2, y = 1))
})

test_that("a flow too large for its exponents' work is an R error, not the end of the session", {
  # The work block of a flow's exponents for 12853 variables (13 n^2 doubles,
  # 17 GB) once overflowed an int and ended R with std::length_error; under
  # a 4 GB limit it is refused before anything is allocated, whatever the
  # machine's memory.
  code <- 'n <- 12853L
    options(rozuz.memory_limit = 4e9)
    m <- model(sprintf("name = \'big\' description = \'\' type = \'C\' parameters = {}
      variables = {} for i = 1, %d do variables[i] = \'x\' .. i end
      function f(...) return ... end
      function Jf(...) return 0 end", n))
    lyapunov(m, numeric(), rep(0.1, n), time = 0.01, step = 0.01)'
  res <- in_child(code)
  expect_match(res$message, "lyapunov() would need about 16.0 GB of memory", fixed = TRUE)
  expect_identical(res$after, c(x = 0.75))
})
