# Ctrl-C during a long call: each call runs in a child R process that gets
# SIGINT while the call is under way.  The call must end within 2 s of the
# signal with R's interrupt, and the child must then compute again with the
# same model.

skip_if_not_installed("callr")
skip_on_os("windows")

# A map that never returns for x > 0: f spins in a loop of its own.
HANG <- 'name = "hang"
description = "f loops for ever when x > 0"
type = "D"
parameters = {"a"}
variables = {"x", "y"}
function f(a, x, y)
  if x > 0 then while true do end end
  return a * x, a * y
end'

`%||%` <- function(a, b) if (is.null(a)) b else a

expect_interrupted <- function(res, after, label) {
  expect_identical(res$outcome, "interrupt", label = label)
  expect_lt(res$lag %||% Inf, 2, label = paste(label, "(seconds after the signal)"))
  expect_equal(res$after, after, label = paste(label, "(afterwards)"))
}

test_that("a script caught in its own loop is stopped in every kind of call", {
  setup <- sprintf("m <- model(%s)\np <- c(a = 0.5)", deparse(HANG))
  # afterwards the same model computes: f(-1, -2) = a * (-1, -2)
  after <- "model_f(m, p, c(-1, -2))"
  expected <- c(x = -0.5, y = -1)
  calls <- c(
    model_f = "model_f(m, p, c(1, 1))",
    trajectory = "trajectory(m, p, c(1, 1), steps = 10)",
    basin = "basin(m, p, xlim = c(0.5, 1), ylim = c(0, 1), cells = 4)",
    lyapunov = "lyapunov(m, p, c(1, 1), steps = 10)",
    bifurcation = 'bifurcation(m, p, c(1, 1), vary = "a", values = c(0.5, 0.6), record = "x")',
    find_cycle = "find_cycle(m, p, var = c(1, 1), period = 1)"
  )
  for (name in names(calls))
    expect_interrupted(interrupt_child(setup, calls[[name]], after), expected, name)

  # a flow whose field spins, in steps that run as Lua code
  flow <- sub('type = "D"', 'type = "C"', HANG, fixed = TRUE)
  res <- interrupt_child(sprintf("m <- model(%s)\np <- c(a = 0.5)", deparse(flow)),
                         'trajectory(m, p, c(1, 1), time = 10, step = 0.1, method = "rk4")', after)
  expect_interrupted(res, expected, "flow trajectory")

  # the top level of a script that never finishes loading
  res <- interrupt_child(setup, 'model("while true do end")', after)
  expect_interrupted(res, expected, "model()")
})

LONG_SETUP <- '
  henon <- model(file = model_example("henon"))
  hp <- c(a = 1.4, b = 0.3)
  lorenz <- model(file = model_example("lorenz"))
  lp <- c(sigma = 10, rho = 28, beta = 8 / 3)
  nan_map <- model("name = \'nan\' description = \'\' type = \'D\'
    parameters = {} variables = {\'x\', \'y\'}
    function f(x, y) return 0 / 0, 0 / 0 end")'
# Each model computes again afterwards: Henon's f(0, 0) = (1, 0), Lorenz's
# field at (1, 1, 1) = (0, 26, 1 - 8/3), and the NaN map's NaN.
LONG_AFTER <- "list(model_f(henon, hp, c(0, 0)), model_f(lorenz, lp, c(1, 1, 1)),
                    model_f(nan_map, numeric(), c(0, 0)))"
LONG_EXPECTED <- list(c(x = 1, y = 0), c(x = 0, y = 26, z = 1 - 8 / 3), c(x = NaN, y = NaN))

test_that("the long analyses stop at Ctrl-C and leave their model usable", {
  calls <- c(
    lyapunov_map = "lyapunov(henon, hp, c(0.1, 0.1), steps = 2e8)",
    find_cycle = "find_cycle(henon, hp, var = c(0.5, 0.5), period = 1e8)"
  )
  for (name in names(calls))
    expect_interrupted(interrupt_child(LONG_SETUP, calls[[name]], LONG_AFTER), LONG_EXPECTED, name)
})

test_that("long flow exponents and basins stop at Ctrl-C", {
  calls <- c(
    lyapunov_flow = "lyapunov(lorenz, lp, c(1, 1, 1), time = 1e5, step = 1e-3)",
    # in batches under a bar, in the measured steps and in the transient
    lyapunov_flow_bar = "lyapunov(lorenz, lp, c(1, 1, 1), time = 1e5, step = 1e-3,
                                  progress = TRUE)",
    lyapunov_qr_bar = 'lyapunov(lorenz, lp, c(1, 1, 1), time = 1, step = 1e-3, transient = 1e5,
                                method = "rk2", progress = TRUE)',
    trajectory_flow = "trajectory(lorenz, lp, c(1, 1, 1), time = 1e-3, step = 1e-3,
                                  transient = 1e5, progress = FALSE)",
    basin_slow = 'basin(henon, hp, xlim = c(-2, 2), ylim = c(-2, 2), cells = 10, method = "slow",
                        tries = 1e6, settle = 1000)',
    basin_nan = "basin(nan_map, numeric(), xlim = c(-1, 1), ylim = c(-1, 1), cells = 4,
                       settle = 3e8)"
  )
  for (name in names(calls))
    expect_interrupted(interrupt_child(LONG_SETUP, calls[[name]], LONG_AFTER), LONG_EXPECTED, name)
})

