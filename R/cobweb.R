#' Cobweb plot of a one-variable map
#'
#' Follows the orbit of a map of one variable from `var` and draws it as a
#' cobweb: the graph of the map, the diagonal, and the path that goes from
#' each state \eqn{x_k} on the diagonal up (or down) to the graph at
#' \eqn{(x_k, x_{k+1})} and across to the diagonal at \eqn{(x_{k+1},
#' x_{k+1})}. Fixed points sit where the graph crosses the diagonal; a
#' path that closes into a box is a cycle of period 2, a spiral in to a
#' fixed point a stable one.
#'
#' @param m A model made by [model()]: a map of one variable.
#' @param par The parameter values.
#' @param var The start state.
#' @param steps The number of steps of the orbit drawn, at least 1.
#' @param transient Steps made before the orbit drawn starts.
#' @param xlim The range over which the graph of the map is drawn; by default
#'   that of the orbit, widened by a tenth on each side.
#' @param points The number of points at which the graph is evaluated.
#' @param x A `rozuz_cobweb` object.
#' @param col,lwd Colour and width of the path; it fades from light to
#'   `col` along the orbit.
#' @param xlab,ylab,main Axis labels and title; the default title names the
#'   model and its parameter values.
#' @param ... Further graphical parameters, for [graphics::plot.default()];
#'   ignored by `print()`.
#' @return An object of class `rozuz_cobweb`: a list with `orbit` (the
#'   `steps + 1` states \eqn{x_0, x_1, \dots}), `segments` (a data frame with columns
#'   `x0`, `y0`, `x1`, `y1`, two rows per step: the vertical segment to the
#'   graph, then the horizontal one to the diagonal), `curve` (a data frame
#'   `x`, `f` of the map's graph over `xlim`), `model`, `variable`, `par`
#'   and `transient`. `plot()` draws it; `print()` describes it. Both return
#'   `x` invisibly. `as.data.frame()` gives one row per state: `step` (0 for
#'   the start) and the state, in a column named by the variable;
#'   `summary()` the first and last states, their range and how many are not
#'   finite.
#' @seealso [find_cycles()] for the cycles that a cobweb shows, and
#'   [bifurcation()].
#' @examples
#' logistic <- model(file = model_example("logistic"))
#' cw <- cobweb(logistic, c(r = 3.3), 0.1, steps = 40)
#' cw
#' plot(cw)
#' @export
cobweb <- function(m, par, var, steps, transient = 0, xlim = NULL, points = 400) {
  check_model(m)
  refuse_forced(m, "cobweb")
  name <- .subset2(m, "name")
  if (is_flow(m)) stopf("cobweb() draws maps; '%s' is a flow", name)
  vars <- .subset2(m, "variables")
  if (length(vars) != 1L)
    stopf("cobweb() needs a map of one variable; model '%s' has %d", name, length(vars))
  p <- model_par(m, par)
  v <- model_var(m, var)
  if (missing(steps)) stopf("'steps' is missing: give the number of steps of the orbit")
  n <- check_count(steps, "steps", min = 1L)
  transient <- check_count(transient, "transient")
  points <- check_count(points, "points", min = 2L)
  tr <- trajectory(m, p, v, steps = n, transient = transient, progress = FALSE)
  orbit <- unname(tr$states[, 1L])
  k <- seq_len(n)
  # x_k up to the graph, then across to the diagonal
  segments <- data.frame(
    x0 = as.vector(rbind(orbit[k], orbit[k])),
    y0 = as.vector(rbind(orbit[k], orbit[k + 1L])),
    x1 = as.vector(rbind(orbit[k], orbit[k + 1L])),
    y1 = as.vector(rbind(orbit[k + 1L], orbit[k + 1L]))
  )
  fin <- orbit[is.finite(orbit)]
  if (is.null(xlim)) {
    xlim <- if (length(fin)) range(fin) else c(0, 1)
    width <- diff(xlim)
    if (width == 0) width <- max(abs(xlim[1L]), 1)
    xlim <- xlim + c(-0.1, 0.1) * width
  }
  xlim <- check_limits(xlim, "xlim")
  gx <- seq(xlim[1L], xlim[2L], length.out = points)
  gf <- vapply(gx, function(g) {
    y <- model_f_or_null(m, p, g)
    if (is.null(y)) NA_real_ else as.double(y)
  }, 0)
  structure(list(orbit = orbit, segments = segments, curve = data.frame(x = gx, f = gf),
                 model = name, variable = vars,
                 par = stats::setNames(p, .subset2(m, "parameters")), transient = transient),
            class = "rozuz_cobweb")
}

