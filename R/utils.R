# Shared argument checks.

# A bad argument, unless `class` says otherwise; the conditions section below
# says how errors are raised.
stopf <- function(fmt, ..., class = "rozuz_argument_error") abort(sprintf(fmt, ...), class)

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

# stats::setNames() without the lookup through `::`, for results made often.
named <- function(x, nm) {
  names(x) <- nm
  x
}

# Matches a numeric vector to a model's names: named entries by name, an
# unnamed vector in model order.  Returns a plain double vector in model order.
match_values <- function(x, names, arg, what) {
  n <- length(names)
  if (is.null(x) && n == 0L) return(double())
  if (!is.numeric(x))
    stopf("'%s' must be a numeric vector of %s, not %s", arg, what, describe_type(x))
  keys <- names(x)
  if (is.null(keys)) {
    if (length(x) != n)
      stopf("'%s' must hold %d %s (%s), not %d", arg, n, what,
            if (n) quote_names(names) else "none", length(x))
  } else if (!identical(keys, names)) {
    if (anyNA(keys) || !all(nzchar(keys)))
      stopf("'%s' has unnamed entries; name all of them or none", arg)
    if (anyDuplicated(keys))
      stopf("'%s' names %s more than once", arg, quote_names(unique(keys[duplicated(keys)])))
    pos <- match(keys, names)
    if (anyNA(pos))
      stopf("'%s' has %s, which the model does not have (its %s: %s)", arg,
            quote_names(keys[is.na(pos)]), what, if (n) quote_names(names) else "none")
    if (length(keys) < n) stopf("'%s' lacks a value for %s", arg, quote_names(names[-pos]))
    x <- x[match(names, keys)]
  }
  x <- as.double(x)
  bad <- !is.finite(x)
  if (any(bad))
    stopf("'%s' has a non-finite value for %s", arg, quote_names(names[bad]))
  x
}

describe_type <- function(x) {
  if (is.null(x)) "NULL" else paste0("an object of class '", class(x)[1L], "'")
}

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    stopf("'%s' must be a single string", arg)
  x
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stopf("'%s' must be TRUE or FALSE", arg)
  x
}

check_count <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min ||
      x > .Machine$integer.max)
    stopf("'%s' must be a whole number of at least %d and at most %d", arg, min,
          .Machine$integer.max)
  as.integer(x)
}

# A finite number, at least 0 (or above 0 with positive = TRUE).
check_real <- function(x, arg, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0 || (positive && x == 0))
    stopf("'%s' must be a %s", arg, if (positive) "positive finite number" else "finite number of at least 0")
  as.double(x)
}

# Two finite numbers, the second greater than the first by a finite width.
check_limits <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 2L || !all(is.finite(x)) || !(x[2L] > x[1L]) ||
      !is.finite(x[2L] - x[1L]))
    stopf("'%s' must be two finite numbers, the second greater than the first", arg)
  as.double(x)
}

# A seed for a script's generator: a whole number in the int range.
check_seed <- function(seed, null_ok = FALSE) {
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max)
    stopf("'seed' must be %sa whole number between %d and %d", if (null_ok) "NULL or " else "",
          -.Machine$integer.max, .Machine$integer.max)
  as.integer(seed)
}

check_progress <- function(progress) {
  if (!is.logical(progress) || length(progress) != 1L)
    stopf("'progress' must be TRUE, FALSE or NA (a bar in interactive sessions)")
  if (is.na(progress)) interactive() else progress
}

# Drives work that a binding does in batches of one .Call each, so that R's
# interrupt and the progress bar live between batches.  Batches grow until
# one takes about a tenth of a second (from `first` units, at most `most`).
#
# Counting (budget = FALSE): `run(n)` does up to n units and returns how many
# units are done in all; the loop ends when that reaches `total` (at once
# for a total of 0).
#
# Budget (budget = TRUE), for work whose units (steps) do not say how far
# it got (error-controlled steps, the crossings of a section): `run(n)` may
# take n steps and returns how far the work is in all, in the units of
# `total` (a time, a count of crossings); the loop runs at least once and
# ends when that reaches `total`, so a run returns Inf to stop early.  The
# bar shows progress when `total` is finite and above 0.
#
# Either way a batch hands back its result itself (into the caller's
# environment); a batch that failed raises its failure with report_failure()
# before it returns.
drive_batches <- function(run, total, progress = NA, label = NULL, first = 1000,
                          budget = FALSE, most = Inf) {
  show <- check_progress(progress) && is.finite(total) && (total > 0 || !budget)
  if (show)
    cli::cli_progress_bar(name = label, total = total, clear = TRUE)
  done <- 0
  batch <- max(1, first)
  while (budget || done < total) {
    started <- proc.time()[[3L]]
    done <- run(if (budget) batch else min(batch, total - done))
    took <- proc.time()[[3L]] - started
    # a batch far below the aim grows towards it (at most 32-fold), so that
    # short calls pay few batches
    if (took < 0.05) batch <- min(batch * max(2, min(32, floor(0.1 / took))), most)
    else if (took > 0.2) batch <- max(1, floor(batch / 2))
    if (show) cli::cli_progress_update(set = min(done, total))
    if (budget && done >= total) break
  }
  invisible(done)
}

