# Sweeps on the futureverse and on mirai daemons (R/parallel.R).

# A noisy Henon map: the draws show whether each point keeps its own stream.
noisy_henon <- function() model(lua_model(
  parameters = '{"a", "b", "sigma"}', variables = '{"x", "y"}',
  body = "function f(a, b, sigma, x, y) return 1 - a * x * x + y + sigma * rnorm(), b * x end"))

# Every sweep on the engine `cl`, each against the serial call; bifurcation()
# also against the orbits iterated here.
expect_sweeps_serial <- function(cl) {
  logistic <- model(file = model_example("logistic"))
  henon <- model(file = model_example("henon"))
  noisy <- noisy_henon()
  r <- seq(2.8, 4, length.out = 150)
  bd <- suppressMessages(bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r,
                                     transient = 100, keep = 20, cl = cl, progress = TRUE))
  brute <- vapply(r, function(r) {
    x <- 0.5
    for (i in 1:100) x <- r * x * (1 - x)
    out <- numeric(20)
    for (j in 1:20) out[j] <- x <- r * x * (1 - x)
    out
  }, numeric(20))
  expect_identical(bd$states, brute, label = paste(cl, "bifurcation"))
  grid <- list(a = seq(0, 1.4, length.out = 30), b = seq(-0.3, 0.3, length.out = 20))
  sweeps <- list(
    period_map = function(...) period_map(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1),
                                          vary = c("a", "b"), values = grid, ...),
    noisy_diagram = function(...) bifurcation(noisy, c(b = 0.3, sigma = 0.01), c(x = 0.1, y = 0.1),
                                              vary = "a", values = seq(1, 1.3, length.out = 40),
                                              transient = 50, keep = 10, seed = 7, ...),
    noisy_lyapunov_map = function(...) lyapunov_map(noisy, c(sigma = 0.001), c(x = 0.1, y = 0.1),
                                                    vary = c("a", "b"), values = grid,
                                                    steps = 100, seed = 3, ...),
    find_cycles = function(...) find_cycles(henon, c(a = 1.4, b = 0.3), period = 2,
                                            xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5),
                                            guesses = 8, ...))
  for (name in names(sweeps))
    expect_identical(suppressMessages(sweeps[[name]](cl = cl, progress = TRUE)),
                     sweeps[[name]](progress = FALSE), label = paste(cl, name))
}

# Kills the process `pid` a second from now, while a large sweep runs.
kill_soon <- function(pid) system(sprintf("sleep 1 && kill -9 %d", pid), wait = FALSE)

large_map <- function(cl) {
  henon <- model(file = model_example("henon"))
  period_map(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
             values = list(a = seq(0, 1.4, length.out = 2000),
                           b = seq(-0.3, 0.3, length.out = 2000)),
             progress = FALSE, cl = cl)
}

test_that("an engine's answers, in whatever order they come, are put back in order", {
  # an engine in this session that answers its tasks last first, three out
  # at a time
  answered <- new.env()
  backwards <- list(
    label = "a test engine", workers = 3L, slots = 3L,
    submit = function(job, idx) {
      h <- new.env()
      h$value <- engine_task(job, idx)
      h$order <- length(ls(answered))
      assign(as.character(h$order), h, envir = answered)
      h
    },
    done = function(h) h$order == max(as.integer(ls(answered))),
    value = function(h) {
      rm(list = as.character(h$order), envir = answered)
      h$value
    },
    cancel = function(handles) invisible())
  m <- model(file = model_example("logistic"))
  for (n in c(1L, 7L, 100L)) {
    chunks <- engine_sweep(backwards, m, n, function(m, idx) idx, list(), function(k) NULL)
    expect_identical(unlist(chunks), seq_len(n))
  }
})

test_that("a sweep on the current future plan is the serial one", {
  skip_if_not_installed("future")
  op <- options(socketOptions = "no-delay")
  future::plan(future::multisession, workers = 2)
  options(op)
  on.exit(future::plan(future::sequential))
  expect_sweeps_serial("future")
  # a sequential plan computes in this session, and leaves it as it was
  future::plan(future::sequential)
  m <- model(file = model_example("logistic"))
  r <- c(2.5, 3.2, 3.9)
  expect_identical(bifurcation(m, var = 0.5, vary = "r", values = r, cl = "future"),
                   bifurcation(m, var = 0.5, vary = "r", values = r))
})

test_that("a sweep on mirai daemons is the serial one", {
  skip_if_not_installed("mirai")
  mirai::daemons(2)
  on.exit(mirai::daemons(0))
  mirai::everywhere(.libPaths(p), p = .libPaths())
  expect_sweeps_serial("mirai")
})