#' @rdname cobweb
#' @export
print.rozuz_cobweb <- function(x, ...) {
  n <- length(x$orbit) - 1L
  cat("<rozuz cobweb> ", x$model, ": ", n, if (n == 1L) " step" else " steps", " of ",
      x$variable, " from ", format(x$orbit[1L], digits = 6),
      if (x$transient > 0) sprintf(" (after a transient of %d)", x$transient), "\n", sep = "")
  if (length(x$par)) cat("  par: ", par_text(x$par), "\n", sep = "")
  cat("  last state: ", format(x$orbit[n + 1L], digits = 6), "\n", sep = "")
  invisible(x)
}

#' @rdname cobweb
#' @export
plot.rozuz_cobweb <- function(x, col = "#0072B2", lwd = 1, xlab = x$variable,
                              ylab = NULL, main = NULL, ...) {
  if (is.null(ylab)) ylab <- bquote(.(as.name(x$variable))[k + 1])
  cv <- x$curve
  s <- x$segments
  lim <- range(c(cv$x, cv$f[is.finite(cv$f)], s$x0[is.finite(s$x0)], s$y0[is.finite(s$y0)]))
  plot_call(graphics::plot.default, list(...), x = NA, xlim = range(cv$x), ylim = lim,
            xlab = xlab, ylab = ylab)
  graphics::abline(0, 1, col = "grey55", lty = 2)
  graphics::lines(cv$x, cv$f, lwd = 1.6, col = "black")
  # the path fades in, so its end (where it settles) stands out
  k <- nrow(s)
  rgb <- grDevices::col2rgb(col)[, 1L] / 255
  a <- seq(0.25, 1, length.out = max(k, 1L))
  shades <- grDevices::rgb(1 - a * (1 - rgb[1L]), 1 - a * (1 - rgb[2L]), 1 - a * (1 - rgb[3L]))
  graphics::segments(s$x0, s$y0, s$x1, s$y1, col = shades[seq_len(k)], lwd = lwd)
  graphics::points(x$orbit[1L], x$orbit[1L], pch = 21, bg = "white", col = col, cex = 1)
  plot_title(main, x$model, "cobweb", x$par)
  invisible(x)
}

#' @rdname cobweb
#' @param row.names,optional Ignored.
#' @export
as.data.frame.rozuz_cobweb <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- data.frame(step = seq_along(x$orbit) - 1L)
  out[[x$variable]] <- x$orbit
  out
}

#' @rdname cobweb
#' @param object A `rozuz_cobweb` object.
#' @export
summary.rozuz_cobweb <- function(object, ...) {
  o <- object$orbit
  fin <- o[is.finite(o)]
  structure(list(steps = length(o) - 1L, transient = object$transient, first = o[1L],
                 last = o[length(o)], min = if (length(fin)) min(fin) else NA_real_,
                 max = if (length(fin)) max(fin) else NA_real_, nonfinite = sum(!is.finite(o)),
                 model = object$model, variable = object$variable, par = object$par),
            class = "summary.rozuz_cobweb")
}

#' @export
print.summary.rozuz_cobweb <- function(x, digits = 4L, ...) {
  cat("Cobweb of ", x$model, ": ", x$steps, " steps of ", x$variable,
      if (x$transient > 0) sprintf(" after a transient of %d", x$transient), "\n", sep = "")
  if (length(x$par)) cat("  par: ", par_text(x$par), "\n", sep = "")
  num <- function(v) format(v, digits = digits)
  cat("  from ", num(x$first), " to ", num(x$last), "; range ", num(x$min), " .. ", num(x$max),
      if (x$nonfinite) sprintf("; %d states not finite", x$nonfinite), "\n", sep = "")
  invisible(x)
}