# The failure a batch handed back (the attribute `failure` of its result),
# or NULL.
batch_failure <- function(x) attr(x, "failure", exact = TRUE)

# The seed of a model copy's generator: `seed`, or without one a seed drawn
# from R's generator, so that set.seed() makes the call reproducible and two
# calls give two realisations.
# The binding draws it as sample.int(.Machine$integer.max, 1L) would, with
# the same effect on R's stream, without that closure's checks.
draw_seed <- function(seed) {
  if (is.null(seed)) .Call(C_rozuz_draw_seed) else check_seed(seed, null_ok = TRUE)
}

# The number of steps of size `step` in `span` (the value of argument
# `arg`): a whole multiple, within a relative 1e-9 for rounding, or an error.
# At most `most` steps: an integer for the int-counted trajectories, a double
# for the flow exponents, which count their steps in 64 bits.
steps_over <- function(span, step, arg, most = .Machine$integer.max) {
  k <- span / step
  # format() costs more than the rest: only for the messages
  limit <- function() format(most, big.mark = "", scientific = most > .Machine$integer.max)
  if (!is.finite(k))
    stopf("'%s' covers too many steps of %s to count; at most %s are possible", arg,
          format(step), limit())
  whole <- round(k)
  if (abs(k - whole) > 1e-9 * max(1, k))
    stopf("'%s' (%s) is not a whole multiple of 'step' (%s)", arg, format(span), format(step))
  if (whole > most)
    stopf("'%s' covers %s steps of %s; at most %s are possible", arg, format(whole),
          format(step), limit())
  if (most <= .Machine$integer.max) as.integer(whole) else whole
}

# ---- memory ----

# Peak memory of each analysis as a multiple of the size of its result: the
# copies R makes while the result is gathered and reshaped, and the core's
# own buffers.  Measured (peak resident size over result size) by
# tools/memory-peaks.R, and rounded up.
memory_peak_factors <- c(trajectory = 2.2, bifurcation = 3.2, period_map = 3.2, basin = 1.5,
                         lyapunov_map = 7.5, find_cycles = 3, lyapunov = 1)

# Refuses a call of `what` whose result takes `result_bytes` (and whose
# other buffers take `extra_bytes`) when its estimated peak exceeds the
# memory limit, before anything is allocated: past physical memory there is
# no error to catch, the system's out-of-memory killer ends the session.
check_memory <- function(what, result_bytes, extra_bytes = 0) {
  need <- result_bytes * memory_peak_factors[[what]] + extra_bytes
  # below this, reading the system's figures costs more than it is worth
  if (is.null(getOption("rozuz.memory_limit")) && need < 2^26) return(invisible(need))
  limit <- memory_limit()
  if (need > limit$bytes) {
    msg <- sprintf(paste0("%s() would need about %s of memory, more than the limit of %s (%s): ",
                          "ask for a smaller result, or set options(rozuz.memory_limit = bytes)"),
                   what, format_bytes(need), format_bytes(limit$bytes), limit$source)
    abort(msg, "rozuz_size_error", needed = need, limit = limit$bytes)
  }
  invisible(need)
}

# The memory a call may use: the option rozuz.memory_limit (bytes; Inf for
# no limit), otherwise 80% of the memory the process can get without
# swapping or being killed.  Where that is unknown there is no limit.
memory_limit <- function() {
  opt <- getOption("rozuz.memory_limit")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt <= 0)
      stopf("option 'rozuz.memory_limit' must be a positive number of bytes (Inf for no limit)")
    return(list(bytes = as.double(opt), source = "options(rozuz.memory_limit)"))
  }
  free <- system_memory()
  if (is.na(free$bytes)) return(list(bytes = Inf, source = "no limit"))
  list(bytes = 0.8 * free$bytes, source = sprintf("80%% of the %s", free$what))
}

