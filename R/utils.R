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
