# Parameter sweeps over a `parallel` cluster, a future plan or mirai
# daemons: the work is split into contiguous chunks, each worker loads the
# model from its script once, and the chunk results come back in order, so
# the result is the serial one.  merge_sweeps() joins sweeps cut by hand.
#
# Only parallel's exported API is used.  A sweep runs in rounds of one
# clusterApply() each, every worker taking one chunk per round, and a round
# on a cluster the caller keeps is never left halfway: an interrupt is held
# until its results are in (cluster_round()).  So no result of a sweep stays
# in the cluster's sockets for a later call to take as its own.

#' Parameter sweeps on a cluster
#'
#' [bifurcation()], [period_map()] and [lyapunov_map()] take `cl =` to spread
#' their sweep over worker processes, and [find_cycles()] its searches from
#' the guesses: processes of the `parallel` package, the workers of a
#' `future` plan (local, on other machines, or jobs of a scheduler) or
#' `mirai` daemons. The result is the serial one, bit for bit: the points are
#' cut into contiguous chunks, each worker loads the model from its script
#' once per sweep, and the chunks come back in order. Every point draws its
#' random numbers from a stream of its own, so a stochastic model gives the
#' same result on any engine and any number of workers. A diagram of
#' [bifurcation()] with `continue = TRUE` is cut by its starts: each start's
#' values follow one another on one worker.
#'
#' `cl` is one of
#' * `NULL`: run here;
#' * a cluster from [parallel::makeCluster()] (its workers, local or on other
#'   machines, need Rozuz installed, in the same version);
#' * a number of local workers, started at the first call that asks for
#'   them and kept for the calls after it, which start at once (a sweep
#'   asking for another number restarts them at that number; see
#'   [stop_workers()] to stop them sooner). A number may not exceed the
#'   cores of this machine ([parallel::detectCores()]); to run more workers
#'   than that, make the cluster yourself and pass it;
#' * `"future"`: the workers of the current `future::plan()`, e.g.
#'   `plan(multisession)`, `plan(future.mirai::mirai_multisession)` or
#'   `plan(future.batchtools::batchtools_slurm)` (needs the `future`
#'   package);
#' * `"mirai"`: the daemons set with `mirai::daemons()` (needs the `mirai`
#'   package).
#'
#' On a cluster the sweep runs in rounds: the first gives every worker one
#' point, and each later round is sized from the speed the one before
#' showed to take about a third of a second. The progress bar moves once
#' per round. Workers started for a number send their answers at once
#' (`options(socketOptions = "no-delay")`, see [socketConnection()]) and
#' take six chunks a round, each as soon as it is free, the chunks
#' shrinking towards the end of the round, so that cheap and costly parts
#' of the sweep even out and the workers finish together. Workers on this
#' machine hand large results over through files in [tempdir()], which R
#' reads faster than a socket; the files are removed as they are read, and
#' with the sweep. A cluster you make runs as fast
#' only when both ends of its sockets send at once: the workers' ends take
#' the option from their command line, the master's ends from the session's
#' option when the cluster is made:
#' ```
#' op <- options(socketOptions = "no-delay")
#' cl <- parallel::makePSOCKcluster(4, rscript_args =
#'   c("-e", shQuote('options(socketOptions = "no-delay")')))
#' options(op)
#' ```
#' Without it every message of more than a few kilobytes waits about 40 ms
#' for the other end's acknowledgement (a sweep of a few seconds on six
#' workers takes about twice as long).
#'
#' With `"future"` and `"mirai"` each chunk is one task of the engine, sent
#' with the model's script and the sweep's settings; a worker loads the
#' model at its first task of a sweep. Chunks go out as workers free up:
#' as many as the plan's `future::nbrOfWorkers()` (100 at a time for a plan
#' without a limit), or two per daemon. The first chunks are one point each;
#' the rest are sized from the speed those show: none longer than half an
#' even share of what is left, so that the chunks shrink as the sweep ends
#' and the workers finish together, nor than a second, unless that is less
#' than five times what a task costs to send and answer (a scheduler's job
#' then runs minutes, not seconds). The progress bar moves once per chunk.
#' A `multisession` or
#' `cluster` plan's sockets are made by `future::plan()`: set
#' `options(socketOptions = "no-delay")` before it, as for a cluster.
#'
#' @section Interrupts:
#' Ctrl-C during a sweep on a number of workers stops the sweep and the
#' workers at once; the next sweep on a number of workers starts new ones.
#' Workers kept for a number that died between two sweeps are replaced
#' without a word. On a
#' cluster you made, the first Ctrl-C lets the round in progress end (its
#' chunks are computed and dropped, within a second) and then
#' interrupts the call, so that the cluster is left ready for the next call.
#' A second Ctrl-C during that wait asks the workers on this machine to give
#' up their chunks, and still waits for their answers. A third stops
#' waiting, with a warning: the workers still owe answers, and every later
#' sweep refuses the cluster with a message; stop it with
#' [parallel::stopCluster()] and make a new one. The same refusal meets a
#' cluster left owing answers by any other interrupted call, such as an
#' interrupted [parallel::clusterCall()]. Workers keep the model of the last
#' sweep loaded until the next one.
#'
#' With `"future"` or `"mirai"`, Ctrl-C ends the sweep at once: the chunks
#' out on daemons are cancelled, those out on a future plan are left to end
#' and their results dropped; the plan and the daemons stay usable.
#'
#' @section Failures:
#' A sweep refuses a cluster whose workers lack Rozuz, or have another version
#' of it, naming the workers. A worker that dies during a sweep (its process
#' killed, its machine lost) ends the sweep with an error naming the worker;
#' the session stays usable, the cluster does not, and later sweeps refuse
#' it (workers kept for a number are stopped, and the next sweep starts new
#' ones). An error inside a chunk (a model that fails to load on a worker, say)
#' is raised with the worker's number. Points at which the model fails are
#' no failure of the cluster: they are marked in the result, and a sweep in
#' which every point fails raises the first failure, as a serial one does.
#'
#' With `"future"` or `"mirai"` the same failures are errors of class
#' `rozuz_cluster_error` that name the worker's process and machine where
#' it answered: a worker without Rozuz or with another version, a worker
#' that died or lost its connection, a task the engine could not run.
#' `cl = "mirai"` with no daemons connected is refused, and either name when
#' its package is not installed.
#'
#' @section Running a sweep on a scheduler:
#' On a cluster run by Slurm (SGE, PBS and others alike), the
#' `future.batchtools` package makes every chunk of a sweep a job. A
#' template for its jobs, say `slurm.tmpl` (brew syntax):
#' ```
#' #!/bin/bash
#' #SBATCH --job-name=<\%= job.name \%>
#' #SBATCH --output=<\%= log.file \%>
#' #SBATCH --error=<\%= log.file \%>
#' #SBATCH --time=<\%= resources$walltime \%>
#' #SBATCH --mem=<\%= resources$memory \%>
#' #SBATCH --ntasks=1 --cpus-per-task=1
#' Rscript -e 'batchtools::doJobCollection("<\%= uri \%>")'
#' ```
#' and the sweep, made in one session on the cluster's login node (or any
#' machine that can submit jobs):
#' ```
#' library(future)
#' plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl",
#'      resources = list(walltime = "02:00:00", memory = "2G"), workers = 50)
#' henon <- model(file = model_example("henon"))
#' a <- seq(0, 1.4, length.out = 10000)
#' b <- seq(-0.3, 0.3, length.out = 10000)
#' pm <- period_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
#'                  values = list(a = a, b = b), seed = 1, cl = "future")
#' ```
#' The chunks grow until a job's start costs a fifth of its run at most.
#' The result, 10^8 points here, is gathered in that session (8 bytes a
#' point: the periods and the outcomes).
#'
#' A sweep can also be cut into jobs of its own, such as the tasks of an
#' array job, each the same call over a contiguous block of one parameter's
#' values, whose results [merge_sweeps()] puts together:
#' ```
#' # part.R, run by `sbatch --array=1-100` as `Rscript part.R`
#' library(Rozuz)
#' k <- as.integer(Sys.getenv("SLURM_ARRAY_TASK_ID"))
#' a <- seq(0, 1.4, length.out = 10000)
#' b <- seq(-0.3, 0.3, length.out = 10000)
#' block <- split(seq_along(a), rep(1:100, each = 100))[[k]]
#' henon <- model(file = model_example("henon"))
#' pm <- period_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
#'                  values = list(a = a[block], b = b))
#' saveRDS(pm, sprintf("part-\%03d.rds", k))
#'
#' # then, in one session
#' pm <- merge_sweeps(lapply(sprintf("part-\%03d.rds", 1:100), readRDS))
#' ```
#' The merged map is the single call's, bit for bit, for a model that draws
#' no random numbers; for one that does, each part's points draw streams of
#' that part, and only the single call (on the scheduler with `cl =
#' "future"`) reproduces the single call's streams.
#'
#' @name rozuz-clusters
#' @seealso [parallel::makeCluster()], [parallel::stopCluster()],
#'   [merge_sweeps()], [stop_workers()]
NULL

