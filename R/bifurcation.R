#' Bifurcation diagram of a map
#'
#' Sweeps one parameter of a discrete map over a list of values. For each
#' value the orbit of `var` is iterated, the first `transient` iterates are
#' discarded, and the variable `record` is kept along the next `n` iterates.
#' Plotted against the parameter, the kept values draw the classic
#' bifurcation diagram: one point for a fixed point, two for a 2-cycle, a
#' band for chaos.
#'
#' Every value starts again from `var`, so the columns are independent of
#' each other and of the order of `values`. An evaluation that fails (a Lua
#' error in `f`) leaves the state where it was and the orbit goes on, so a
#' model that fails at some values still gives a full result.
#'
#' With `cl`, the values are split into contiguous chunks over a
#' [parallel][parallel::makeCluster] cluster (or that many local workers),
#' each worker loading the model from its script once; the result is the
#' serial one, bit for bit, for any model whose `f` depends on its arguments
#' alone (not on random numbers or on globals it keeps).
#'
#' @param m A model made by [model()]: a map.
#' @param par The parameter values. The swept parameter(s) may be left out.
#' @param var The start point.
#' @param vary The name of the parameter to sweep.
#' @param values The values it takes, in order.
#' @param record The name of the variable to record; the first by default.
#' @param transient The number of iterations discarded for each value.
#' @param n The number of iterations recorded for each value.
#' @param cl `NULL` to run here, a cluster from [parallel::makeCluster()], or
#'   a number of local worker processes.
#' @param progress `TRUE` for a progress bar, `FALSE` for none, `NA` for one
#'   in interactive sessions.
#' @param x A result of `bifurcation()`.
#' @param col,pch,xlab,ylab,main Graphical parameters, as in [plot()].
#' @param row.names,optional,... Passed on, or ignored.
#' @return An object of class `rozuz_bifurcation`: a list with `values`,
#'   `states` (an `n` x `length(values)` matrix, column `i` for `values[i]`),
#'   `parameter` and `variable` (the names), `transient` and `n`.
#'   `as.data.frame()` gives it in long form: columns `value` and `state`.
#'   `plot()` draws the diagram; it rasterizes large diagrams (over 100 000
#'   states) at the device's resolution, so a million states draw in well
#'   under a second.
#' @seealso [period_map()] for two parameters at once.
#' @examples
#' m <- model(file = model_example("logistic"))
#' bd <- bifurcation(m, var = c(x = 0.5), vary = "r",
#'                   values = seq(2.8, 4, length.out = 300), transient = 200, n = 50)
#' plot(bd)
#' head(as.data.frame(bd))
#' # period 2 at r = 3.2: two points, visited in turn
#' bifurcation(m, var = 0.5, vary = "r", values = 3.2, n = 4)$states
#' @export
bifurcation <- function(m, par, var, vary, values, record = NULL, transient = 500, n = 100,
                        cl = NULL, progress = NA) {
  check_model(m)
  vary <- check_names(vary, .subset2(m, "parameters"), 1L, "vary", "parameter")
  values <- check_values(values, "values")
  par <- sweep_par(m, if (missing(par)) NULL else par, vary)
  var <- model_var(m, var)
  variables <- .subset2(m, "variables")
  if (is.null(record)) record <- variables[1L]
  record <- check_names(record, variables, 1L, "record", "variable")
  transient <- check_count(transient, "transient")
  n <- check_count(n, "n")
  if (as.double(length(values)) * n > 2^52)
    stopf("'values' and 'n' ask for more states than an R vector holds")
  check_memory("bifurcation", as.double(length(values)) * n * 8)
  chunks <- sweep_chunks(m, length(values), bifurcation_chunk, par = par, var = var,
                         vary = match(vary, names(par)) - 1L, values = values,
                         record = match(record, variables) - 1L, transient = transient,
                         keep = n, cl = cl, progress = progress, label = "bifurcation")
  states <- matrix(do.call(c, c(list(double()), chunks)), n, length(values))
  structure(list(values = values, states = states, parameter = vary, variable = record,
                 transient = transient, n = n),
            class = "rozuz_bifurcation")
}

