# Sweeps over a cluster (R/parallel.R).

# A PSOCK cluster of `n` workers that find this installation of the package.
test_cluster <- function(n = 2L) {
  cl <- parallel::makePSOCKcluster(n)
  # a function made here would carry this package's namespace along
  parallel::clusterCall(cl, eval, call(".libPaths", .libPaths()))
  cl
}

# Runs `body(cl, sweep)` in a child process with a 2-worker cluster, where
# `sweep(n, ...)` is a period map of the Henon map over an n x n grid; the
# child prints "sweeping" just before the part to interrupt, and gets
# `signals` SIGINTs, the first `after` seconds later and the next ones
# `gap` seconds apart.  Returns the child's result.
interrupted_child <- function(body, signals = 1L, after = 2, gap = 0.01) {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  environment(body) <- globalenv()
  child <- callr::r_bg(function(lib, body) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    cl <- parallel::makePSOCKcluster(2)
    on.exit(try(parallel::stopCluster(cl), silent = TRUE))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), lib)
    m <- model(file = model_example("henon"))
    sweep <- function(n, ...)
      period_map(m, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
                 values = list(a = seq(0, 1.4, length.out = n), b = seq(-0.3, 0.3, length.out = n)),
                 progress = FALSE, ...)
    body(cl, sweep)
  }, args = list(lib = .libPaths(), body = body))
  on.exit(child$kill())
  deadline <- Sys.time() + 60
  while (!grepl("sweeping", child$read_output()) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(after)
  for (i in seq_len(signals)) {
    if (i > 1L) Sys.sleep(gap)
    child$interrupt()
  }
  child$wait(120000)
  child$get_result()
}

test_that("contiguous chunks cover 1..n in order", {
  for (case in list(c(10, 3), c(3, 10), c(1, 1), c(7, 7)))
    expect_identical(unlist(split_chunks(case[1], case[2])), seq_len(case[1]))
  expect_identical(split_chunks(0L, 4L), list())
  expect_length(split_chunks(10L, 3L), 3L)
  expect_identical(lengths(split_chunks(10L, 3L)), c(4L, 3L, 3L))
  # for workers that take the next chunk as they free up: no more chunks
  # than slots, and the last ones no longer than the first
  for (case in list(c(1000, 6, 36), c(37, 6, 36), c(5, 6, 36), c(100, 4, 4), c(1, 2, 12))) {
    chunks <- guided_chunks(case[1], case[2], case[3])
    expect_identical(unlist(chunks), seq_len(case[1]), label = toString(case))
    expect_lte(length(chunks), case[3])
    sizes <- lengths(chunks)
    expect_lte(max(utils::tail(sizes, case[2])), min(utils::head(sizes, case[2])))
  }
})

test_that("a number of workers is bounded by the cores of the machine", {
  m <- model(file = model_example("logistic"))
  cores <- parallel::detectCores()
  for (cl in c(cores + 1, 2^31))
    expect_error(bifurcation(m, var = 0.5, vary = "r", values = 3, cl = cl),
                 sprintf("more than the %d cores of this machine.*parallel::makeCluster", cores))
  for (cl in list(0, 1.5, "2", NA, c(1, 2)))
    expect_error(bifurcation(m, var = 0.5, vary = "r", values = 3, cl = cl),
                 "'cl' must be a whole number of at least 1 \\(local workers\\), a cluster")
})