# The most local workers a number `cl` may ask for.
max_local_workers <- function() {
  # detectCores() runs a command on some systems: asked once a session
  if (is.null(pool$cores)) {
    cores <- suppressWarnings(parallel::detectCores())
    pool$cores <- if (length(cores) != 1L || is.na(cores) || cores < 1) 1L else as.integer(cores)
  }
  pool$cores
}

# Checks `cl`: NULL, a cluster, a whole number of local workers within the
# cores of this machine, or the name of an engine ("future", "mirai") whose
# package is installed.  Returns NULL, the cluster, the number or the name.
check_cl <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(cl)
  if (is.character(cl) && length(cl) == 1L && cl %in% names(engines)) {
    if (!requireNamespace(cl, quietly = TRUE))
      stopf("cl = \"%s\" needs the %s package, which is not installed: install.packages(\"%s\")",
            cl, cl, cl, class = "rozuz_cluster_error")
    return(cl)
  }
  if (!is.numeric(cl) || length(cl) != 1L || !is.finite(cl) || cl != round(cl) || cl < 1)
    stopf(paste0("'cl' must be a whole number of at least 1 (local workers), a cluster from ",
                 "parallel::makeCluster(), \"future\", \"mirai\" or NULL"))
  limit <- max_local_workers()
  if (cl > limit)
    stopf(paste0("'cl' asks for %s local workers, more than the %d cores of this machine; ",
                 "to use more, make a cluster with parallel::makeCluster() and pass it as 'cl'"),
          format(cl, scientific = FALSE, big.mark = ","), limit)
  as.integer(cl)
}

# Functions run on workers before Rozuz is known to be there, so they must
# not refer to its namespace (unserializing them would load it).
plain <- function(f) {
  environment(f) <- baseenv()
  f
}

# A cluster given as a number of local workers is made here, with this
# session's library paths.  Its sockets send at once (TCP_NODELAY):
# otherwise an answer of more than a few kilobytes waits about 40 ms for the
# master's delayed acknowledgement, every round.
start_cluster <- function(n) {
  op <- options(socketOptions = "no-delay")
  on.exit(options(op))
  made <- parallel::makePSOCKcluster(
    n, rscript_args = c("-e", shQuote("options(socketOptions = \"no-delay\")")))
  parallel::clusterCall(made, plain(function(p) invisible(.libPaths(c(p, .libPaths())))),
                        .libPaths())
  made
}

# Stops each node on its own, so that a dead one does not keep the others
# running.
stop_cluster <- function(cl) {
  for (k in seq_along(cl))
    tryCatch(parallel::stopCluster(cl[k]), error = function(e) {
      # a dead node's socket is left open by stopCluster(); close it rather
      # than leave a warning to the garbage collector
      con <- cl[[k]]$con
      if (inherits(con, "connection")) try(close(con), silent = TRUE)
    })
}

# The local workers of a number `cl`, kept from one sweep to the next:
# starting them costs about half a second, more than many sweeps.  A sweep
# asking for another number has them restarted at that size; one that does
# not end cleanly (an interrupt, a worker lost halfway) stops them, and the
# next sweep starts new ones.
pool <- new.env(parent = emptyenv())

pool_cluster <- function(n) {
  # a forked copy of this session must not talk to its parent's workers
  if (!identical(pool$pid, Sys.getpid())) {
    pool$cl <- NULL
    pool$workers <- NULL
  }
  if (!is.null(pool$cl) && length(pool$cl) != n) stop_workers()
  if (is.null(pool$cl)) {
    if (is.null(pool$armed)) {
      # workers left at the end of the session are stopped, not left to
      # find their master gone
      reg.finalizer(pool, function(e) stop_workers(), onexit = TRUE)
      pool$armed <- TRUE
    }
    cl <- start_cluster(n)
    ctl <- new.env(parent = emptyenv())
    ctl$own <- TRUE
    ctl$hits <- 0L
    ctl$cl <- cl
    # what the workers are (their processes, for messages and interrupts),
    # asked once
    tryCatch(cluster_open(ctl), error = function(e) {
      stop_cluster(cl)
      stop(e)
    })
    pool$workers <- ctl$workers
    pool$pid <- Sys.getpid()
    pool$cl <- cl
  }
  pool$cl
}

