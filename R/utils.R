# Shared argument checks.

stopf <- function(fmt, ..., call. = FALSE) stop(sprintf(fmt, ...), call. = call.)

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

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
    stopf("'%s' must be a whole number of at least %d", arg, min)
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
# interrupt and the progress bar live between batches.  `run(n)` does up to
# n units and returns how many units are done in all; the loop ends when
# that reaches `total`.  Batches grow until one takes about a tenth of a
# second.
drive_batches <- function(run, total, progress = NA, label = NULL, first = 1000) {
  show <- check_progress(progress)
  if (show)
    cli::cli_progress_bar(name = label, total = total, clear = TRUE)
  done <- 0
  batch <- max(1, first)
  while (done < total) {
    started <- proc.time()[[3L]]
    done <- run(min(batch, total - done))
    took <- proc.time()[[3L]] - started
    if (took < 0.05) batch <- batch * 2 else if (took > 0.2) batch <- max(1, batch / 2)
    if (show) cli::cli_progress_update(set = min(done, total))
  }
  invisible(done)
}

# The seed of a model copy's generator: `seed`, or without one a seed drawn
# from R's generator, so that set.seed() makes the call reproducible and two
# calls give two realisations.
draw_seed <- function(seed) {
  if (is.null(seed)) sample.int(.Machine$integer.max, 1L) else check_seed(seed, null_ok = TRUE)
}

# The number of steps of size `step` in `span` (the value of argument
# `arg`): a whole multiple, within a relative 1e-9 for rounding, or an error.
steps_over <- function(span, step, arg) {
  k <- span / step
  whole <- round(k)
  if (abs(k - whole) > 1e-9 * max(1, k))
    stopf("'%s' (%s) is not a whole multiple of 'step' (%s)", arg, format(span), format(step))
  if (whole > .Machine$integer.max)
    stopf("'%s' covers %s steps of %s; at most %d are possible", arg, format(whole),
          format(step), .Machine$integer.max)
  as.integer(whole)
}