test_that("after the package has run, Ctrl-C in R code and at the prompt is R's own", {
  setup <- sprintf("m <- model(%s)\np <- c(a = 0.5)\nmodel_f(m, p, c(-1, -2))", deparse(HANG))
  after <- "model_f(m, p, c(-1, -2))"
  expected <- c(x = -0.5, y = -1)
  calls <- c(r_loop = "x <- 0; repeat x <- x + 1",
             r_sleep = "Sys.sleep(30)",
             # R code between two calls of the package
             r_between = "model_f(m, p, c(-1, -2)); repeat NULL")
  for (name in names(calls))
    expect_interrupted(interrupt_child(setup, calls[[name]], after), expected, name)

  # an idle session takes the signal at its prompt and goes on
  rs <- callr::r_session$new()
  on.exit(rs$close(), add = TRUE)
  rs$run(function(lib, script) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    m <<- model(script)
    model_f(m, c(a = 0.5), c(-1, -2))
  }, args = list(lib = .libPaths(), script = HANG))
  rs$interrupt()
  Sys.sleep(0.5)
  expect_identical(rs$get_state(), "idle")
  # The signal stays pending, as R's own, until the next command, which it
  # may end.  When it lands before callr's handler around that command is
  # set, callr's reply is lost (its race, not ours), so every wait is
  # bounded; the terminal test below checks the same in a real terminal.
  ask <- function() {
    rs$call(function() model_f(m, c(a = 0.5), c(-1, -2)))
    if (rs$poll_process(20000) != "ready") return(NULL)
    res <- rs$read()
    if (is.null(res$error)) res$result else "interrupted"
  }
  got <- ask()
  if (identical(got, "interrupted")) got <- ask()
  expect_true(rs$is_alive())
  if (!is.null(got)) expect_identical(got, expected)
})

test_that("Ctrl-C stops a call after R has waited in its select loop", {
  # Sys.sleep() (like the prompt and socket reads) puts back the handler it
  # found with signal(): the next Ctrl-C must still stop the call, once, and
  # leave the session and R's own Ctrl-C working.
  setup <- paste(LONG_SETUP, "lyapunov(henon, hp, c(0.1, 0.1), steps = 100)",
                 "Sys.sleep(0.2)", sep = "\n")
  after <- paste("Sys.sleep(0.1)", LONG_AFTER, sep = "\n")
  calls <- c(
    lyapunov_map = "lyapunov(henon, hp, c(0.1, 0.1), steps = 2e9)",
    # a sleep between two calls inside the interrupted expression
    between = "lyapunov(henon, hp, c(0.1, 0.1), steps = 10); Sys.sleep(0.3);
               lyapunov(henon, hp, c(0.1, 0.1), steps = 2e9)",
    lyapunov_flow = "Sys.sleep(0.3); lyapunov(lorenz, lp, c(1, 1, 1), time = 1e5, step = 1e-3)",
    r_loop = "Sys.sleep(0.3); repeat NULL"
  )
  for (name in names(calls))
    expect_interrupted(interrupt_child(setup, calls[[name]], after), LONG_EXPECTED, name)
})

test_that("in a terminal session, Ctrl-C at a call stops it and the session goes on", {
  s <- tmux_r_session("rozuz")
  type <- s$type
  screen <- s$screen
  wait_for <- s$wait_for
  type('h <- model(file = model_example("henon")); p <- c(a = 1.4, b = 0.3)')
  type('cat(toupper("ready"), "\\n")')
  expect_true(wait_for("READY"), label = screen())
  # R waits at its prompt between each of these
  for (i in 1:2) {
    type("x <- lyapunov(h, p, c(0.1, 0.1), steps = 2e9)")
    Sys.sleep(1.5)
    s$ctrl_c()
    Sys.sleep(1)
  }
  # at the idle prompt: R's, which drops the line and goes on
  s$ctrl_c()
  Sys.sleep(0.5)
  type('Sys.sleep(0.2); repeat NULL')
  Sys.sleep(1)
  s$ctrl_c()
  Sys.sleep(0.5)
  type('cat("AFTER", format(round(c(lyapunov(h, p, c(0.1, 0.1), steps = 1e5)), 2)), "\\n")')
  expect_true(wait_for("AFTER +0.42 +-1.62"), label = screen())
  out <- screen()
  expect_false(grepl("segfault|stack overflow|lost", out), label = out)
})
