#' Phase plane of a flow of two variables
#'
#' Computes what a phase-plane picture of a planar flow \eqn{x' = f(x, y)},
#' \eqn{y' = g(x, y)} shows: the nullclines (the curves \eqn{f = 0}, where
#' the flow is vertical, and \eqn{g = 0}, where it is horizontal), the
#' direction field, the equilibria marked by their type, and trajectories
#' from given starting points; `plot()` draws them in one picture.
#'
#' @section Method:
#' The vector field is evaluated at the nodes of a grid of `cells` x `cells`
#' cells over the box; each nullcline is the zero contour of its component
#' over that grid ([grDevices::contourLines()]: linear interpolation along
#' the cell edges), so it is exact at the edges it crosses to the accuracy
#' of the interpolation, and a nullcline that touches zero without crossing
#' it, or crosses it twice within one cell, can be missed. Points where the
#' script fails or gives a non-finite value leave gaps. The direction field
#' is the field at the centres of an `arrows` x `arrows` grid, drawn as
#' arrows of one length (their direction only). The equilibria are those of
#' [equilibria()] from `guesses` x `guesses` starts over the box (with its
#' defaults otherwise). Each row of `var` starts a trajectory of [trajectory()]
#' over `time` with the stepper `method` and step `step`; one that fails on
#' the way (blows up, say) is drawn up to where it failed, with one warning.
#'
#' @param m A flow of two variables made by [model()].
#' @param par The parameter values.
#' @param xlim,ylim The box drawn: two numbers each, the lower first.
#' @param var `NULL`, or the starting points of trajectories: a matrix with
#'   one row per start and one column per variable (named, or in model
#'   order), or one start as a vector.
#' @param time,step,method The length of time each trajectory runs, its step
#'   and its stepper (one of [ode_methods()]).
#' @param cells The grid cells per side over which the nullclines are
#'   traced.
#' @param arrows The arrows per side of the direction field.
#' @param guesses The start guesses per side of the search for equilibria;
#'   0 for none.
#' @param x,object A phase plane made by `phase_plane()`.
#' @param what For `as.data.frame()`: `"nullclines"`, `"field"`,
#'   `"trajectories"` or `"equilibria"`.
#' @param field,nullclines,legend `TRUE` to draw the direction field, the
#'   nullclines and a key.
#' @param col Colours of the two nullclines and of the trajectories (three
#'   colours, recycled).
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Ignored by `print()`, `summary()` and `as.data.frame()`;
#'   further graphical parameters for [graphics::plot.default()] in `plot()`.
#' @param row.names,optional Ignored.
#' @return An object of class `rozuz_phase_plane`, a list with `model`,
#'   `par`, `variables`, `xlim`, `ylim`; `grid` (a list with the node
#'   coordinates `x` and `y` and the components `f1` and `f2` as matrices,
#'   `NA` where an evaluation failed); `nullclines` (a data frame with
#'   `variable`, the component that vanishes, `piece`, a number for each
#'   connected piece, and the two variables); `field` (a data frame with the
#'   two variables and the components `d<variable>`); `equilibria` (a table
#'   of [equilibria()], or `NULL` with `guesses = 0`); `trajectories` (a
#'   data frame with `start`, `time` and the two variables, one row per
#'   state). `as.data.frame()` gives one of the tables; `summary()` counts the
#'   nullcline pieces, the equilibria of each type and the trajectories;
#'   `plot()` returns `x` invisibly.
#' @seealso [equilibria()], [trajectory()].
#' @examples
#' vdp <- model("
#'   name = 'van der Pol'; description = 'the van der Pol oscillator'; type = 'C'
#'   parameters = {'mu'}; variables = {'x', 'y'}
#'   function f(mu, x, y) return y, mu * (1 - x * x) * y - x end
#' ")
#' starts <- rbind(c(0.1, 0), c(3, 3), c(-3, -3))
#' pp <- phase_plane(vdp, c(mu = 1), xlim = c(-4, 4), ylim = c(-4, 4), var = starts,
#'                   time = 20, step = 0.01)
#' pp
#' plot(pp)
#' head(as.data.frame(pp, "nullclines"))
#' @export
phase_plane <- function(m, par, xlim, ylim, var = NULL, time = 20, step = 0.01,
                        method = "rk4", cells = 100, arrows = 20, guesses = 10) {
  check_model(m)
  name <- .subset2(m, "name")
  if (!is_flow(m))
    stopf("phase_plane() draws flows; '%s' is a map (type \"%s\")", name, .subset2(m, "type"))
  refuse_forced(m, "phase_plane")
  vars <- .subset2(m, "variables")
  if (length(vars) != 2L)
    stopf("phase_plane() draws flows of two variables; '%s' has %d", name, length(vars))
  p <- model_par(m, par)
  if (missing(xlim)) stopf("'xlim' is missing: give the range of '%s'", vars[1L])
  if (missing(ylim)) stopf("'ylim' is missing: give the range of '%s'", vars[2L])
  xlim <- check_limits(xlim, "xlim")
  ylim <- check_limits(ylim, "ylim")
  cells <- check_count(cells, "cells", min = 2L)
  arrows <- check_count(arrows, "arrows", min = 1L)
  guesses <- check_count(guesses, "guesses", min = 0L)
  starts <- phase_starts(m, var)
  if (nrow(starts)) {
    check_real(time, "time", positive = TRUE)
    check_real(step, "step", positive = TRUE)
  }
  if ((as.double(cells) + 1)^2 > 1e7) stopf("'cells' = %d makes too many grid nodes", cells)

  # the field at the nodes of the grid, NA where an evaluation fails
  gx <- seq(xlim[1L], xlim[2L], length.out = cells + 1L)
  gy <- seq(ylim[1L], ylim[2L], length.out = cells + 1L)
  field_at <- function(xs, ys) {
    out <- matrix(NA_real_, length(xs), 2L)
    for (i in seq_along(xs)) {
      v <- model_f_or_null(m, p, c(xs[i], ys[i]))
      if (!is.null(v)) out[i, ] <- ifelse(is.finite(v), v, NA_real_)
    }
    out
  }
  nodes <- expand.grid(x = gx, y = gy)
  fv <- field_at(nodes$x, nodes$y)
  f1 <- matrix(fv[, 1L], length(gx), length(gy))
  f2 <- matrix(fv[, 2L], length(gx), length(gy))
  nullclines <- rbind(contour_table(gx, gy, f1, vars[1L], vars),
                      contour_table(gx, gy, f2, vars[2L], vars))

  ax <- xlim[1L] + (seq_len(arrows) - 0.5) * diff(xlim) / arrows
  ay <- ylim[1L] + (seq_len(arrows) - 0.5) * diff(ylim) / arrows
  an <- expand.grid(x = ax, y = ay)
  av <- field_at(an$x, an$y)
  field <- data.frame(an$x, an$y, av[, 1L], av[, 2L])
  names(field) <- c(vars, paste0("d", vars))

  eq <- if (guesses > 0L) equilibria(m, p, xlim = xlim, ylim = ylim, guesses = guesses,
                                     progress = FALSE)
  trajectories <- phase_trajectories(m, p, starts, time, step, method, vars)
  names(p) <- .subset2(m, "parameters")
  structure(list(model = name, par = p, variables = vars, xlim = xlim, ylim = ylim,
                 grid = list(x = gx, y = gy, f1 = f1, f2 = f2), nullclines = nullclines,
                 field = field, equilibria = eq, trajectories = trajectories),
            class = "rozuz_phase_plane")
}

