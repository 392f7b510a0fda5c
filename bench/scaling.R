# Sweeps over local workers: efficiency (serial time / (workers x time)) of
#  1. a Henon period map 1000 x 1000 (transient 500, max period 32) and
#  2. a logistic diagram of 40000 values (transient 500, 100 kept), and the
#     same with a transient of 10000,
# each serial, on local workers asked for by number (cl = 6), on a cluster
# made by the help page's recipe, on a future multisession plan and on mirai
# daemons; every parallel result is checked bit-identical to the serial one.
# Engines whose package is absent are skipped.  The machine is shared, so
# each figure is the best of `ROZUZ_BENCH_REPS` runs (default 3).  The
# figures are of warm calls, as users meet them: workers asked for by number
# are kept from one call to the next, and the first call's time, which for
# them includes starting the workers, is the column `first_s`; `start_s` is
# what making the cluster or plan took before it.
# Run with the package installed: Rscript bench/scaling.R [workers]
suppressPackageStartupMessages(library(Rozuz))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args)) as.integer(args[1L]) else 6L
reps <- as.integer(Sys.getenv("ROZUZ_BENCH_REPS", "3"))
side <- as.integer(Sys.getenv("ROZUZ_BENCH_SIDE", "1000"))
nvalues <- as.integer(Sys.getenv("ROZUZ_BENCH_VALUES", "40000"))

henon <- model(file = model_example("henon"))
logistic <- model(file = model_example("logistic"))
sweeps <- list(
  period_map = function(cl) period_map(
    henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
    values = list(a = seq(0, 1.4, length.out = side), b = seq(-0.3, 0.3, length.out = side)),
    cl = cl, progress = FALSE, seed = 1),
  bifurcation = function(cl) bifurcation(
    logistic, var = c(x = 0.5), vary = "r", values = seq(2.8, 4, length.out = nvalues),
    transient = 500, keep = 100, cl = cl, progress = FALSE, seed = 1),
  # the same diagram with 20 times the iterations a value: the serial run
  # above takes a tenth of a second, less than starting workers
  bifurcation_long = function(cl) bifurcation(
    logistic, var = c(x = 0.5), vary = "r", values = seq(2.8, 4, length.out = nvalues),
    transient = 10000, keep = 100, cl = cl, progress = FALSE, seed = 1))

best <- function(f) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

# The cluster of the help page, without and with no-delay sockets on the
# master's side (the option is read when the master's socket is made).
recipe_cluster <- function(master_no_delay) {
  op <- if (master_no_delay) options(socketOptions = "no-delay") else options()
  on.exit(options(op))
  cl <- parallel::makePSOCKcluster(
    workers, rscript_args = c("-e", shQuote("options(socketOptions = \"no-delay\")")))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  cl
}

engines <- list(
  `cl = workers` = list(cl = workers),
  `recipe, workers only no-delay` = list(start = function() recipe_cluster(FALSE),
                                         stop = parallel::stopCluster),
  `recipe, master too` = list(start = function() recipe_cluster(TRUE),
                              stop = parallel::stopCluster))
if (requireNamespace("future", quietly = TRUE))
  engines$`future multisession` <- list(
    cl = "future",
    start = function() {
      # the master's end of each worker's socket is made by plan(), and sends
      # at once only with this option set then
      op <- options(socketOptions = "no-delay")
      on.exit(options(op))
      future::plan(future::multisession, workers = workers)
      # the workers start in the background: wait for them
      future::value(lapply(seq_len(workers), function(i) future::future(NULL)))
    },
    stop = function(x) future::plan(future::sequential))
if (requireNamespace("mirai", quietly = TRUE))
  engines$`mirai daemons` <- list(
    cl = "mirai",
    start = function() {
      mirai::daemons(workers)
      mirai::everywhere(.libPaths(p), p = .libPaths())
    },
    stop = function(x) mirai::daemons(0))

rows <- list()
for (name in names(sweeps)) {
  sweep <- sweeps[[name]]
  serial <- sweep(NULL)
  t1 <- best(function() sweep(NULL))
  for (e in names(engines)) {
    eng <- engines[[e]]
    # workers kept from an earlier sweep would hide the start-up
    stop_workers()
    started <- proc.time()[[3L]]
    handle <- if (!is.null(eng$start)) eng$start()
    t0 <- proc.time()[[3L]] - started
    cl <- if (is.null(eng$cl)) handle else eng$cl
    first <- system.time(same <- identical(sweep(cl), serial))[["elapsed"]]
    tp <- best(function() sweep(cl))
    if (!is.null(eng$stop)) eng$stop(handle)
    rows[[length(rows) + 1L]] <- data.frame(
      sweep = name, engine = e, serial_s = round(t1, 2), start_s = round(t0, 2),
      first_s = round(first, 2), parallel_s = round(tp, 3),
      efficiency = round(t1 / (workers * tp), 2), identical = same)
  }
}
stop_workers()
options(width = 200)
cat(sprintf("Sweeps on %d local workers (%s)\n", workers, R.version.string))
print(do.call(rbind, rows), row.names = FALSE)

# The most a future multisession plan can give a sweep of this size: one
# wave of tasks that only keep their worker busy for an even share of the
# period map's serial time (no data, no model), and the same in two waves.
if (requireNamespace("future", quietly = TRUE)) {
  share <- rows[[1L]]$serial_s / workers
  busy <- function(s) {
    t <- proc.time()[[3L]]
    while (proc.time()[[3L]] - t < s) NULL
    TRUE
  }
  op <- options(socketOptions = "no-delay")
  future::plan(future::multisession, workers = workers)
  options(op)
  invisible(future::value(lapply(seq_len(workers), function(i) future::future(NULL))))
  for (waves in 1:2) {
    tp <- best(function() future::value(lapply(seq_len(workers * waves), function(i)
      future::future(busy(share / waves), globals = list(busy = busy, share = share,
                                                         waves = waves),
                     packages = NULL, seed = FALSE))))
    cat(sprintf("future multisession, %d wave%s of tasks that only compute %.0f ms a worker in all: efficiency %.2f\n",
                waves, if (waves > 1) "s" else "", 1000 * share, share / tp))
  }
  future::plan(future::sequential)
}
