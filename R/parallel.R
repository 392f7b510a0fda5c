# Parameter sweeps over a `parallel` cluster: the work is split into
# contiguous chunks, each worker loads the model from its script once, and
# the chunk results come back in order, so the result is the serial one.

# A cluster given as a number of local workers is made here and stopped on
# exit; NULL means serial.
sweep_cluster <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(list(cl = cl, own = FALSE))
  n <- check_count(cl, "cl", min = 1L)
  made <- parallel::makePSOCKcluster(n)
  libs <- .libPaths()
  parallel::clusterCall(made, function(p) invisible(.libPaths(c(p, .libPaths()))), libs)
  list(cl = made, own = TRUE)
}

# Splits 1..n into `k` contiguous chunks of nearly equal size.
split_chunks <- function(n, k) {
  if (n == 0L) return(list())
  k <- max(1L, min(k, n))
  unname(split(seq_len(n), ceiling(seq_len(n) * k / n)))
}

worker_state <- new.env(parent = emptyenv())

worker_load <- function(script) {
  worker_state$model <- new_model(script)
  invisible(TRUE)
}

worker_run <- function(idx, fun, args) {
  do.call(fun, c(list(worker_state$model, idx), args))
}

# Calls fun(m, idx, ...) for contiguous chunks idx of 1..n and returns the
# list of results in chunk order.  `fun` must be a function of this
# package's namespace (workers resolve it by reference), `...` plain data.
sweep_chunks <- function(m, n, fun, ..., cl = NULL, progress = NA, label = NULL) {
  args <- list(...)
  show <- check_progress(progress)
  cluster <- sweep_cluster(cl)
  if (cluster$own) on.exit(parallel::stopCluster(cluster$cl), add = TRUE)
  workers <- if (is.null(cluster$cl)) 1L else length(cluster$cl)
  # a few chunks per worker, so the bar moves and the last ones balance
  chunks <- split_chunks(n, if (show) 8L * workers else workers)
  if (show) cli::cli_progress_bar(name = label, total = n, clear = TRUE)
  out <- vector("list", length(chunks))
  if (is.null(cluster$cl)) {
    for (i in seq_along(chunks)) {
      out[[i]] <- do.call(fun, c(list(m, chunks[[i]]), args))
      if (show) cli::cli_progress_update(inc = length(chunks[[i]]))
    }
    return(out)
  }
  parallel::clusterCall(cluster$cl, worker_load, .subset2(m, "script"))
  interrupted <- TRUE
  if (!cluster$own)
    on.exit(if (interrupted)
      warning("the sweep was interrupted; the cluster may still hold results of the ",
              "interrupted round and is best restarted", call. = FALSE), add = TRUE)
  for (round in split(seq_along(chunks), ceiling(seq_along(chunks) / workers))) {
    out[round] <- parallel::clusterApply(cluster$cl, chunks[round], worker_run, fun, args)
    if (show) cli::cli_progress_update(inc = sum(lengths(chunks[round])))
  }
  interrupted <- FALSE
  out
}