test_that("an engine's worker that dies is reported and the session goes on", {
  skip_on_os("windows")
  cases <- list(
    future = function() {
      future::plan(future::multisession, workers = 2)
      function() future::plan(future::sequential)
    },
    mirai = function() {
      mirai::daemons(2)
      mirai::everywhere(.libPaths(p), p = .libPaths())
      function() mirai::daemons(0)
    })
  label <- c(future = "the future plan", mirai = "the mirai daemons")
  for (engine in names(cases)) {
    if (!requireNamespace(engine, quietly = TRUE)) {
      message("skipped: ", engine, " is not installed")
      next
    }
    stop_engine <- cases[[engine]]()
    # the engine's first worker, found by a task of its own
    pid <- if (engine == "future") future::value(future::future(Sys.getpid()))
           else mirai::call_mirai(mirai::mirai(Sys.getpid()))$data
    kill_soon(pid)
    err <- tryCatch(large_map(engine), error = identity)
    expect_s3_class(err, "rozuz_cluster_error")
    expect_match(conditionMessage(err),
                 sprintf("a worker of %s stopped answering: it has died or lost its connection",
                         label[[engine]]), label = engine)
    stop_engine()
    expect_identical(dim(period_map(model(file = model_example("henon")), c(a = 1.4, b = 0.3),
                                    c(x = 0.1, y = 0.1), vary = c("a", "b"),
                                    values = list(a = 1:3 / 3, b = 0.3))$periods), c(3L, 1L))
  }
})

test_that("engines that cannot run the sweep are refused with a message", {
  m <- model(file = model_example("logistic"))
  expect_error(bifurcation(m, var = 0.5, vary = "r", values = 3, cl = "snow"),
               "'cl' must be a whole number .*\"future\", \"mirai\" or NULL")
  skip_if_not_installed("mirai")
  mirai::daemons(0)
  expect_error(bifurcation(m, var = 0.5, vary = "r", values = 3, cl = "mirai"),
               "cl = \"mirai\" runs on the daemons set with mirai::daemons\\(\\), and none",
               class = "rozuz_cluster_error")
  # a daemon without the package answers so, naming its process
  skip_if(nzchar(system.file(package = "Rozuz", lib.loc = c(.Library.site, .Library))))
  mirai::daemons(1)
  on.exit(mirai::daemons(0))
  mirai::everywhere(.libPaths(character()))
  expect_error(bifurcation(m, var = 0.5, vary = "r", values = c(3, 3.5), cl = "mirai"),
               "Rozuz is not installed on a worker of the mirai daemons \\(process [0-9]+ on ",
               class = "rozuz_cluster_error")
})

test_that("a chunk's script error on an engine is the script error", {
  skip_if_not_installed("mirai")
  mirai::daemons(1)
  on.exit(mirai::daemons(0))
  mirai::everywhere(.libPaths(p), p = .libPaths())
  # every value fails: the first failure is raised as a serial sweep raises it
  bad <- model(lua_model(parameters = '{"r"}', body = "function f(r, x) error('no map here') end"))
  serial <- tryCatch(bifurcation(bad, var = 0.5, vary = "r", values = 1:3, progress = FALSE),
                     error = identity)
  there <- tryCatch(bifurcation(bad, var = 0.5, vary = "r", values = 1:3, cl = "mirai",
                                progress = FALSE), error = identity)
  expect_s3_class(there, "rozuz_script_error")
  expect_identical(conditionMessage(there), conditionMessage(serial))
})

test_that("an interrupted sweep on mirai daemons leaves them usable", {
  skip_if_not_installed("callr")
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  child <- callr::r_bg(function(lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    mirai::daemons(2)
    on.exit(mirai::daemons(0))
    mirai::everywhere(.libPaths(p), p = lib)
    m <- model(file = model_example("henon"))
    sweep <- function(n, ...)
      period_map(m, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
                 values = list(a = seq(0, 1.4, length.out = n), b = seq(-0.3, 0.3, length.out = n)),
                 progress = FALSE, ...)
    cat("sweeping\n")
    first <- tryCatch(sweep(3000, cl = "mirai"), interrupt = function(e) "interrupted")
    list(first = if (is.character(first)) first else "finished",
         same = identical(sweep(12, cl = "mirai"), sweep(12)))
  }, args = list(lib = .libPaths()))
  on.exit(child$kill())
  deadline <- Sys.time() + 60
  while (!grepl("sweeping", child$read_output()) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(2)
  child$interrupt()
  child$wait(60000)
  res <- child$get_result()
  expect_identical(res$first, "interrupted")
  expect_true(res$same)
})