# The memory this process can get now: the least of what the system has
# available (Linux: MemAvailable, or MemTotal on kernels without it; macOS:
# the physical memory), what is left under the address-space limit (ulimit
# -v) and what is left under the memory limit of the process's control
# group and of each group above it (a Slurm job's, a container's): past
# either limit the kernel refuses or kills, whatever the machine has free.
# NA where none is known.  The paths are arguments so that tests can hand
# in files of their own.
system_memory <- function(meminfo = "/proc/meminfo", limits = "/proc/self/limits",
                          status = "/proc/self/status", cgroup = "/proc/self/cgroup",
                          cgroup_root = "/sys/fs/cgroup") {
  found <- list(bytes = NA_real_, what = NA_character_)
  take <- function(bytes, what) {
    if (!is.na(bytes) && (is.na(found$bytes) || bytes < found$bytes))
      found <<- list(bytes = max(0, bytes), what = what)
  }
  lines <- read_lines(meminfo)
  avail <- proc_kb(lines, "MemAvailable")
  if (!is.na(avail)) take(avail, "memory available")
  else take(proc_kb(lines, "MemTotal"), "physical memory")
  if (!length(lines) && Sys.info()[["sysname"]] == "Darwin") {
    out <- suppressWarnings(tryCatch(system2("sysctl", c("-n", "hw.memsize"), stdout = TRUE,
                                             stderr = FALSE), error = function(e) ""))
    total <- suppressWarnings(as.double(out[1L]))
    if (length(total) && !is.na(total)) take(total, "physical memory")
  }
  space <- address_space_limit(limits)
  if (!is.na(space)) {
    used <- proc_kb(read_lines(status), "VmSize")
    take(space - if (is.na(used)) 0 else used, "address space left under its limit")
  }
  take(cgroup_memory_left(cgroup, cgroup_root), "memory left under the control group's limit")
  found
}

read_lines <- function(path) {
  if (!file.exists(path)) return(character())
  tryCatch(readLines(path, warn = FALSE), error = function(e) character())
}

# A "Key:   123 kB" line of /proc/meminfo or /proc/self/status, in bytes.
proc_kb <- function(lines, key) {
  hit <- grep(paste0("^", key, ":"), lines, value = TRUE)
  if (length(hit)) as.double(gsub("[^0-9]", "", hit[1L])) * 1024 else NA_real_
}

# The soft limit of the address space in /proc/self/limits; NA for none.
address_space_limit <- function(limits) {
  hit <- grep("^Max address space", read_lines(limits), value = TRUE)
  if (!length(hit)) return(NA_real_)
  soft <- strsplit(trimws(sub("^Max address space", "", hit[1L])), "[[:space:]]+")[[1L]][1L]
  suppressWarnings(as.double(soft))
}

# The least memory left under the limit of the process's control group or
# of a group above it: cgroup v2 (memory.max, "max" for none, and
# memory.current) or the v1 memory controller (memory.limit_in_bytes, a
# huge number for none, and memory.usage_in_bytes).  The page cache that
# the kernel reclaims before it kills (inactive_file) counts as free.  A
# path that is not there (a container sees its own group as the root) is
# passed over.  NA for no limit.
cgroup_memory_left <- function(cgroup, root) {
  lines <- read_lines(cgroup)
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1_line <- "^[0-9]+:([^:]*,)?memory(,[^:]*)?:"
  v1 <- sub(v1_line, "", grep(v1_line, lines, value = TRUE))
  number <- function(path) {
    x <- read_lines(path)
    if (length(x)) suppressWarnings(as.double(x[1L])) else NA_real_
  }
  inactive <- function(dir, key) {
    hit <- grep(paste0("^", key, " "), read_lines(file.path(dir, "memory.stat")), value = TRUE)
    if (length(hit)) as.double(sub("^[^ ]+ ", "", hit[1L])) else 0
  }
  left <- NA_real_
  visit <- function(base, path, max, current, key) {
    parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
    parts <- parts[nzchar(parts)]
    for (k in rev(seq_len(length(parts) + 1L) - 1L)) {
      dir <- do.call(file.path, as.list(c(base, parts[seq_len(k)])))
      limit <- number(file.path(dir, max))
      # v1 writes "no limit" as the largest page-aligned 64-bit count
      if (is.na(limit) || limit >= 2^60) next
      used <- number(file.path(dir, current))
      if (is.na(used)) used <- 0
      here <- limit - max(0, used - inactive(dir, key))
      if (is.na(left) || here < left) left <<- here
    }
  }
  if (length(v2)) visit(root, v2[1L], "memory.max", "memory.current", "inactive_file")
  if (length(v1))
    for (base in unique(file.path(root, c("memory", "memory,cpuacct", "cpuacct,memory"))))
      if (dir.exists(base))
        visit(base, v1[1L], "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")
  left
}

