# A binding reports a failure as a condition whose fields say what kind it
# is, what the script or the core said and where it happened; its message
# stays the documented binding text for those who call the binding.

# doubles x, and fails past 1 on line 7; the Jacobian is the script's, so
# that no derivative by differences looks past the state
doubling <- lua_model(body = c(
  "function f(x)",
  "  if x > 1 then error('past one') end",
  "  return 2 * x",
  "end",
  "function Jf(x) return 2 end"))

test_that("a binding's failure is a condition with its kind besides the documented text", {
  h <- .Call(C_rozuz_model_alloc, doubling)
  henon <- example_handle("henon")
  henon_par <- c(1.4, 0.3)
  cases <- list(
    list(quote(.Call(C_rozuz_model_f, h, double(), 2)),
         message = "[tarnlib error: lua runtime error] 7: past one\n", kind = "script",
         status = "lua runtime error", text = "7: past one", script_message = "past one",
         line = 7L),
    # the core's failure without a text of its own shows its status
    list(quote(.Call(C_rozuz_ctrajectory_alloc, henon, henon_par, c(0, 0), 0.1, 1L)),
         message = "[tarnlib error: algorithm failed] \n", kind = "solver",
         status = "algorithm failed", text = "algorithm failed"),
    # a load error: the status on its own line, then what is wrong
    list(quote(.Call(C_rozuz_model_alloc, lua_model(body = ""))),
         message = "[tarnlib error] malformed model\n'f' is not defined (it must be a function)",
         kind = "script", status = "malformed model",
         text = "malformed model\n'f' is not defined (it must be a function)",
         script_message = "'f' is not defined (it must be a function)", line = NA_integer_))
  for (case in cases) {
    label <- deparse1(case[[1L]])
    e <- tryCatch(eval(case[[1L]]), error = identity)
    expect_s3_class(e, "rozuz_failure")
    expect_identical(conditionMessage(e), case$message, label = label)
    for (field in setdiff(names(case), c("", "message")))
      expect_identical(e[[field]], case[[field]], label = paste(label, field))
  }
})

test_that("a batch hands its failure back with the states before it", {
  # 0.25, 0.5, 1, 2: the step from 2 fails
  tr <- .Call(C_rozuz_dtrajectory_alloc, .Call(C_rozuz_model_alloc, doubling), double(), 0.25)
  rows <- .Call(C_rozuz_dtrajectory_run, tr, 10L)
  expect_identical(as.vector(rows), c(0.5, 1, 2))
  f <- attr(rows, "failure")
  expect_identical(f[c("kind", "script_message", "line", "state")],
                   list(kind = "script", script_message = "past one", line = 7L, state = 2))
  # an implicit stepper whose equation is left unsolved fails as a solver,
  # not as the script: x' = x^2 from 1 blows up at t = 1
  blowup <- .Call(C_rozuz_model_alloc, lua_model(type = '"C"',
                                                  body = "function f(x) return x * x end"))
  ct <- .Call(C_rozuz_ctrajectory_alloc, blowup, double(), 1, 0.5, 8L)
  rows <- .Call(C_rozuz_ctrajectory_run, ct, 10L)
  f <- attr(rows, "failure")
  expect_identical(f$kind, "solver")
  expect_null(f$script_message)
  expect_identical(f$time, 0.5 * nrow(rows))
  expect_match(f$text, "implicit equation")
})

test_that("exponents and cycle searches say where they failed, as trajectories do", {
  m <- model(doubling)
  # from 1/4 the state is 2 after three steps, where the fourth fails
  cases <- list(list(transient = 0, message = "step 4 failed", step = 4),
                list(transient = 2, message = "step 2 failed", step = 2),
                list(transient = 3, message = "step 1 failed", step = 1),
                list(transient = 5, message = "step 4 of the transient failed", step = NA_real_))
  for (case in cases) {
    e <- tryCatch(lyapunov(m, var = 0.25, steps = 10, transient = case$transient),
                  error = identity)
    label <- paste("transient", case$transient)
    expect_s3_class(e, "rozuz_script_error")
    expect_identical(conditionMessage(e), paste0(case$message, ": 7: past one"), label = label)
    expect_identical(e$step, case$step, label = label)
    expect_identical(e$state, 2, label = label)
    expect_identical(e$line, 7L, label = label)
  }
  # the continuous QR method counts its steps too: x' = 1 from 0 fails past
  # x = 1.2, within the third step of 0.5; the core counts that failure as
  # its own (no evaluation it asked for came back)
  flow <- model(lua_model(type = '"C"', body = c(
    "function f(x) if x > 1.2 then error('past 1.2') end return 1 end",
    "function Jf(x) return 0 end")))
  for (transient in c(0, 5)) {
    e <- tryCatch(lyapunov(flow, var = 0, time = 10, step = 0.5, method = "rk2",
                           transient = transient), error = identity)
    expect_s3_class(e, "rozuz_error")
    expect_identical(conditionMessage(e),
                     sprintf("step 3%s failed: 6: past 1.2",
                             if (transient > 0) " of the transient" else ""))
  }
  # every start beyond 1 fails at once: the first start of the grid says so
  e <- tryCatch(find_cycles(m, NULL, 1, xlim = c(1.5, 2), guesses = 3), error = identity)
  expect_s3_class(e, "rozuz_script_error")
  expect_identical(conditionMessage(e), sprintf(
    "the search for a cycle of period 1 from x = %s failed: 7: past one",
    format(e$point[["x"]], digits = 15)))
  expect_true(e$point[["x"]] >= 1.5 && e$point[["x"]] <= 2)
})
