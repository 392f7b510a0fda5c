# Shared argument checks.

stopf <- function(fmt, ..., call. = FALSE) stop(sprintf(fmt, ...), call. = call.)

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

# Matches a numeric vector to a model's names: named entries by name, an
# unnamed vector in model order.  Returns a plain double vector in model order.
match_values <- function(x, names, arg, what) {
  n <- length(names)
  if (is.null(x) && n == 0L) return(double())
  if (!is.numeric(x) || is.object(x) && !is.numeric(unclass(x)))
    stopf("'%s' must be a numeric vector of %s, not %s", arg, what, describe_type(x))
  keys <- names(x)
  if (is.null(keys)) {
    if (length(x) != n)
      stopf("'%s' must hold %d %s (%s), not %d", arg, n, what,
            if (n) quote_names(names) else "none", length(x))
    keys <- names  # x is in model order now; so must be the names reported below
  } else {
    if (any(keys == "" | is.na(keys)))
      stopf("'%s' has unnamed entries; name all of them or none", arg)
    dup <- unique(keys[duplicated(keys)])
    if (length(dup)) stopf("'%s' names %s more than once", arg, quote_names(dup))
    extra <- setdiff(keys, names)
    if (length(extra))
      stopf("'%s' has %s, which the model does not have (its %s: %s)", arg,
            quote_names(extra), what, if (n) quote_names(names) else "none")
    miss <- setdiff(names, keys)
    if (length(miss)) stopf("'%s' lacks a value for %s", arg, quote_names(miss))
    x <- x[names]
    keys <- names  # x is in model order now; so must be the names reported below
  }
  x <- as.double(x)
  bad <- !is.finite(x)
  if (any(bad))
    stopf("'%s' has a non-finite value for %s", arg, quote_names(keys[bad]))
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