# Arguments are named apart from sweep_chunks()'s own (m, n, fun, cl, ...).
bifurcation_chunk <- function(m, idx, par, var, vary, values, record, transient, keep) {
  .Call(C_rozuz_bifurcation, model_ptr(m), record, private_copy(par), var, vary,
        values[idx], transient, keep)
}

#' Period map of a map over two parameters
#'
#' Sweeps two parameters of a discrete map over a grid of value pairs. For
#' each pair the orbit of `var` is iterated past a transient, and the number
#' of distinct states among the next `max_period` iterates is counted: two
#' states are the same when no coordinate differs by more than `eps`. An orbit
#' settled on a cycle of period `p` counts `p`; a count of `max_period` means
#' that the orbit did not repeat within `max_period` iterates: chaos,
#' quasi-periodicity, a longer cycle, or a transient too short.
#'
#' An orbit that escapes to infinity never repeats either (its states are
#' infinite or not numbers, which are never the same) and counts
#' `max_period`.
#'
#' Every pair starts again from `var`; `cl` spreads the grid over a cluster
#' as in [bifurcation()], with the same result.
#'
#' @inheritParams bifurcation
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Passed on to [image()].
#' @param vary The names of the two parameters to sweep.
#' @param values A list of two numeric vectors: the values of the two swept
#'   parameters (named by them, or in the order of `vary`).
#' @param max_period The number of iterates examined for each pair, at least 1.
#' @param eps The distance within which two states count as the same.
#' @param x,object A result of `period_map()`.
#' @param legend `TRUE` to draw the legend of the periods present.
#' @return An object of class `rozuz_period_map`: a list with `periods` (an
#'   integer matrix, `[i, j]` for the `i`-th value of the first parameter and
#'   the `j`-th of the second, the orientation [image()] expects), `values`
#'   (the two vectors, named by the parameters), `parameters`, `max_period`,
#'   `transient` and `eps`. `plot()` draws the map with one colour per period
#'   below `max_period` and one for `max_period` or more; `summary()` gives the
#'   share of the grid taken by each period.
#' @examples
#' m <- model(file = model_example("henon"))
#' pm <- period_map(m, var = c(x = 0, y = 0), vary = c("a", "b"),
#'                  values = list(a = seq(0, 1.4, length.out = 40),
#'                                b = seq(-0.3, 0.3, length.out = 30)),
#'                  transient = 200, max_period = 16)
#' plot(pm)
#' summary(pm)
#' @seealso [bifurcation()] for one parameter.
#' @export
period_map <- function(m, par, var, vary, values, transient = 500, max_period = 32, eps = 1e-6,
                       cl = NULL, progress = NA) {
  check_model(m)
  vary <- check_names(vary, .subset2(m, "parameters"), 2L, "vary", "parameter")
  values <- check_value_list(values, vary)
  par <- sweep_par(m, if (missing(par)) NULL else par, vary)
  var <- model_var(m, var)
  transient <- check_count(transient, "transient")
  max_period <- check_count(max_period, "max_period", min = 1L)
  eps <- check_real(eps, "eps")
  n1 <- length(values[[1L]])
  n2 <- length(values[[2L]])
  check_memory("period_map", as.double(n1) * n2 * 4)
  # chunks along the longer side, so that a thin grid still spreads out
  along <- if (n1 >= n2) 1L else 2L
  chunks <- sweep_chunks(m, c(n1, n2)[along], period_chunk, along = along, par = par,
                         var = var, vary = match(vary, names(par)) - 1L, values = values,
                         transient = transient, max_period = max_period,
                         eps = eps, cl = cl, progress = progress,
                         label = "period map")
  periods <- matrix(integer(), n1, n2)
  if (length(chunks)) periods <- do.call(if (along == 1L) rbind else cbind, chunks)
  structure(list(periods = periods, values = values, parameters = vary,
                 max_period = max_period, transient = transient, eps = eps),
            class = "rozuz_period_map")
}