#' Stop the local workers kept for sweeps
#'
#' A sweep given a number of local workers (`cl = 4`, say; see
#' [rozuz-clusters]) starts them at its first call and keeps them for the
#' calls after it, which then start at once. `stop_workers()` stops them
#' now, to free their memory; the next sweep on a number of workers starts
#' new ones. They are also stopped when R ends, when the package is
#' unloaded, when a sweep asks for another number of workers (they are
#' restarted at that number) and when a sweep on them is interrupted.
#' Clusters made with [parallel::makeCluster()] and the workers of a
#' `future` plan or of `mirai` daemons are not affected.
#'
#' @return The number of workers stopped (0 when none were running),
#'   invisibly.
#' @seealso [rozuz-clusters]
#' @examples
#' \donttest{
#' logistic <- model(file = model_example("logistic"))
#' r <- seq(2.8, 4, length.out = 200)
#' bd <- bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r, cl = 2)
#' # the same two workers, already running
#' bd <- bifurcation(logistic, var = c(x = 0.2), vary = "r", values = r, cl = 2)
#' stop_workers()
#' }
#' @export
stop_workers <- function() {
  cl <- if (identical(pool$pid, Sys.getpid())) pool$cl
  pool$cl <- NULL
  pool$workers <- NULL
  if (!is.null(cl)) stop_cluster(cl)
  invisible(length(cl))
}

.onUnload <- function(libpath) stop_workers()

# Workers of the pool left halfway through a round (an interrupt, an error
# while they computed) still owe answers: they are told to give up their
# chunks and stopped, at once.
drop_pool <- function(ctl) {
  interrupt_workers(ctl, seq_along(ctl$cl))
  if (identical(pool$cl, ctl$cl)) stop_workers() else stop_cluster(ctl$cl)
}

# Splits 1..n into `k` contiguous chunks of nearly equal size.
split_chunks <- function(n, k) {
  if (n == 0L) return(list())
  k <- as.integer(max(1L, min(k, n)))
  n <- as.integer(n)
  chunks_of(n %/% k + (seq_len(k) <= n %% k))
}

# Contiguous chunks of 1..sum(sizes), of these sizes in turn.
chunks_of <- function(sizes) {
  sizes <- as.integer(sizes[sizes > 0L])
  ends <- cumsum(sizes)
  .mapply(function(from, to) from:to, list(ends - sizes + 1L, ends), NULL)
}

# Splits 1..n into up to `slots` contiguous chunks for `workers` that each
# take the next chunk as they free up: in batches of one chunk a worker,
# each batch half of what is left and the last the rest, so that the last
# chunks are small and the workers finish together.
guided_chunks <- function(n, workers, slots) {
  if (n == 0L) return(list())
  batches <- slots %/% workers
  if (batches <= 1L || n <= slots) return(split_chunks(n, slots))
  sizes <- integer()
  left <- as.integer(n)
  for (b in seq_len(batches)) {
    take <- if (b < batches) (left + 1L) %/% 2L else left
    sizes <- c(sizes, take %/% workers + (seq_len(workers) <= take %% workers))
    left <- left - take
  }
  chunks_of(sizes)
}

worker_state <- new.env(parent = emptyenv())

# What a worker answers first: the token shows that the answer is to this
# call and not one left over from an abandoned call.
worker_probe <- plain(function(token) {
  list(token = token, pid = Sys.getpid(), host = Sys.info()[["nodename"]],
       no_delay = "no-delay" %in% getOption("socketOptions"),
       version = if (suppressWarnings(requireNamespace("Rozuz", quietly = TRUE)))
         as.character(getNamespaceVersion("Rozuz")) else NA_character_)
})

# The worker's error travels as plain data: its message, its classes and the
# fields of the package's conditions, so that the sweep raises it as the
# same kind of error.
worker_failure <- function(e)
  structure(list(message = conditionMessage(e), pid = Sys.getpid(), class = class(e),
                 fields = unclass(e)[intersect(names(e), condition_fields)]),
            class = "rozuz_worker_failure")

worker_setup <- function(script, fun, args, mode = TRUE, spill = NULL) {
  if (mode) rz(.Call(C_rozuz_worker_mode))
  worker_state$model <- NULL
  worker_state$fun <- fun
  worker_state$args <- args
  worker_state$spill <- if (!is.null(spill) && identical(spill$host, Sys.info()[["nodename"]]) &&
                            spill$pid != Sys.getpid() && dir.exists(spill$dir)) spill$dir
  tryCatch({
    worker_state$model <- worker_model(script)
    TRUE
  }, error = function(e) {
    e$message <- paste("could not load the model:", conditionMessage(e))
    worker_failure(e)
  })
}

# The model of a sweep.  A worker that loaded the same script for an earlier
# sweep computes on a copy of that model, which is as loaded: nothing an
# earlier sweep did to it carries over.
worker_model <- function(recipe) {
  held <- worker_state$loaded
  # the last sweep's copy is done with: freed now, a copy of a model that
  # neither draws nor keeps state is kept warm (its generated code compiled)
  # for the next copy
  last <- worker_state$copy
  worker_state$copy <- NULL
  if (!is.null(last)) try(.Call(C_rozuz_model_free, last), silent = TRUE)
  if (is.null(held) || !identical(held$recipe, recipe)) {
    worker_state$loaded <- NULL
    held <- list(recipe = recipe, model = model_from_recipe(recipe))
    worker_state$loaded <- held
  }
  m <- sweep_model(held$model, NULL)
  worker_state$copy <- .subset2(m, "handle")$ptr
  m
}

# An interrupt of the worker itself (from the master's second Ctrl-C, or a
# terminal's Ctrl-C, which reaches the whole process group) still answers,
# or the master would wait for the answer for ever.
worker_run <- function(idx) {
  stopped <- function(e) structure(list(pid = Sys.getpid()), class = "rozuz_worker_interrupted")
  tryCatch(do.call(worker_state$fun, c(list(worker_state$model, idx), worker_state$args)),
           # in worker mode an interrupted computation ends with this error
           error = function(e) if (is_interrupted(e)) stopped(e)
                               else worker_failure(e),
           interrupt = stopped)
}

