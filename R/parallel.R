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
  # A few chunks per worker, so that the bar moves, the last ones balance and
  # an interrupted sweep waits for at most one chunk per worker.
  chunks <- split_chunks(n, if (is.null(cluster$cl) && !show) 1L else 8L * workers)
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
  run_rounds(cluster$cl, chunks, out, fun, args, show)
}

# The cluster's own send and receive, so that the calls still running when
# the sweep is interrupted are known: their results are read and dropped,
# or a later use of the cluster would receive them as its own.
cluster_send <- function(node, ...) get("sendCall", asNamespace("parallel"))(node, ...)
cluster_receive <- function(node) get("recvResult", asNamespace("parallel"))(node)

# Chunk i goes to worker (i - 1) %% W + 1, and every worker has its next
# chunk queued before it sends a result back, so that it never waits for a
# round trip (small socket messages can take tens of milliseconds).  Results
# are read in chunk order, which is each worker's own order.
run_rounds <- function(cl, chunks, out, fun, args, show) {
  workers <- length(cl)
  n <- length(chunks)
  node_of <- function(i) (i - 1L) %% workers + 1L
  pending <- integer(workers)   # calls sent to each worker and not yet read
  on.exit(if (any(pending > 0L)) {
    drained <- tryCatch({
      for (k in which(pending > 0L))
        for (j in seq_len(pending[k])) cluster_receive(cl[[k]])
      TRUE
    }, interrupt = function(e) FALSE)
    if (!drained)
      warning("the sweep was interrupted twice; the cluster may still hold results of ",
              "the interrupted calls and is best restarted", call. = FALSE)
  })
  send <- function(i) {
    k <- node_of(i)
    cluster_send(cl[[k]], worker_run, list(chunks[[i]], fun, args))
    pending[k] <<- pending[k] + 1L
  }
  for (i in seq_len(min(n, 2L * workers))) send(i)
  for (i in seq_len(n)) {
    k <- node_of(i)
    value <- cluster_receive(cl[[k]])
    pending[k] <- pending[k] - 1L
    if (inherits(value, "try-error"))
      stop("a cluster worker failed: ", trimws(as.character(value)), call. = FALSE)
    out[[i]] <- value
    if (i + 2L * workers <= n) send(i + 2L * workers)
    if (show) cli::cli_progress_update(inc = length(chunks[[i]]))
  }
  out
}

# ---- what a chunk computes with ----

# A serial sweep computes on a copy of the model of its own, as each worker
# of a cluster does: the sweep reseeds the copy's generator point by point
# and leaves the one of `m` alone.
sweep_model <- function(m, cl) {
  if (!is.null(cl)) return(m)
  handle <- new.env(parent = emptyenv())
  handle$ptr <- .Call(C_rozuz_model_clone, model_ptr(m))
  m[["handle"]] <- handle
  m
}

# The seeds of the points numbered `index` (from 0, in the sweep's own order)
# of a sweep seeded with `base`.  A seed is a function of these two alone, so
# a point draws the same random numbers whichever chunk or worker computes
# it, and two points of one sweep never share a stream.
point_seeds <- function(base, index) .Call(C_rozuz_sweep_seeds, base, as.double(index))