test_that("every sweep shows its bar on a 2-worker cluster and gives the serial result", {
  withr_opts <- options(cli.progress_show_after = 0, cli.dynamic = TRUE)
  on.exit(options(withr_opts), add = TRUE)
  cl <- test_cluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  logistic <- model(file = model_example("logistic"))
  henon <- model(file = model_example("henon"))
  r <- seq(2.8, 4, length.out = 150)
  bd <- suppressMessages(bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r,
                                     transient = 100, keep = 20, cl = cl, progress = TRUE))
  # the same orbits iterated here, in the script's order of operations
  brute <- vapply(r, function(r) {
    x <- 0.5
    for (i in 1:100) x <- r * x * (1 - x)
    out <- numeric(20)
    for (j in 1:20) out[j] <- x <- r * x * (1 - x)
    out
  }, numeric(20))
  expect_identical(bd$states, brute)
  grid <- list(a = seq(0, 1.4, length.out = 30), b = seq(-0.3, 0.3, length.out = 20))
  sweeps <- list(
    period_map = function(...) period_map(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1),
                                          vary = c("a", "b"), values = grid, ...),
    lyapunov_map = function(...) lyapunov_map(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1),
                                              vary = c("a", "b"), values = grid,
                                              steps = 200, ...),
    find_cycles = function(...) find_cycles(henon, c(a = 1.4, b = 0.3), period = 2,
                                            xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5),
                                            guesses = 12, ...))
  on_cluster <- list()
  for (name in names(sweeps)) {
    serial <- sweeps[[name]](progress = FALSE)
    on_cluster[[name]] <- suppressMessages(sweeps[[name]](cl = cl, progress = TRUE))
    expect_identical(on_cluster[[name]], serial, label = name)
  }
  # the guesses found the two fixed points and the 2-cycle, whose x are the
  # roots of a^2 x^2 - a (1 - b) x + (1 - b)^2 - a = 0
  cy <- on_cluster$find_cycles
  two <- cy[cy$period == 2L, ]
  expect_identical(nrow(two), 1L)
  expect_equal(sort(attr(cy, "orbits")$x[attr(cy, "orbits")$cycle == two$cycle]),
               (0.7 + c(-1, 1) * sqrt(4 * 1.4 - 3 * 0.49)) / 2.8, tolerance = 1e-8)
  expect_identical(sum(cy$period == 1L), 2L)
  # local workers started for the call, with a bar
  expect_identical(suppressMessages(sweeps$period_map(cl = 2, progress = TRUE)),
                   sweeps$period_map(progress = FALSE))
})

test_that("a cluster whose workers lack the package is refused, naming them", {
  skip_if(nzchar(system.file(package = "Rozuz", lib.loc = c(.Library.site, .Library))))
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterEvalQ(cl, invisible(.libPaths(character())))
  m <- model(file = model_example("logistic"))
  expect_error(bifurcation(m, var = 0.5, vary = "r", values = c(3, 3.5), cl = cl),
               "Rozuz is not installed on cluster worker 1 \\(process [0-9]+ on")
  expect_identical(parallel::clusterEvalQ(cl, 1 + 1), list(2))
})

test_that("a worker killed during a sweep is named and the session goes on", {
  skip_on_os("windows")
  cl <- test_cluster(2L)
  on.exit(stop_cluster(cl))
  pid <- parallel::clusterCall(cl, Sys.getpid)[[2L]]
  m <- model(file = model_example("henon"))
  sweep <- function(n, ...)
    period_map(m, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
               values = list(a = seq(0, 1.4, length.out = n), b = seq(-0.3, 0.3, length.out = n)),
               progress = FALSE, ...)
  system(sprintf("sleep 1 && kill -9 %d", pid), wait = FALSE)
  expect_error(sweep(3000, cl = cl),
               sprintf("cluster worker 2 \\(process %d on .*\\) stopped answering: it has died", pid))
  # the session computes on; the cluster is refused with the same diagnosis
  expect_identical(dim(sweep(5)$periods), c(5L, 5L))
  expect_error(sweep(5, cl = cl), "cluster worker 2 stopped answering: it has died, lost its connection")
})

test_that("an interrupted sweep leaves the user's cluster usable, after one Ctrl-C or two", {
  for (signals in 1:2) {
    res <- interrupted_child(function(cl, sweep) {
      cat("sweeping\n")
      # a sweep still running seconds after it starts, when the interrupt comes
      first <- tryCatch(sweep(3000, cl = cl), interrupt = function(e) "interrupted")
      # the second Ctrl-C can come after the first has already ended the
      # sweep, as at a prompt: it must not cut the checks below short
      tryCatch(Sys.sleep(0.5), interrupt = function(e) NULL)
      list(first = if (is.character(first)) first else "finished",
           same = identical(sweep(12, cl = cl), sweep(12)),
           ping = parallel::clusterEvalQ(cl, 1 + 1))
    }, signals = signals, after = 1)
    expect_identical(res$first, "interrupted", label = paste(signals, "interrupts"))
    expect_true(res$same, label = paste(signals, "interrupts"))
    expect_identical(res$ping, list(2, 2), label = paste(signals, "interrupts"))
  }
})

test_that("a cluster that still owes answers to an interrupted call is refused", {
  res <- interrupted_child(function(cl, sweep) {
    cat("sweeping\n")
    tryCatch(parallel::clusterEvalQ(cl, Sys.sleep(3)), interrupt = function(e) NULL)
    list(refused = tryCatch({
      sweep(12, cl = cl)
      "accepted"
    }, error = conditionMessage), serial = dim(sweep(12)$periods))
  }, after = 1)
  expect_match(res$refused, "cluster workers 1 and 2 answered with the result of an earlier call")
  expect_identical(res$serial, c(12L, 12L))
})