# A chunk as a cluster's worker computes it: its result and the time it
# took, which sizes the chunks of the next round.  A failure comes back
# alone.
worker_chunk <- function(idx) {
  started <- proc.time()[[3L]]
  value <- worker_run(idx)
  if (inherits(value, c("rozuz_worker_interrupted", "rozuz_worker_failure"))) return(value)
  list(spill_value(value), proc.time()[[3L]] - started)
}

# What a round sends for each chunk: a call of worker_chunk() that is a few
# bytes long, where the function itself would be some kilobytes.
chunk_call <- plain(function(idx) get("worker_chunk", envir = asNamespace("Rozuz"))(idx))

# The first chunk of a sweep, on a worker that loads the model for it.
worker_setup_chunk <- function(idx, script, fun, args, spill) {
  set <- worker_setup(script, fun, args, TRUE, spill)
  if (!isTRUE(set)) return(set)
  worker_chunk(idx)
}

# Results travel through files when the workers share this machine with the
# master: R reads a socket a few kilobytes at a time, a file at once, and a
# large result comes through a file three times as fast.  The master makes
# the directory (spill_dir()); a worker that does not see it, or cannot
# write the file, answers through its socket.
spill_value <- function(value) {
  dir <- worker_state$spill
  if (is.null(dir) || utils::object.size(value) < 65536) return(value)
  worker_state$spilled <- if (is.null(worker_state$spilled)) 1 else worker_state$spilled + 1
  path <- file.path(dir, sprintf("%d-%.0f", Sys.getpid(), worker_state$spilled))
  written <- tryCatch({
    con <- file(path, "wb")
    on.exit(close(con))
    serialize(value, con, xdr = FALSE)
    TRUE
  }, error = function(e) FALSE, interrupt = function(e) FALSE)
  if (!written) {
    unlink(path)
    return(value)
  }
  structure(list(path = path), class = "rozuz_spilled")
}

# A result as it arrives: read from its file (and the file removed) when it
# came through one.
unspill <- function(v) {
  if (!inherits(v, "rozuz_spilled")) return(v)
  con <- file(v$path, "rb")
  on.exit({
    close(con)
    unlink(v$path)
  })
  unserialize(con)
}

# The directory of a sweep's result files, and what a worker needs to know
# that it is on this machine; removed with the files left in it by
# chunks whose results were dropped when the sweep ends.
spill_dir <- function() {
  dir <- tempfile("rozuz-sweep-")
  if (!dir.create(dir, showWarnings = FALSE)) return(NULL)
  list(dir = dir, host = Sys.info()[["nodename"]], pid = Sys.getpid())
}

# The chunks' results of a round of worker_chunk(), with the workers' time
# summed as attribute "took".  Each result is moved out of its answer, so
# that no second reference to it makes a later change copy it.
chunk_values <- function(answers) {
  took <- 0
  for (i in seq_along(answers)) {
    took <- took + answers[[i]][[2L]]
    v <- unspill(answers[[i]][[1L]])
    answers[[i]][1L] <- list(NULL)
    answers[i] <- list(v)
    v <- NULL
  }
  attr(answers, "took") <- took
  answers
}

new_token <- local({
  count <- 0
  function() {
    count <<- count + 1
    sprintf("%d-%.0f-%.6f", Sys.getpid(), count, as.numeric(Sys.time()))
  }
})

# Calls fun(m, idx, ...) for contiguous chunks idx of 1..n and returns the
# list of results in chunk order.  `fun` must be a function of this
# package's namespace (workers resolve it by reference), `...` plain data.
sweep_chunks <- function(m, n, fun, ..., cl = NULL, progress = NA, label = NULL) {
  args <- list(...)
  show <- check_progress(progress)
  cl <- check_cl(cl)
  if (n == 0L) return(list())
  bar <- if (show) cli::cli_progress_bar(name = label, total = n, clear = TRUE)
  tick <- function(k) if (show) cli::cli_progress_update(inc = k, id = bar)
  if (is.null(cl)) {
    if (!show) return(list(do.call(fun, c(list(m, seq_len(n)), args))))
    return(run_rounds(n, 1L, function(chunks) list(do.call(fun, c(list(m, chunks[[1L]]), args))),
                      tick))
  }
  if (is.character(cl)) return(engine_sweep(engines[[cl]](), m, n, fun, args, tick))
  ctl <- new.env(parent = emptyenv())
  ctl$own <- is.numeric(cl)
  ctl$hits <- 0L
  if (ctl$own) {
    # a sweep that ends halfway through a round leaves the workers owing
    # answers: they are stopped, and the next sweep starts new ones
    on.exit(if (isTRUE(ctl$busy)) drop_pool(ctl), add = TRUE)
    ctl$cl <- pool_cluster(cl)
    ctl$workers <- pool$workers
  } else {
    ctl$cl <- cl
    cluster_open(ctl)
  }
  spill <- spill_dir()
  if (!is.null(spill)) on.exit(unlink(spill$dir, recursive = TRUE), add = TRUE)
  setup <- list(model_recipe(m), fun, args, spill)
  # Workers whose sockets send at once can take several chunks a round,
  # each taking the next as it answers, so that cheap and dear parts of the
  # sweep even out within the round.
  balance <- all(vapply(ctl$workers, `[[`, TRUE, "no_delay"))
  first <- TRUE
  withCallingHandlers(
    run_rounds(n, length(ctl$cl) * if (balance) 6L else 1L, function(chunks) {
      if (first) {
        first <<- FALSE
        return(chunk_values(first_round(ctl, chunks, setup)))
      }
      chunk_values(cluster_round(ctl, chunks, chunk_call, balance = balance))
    }, tick, workers = length(ctl$cl)),
    # Ctrl-C stops workers kept for a number, between rounds too
    interrupt = function(e) if (ctl$own) ctl$busy <- TRUE)
}

