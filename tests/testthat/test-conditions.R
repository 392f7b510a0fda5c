# Every error of the exported functions is a condition of class
# "rozuz_error" with a subclass that says what went wrong, raised in the
# user's call, with the message as R shows it (no binding prefix, no
# trailing newline) and, for a failing script, its message and line.

# f, g and Jf fail past 1 on lines 6, 7 and 8, with braces in the message
# that no formatter may read as markup
braces <- model(lua_model(parameters = '{"r"}', body = c(
  'function f(r, x) if x > 1 then error("x = {x} is past {.strong one}") end return r * x / 2 end',
  'function g(r, x) if x > 1 then error("no {inverse}") end return 2 * x / r end',
  'function Jf(r, x) if x > 1 then error("no {slope}") end return r / 2 end')))
r <- c(r = 1)
plane <- model(lua_model(variables = '{"x", "y"}', body = c(
  'function f(x, y) if x > 1 then error("{x} escaped") end return x / 2, y / 2 end')))
flow <- model(lua_model(type = '"C"', body = "function f(x) return -x end"))
# moves right at speed 1 and fails past x = 1, on line 6
rising <- model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
  'function f(x, y) if x > 1 then error("{rising} past one") end return 1, 0 end')))
tiny_memory <- function(expr) {
  old <- options(rozuz.memory_limit = 1000)
  on.exit(options(old))
  expr
}