# The counts for a chunk of one side of the grid, as rows (along = 1) or
# columns (along = 2) of the [i, j] matrix.  The binding varies the second
# parameter fastest.
period_chunk <- function(m, idx, along, par, var, vary, values, transient, max_period, eps) {
  v1 <- values[[1L]]
  v2 <- values[[2L]]
  if (along == 1L) v1 <- v1[idx] else v2 <- v2[idx]
  counts <- .Call(C_rozuz_bifurcation_map, model_ptr(m), private_copy(par), var, vary,
                  v1, v2, transient, max_period, eps)
  t(matrix(counts, length(v2), length(v1)))
}

# The binding writes the swept values into the vector it is given, so it
# gets a vector no R variable shares.
private_copy <- function(x) {
  y <- double(length(x))
  y[] <- x
  y
}

# Names of `k` distinct parameters (or variables) of the model.
check_names <- function(x, names, k, arg, what) {
  if (!is.character(x) || length(x) != k || anyNA(x))
    stopf("'%s' must be %s of the model's %ss (%s)", arg,
          if (k == 1L) "the name of one" else sprintf("the names of %d", k), what,
          if (length(names)) quote_names(names) else "it has none")
  bad <- !x %in% names
  if (any(bad))
    stopf("'%s' names %s, which the model does not have (its %ss: %s)", arg,
          quote_names(x[bad]), what, if (length(names)) quote_names(names) else "none")
  if (anyDuplicated(x)) stopf("'%s' names %s twice", arg, quote_names(x[duplicated(x)]))
  x
}

check_values <- function(x, arg) {
  if (!is.numeric(x) || !is.null(dim(x)))
    stopf("'%s' must be a numeric vector, not %s", arg, describe_type(x))
  x <- as.double(x)
  bad <- which(!is.finite(x))
  if (length(bad))
    stopf("'%s' has non-finite values (at %s)", arg,
          paste(utils::head(bad, 5L), collapse = ", "))
  x
}

check_value_list <- function(values, vary) {
  if (!is.list(values) || length(values) != 2L)
    stopf("'values' must be a list of two numeric vectors, for %s", quote_names(vary))
  keys <- names(values)
  if (!is.null(keys) && !all(keys == "")) {
    if (!setequal(keys, vary) || anyDuplicated(keys))
      stopf("'values' must be named by the swept parameters %s, not %s", quote_names(vary),
            quote_names(keys))
    values <- values[vary]
  }
  for (k in 1:2)
    values[[k]] <- check_values(values[[k]], sprintf("values$%s", vary[k]))
  names(values) <- vary
  values
}

# The parameter vector in model order.  Values of the swept parameters may be
# left out of a named (or missing) `par`: they are overwritten anyway.
sweep_par <- function(m, par, vary) {
  names <- .subset2(m, "parameters")
  if (is.null(par) || (is.numeric(par) && !is.null(names(par)))) {
    absent <- setdiff(vary, names(par))
    par <- c(par, stats::setNames(rep(0, length(absent)), absent))
  }
  out <- match_values(par, names, "par", "parameter values")
  names(out) <- names
  out
}

#' @export
print.rozuz_bifurcation <- function(x, ...) {
  v <- x$values
  cat("<rozuz bifurcation diagram> ", x$variable, " against ", x$parameter, "\n", sep = "")
  cat("  ", length(v), " values", if (length(v)) sprintf(" in [%s, %s]",
      format(min(v)), format(max(v))), ", transient ", x$transient, ", ", x$n,
      " recorded each\n", sep = "")
  invisible(x)
}