# The starts as a matrix of two columns in model order.
phase_starts <- function(m, var) {
  vars <- .subset2(m, "variables")
  if (is.null(var)) return(matrix(numeric(), 0L, 2L))
  if (is.data.frame(var)) var <- as.matrix(var)
  if (!is.matrix(var)) {
    return(matrix(match_values(var, vars, "var", "state values"), 1L))
  }
  if (!is.numeric(var) || ncol(var) != 2L)
    stopf("'var' must be a numeric matrix of two columns (%s), one row per start",
          quote_names(vars))
  keys <- colnames(var)
  out <- matrix(0, nrow(var), 2L)
  for (i in seq_len(nrow(var))) {
    row <- var[i, ]
    names(row) <- keys
    out[i, ] <- match_values(row, vars, "var", "state values")
  }
  out
}

# The zero contour of z over the grid, one piece per connected line.
contour_table <- function(gx, gy, z, which, vars) {
  empty <- data.frame(variable = character(), piece = integer(), a = numeric(), b = numeric())
  names(empty)[3:4] <- vars
  if (all(is.na(z)) || diff(range(z, na.rm = TRUE)) == 0) return(empty)
  lines <- grDevices::contourLines(gx, gy, z, levels = 0)
  if (!length(lines)) return(empty)
  out <- data.frame(variable = which, piece = rep(seq_along(lines), lengths(lapply(lines, `[[`, "x"))),
                    a = unlist(lapply(lines, `[[`, "x")), b = unlist(lapply(lines, `[[`, "y")),
                    stringsAsFactors = FALSE)
  names(out)[3:4] <- vars
  out
}