# The first round of a sweep also loads the model on every worker (it has
# one point a worker, or all the points when there are fewer).  Workers kept
# for a number of which one died since the last sweep are started anew,
# and the round made again.
first_round <- function(ctl, chunks, setup) {
  run <- function() do.call(cluster_round, c(list(ctl, chunks, worker_setup_chunk), setup))
  if (!ctl$own) return(run())
  answers <- tryCatch(run(), rozuz_cluster_error = function(e) {
    # only a round whose connections broke leaves the workers busy
    if (!isTRUE(ctl$busy)) stop(e)
    NULL
  })
  if (!is.null(answers)) return(answers)
  n <- length(ctl$cl)
  stop_workers()
  ctl$cl <- pool_cluster(n)
  ctl$workers <- pool$workers
  ctl$busy <- FALSE
  run()
}

# Runs the sweep in rounds of up to `slots` contiguous chunks of 1..n for
# `workers` that each take the next chunk as they free up.  A round's
# results may say (attribute "took") how much of the workers' time it took,
# else its time counts for each worker.  The first round is one point a
# worker; each later one is sized from the speed of the one before to take
# about a third of a second: long enough that the wait between rounds costs
# little, short enough that the bar moves and an interrupt held until the
# end of a round is not held long.  A first point far cheaper than the rest
# makes one long round, after which the rounds are sized right again.
run_rounds <- function(n, slots, round, tick, workers = slots) {
  out <- list()
  share <- 1
  done <- 0L
  while (done < n) {
    k <- as.integer(min(n - done, share * workers))
    chunks <- lapply(guided_chunks(k, workers, slots), `+`, done)
    started <- proc.time()[[3L]]
    values <- round(chunks)
    took <- attr(values, "took")
    if (is.null(took)) took <- (proc.time()[[3L]] - started) * workers
    out <- c(out, values)
    done <- done + k
    tick(k)
    share <- max(1, floor(k / max(took, 1e-6) / 3))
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
  handle$ptr <- rz(.Call(C_rozuz_model_clone, model_ptr(m)))
  m[["handle"]] <- handle
  m
}

# The seeds of the points numbered `index` (from 0, in the sweep's own order)
# of a sweep seeded with `base`.  A seed is a function of these two alone, so
# a point draws the same random numbers whichever chunk or worker computes
# it, and two points of one sweep never share a stream.
point_seeds <- function(base, index) rz(.Call(C_rozuz_sweep_seeds, base, as.double(index)))

# Checks the cluster (every worker answers this call, has this version of
# Rozuz) and loads the model and the chunk function on every worker.
cluster_open <- function(ctl) {
  answers <- cluster_probe(ctl)
  ctl$workers <- answers
  version <- vapply(answers, `[[`, "", "version")
  here <- as.character(getNamespaceVersion("Rozuz"))
  missing <- which(is.na(version))
  if (length(missing)) {
    lib <- dirname(getNamespaceInfo("Rozuz", "path"))
    abort(sprintf(paste0("Rozuz is not installed on cluster %s (%s): install it there, or add ",
                         "its library to the workers' paths, e.g. ",
                         "parallel::clusterEvalQ(cl, .libPaths(\"%s\"))"),
                  worker_names(missing), worker_where(ctl, missing), lib),
          "rozuz_cluster_error", workers = missing)
  }
  other <- which(version != here)
  if (length(other))
    abort(sprintf(paste0("cluster %s %s Rozuz %s, this session %s; install the same version ",
                         "on every worker"),
                  worker_names(other), if (length(other) > 1L) "have" else "has",
                  paste(unique(version[other]), collapse = ", "), here),
          "rozuz_cluster_error", workers = other)
  invisible(TRUE)
}

# Every worker answers this call with what it is; one that answers with an
# earlier call's result is refused.
cluster_probe <- function(ctl) {
  token <- new_token()
  answers <- cluster_round(ctl, rep(list(token), length(ctl$cl)), worker_probe)
  stale <- which(!vapply(answers, function(a) is.list(a) && identical(a$token, token), TRUE))
  if (length(stale))
    stopf(paste0("cluster %s answered with the result of an earlier call that was interrupted ",
                 "and not waited for; the cluster cannot be used: stop it with ",
                 "parallel::stopCluster() and make a new one"), worker_names(stale),
          class = "rozuz_cluster_error")
  answers
}

worker_names <- function(k) {
  if (length(k) == 1L) sprintf("worker %d", k)
  else sprintf("workers %s and %d", paste(k[-length(k)], collapse = ", "), k[length(k)])
}

worker_where <- function(ctl, k) {
  paste(vapply(k, function(i) {
    w <- ctl$workers[[i]]
    sprintf("process %d on %s", w$pid, w$host)
  }, ""), collapse = "; ")
}

# One round: x[[k]] goes to worker k as fun(x[[k]], ...) (with `balance`,
# to the next worker free), and the answers come back in order.  On a cluster the caller keeps, Ctrl-C is noted and the
# round waits for its answers (a second one also interrupts the local
# workers' calls; a third stops waiting); the noted interrupt is raised once
# the round is in.
cluster_round <- function(ctl, x, fun, ..., balance = FALSE) {
  nodes <- ctl$cl[seq_len(min(length(x), length(ctl$cl)))]
  apply <- if (balance) parallel::clusterApplyLB else parallel::clusterApply
  hold <- function(e) {
    if (ctl$own) return()
    ctl$hits <- ctl$hits + 1L
    if (ctl$hits == 2L) interrupt_workers(ctl, seq_along(nodes))
    if (ctl$hits <= 2L && !is.null(findRestart("resume"))) invokeRestart("resume")
  }
  # left by an interrupt that was not held (the third, or one that came while
  # an earlier one was being handled)
  waited <- FALSE
  on.exit(if (!waited && !ctl$own)
    warning("the sweep stopped waiting for its cluster, whose workers still owe answers; ",
            "later sweeps refuse that cluster: stop it with parallel::stopCluster() and ",
            "make a new one", call. = FALSE))
  ctl$busy <- TRUE
  value <- withCallingHandlers(
    tryCatch(apply(nodes, x, fun, ...), error = function(e) e),
    interrupt = hold)
  waited <- TRUE
  # a round whose connections broke leaves the workers' state unknown
  ctl$busy <- inherits(value, "error")
  if (inherits(value, "error")) cluster_broken(ctl, value)
  if (ctl$hits > 0L) raise_interrupt()
  stopped <- Find(function(v) inherits(v, "rozuz_worker_interrupted"), value)
  if (!is.null(stopped))
    stopf("cluster %s was interrupted (not by this session); the sweep cannot go on",
          worker_of(ctl, stopped$pid), class = "rozuz_cluster_error")
  failed <- Find(function(v) inherits(v, "rozuz_worker_failure"), value)
  if (!is.null(failed))
    worker_abort(sprintf("cluster %s failed: %s", worker_of(ctl, failed$pid), failed$message),
                 failed)
  value
}

# The worker of process `pid`, by its number once the probe has told them.
worker_of <- function(ctl, pid) {
  k <- match(pid, vapply(ctl$workers, function(w) as.integer(w$pid), 0L))
  if (is.na(k)) sprintf("worker (process %d)", pid) else worker_names(k)
}

# Sends SIGINT to the workers of round `k` that run on this machine.
interrupt_workers <- function(ctl, k) {
  if (.Platform$OS.type != "unix" || is.null(ctl$workers)) return(invisible())
  here <- Sys.info()[["nodename"]]
  for (w in ctl$workers[k])
    if (identical(w$host, here)) tools::pskill(w$pid, tools::SIGINT)
  invisible()
}

# Raises the interrupt that a round held: a real one where a process can
# signal itself, else the same condition and a return to the top level.
raise_interrupt <- function() {
  if (.Platform$OS.type == "unix") {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    for (i in 1:100) Sys.sleep(0.01)
  }
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  invokeRestart("abort")
}

# A round failed without an answer (a worker's connection broke): finds the
# workers that no longer answer and says which.
cluster_broken <- function(ctl, e) {
  cl <- ctl$cl
  ping <- plain(function() TRUE)
  dead <- which(vapply(seq_along(cl), function(k)
    inherits(tryCatch(parallel::clusterCall(cl[k], ping), error = function(e) e), "error"), TRUE))
  if (!length(dead))
    stopf("the cluster failed: %s", conditionMessage(e), class = "rozuz_cluster_error")
  where <- if (is.null(ctl$workers)) "" else sprintf(" (%s)", worker_where(ctl, dead))
  stopf(paste0("cluster %s%s stopped answering: %s died, lost %s connection or was left ",
               "halfway through an answer by an abandoned call (%s). %s"),
        worker_names(dead), where, if (length(dead) > 1L) "they have" else "it has",
        if (length(dead) > 1L) "their" else "its", trimws(conditionMessage(e)),
        if (ctl$own) "The sweep cannot go on; the next sweep starts new workers"
        else paste("The cluster cannot be used further; stop it with parallel::stopCluster()",
                   "and make a new one"),
        class = "rozuz_cluster_error")
}

# The fields of the package's conditions that a worker's error carries back.
condition_fields <- c("kind", "script_message", "line", "needed", "limit", "step", "time",
                      "state", "cell", "point")

# Raises a worker's error here, as its own kind of the package's errors (a
# script error in a chunk stays one), or as a cluster error.
worker_abort <- function(message, failed) {
  own <- failed$class[seq_len(max(0L, match("rozuz_error", failed$class, 0L) - 1L))]
  do.call(abort, c(list(message, if (length(own)) own else "rozuz_cluster_error"),
                   failed$fields))
}

# ---- sweeps on the futureverse and on mirai ----
#
# An engine takes tasks and gives their answers back in any order; the sweep
# streams chunks through it and puts the answers back in order.  Workers are
# not addressed one by one (a plan may start a scheduler job per task), so
# every task carries the model's script and the chunk's arguments, and a
# worker that runs several tasks of one sweep loads the model once.

# A task as it runs on a worker: plain, so that a worker without Rozuz
# answers with that fact instead of failing to read the task.
engine_task <- plain(function(job, idx) {
  started <- proc.time()[[3L]]
  version <- if (suppressWarnings(requireNamespace("Rozuz", quietly = TRUE)))
    as.character(getNamespaceVersion("Rozuz")) else NA_character_
  run <- if (identical(version, job$version))
    get("engine_run", envir = asNamespace("Rozuz"))(job, idx)
  list(value = run$value, took = if (is.null(run)) 0 else run$took, version = version,
       pid = Sys.getpid(), host = Sys.info()[["nodename"]],
       busy = proc.time()[[3L]] - started)
})

# The chunk's result and the time its computation took (without loading the
# model, which the chunk sizes must not learn from).  The task says how long
# it was on the worker in all (`busy`), so that what the engine adds (its
# latency) is told apart from a worker's first load of the package.
engine_run <- function(job, idx) {
  if (!identical(worker_state$token, job$token)) {
    worker_state$token <- NULL
    # no worker mode: these workers' connections are the engine's, and a
    # plan may run the task in this very session
    set <- worker_setup(job$script, unserialize(job$fun), job$args, mode = FALSE,
                        spill = job$spill)
    if (!isTRUE(set)) return(list(value = set, took = 0))
    worker_state$token <- job$token
  }
  started <- proc.time()[[3L]]
  value <- worker_run(idx)
  if (!inherits(value, c("rozuz_worker_interrupted", "rozuz_worker_failure")))
    value <- spill_value(value)
  list(value = value, took = proc.time()[[3L]] - started)
}

# Each engine: its workers, how many tasks to keep out at once, and
# submit / done / value / cancel for one task.
engines <- list(
  future = function() {
    workers <- future::nbrOfWorkers()
    # a scheduler plan may say Inf: keep a bounded number of jobs out
    workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else 100L
    list(label = "the future plan", workers = workers,
         # future() waits for a free worker, so no more tasks than workers
         slots = workers,
         # the task and its data are in the call itself: a cluster plan
         # sends each global in a round trip of its own
         submit = function(job, idx)
           future::future(as.call(list(engine_task, job, idx)), substitute = FALSE,
                          lazy = FALSE, seed = FALSE, globals = FALSE, packages = NULL),
         # without waiting: a cluster future's resolved() waits for its
         # answer 10 ms by default, and the sweep polls each task in turn
         done = function(h) tryCatch(future::resolved(h, timeout = 0), error = function(e) TRUE),
         value = function(h) tryCatch(future::value(h), error = function(e)
           structure(list(message = conditionMessage(e)),
                     class = if (inherits(e, "FutureError")) "rozuz_engine_lost"
                             else "rozuz_engine_failed")),
         cancel = function(handles) invisible())
  },
  mirai = function() {
    workers <- mirai::status()$connections
    if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) || workers < 1)
      stopf(paste0("cl = \"mirai\" runs on the daemons set with mirai::daemons(), and none ",
                   "are connected: call mirai::daemons() first, e.g. mirai::daemons(4)"),
            class = "rozuz_cluster_error")
    workers <- as.integer(workers)
    expr <- quote(task(job, idx))
    list(label = "the mirai daemons", workers = workers,
         # one task queued behind each running one, so no daemon waits for
         # the master between chunks
         slots = 2L * workers,
         submit = function(job, idx)
           mirai::mirai(.expr = expr, .args = list(task = engine_task, job = job, idx = idx)),
         done = function(h) !mirai::unresolved(h),
         value = function(h) {
           v <- h$data
           if (mirai::is_mirai_error(v))
             structure(list(message = conditionMessage(v)), class = "rozuz_engine_failed")
           else if (mirai::is_error_value(v))
             structure(list(message = tryCatch(nng_message(v), error = function(e) "")),
                       class = "rozuz_engine_lost")
           else v
         },
         cancel = function(handles) for (h in handles) try(mirai::stop_mirai(h), silent = TRUE))
  })