#' @rdname bifurcation
#' @export
plot.rozuz_bifurcation <- function(x, col = "black", pch = ".", xlab = x$parameter,
                                   ylab = x$variable, main = NULL, ...) {
  px <- rep(x$values, each = x$n)
  py <- as.vector(x$states)
  keep <- is.finite(py)
  xr <- if (length(px)) range(px) else c(0, 1)
  yr <- if (any(keep)) range(py[keep]) else c(0, 1)
  graphics::plot.new()
  graphics::plot.window(xr, yr, ...)
  graphics::box()
  graphics::axis(1)
  graphics::axis(2)
  graphics::title(main = main, xlab = xlab, ylab = ylab)
  if (sum(keep) > 1e5) draw_dots(px[keep], py[keep], col)
  else graphics::points(px[keep], py[keep], pch = pch, col = col)
  invisible(x)
}

#' @rdname bifurcation
#' @export
as.data.frame.rozuz_bifurcation <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(value = rep(x$values, each = x$n), state = as.vector(x$states),
             row.names = row.names)
}

#' @export
print.rozuz_period_map <- function(x, ...) {
  cat("<rozuz period map> ", x$parameters[1L], " x ", x$parameters[2L], ": ",
      nrow(x$periods), " x ", ncol(x$periods), " values, max period ", x$max_period,
      "\n", sep = "")
  invisible(x)
}

#' @rdname period_map
#' @export
plot.rozuz_period_map <- function(x, legend = TRUE, xlab = x$parameters[1L],
                                  ylab = x$parameters[2L], main = NULL, ...) {
  v1 <- x$values[[1L]]
  v2 <- x$values[[2L]]
  # image() wants increasing coordinates: sort, and keep the first of equal values
  o1 <- order(v1)
  o1 <- o1[!duplicated(v1[o1])]
  o2 <- order(v2)
  o2 <- o2[!duplicated(v2[o2])]
  z <- x$periods[o1, o2, drop = FALSE]
  pal <- period_palette(x$max_period)
  present <- sort(unique(as.vector(z)))
  if (legend) {
    mar <- graphics::par("mar")
    op <- graphics::par(mar = c(mar[1:3], max(mar[4L], period_legend_lines(present, x$max_period))))
    on.exit(graphics::par(op))
  }
  if (length(z)) {
    # a raster leaves no hairline gaps between cells on an evenly spaced grid
    even <- function(v) length(v) < 3L || diff(range(diff(v))) <= 1e-6 * diff(range(v))
    args <- list(...)
    if (is.null(args$useRaster)) args$useRaster <- even(v1[o1]) && even(v2[o2])
    do.call(graphics::image, c(list(v1[o1], v2[o2], z, col = pal,
                                    breaks = seq_len(x$max_period + 1L) - 0.5,
                                    xlab = xlab, ylab = ylab, main = main), args))
  } else {
    graphics::plot.new()
    graphics::title(main = main, xlab = xlab, ylab = ylab)
  }
  if (legend) period_legend(present, x$max_period, pal)
  invisible(x)
}

#' @rdname period_map
#' @export
summary.rozuz_period_map <- function(object, ...) {
  p <- as.vector(object$periods)
  counts <- table(factor(p, levels = sort(unique(p))))
  out <- data.frame(period = as.integer(names(counts)), cells = as.vector(counts),
                    share = if (length(p)) as.vector(counts) / length(p) else double())
  structure(list(shares = out, max_period = object$max_period, parameters = object$parameters,
                 cells = length(p)),
            class = "summary.rozuz_period_map")
}

#' @export
print.summary.rozuz_period_map <- function(x, ...) {
  cat("Periods over ", x$cells, " value pairs of ", x$parameters[1L], " and ",
      x$parameters[2L], "\n", sep = "")
  s <- x$shares
  if (!nrow(s)) return(invisible(x))
  label <- as.character(s$period)
  label[s$period >= x$max_period] <- paste0(x$max_period, " or more")
  print(data.frame(period = label, cells = s$cells,
                   share = sprintf("%.1f%%", 100 * s$share)),
        row.names = FALSE, right = TRUE)
  invisible(x)
}