phase_trajectories <- function(m, p, starts, time, step, method, vars) {
  out <- data.frame(start = integer(), time = numeric(), a = numeric(), b = numeric())
  names(out)[3:4] <- vars
  failed <- 0L
  first <- NULL
  pieces <- lapply(seq_len(nrow(starts)), function(i) {
    tr <- tryCatch(trajectory(m, p, starts[i, ], time = time, step = step, method = method,
                              progress = FALSE),
                   rozuz_trajectory_error = function(e) {
      failed <<- failed + 1L
      if (is.null(first)) first <<- conditionMessage(e)
      s <- e$states
      if (is.null(s) || !length(s)) s <- matrix(starts[i, ], 1L)
      list(states = s, time = (seq_len(nrow(s)) - 1) * step)
    })
    s <- as.matrix(tr$states)
    piece <- data.frame(start = i, time = tr$time[seq_len(nrow(s))], s[, 1L], s[, 2L])
    names(piece) <- c("start", "time", vars)
    piece
  })
  if (failed)
    warning(sprintf("%d of %d trajectories failed on the way and are drawn up to there: %s",
                    failed, nrow(starts), first), call. = FALSE)
  do.call(rbind, c(list(out), pieces))
}

#' @rdname phase_plane
#' @export
print.rozuz_phase_plane <- function(x, ...) {
  cat(sprintf("Phase plane of '%s' at %s over %s in [%s, %s] x %s in [%s, %s]\n", x$model,
              format_par(x$par), x$variables[1L], format(x$xlim[1L]), format(x$xlim[2L]),
              x$variables[2L], format(x$ylim[1L]), format(x$ylim[2L])))
  s <- summary(x)
  cat(sprintf("  nullclines: %d piece(s) where %s' = 0, %d where %s' = 0\n", s$pieces[1L],
              x$variables[1L], s$pieces[2L], x$variables[2L]))
  if (!is.null(x$equilibria))
    cat(sprintf("  equilibria: %s\n", if (nrow(x$equilibria))
      paste(sprintf("%s (%s)", apply(as.matrix(x$equilibria[x$variables]), 1L, function(v)
        paste0("(", paste(format(v, digits = 4L), collapse = ", "), ")")), x$equilibria$type),
        collapse = ", ") else "none found"))
  cat(sprintf("  trajectories: %d\n", s$trajectories))
  invisible(x)
}

#' @rdname phase_plane
#' @export
summary.rozuz_phase_plane <- function(object, ...) {
  nc <- object$nullclines
  pieces <- vapply(object$variables, function(v) length(unique(nc$piece[nc$variable == v])), 0L)
  structure(list(model = object$model, par = object$par, pieces = pieces,
                 equilibria = if (!is.null(object$equilibria))
                   summary(object$equilibria)$types,
                 trajectories = length(unique(object$trajectories$start))),
            class = "summary.rozuz_phase_plane")
}