test_that("every error case of the exported functions is a classed condition", {
  script <- function(text, line)
    list(class = "rozuz_script_error", script_message = text, line = line)
  arg <- list(class = "rozuz_argument_error")
  size <- list(class = "rozuz_size_error")
  past_one <- script("x = {x} is past {.strong one}", 6L)
  cases <- list(
    list(quote(model(5)), arg),
    list(quote(model(file = "no-such-model.lua")), arg),
    list(quote(model("x = = 1")), script("unexpected symbol near '='", 1L)),
    list(quote(model(lua_model(body = 'error("{load} failed")'))), script("{load} failed", 6L)),
    list(quote(model(lua_model(body = ""))),
         script("'f' is not defined (it must be a function)", NA)),
    list(quote(model_example("no-such-model")), arg),
    list(quote(model_f(braces, r, "a")), arg),
    list(quote(model_f(braces, var = 2)), arg),
    # named values take the shorter way to the script, unnamed ones the longer
    list(quote(model_f(braces, r, c(x = 2))), past_one),
    list(quote(model_f(braces, 1, 2)), past_one),
    list(quote(model_g(braces, r, 2)), script("no {inverse}", 7L)),
    list(quote(model_g(plane, var = c(1, 1))), arg),
    list(quote(model_jacobian(braces, r, 2)), script("no {slope}", 8L)),
    list(quote(model_jacobian(braces, r, 2, numeric = TRUE)), past_one),
    list(quote(model_jacobian(braces, r, 1, numeric = NA)), arg),
    list(quote(model_seed(braces, "a")), arg),
    # the fourth argument is the number of steps of a map
    list(quote(trajectory(braces, r, 1.5, 10)),
         modifyList(past_one, list(class = c("rozuz_trajectory_error", "rozuz_script_error")))),
    list(quote(trajectory(braces, r, 1, -1)), arg),
    list(quote(trajectory(flow, NULL, 1, time = 1, step = 0.1, method = "no-such-method")), arg),
    list(quote(tiny_memory(trajectory(braces, r, 1, 1e5))), size),
    list(quote(basin(plane, NULL, c(-2, 2), c(-2, 2), 4)), script("{x} escaped", 6L)),
    list(quote(basin(braces, r, c(-2, 2), c(-2, 2))), arg),
    list(quote(tiny_memory(basin(plane, NULL, c(-2, 2), c(-2, 2)))), size),
    list(quote(find_cycle(braces, r, 2)), past_one),
    list(quote(find_cycle(braces, r, 0.5, period = 0)), arg),
    list(quote(find_cycles(braces, r, 1, xlim = c(1.5, 2))), past_one),
    list(quote(find_cycles(braces, r, 1)), arg),
    # the Jacobian is evaluated first
    list(quote(lyapunov(braces, r, 2, 10)), script("no {slope}", 8L)),
    list(quote(lyapunov(flow, NULL, 1, time = 1.05, step = 0.1)), arg),
    list(quote(ky_dimension("a")), arg),
    list(quote(lyapunov_map(braces, r, 0.5, vary = "s", values = 1:2)), arg),
    list(quote(bifurcation(braces, r, 0.5, vary = "s", values = 1:2)), arg),
    list(quote(bifurcation(flow, NULL, 1, vary = "r", values = 1:2)), arg),
    list(quote(period_map(plane, NULL, c(1, 1), vary = c("a", "b"), values = list(1, 2))), arg),
    list(quote(cobweb(flow, NULL, 1, 5)), arg),
    list(quote(plot(trajectory(braces, r, 0.5, 3), vars = "no-such-variable")), arg),
    # a binding's own argument check and a core failure without a text
    list(quote(rz(.Call(C_rozuz_model_f, "not a handle", double(), 1))), arg),
    list(quote(rz(.Call(C_rozuz_ctrajectory_alloc, model_ptr(plane), double(), c(0, 0), 0.1, 1L))),
         list(class = "rozuz_error", kind = "algorithm failed", message = "algorithm failed")),
    # error-controlled steps
    list(quote(trajectory(braces, r, 1, times = 0:1)), arg),
    list(quote(trajectory(flow, NULL, 1, rtol = 1e-3)), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, 1), method = "gear2")), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, 1), method = "no-such-method")), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(1, 0))), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, NA))), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, 1), rtol = -1)), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, 0.25), step = 0.1)), arg),
    list(quote(trajectory(flow, NULL, 1, times = c(0, 1), step = 0.1, rtol = 1e-3)), arg),
    list(quote(tiny_memory(trajectory(flow, NULL, 1, times = seq(0, 1, length.out = 1e4)))), size),
    list(quote(trajectory(rising, NULL, c(0, 0), times = c(0, 2))),
         modifyList(script("{rising} past one", 6L),
                    list(class = c("rozuz_trajectory_error", "rozuz_script_error")))),
    # sections and return maps
    list(quote(poincare(braces, r, 1, plane = c(x = 1), time = 1, step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(x = 1), step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(z = 1), time = 1, step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(x = 0), time = 1, step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(x = 1), direction = 2, time = 1,
                        step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(x = 1), time = 0.25, step = 0.1)), arg),
    list(quote(poincare(rising, NULL, c(0, 0), plane = c(x = 1), offset = 0.5, time = 2,
                        step = 0.1)),
         modifyList(script("{rising} past one", 6L),
                    list(class = c("rozuz_poincare_error", "rozuz_script_error")))),
    list(quote(return_map(braces, plane = c(x = 1), step = 0.1)), arg),
    list(quote(return_map(flow, plane = c(x = 1), step = 0.1)), arg),
    list(quote(return_map(rising, plane = c(x = 1))), arg),
    list(quote(return_map(rising, plane = c(x = 1), step = 0.1, method = "no-such-method")), arg),
    list(quote(return_map(rising, plane = c(x = 1), step = 0.1, max_time = -1)), arg),
    # y stays 0: the orbit never returns to y = 0
    list(quote(model_f(return_map(rising, plane = c(y = 1), step = 0.1, max_time = 0.5), NULL,
                       c(x = 0))), list(class = "rozuz_error"))
  )
  for (case in cases) {
    label <- deparse1(case[[1L]])
    want <- case[[2L]]
    e <- tryCatch({
      eval(case[[1L]])
      NULL
    }, error = identity)
    expect_true(inherits(e, "rozuz_error"), label = label)
    if (!inherits(e, "rozuz_error")) next
    expect_true(all(want$class %in% class(e)), label = paste(label, "is a", want$class[1L]))
    msg <- conditionMessage(e)
    expect_false(grepl("[tarnlib", msg, fixed = TRUE), label = label)
    expect_false(grepl("\n$", msg), label = label)
    expect_true(nzchar(msg), label = label)
    if (!is.null(want$message)) expect_identical(msg, want$message, label = label)
    if (!is.null(want$kind)) expect_identical(e$kind, want$kind, label = label)
    if (!is.null(want$script_message)) {
      expect_identical(e$script_message, want$script_message, label = label)
      expect_identical(e$line, as.integer(want$line), label = label)
      # the script's text reaches the message whole, braces and all
      expect_true(grepl(want$script_message, msg, fixed = TRUE), label = label)
    }
    # the call is the user's: the exported function called, not a helper
    top <- as.character(case[[1L]][[1L]])
    fun <- as.character(conditionCall(e)[[1L]])
    if (top == "tiny_memory") top <- as.character(case[[1L]][[2L]][[1L]])
    if (top != "rz") expect_true(fun == top || startsWith(fun, paste0(top, ".")), label = label)
  }
})