# The text of an error value of mirai (an integer code of its transport).
nng_message <- function(v) {
  text <- utils::capture.output(print(v))
  trimws(paste(sub("^'errorValue' int ", "", text), collapse = " "))
}

# Runs the sweep on an engine: chunks of 1..n, contiguous and in order, go
# out as workers free up, and the answers come back in order.  The first
# chunks are one point each; the speed they show sizes the rest: none longer
# than half an even share of what is left, so that the chunks shrink as the
# sweep ends and the workers finish together, nor than a second; none so
# short that what a task costs beyond its computation (sending it, reading
# its answer: the engine's latency, and the master's own time, which the
# workers wait for in turn) is more than a fifth of it.  So a scheduler's
# jobs, which take seconds to start, run minutes.
engine_sweep <- function(engine, m, n, fun, args, tick) {
  spill <- spill_dir()
  if (!is.null(spill)) on.exit(unlink(spill$dir, recursive = TRUE), add = TRUE)
  job <- list(token = new_token(), version = as.character(getNamespaceVersion("Rozuz")),
              script = model_recipe(m), fun = serialize(fun, NULL), args = args,
              spill = spill)
  flying <- list()
  on.exit(if (length(flying)) engine$cancel(lapply(flying, `[[`, "handle")), add = TRUE,
          after = FALSE)
  out <- list()
  first <- integer()
  sent <- 0L
  lag <- Inf
  # a worker's seconds per point, and the master's per task
  rate <- NA_real_
  cost <- 0
  while (sent < n || length(flying)) {
    while (sent < n && length(flying) < engine$slots) {
      k <- if (is.na(rate)) 1L else {
        least <- max(5 * (lag + cost), 1.5 * engine$workers * cost) / rate
        share <- ceiling((n - sent) / (2 * engine$workers))
        as.integer(min(n - sent, max(1, ceiling(least), min(share, floor(1 / rate)))))
      }
      idx <- sent + seq_len(k)
      started <- proc.time()[[3L]]
      # a worker that died before its task went out fails the sending
      handle <- tryCatch(engine$submit(job, idx), error = function(e) {
        if (inherits(e, "FutureError")) engine_lost(engine, conditionMessage(e))
        stopf("a task of the sweep could not be sent to %s: %s", engine$label,
              trimws(conditionMessage(e)), class = "rozuz_cluster_error")
      })
      now <- proc.time()[[3L]]
      flying[[length(flying) + 1L]] <- list(handle = handle, idx = idx, sent = now,
                                           cost = now - started)
      sent <- sent + k
    }
    ready <- which(vapply(flying, function(f) isTRUE(engine$done(f$handle)), NA))
    if (!length(ready)) {
      Sys.sleep(0.002)
      next
    }
    for (r in ready) {
      f <- flying[[r]]
      started <- proc.time()[[3L]]
      a <- engine_answer(engine, f$handle)
      cost <- if (length(out)) (cost + f$cost + proc.time()[[3L]] - started) / 2
              else f$cost + proc.time()[[3L]] - started
      out[[length(out) + 1L]] <- a$value
      first <- c(first, f$idx[1L])
      lag <- min(lag, max(0, proc.time()[[3L]] - f$sent - a$busy))
      k <- length(f$idx)
      rate <- if (is.na(rate)) max(a$took, 1e-6) / k else (rate + max(a$took, 1e-6) / k) / 2
      tick(k)
    }
    flying <- flying[-ready]
  }
  out[order(first)]
}