format_bytes <- function(x) {
  if (!is.finite(x)) return(format(x))
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB", "EB")
  k <- max(0, min(length(units) - 1, floor(log(max(x, 1), 1024))))
  if (k == 0) sprintf("%.0f bytes", x) else sprintf("%.1f %s", x / 1024^k, units[k + 1L])
}

# A forced model's functions take the time (a map: the step number) first;
# the analyses that evaluate a model without a clock refuse it.
refuse_forced <- function(m, fun) {
  if (isTRUE(.subset2(m, "forced")))
    stopf(paste("%s() studies autonomous models; '%s' is forced (its script sets",
                "forced = true, so its functions take the time first): follow it with",
                "trajectory()"), fun, .subset2(m, "name"))
}

# ---- conditions ----

# Every error of the package is an rlang error of class "rozuz_error" and a
# subclass (rozuz_argument_error, rozuz_script_error, rozuz_size_error, ...),
# raised in the user's call of the package's function.  The message is taken
# as it is: cli's inline markup would read braces in a script's message as
# code and reflow its whitespace and lines, so it is not applied here.
abort <- function(message, class = NULL, ..., call = user_call()) {
  rlang::abort(message, class = c(class, "rozuz_error"), ..., call = call,
               use_cli_format = FALSE)
}

# The call by which the user entered the package: the outermost frame of a
# function of this namespace (an exported function or method), so that an
# error raised by a helper names the function the user called.
user_call <- function() {
  ns <- environment(user_call)
  for (k in seq_len(sys.nframe()))
    if (identical(environment(sys.function(k)), ns)) return(sys.call(k))
  NULL
}

# The binding error of `expr` (one .Call, or a loop of them) as a classed
# condition.  `expr` is evaluated lazily inside, so the .Call stays where R
# CMD check sees the routine it calls.  Errors that are already the package's
# own pass unchanged; R's interrupt is no error and is never caught here.
# A calling handler, not tryCatch(): tryCatch's closures keep the value of
# `expr` referenced, so the first change of its attributes or dim() would
# copy a result of any size.
rz <- function(expr) withCallingHandlers(expr, error = binding_error)

binding_error <- function(e) if (!inherits(e, "rozuz_error")) report_failure(e)

# The same for an exiting handler, which must raise the package's own
# errors again itself.
rethrow_binding <- function(e) {
  if (inherits(e, "rozuz_error")) cnd_signal(e)
  report_failure(e)
}

# The one reporter of the bindings' failures.  A binding signals a failure
# (or a batch hands one back) as a record of class "rozuz_failure": its kind
# (script, solver, escape, budget, interrupt, memory, internal), the core
# status it names, the text R shows, the script's message and line, and
# where it happened (step, time, state, cell, point).  Any other error of a
# binding is one of its argument checks.  Raised as the condition of the
# kind: `text` replaces the failure's own, `class` goes in front of the
# kind's class, and the fields in `...` go with the where-fields the caller
# does not give itself.  A cluster worker's interrupted computation stays
# what it is.
report_failure <- function(f, text = NULL, class = NULL, ..., call = user_call()) {
  if (!inherits(f, "rozuz_failure"))
    return(abort(if (is.null(text)) sub("\n+$", "", conditionMessage(f)) else text,
                 c(class, "rozuz_argument_error"), ..., call = call))
  if (f$kind == "interrupt") stop(f)
  if (is.null(text)) text <- f$text
  fields <- list(...)
  for (key in c("step", "time", "state", "cell", "point"))
    if (!key %in% names(fields) && !is.null(f[[key]]) && !all(is.na(f[[key]])))
      fields[[key]] <- f[[key]]
  kind <- switch(f$kind,
                 memory = list(class = "rozuz_size_error", needed = NA_real_, limit = NA_real_),
                 script = list(class = "rozuz_script_error", script_message = f$script_message,
                               line = f$line),
                 list())
  # quoted: the call and the states are values, not code to run
  do.call(abort, c(list(text, c(class, kind$class)), kind = f$status, kind[-1L], fields,
                   list(call = call)), quote = TRUE)
}

# A cluster worker's computation stopped by a Ctrl-C: a failure of that
# kind, which no sweep counts as a failed point.
is_interrupted <- function(e) inherits(e, "rozuz_failure") && identical(e$kind, "interrupt")

# find_cycle() keeps the orbit of its point; the rotated copy doubles it.
memory_peak_factors[["find_cycle"]] <- 2

# poincare() gathers its crossings in batches and binds them at the end.
memory_peak_factors[["poincare"]] <- 2.2