test_that("a failed step keeps the states before it, as a script error with its line", {
  # x doubles from 1/4 and fails past 1: at the fourth step, from 2
  err <- tryCatch(trajectory(braces, c(r = 4), 0.25, 10), error = identity)
  expect_true(all(c("rozuz_trajectory_error", "rozuz_script_error", "rozuz_error") %in% class(err)))
  expect_identical(conditionMessage(err), "step 4 failed: 6: x = {x} is past {.strong one}")
  expect_identical(err$states[, "x"], c(0.25, 0.5, 1, 2))
  expect_identical(err$step, 4)
  expect_identical(err$line, 6L)
  # a stepper's own failure is no failure of the script
  blowup <- model(lua_model(type = '"C"', body = "function f(x) return x * x end"))
  err <- tryCatch(trajectory(blowup, var = 1, time = 2, step = 0.5, method = "gear2"),
                  error = identity)
  expect_true(all(c("rozuz_trajectory_error", "rozuz_error") %in% class(err)))
  expect_false(inherits(err, "rozuz_script_error"))
})

test_that("a cluster whose workers lack the package is a cluster error naming them", {
  skip_if(nzchar(system.file(package = "Rozuz", lib.loc = c(.Library.site, .Library))))
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterEvalQ(cl, invisible(.libPaths(character())))
  m <- model(file = model_example("logistic"))
  err <- tryCatch(bifurcation(m, var = 0.5, vary = "r", values = c(3, 3.5), cl = cl),
                  error = identity)
  expect_true(all(c("rozuz_cluster_error", "rozuz_error") %in% class(err)))
  expect_identical(err$workers, 1L)
  expect_identical(conditionCall(err)[[1L]], quote(bifurcation))
})

test_that("a script that fails on a worker is a script error here, with its fields", {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, eval, call(".libPaths", .libPaths()))
  parallel::clusterEvalQ(cl, Sys.setenv(ROZUZ_TEST_WORKER = "yes"))
  # the script loads here and refuses to load on the worker
  m <- model(lua_model(parameters = '{"r"}', body = c(
    'if os.getenv("ROZUZ_TEST_WORKER") then error("no {workers} here") end',
    "function f(r, x) return r * x * (1 - x) end")))
  err <- tryCatch(bifurcation(m, var = 0.5, vary = "r", values = c(3, 3.5), cl = cl),
                  error = identity)
  expect_true(all(c("rozuz_script_error", "rozuz_error") %in% class(err)))
  expect_match(conditionMessage(err), "^cluster worker 1 failed: could not load the model: ")
  expect_identical(err$script_message, "no {workers} here")
  expect_identical(err$line, 6L)
  expect_identical(conditionCall(err)[[1L]], quote(bifurcation))
})