engine_lost <- function(engine, message)
  stopf(paste0("a worker of %s stopped answering: it has died or lost its connection (%s). ",
               "The sweep cannot go on"), engine$label, trimws(message),
        class = "rozuz_cluster_error")

# The answer of one task, or the error that ends the sweep.
engine_answer <- function(engine, handle) {
  a <- engine$value(handle)
  if (inherits(a, "rozuz_engine_lost")) engine_lost(engine, a$message)
  if (inherits(a, "rozuz_engine_failed") || !is.list(a) || is.null(a$pid))
    stopf("a task of the sweep failed on %s: %s", engine$label,
          if (is.list(a) && is.character(a$message)) trimws(a$message) else "no answer",
          class = "rozuz_cluster_error")
  where <- sprintf("process %d on %s", a$pid, a$host)
  here <- as.character(getNamespaceVersion("Rozuz"))
  if (is.na(a$version)) {
    lib <- dirname(getNamespaceInfo("Rozuz", "path"))
    stopf(paste0("Rozuz is not installed on a worker of %s (%s): install it there, or add ",
                 "its library \"%s\" to the workers' library paths"), engine$label, where, lib,
          class = "rozuz_cluster_error")
  }
  if (!identical(a$version, here))
    stopf("a worker of %s (%s) has Rozuz %s, this session %s; install the same version on every worker",
          engine$label, where, a$version, here, class = "rozuz_cluster_error")
  v <- a$value
  if (inherits(v, "rozuz_spilled")) {
    a$value <- unspill(v)
    return(a)
  }
  if (inherits(v, "rozuz_worker_interrupted"))
    stopf("a worker of %s (%s) was interrupted; the sweep cannot go on", engine$label, where,
          class = "rozuz_cluster_error")
  if (inherits(v, "rozuz_worker_failure"))
    worker_abort(sprintf("a worker of %s (%s) failed: %s", engine$label, where, v$message), v)
  a
}