#' @export
print.summary.rozuz_phase_plane <- function(x, ...) {
  cat(sprintf("Phase plane of '%s' at %s\n", x$model, format_par(x$par)))
  cat(sprintf("nullcline pieces: %s\n", paste(sprintf("%s' = 0: %d", names(x$pieces), x$pieces),
                                               collapse = ", ")))
  if (!is.null(x$equilibria)) {
    cat("equilibria:\n")
    print(x$equilibria, row.names = FALSE)
  }
  cat(sprintf("trajectories: %d\n", x$trajectories))
  invisible(x)
}

#' @rdname phase_plane
#' @export
as.data.frame.rozuz_phase_plane <- function(x, row.names = NULL, optional = FALSE,
                                            what = "nullclines", ...) {
  whats <- c("nullclines", "field", "trajectories", "equilibria")
  if (!is.character(what) || length(what) != 1L || !what %in% whats)
    stopf("'what' must be one of %s", quote_names(whats))
  if (what == "equilibria")
    return(if (is.null(x$equilibria)) NULL else as.data.frame(x$equilibria))
  x[[what]]
}

#' @rdname phase_plane
#' @export
plot.rozuz_phase_plane <- function(x, field = TRUE, nullclines = TRUE, legend = TRUE,
                                   col = c("#E69F00", "#009E73", "grey20"), xlab = NULL,
                                   ylab = NULL, main = NULL, ...) {
  check_flag(field, "field")
  check_flag(nullclines, "nullclines")
  check_flag(legend, "legend")
  col <- rep_len(col, 3L)
  v <- x$variables
  graphics::plot.default(NA, xlim = x$xlim, ylim = x$ylim, xaxs = "i", yaxs = "i",
                         xlab = if (is.null(xlab)) v[1L] else xlab,
                         ylab = if (is.null(ylab)) v[2L] else ylab,
                         main = if (is.null(main)) sprintf("%s at %s", x$model, format_par(x$par))
                                else main, ...)
  if (field && nrow(x$field)) {
    fx <- x$field[[3L]]
    fy <- x$field[[4L]]
    # one length for every arrow: a fraction of a grid cell, in plot units
    sx <- diff(x$xlim) / sqrt(nrow(x$field))
    sy <- diff(x$ylim) / sqrt(nrow(x$field))
    len <- sqrt((fx / sx)^2 + (fy / sy)^2)
    ok <- is.finite(len) & len > 0
    k <- 0.4 / len[ok]
    graphics::arrows(x$field[[1L]][ok], x$field[[2L]][ok], x$field[[1L]][ok] + k * fx[ok],
                     x$field[[2L]][ok] + k * fy[ok], length = 0.04, col = "grey60")
  }
  if (nullclines) {
    nc <- x$nullclines
    for (i in 1:2) {
      piece <- nc[nc$variable == v[i], , drop = FALSE]
      for (k in unique(piece$piece)) {
        seg <- piece[piece$piece == k, , drop = FALSE]
        graphics::lines(seg[[v[1L]]], seg[[v[2L]]], col = col[i], lwd = 2)
      }
    }
  }
  tr <- x$trajectories
  for (k in unique(tr$start)) {
    seg <- tr[tr$start == k, , drop = FALSE]
    graphics::lines(seg[[v[1L]]], seg[[v[2L]]], col = col[3L], lwd = 1.2)
    graphics::points(seg[[v[1L]]][1L], seg[[v[2L]]][1L], pch = 20, col = col[3L])
  }
  eq <- x$equilibria
  if (!is.null(eq) && nrow(eq)) points.rozuz_equilibria(eq, legend = FALSE)
  if (legend) {
    types <- if (!is.null(eq)) intersect(stability_types, eq$type) else character()
    labels <- c(if (nullclines) sprintf("%s' = 0", v), types)
    if (length(labels)) {
      tc <- unname(type_colour[types])
      graphics::legend("topright", legend = labels,
                       col = c(if (nullclines) col[1:2], tc),
                       lty = c(if (nullclines) c(1, 1), rep(NA, length(types))),
                       lwd = c(if (nullclines) c(2, 2), rep(2, length(types))),
                       pch = c(if (nullclines) c(NA, NA), unname(type_symbols[types])),
                       pt.bg = c(if (nullclines) c(NA, NA), type_fill(types, tc)),
                       bg = "white", cex = 0.8, inset = 0.02)
    }
  }
  invisible(x)
}
