# The integration methods of flows as the library describes them, one row
# each: the fixed-step steppers of `method` with `step`, then the
# error-controlled methods of `times`.  Columns: name, adaptive, index (the
# 0-based one each kind is chosen by), implicit, jacobian (Newton's method
# with the model's Jacobian) and order (NA where the method changes it).
# Read from the library once, at the first use rather than at load: loading
# the package calls none of its entries.  Every list and check below comes
# from it.
method_cache <- new.env(parent = emptyenv())

method_table <- function() {
  if (is.null(method_cache$table)) method_cache$table <- .Call(C_rozuz_methods)
  method_cache$table
}

# The names of one kind of method in the order of their indices, those with
# the properties given (NA: either).
# Each list is made once and kept: a short trajectory() asks for several.
method_names <- function(adaptive, implicit = NA, jacobian = NA) {
  # the slot of this choice of the three flags (NA, FALSE, TRUE each)
  slot <- 9L * adaptive + 3L * (if (is.na(implicit)) 0L else 1L + implicit) +
    (if (is.na(jacobian)) 0L else 1L + jacobian) + 1L
  lists <- method_cache$names
  if (is.null(lists)) lists <- method_cache$names <- vector("list", 18L)
  got <- lists[[slot]]
  if (!is.null(got)) return(got)
  tab <- method_table()
  keep <- tab$adaptive == adaptive & (is.na(implicit) | tab$implicit == implicit) &
    (is.na(jacobian) | tab$jacobian == jacobian)
  method_cache$names[[slot]] <- tab$name[keep]
}

# The index a method of one kind is chosen by (integer(0) for no such
# method), from a named vector kept per kind.
method_index <- function(name, adaptive) {
  key <- if (adaptive) "index TRUE" else "index FALSE"
  indices <- method_cache[[key]]
  if (is.null(indices)) {
    tab <- method_table()
    keep <- tab$adaptive == adaptive
    indices <- method_cache[[key]] <- stats::setNames(tab$index[keep], tab$name[keep])
  }
  if (length(name) != 1L) return(unname(indices[names(indices) == name]))
  at <- match(name, names(indices))
  if (is.na(at)) integer() else indices[[at]]
}