#' Merge the parts of a sweep
#'
#' A sweep too large for one call (or one job of a scheduler) can be cut by
#' its values: each part is the same call with a contiguous block of the
#' values of one swept parameter, the other arguments unchanged.
#' `merge_sweeps()` puts the parts together, in the order given, into the
#' result of the call over all the values: for a model that draws no random
#' numbers that is the single call's result, bit for bit. Each point of a
#' sweep draws from a stream derived from `seed` and its place in the part,
#' so a model that draws random numbers gives a realisation of its own; to
#' have the single call's streams, make the single call on a scheduler with
#' `cl = "future"` (see [rozuz-clusters]).
#'
#' The parts of a [bifurcation()] (with `continue = FALSE`) split `values`.
#' Those of a [period_map()] or a two-parameter [lyapunov_map()] split the
#' values of one parameter and share those of the other; those of a
#' one-parameter [lyapunov_map()] split its values. [find_cycles()] has no
#' merge: its searches are reduced to distinct cycles in one piece.
#'
#' @param ... The parts: results of one of [bifurcation()], [period_map()]
#'   and [lyapunov_map()], or one list of them.
#' @return The result of the sweep over all the values, of the class of the
#'   parts.
#' @seealso [rozuz-clusters] for running the parts on a scheduler.
#' @examples
#' henon <- model(file = model_example("henon"))
#' a <- seq(1, 1.4, length.out = 40)
#' b <- seq(0, 0.3, length.out = 30)
#' part <- function(a) period_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
#'                                values = list(a = a, b = b), transient = 200)
#' parts <- lapply(split(a, rep(1:4, each = 10)), part)
#' identical(merge_sweeps(parts), part(a))
#' @export
merge_sweeps <- function(...) {
  parts <- list(...)
  if (length(parts) == 1L && is.list(parts[[1L]]) && is.null(attr(parts[[1L]], "class")))
    parts <- parts[[1L]]
  parts <- unname(parts)
  kinds <- c("rozuz_bifurcation", "rozuz_period_map", "rozuz_lyapunov_map")
  kind <- if (length(parts)) class(parts[[1L]])[1L]
  if (!length(parts) || !kind %in% kinds ||
      !all(vapply(parts, function(p) identical(class(p)[1L], kind), NA)))
    stopf(paste0("merge_sweeps() takes one or more results of one of bifurcation(), ",
                 "period_map() and lyapunov_map(), all of one kind"))
  if (length(parts) == 1L) return(parts[[1L]])
  switch(kind,
         rozuz_bifurcation = merge_bifurcations(parts),
         rozuz_period_map = merge_grids(parts, "periods", "outcome", "parameters"),
         rozuz_lyapunov_map = merge_lyapunov_maps(parts))
}

# Refuses parts that differ in anything but the fields they split.
same_sweep <- function(parts, split) {
  rest <- lapply(parts, function(p) unclass(p)[setdiff(names(p), split)])
  bad <- which(!vapply(rest[-1L], identical, NA, rest[[1L]]))
  if (length(bad)) {
    first <- rest[[bad[1L] + 1L]]
    fields <- names(rest[[1L]])[!mapply(identical, rest[[1L]], first[names(rest[[1L]])])]
    stopf(paste0("part %d is not a part of the same sweep as part 1: it differs in %s; ",
                 "the parts of a sweep differ in their values alone"), bad[1L] + 1L,
          quote_names(if (length(fields)) fields else setdiff(names(first), names(rest[[1L]]))))
  }
  invisible(TRUE)
}

merge_bifurcations <- function(parts) {
  same_sweep(parts, c("values", "states", "failed"))
  x <- parts[[1L]]
  if (isTRUE(x$continue))
    stopf(paste0("the parts of a diagram with continue = TRUE do not merge: each value ",
                 "starts from the last state of the one before, across the parts too"))
  ns <- if (is.null(x$starts)) 1L else nrow(x$starts)
  nvs <- vapply(parts, function(p) length(p$values), 0L)
  nv <- sum(nvs)
  # start by start, the parts' columns side by side
  states <- unlist(lapply(seq_len(ns), function(s)
    lapply(seq_along(parts), function(k)
      parts[[k]]$states[(s - 1) * x$keep * nvs[k] + seq_len(x$keep * nvs[k])])),
                   use.names = FALSE)
  x$values <- unlist(lapply(parts, `[[`, "values"), use.names = FALSE)
  x$states <- if (is.null(states)) double() else states
  dim(x$states) <- if (is.null(x$starts)) c(x$keep, nv) else c(x$keep, nv, ns)
  x$failed <- if (is.null(x$starts)) unlist(lapply(parts, `[[`, "failed"), use.names = FALSE)
              else do.call(rbind, lapply(parts, `[[`, "failed"))
  x
}

# The parts of a grid share one side's values and split the other's.
merge_grids <- function(parts, fields, factors, names_field) {
  x <- parts[[1L]]
  shared <- vapply(1:2, function(k)
    all(vapply(parts, function(p) identical(p$values[[k]], x$values[[k]]), NA)), NA)
  if (!any(shared))
    stopf(paste0("the parts of a grid share the values of one parameter and split the ",
                 "other's; these differ in both"))
  along <- if (shared[2L]) 1L else 2L
  keys <- c(fields, factors, "values")
  same_sweep(lapply(parts, function(p) {
    p$values <- p$values[-along]
    p
  }), setdiff(keys, "values"))
  bind <- if (along == 1L) rbind else cbind
  for (f in fields) x[[f]] <- do.call(bind, lapply(parts, `[[`, f))
  for (f in factors) {
    codes <- do.call(bind, lapply(parts, function(p) unclass(p[[f]])))
    attributes(codes) <- NULL
    levels <- levels(x[[f]])
    x[[f]] <- factor(levels[codes], levels = levels)
    dim(x[[f]]) <- dim(x[[fields[1L]]])
  }
  x$values[[along]] <- unlist(lapply(parts, function(p) p$values[[along]]), use.names = FALSE)
  x
}

merge_lyapunov_maps <- function(parts) {
  # the automatic Jacobian refused in one part was refused in the whole
  verdicts <- vapply(parts, `[[`, "", "jacobian")
  parts <- lapply(parts, function(p) {
    if ("numeric" %in% verdicts) p$jacobian <- "numeric"
    p
  })
  x <- parts[[1L]]
  if (length(x$vary) == 2L) return(merge_grids(parts, "lambda", NULL, "vary"))
  same_sweep(parts, c("lambda", "values"))
  x$lambda <- unlist(lapply(parts, `[[`, "lambda"), use.names = FALSE)
  x$values[[1L]] <- unlist(lapply(parts, function(p) p$values[[1L]]), use.names = FALSE)
  x
}
