# Local workers asked for by number are kept from one sweep to the next
# (R/parallel.R).

skip_on_os("windows")

# The orbits of the logistic map iterated here, in the script's order of
# operations: `keep` states after `transient` from x = 0.5, one column a value.
logistic_orbits <- function(r, transient, keep) {
  vapply(r, function(r) {
    x <- 0.5
    for (i in seq_len(transient)) x <- r * x * (1 - x)
    out <- numeric(keep)
    for (j in seq_len(keep)) out[j] <- x <- r * x * (1 - x)
    out
  }, numeric(keep))
}

pool_pids <- function() {
  if (is.null(pool$cl)) return(integer())
  unlist(parallel::clusterCall(pool$cl, Sys.getpid))
}

# A process that has ended, even one whose parent has not yet reaped it.
alive <- function(pid) {
  status <- tryCatch(readLines(file.path("/proc", pid, "status"), warn = FALSE),
                     error = function(e) character())
  length(status) > 0L && !any(grepl("^State:\\s+[ZX]", status))
}

wait_gone <- function(pids, secs = 10) {
  deadline <- Sys.time() + secs
  while (any(vapply(pids, alive, NA)) && Sys.time() < deadline) Sys.sleep(0.05)
  !any(vapply(pids, alive, NA))
}

test_that("workers started for a number are reused, resized and stopped on demand", {
  on.exit(stop_workers())
  stop_workers()
  m <- model(file = model_example("logistic"))
  r <- seq(2.8, 4, length.out = 60)
  diagram <- function(cl) bifurcation(m, var = c(x = 0.5), vary = "r", values = r,
                                      transient = 50, keep = 10, cl = cl, progress = FALSE)$states
  expected <- logistic_orbits(r, 50, 10)
  expect_identical(diagram(2), expected)
  first <- pool_pids()
  expect_length(first, 2L)
  # the same processes serve the next call, with the model loaded anew
  expect_identical(diagram(2), expected)
  expect_identical(pool_pids(), first)
  other <- bifurcation(m, var = c(x = 0.5), vary = "r", values = r[1:7], transient = 50,
                       keep = 10, cl = 2, progress = FALSE)$states
  expect_identical(other, expected[, 1:7])
  expect_identical(pool_pids(), first)
  # another number: the workers are restarted at that number (one, as a
  # check limits the cores a package may use to two)
  expect_identical(diagram(1), expected)
  one <- pool_pids()
  expect_length(one, 1L)
  expect_true(wait_gone(first))
  expect_identical(stop_workers(), 1L)
  expect_true(wait_gone(one))
  expect_identical(stop_workers(), 0L)
  # and the next call starts new ones
  expect_identical(diagram(2), expected)
  expect_false(any(pool_pids() %in% c(first, one)))
})

test_that("a kept worker that died is replaced, between calls or during one", {
  on.exit(stop_workers())
  stop_workers()
  m <- model(file = model_example("logistic"))
  r <- seq(2.8, 4, length.out = 40)
  diagram <- function() bifurcation(m, var = c(x = 0.5), vary = "r", values = r,
                                    transient = 50, keep = 10, cl = 2, progress = FALSE)$states
  expected <- logistic_orbits(r, 50, 10)
  expect_identical(diagram(), expected)
  before <- pool_pids()
  tools::pskill(before[2L], tools::SIGKILL)
  expect_true(wait_gone(before[2L]))
  # the probe finds the dead worker and a new pool computes the same diagram
  expect_identical(diagram(), expected)
  after <- pool_pids()
  expect_length(after, 2L)
  expect_false(before[2L] %in% after)
  # killed halfway through a long sweep: the sweep says which, and the next
  # one starts new workers
  henon <- model(file = model_example("henon"))
  kill <- after[1L]
  system(sprintf("sleep 1 && kill -9 %d", kill), wait = FALSE)
  expect_error(period_map(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
                          values = list(a = seq(0, 1.4, length.out = 3000),
                                        b = seq(-0.3, 0.3, length.out = 3000)),
                          progress = FALSE, cl = 2),
               sprintf(paste0("cluster worker 1 \\(process %d on .*\\) stopped answering: it has ",
                              "died.*the next sweep starts new workers"), kill),
               class = "rozuz_cluster_error")
  expect_true(wait_gone(after))
  expect_identical(diagram(), expected)
  expect_false(any(pool_pids() %in% c(before, after)))
})

test_that("in a terminal, Ctrl-C stops a sweep on kept workers at once, and stops them", {
  s <- tmux_r_session("rozuz-workers", wait = 60)
  type <- s$type
  screen <- s$screen
  wait_for <- s$wait_for
  type(paste0('h <- model(file = model_example("henon")); ',
              'pm <- function(n) period_map(h, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), ',
              'vary = c("a", "b"), values = list(a = seq(0, 1.4, length.out = n), ',
              'b = seq(-0.3, 0.3, length.out = n)), cl = 2, progress = FALSE)'))
  # the kept workers' processes, by a first small sweep
  type(paste0('invisible(pm(4)); w <- unlist(parallel::clusterCall(Rozuz:::pool$cl, Sys.getpid)); ',
              'cat("PIDS", w, "\\n")'))
  expect_true(wait_for("PIDS [0-9]+ [0-9]+"), label = screen())
  line <- regmatches(screen(), regexpr("PIDS [0-9]+ [0-9]+", screen()))
  pids <- as.integer(strsplit(line, " ")[[1L]][2:3])
  type("x <- pm(4000)")
  Sys.sleep(2)
  signalled <- Sys.time()
  s$ctrl_c()
  type('cat(toupper("back"), "\\n")')
  expect_true(wait_for("BACK"), label = screen())
  expect_lt(as.numeric(difftime(Sys.time(), signalled, units = "secs")), 2)
  expect_true(wait_gone(pids), label = "the workers are stopped")
  # the next sweep starts new workers and gives the serial map
  type('cat("SAME", identical(pm(30), period_map(h, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"), values = list(a = seq(0, 1.4, length.out = 30), b = seq(-0.3, 0.3, length.out = 30)))), "\\n")')
  expect_true(wait_for("SAME TRUE"), label = screen())
  out <- screen()
  expect_false(grepl("segfault|stack overflow|owe answers", out), label = out)
})
