#' Equilibria of a flow and fixed points of a map, with their stability
#'
#' Finds the equilibria of a flow (the states where \eqn{f(x) = 0}) or the
#' fixed points of a map's `period`-th iterate (\eqn{F^k(x) = x}) in a box,
#' from a grid of start guesses, and gives each with the eigenvalues of its
#' Jacobian and its stability type.
#'
#' @section Method:
#' The starts are the centres of the cells of a `guesses` x `guesses` (x
#' ...) grid over the box, one axis per variable. For a flow, each start is
#' followed by Newton's method on \eqn{f(x) = 0}: the step solves
#' \eqn{J d = -f(x)} by elimination with partial pivoting and is halved (up
#' to 30 times) until the summed residual \eqn{\sum |f_i(x)|} falls; the
#' search has converged when that residual is at most `residual_tol` (then
#' one more full step is kept when it lowers the residual), and ends
#' unconverged after `max_iter` steps, at a singular Jacobian or where the
#' residual will not fall. The roots found are reduced to distinct points:
#' two are one when they differ by at most `same_tol` in every component
#' (relative to the larger component above 1), or when the residual stays
#' within `residual_tol` at the 7 points that cut the segment between them
#' into eighths (the searches that end near a double root, at a fold, end
#' anywhere within about \eqn{\sqrt{residual\_tol}}{sqrt(residual_tol)} of
#' it). Of the searches that found a point, the one with the smallest
#' residual gives it. Roots outside the box are kept: the box says where the
#' searches start, not where the roots lie.
#'
#' For a map of one or two variables the fixed points of \eqn{F^k} are the
#' cycles whose least period divides \eqn{k}, and [find_cycles()] finds
#' them (see there for how its searches start, converge and are reduced);
#' each cycle is one row, at its point, with its least period. A map of more
#' variables takes the Newton searches above on \eqn{F^k(x) - x}; points
#' of one orbit are one row, at the orbit's smallest point in the order of
#' the variables, and its least period is the least divisor \eqn{d} of
#' \eqn{k} for which \eqn{F^d} moves the point by at most `same_tol`.
#'
#' The Jacobian is that of \eqn{f} for a flow and that of \eqn{F^p} for a
#' map (\eqn{p} the least period: the product of the one-step Jacobians along
#' the cycle). It is the script's `Jf` when it has one, else the automatic
#' Jacobian, else forward differences, by the rule of [model_jacobian()]; the
#' result says which. Its eigenvalues come from GSL's nonsymmetric QR
#' (after balancing), a flow's in decreasing real part, a map's (the
#' multipliers) in decreasing modulus; a complex pair is adjacent, its
#' positive imaginary part first.
#'
#' @section Stability types:
#' An eigenvalue is on the boundary (the imaginary axis for a flow, the unit
#' circle for a map) when it lies within `boundary_tol` times the largest of
#' 1 and the eigenvalues' moduli of it; a point with such an eigenvalue is
#' `degenerate`: its linearisation does not decide its stability (a fold, a
#' Hopf or a period-doubling point, a centre of a conservative system).
#' A flow's point is a `"saddle"` when it has eigenvalues strictly on both
#' sides; else an `"unstable node"` or `"unstable focus"` (a non-real
#' unstable eigenvalue) when it has an unstable one; else, with all of them
#' stable, a `"stable node"` or `"stable focus"` (a non-real one); else (some
#' on the boundary, none unstable) a `"centre"` when every boundary
#' eigenvalue is non-real, a `"neutral"` point otherwise. A map's point is
#' `"saddle"`, `"repelling"`, `"attracting"` or `"neutral"` alike, by the
#' multipliers' moduli. `stable` is `TRUE` for stable nodes and foci and
#' attracting points, `FALSE` for unstable ones, saddles and repelling
#' points, and `NA` for centres and neutral points.
#'
#' @section Limits:
#' A grid finds the roots whose basins of attraction under Newton's method
#' it meets: a finer grid or a larger box finds more, and no grid proves
#' that none is missed. Isolated roots only: a curve of equilibria gives
#' scattered points along it. A degenerate point is located to about the
#' square root of `residual_tol`, and an eigenvalue within `boundary_tol` of
#' the boundary is reported on it even where a more accurate Jacobian would
#' put it off; with differences (as for a map made from a flow) the
#' eigenvalues are good to about \eqn{10^{-7}}{1e-7}, so keep `boundary_tol`
#' above that. Forced models have no equilibria in this sense and are
#' refused.
#'
#' @param m A model made by [model()]: a flow or a map.
#' @param par The parameter values.
#' @param xlim,ylim The range of the start guesses for the first and second
#'   variable: two numbers each, the lower first. `ylim` for models of two or
#'   more variables.
#' @param box `NULL`, or a list of ranges named by variable (two numbers
#'   each) for the variables beyond the second, or for any of them in place
#'   of `xlim` and `ylim`.
#' @param period For a map, the iterate whose fixed points are sought (a
#'   whole number of at least 1); `NULL` (for a flow, the only choice) means 1.
#' @param guesses The number of start guesses along each side of the box.
#' @param residual_tol The bound on the summed residual at which a search
#'   has converged.
#' @param max_iter The root finder's iterations from each start.
#' @param same_tol The distance below which two roots are the same point.
#' @param boundary_tol The relative distance from the boundary within which
#'   an eigenvalue counts as on it (see Stability types).
#' @param cl `NULL` to search here, a cluster from [parallel::makeCluster()],
#'   or a number of local worker processes, over which the searches from the
#'   guesses are spread; the result is the serial one.
#' @param progress `TRUE` or `FALSE` to show a progress bar over the searches
#'   or not; `NA` shows one in interactive sessions.
#' @param x,object A table made by `equilibria()`.
#' @param vars The two variables to draw (for a model of one variable, the
#'   variable against 0).
#' @param add `TRUE` to draw over the current plot.
#' @param legend `TRUE` for a key of the types drawn.
#' @param cex,lwd Symbol size and line width.
#' @param xlab,ylab,main Axis labels and title.
#' @param digits Significant digits shown.
#' @param ... Further graphical parameters for [graphics::points()], or
#'   ignored.
#' @param row.names,optional Ignored.
#' @return A data frame of class `rozuz_equilibria`, one row per point, all
#'   columns plain: `point` (its number), for a map `period` (the least
#'   period), one column per variable, `type`, `stable`, `degenerate`,
#'   `residual` (the summed residual there), then the eigenvalues as complex
#'   numbers, `eigenvalue1`, `eigenvalue2`, ... for a flow, `multiplier1`,
#'   ... for a map. The attribute `search` holds the `model`, `par`, `flow`,
#'   `period`, `box` (a list of ranges by variable), `boundary_tol`,
#'   `variables`, `jacobian` (`"script"`, `"auto"`, `"numeric"` or
#'   `"variational"`, the Jacobian taken, with one warning when the automatic
#'   one fell back to differences) and the Jacobian of each point
#'   (`jacobians`, a list of matrices). `as.data.frame()` gives the plain
#'   table. Where the Jacobian at a root has an entry that is not finite
#'   the root is kept with `NA` eigenvalues and type (and one warning).
#'   `summary()` counts the points of each type (`"unknown"` for those).
#'   `plot()` and
#'   `points()` mark them in the plane of two variables by type: stable
#'   ones filled, unstable ones open, saddles as crosses, centres and
#'   neutral points as diamonds; they return `x` invisibly.
#' @seealso [phase_plane()], which marks them on a flow's phase plane;
#'   [find_cycles()] for the cycles of a map.
#' @examples
#' lorenz <- model(file = model_example("lorenz"))
#' eq <- equilibria(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), xlim = c(-10, 10),
#'                  ylim = c(-10, 10), box = list(z = c(0, 40)), guesses = 4)
#' eq
#' summary(eq)
#'
#' henon <- model(file = model_example("henon"))
#' equilibria(henon, c(a = 1.4, b = 0.3), xlim = c(-2, 2), ylim = c(-1, 1), guesses = 6)
#' @export
equilibria <- function(m, par, xlim, ylim, box = NULL, period = NULL, guesses = 10,
                       residual_tol = 1e-10, max_iter = 50, same_tol = 1e-6,
                       boundary_tol = 1e-7, cl = NULL, progress = NA) {
  check_model(m)
  refuse_forced(m, "equilibria")
  vars <- .subset2(m, "variables")
  nv <- length(vars)
  if (!nv) stopf("model '%s' has no state variables, so it has no equilibria", .subset2(m, "name"))
  flow <- is_flow(m)
  par <- model_par(m, par)
  if (flow) {
    if (!is.null(period))
      stopf("'period' is for maps; '%s' is a flow, whose equilibria have none", .subset2(m, "name"))
    k <- 0L
  } else {
    k <- if (is.null(period)) 1L else check_count(period, "period", min = 1L)
  }
  lims <- equilibria_box(m, if (missing(xlim)) NULL else xlim, if (missing(ylim)) NULL else ylim,
                         box)
  n <- check_count(guesses, "guesses", min = 1L)
  eps <- check_real(residual_tol, "residual_tol")
  max_iter <- check_count(max_iter, "max_iter")
  tol <- same_tol
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stopf("'same_tol' must be a positive number")
  btol <- check_real(boundary_tol, "boundary_tol")
  check_progress(progress)
  if (as.double(n)^nv > 1e7)
    stopf("'guesses' = %d over %d variables makes %s starts; at most 1e7 are possible", n, nv,
          format(as.double(n)^nv))

  ptr <- model_ptr(m)
  if (!flow && nv <= 2L) {
    args <- list(m, par, period = k, xlim = lims[[1L]], guesses = n, residual_tol = eps,
                 max_iter = max_iter, same_tol = tol, cl = cl, progress = progress)
    if (nv == 2L) args$ylim <- lims[[2L]]
    cy <- do.call(find_cycles, args)
    points <- as.matrix(cy[vars])
    periods <- cy$period
    jacobian <- attr(cy, "search")$jacobian
    jacobian_begin(m, ptr)
  } else {
    centres <- function(lim) lim[1L] + (seq_len(n) - 0.5) * (lim[2L] - lim[1L]) / n
    starts <- as.matrix(expand.grid(lapply(lims, centres), KEEP.OUT.ATTRS = FALSE))
    dimnames(starts) <- NULL
    chunks <- sweep_chunks(m, nrow(starts), equilibria_chunk, par = par, starts = starts,
                           period = k, eps = eps, max_iter = max_iter, cl = cl,
                           progress = progress, label = "equilibria")
    roots <- do.call(rbind, c(list(matrix(numeric(), 0L, nv)), lapply(chunks, `[[`, "roots")))
    jacobian_begin(m, ptr)
    found <- reduce_roots(ptr, par, roots, k, eps, tol)
    points <- matrix(vapply(found, `[[`, numeric(nv), "point"), ncol = nv, byrow = TRUE)
    periods <- vapply(found, `[[`, 0L, "period")
    jacobian <- NULL
    usages <- lapply(chunks, `[[`, "jacobian")
  }
  lin <- lapply(seq_len(nrow(points)), function(i)
    linearise(ptr, par, as.double(points[i, ]), periods[i], btol, nv))
  unknown <- vapply(lin, function(l) is.na(l$type), TRUE)
  if (any(unknown))
    warning(sprintf(paste("the Jacobian at %d of the %d points has an entry that is not finite:",
                          "their eigenvalues and type are NA"), sum(unknown), length(lin)),
            call. = FALSE)
  usage <- jacobian_usage(m, ptr)
  if (is.null(jacobian)) jacobian <- jacobian_verdict(m, c(usages, list(usage)))
  else if (jacobian == "auto") jacobian <- jacobian_verdict(m, list(usage))
  names(par) <- .subset2(m, "parameters")
  residuals <- vapply(seq_len(nrow(points)), function(i)
    sum(abs(rz(.Call(C_rozuz_cont_residual, ptr, par, as.double(points[i, ]), periods[i])))), 0)
  equilibria_table(points, if (flow) NULL else periods, lin, residuals, vars,
                   list(model = .subset2(m, "name"), par = par, flow = flow,
                        period = if (flow) NULL else k, box = stats::setNames(lims, vars),
                        boundary_tol = btol, jacobian = jacobian))
}

# The eigenvalues and type at a root; where the Jacobian has an entry that
# is not finite (a slope infinite at the root) they are NA, and the point
# is kept: it is a root all the same.
linearise <- function(ptr, par, x, period, btol, nv) {
  tryCatch(.Call(C_rozuz_cont_linearise, ptr, par, x, period, btol), error = function(e) {
    if (!inherits(e, "rozuz_failure") || e$kind %in% c("script", "interrupt", "memory"))
      rethrow_binding(e)
    list(re = rep(NA_real_, nv), im = rep(NA_real_, nv), type = NA_character_,
         degenerate = NA, jacobian = rep(NA_real_, nv * nv), method = NA_integer_)
  })
}

# The range of the starts along every variable, from xlim, ylim and box.
equilibria_box <- function(m, xlim, ylim, box) {
  vars <- .subset2(m, "variables")
  nv <- length(vars)
  lims <- vector("list", nv)
  if (!is.null(box)) {
    if (!is.list(box) || is.null(names(box)) || !all(nzchar(names(box))) || anyNA(names(box)))
      stopf("'box' must be a list of ranges named by variable, such as list(%s = c(0, 1))",
            vars[min(3L, nv)])
    bad <- setdiff(names(box), vars)
    if (length(bad))
      stopf("'box' names %s, not a variable of the model (%s)", quote_names(bad),
            quote_names(vars))
    if (anyDuplicated(names(box)))
      stopf("'box' names %s more than once", quote_names(unique(names(box)[duplicated(names(box))])))
    for (v in names(box)) lims[[match(v, vars)]] <- check_limits(box[[v]], sprintf("box$%s", v))
  }
  given <- list(xlim = xlim, ylim = ylim)
  for (i in 1:2) {
    if (is.null(given[[i]])) next
    arg <- names(given)[i]
    if (i > nv) stopf("'%s' is for models of two or more variables; '%s' has one", arg,
                      .subset2(m, "name"))
    if (!is.null(lims[[i]]))
      stopf("the range of '%s' is given twice, by '%s' and by 'box'", vars[i], arg)
    lims[[i]] <- check_limits(given[[i]], arg)
  }
  none <- vapply(lims, is.null, TRUE)
  if (any(none)) {
    first <- which(none)[1L]
    stopf("the range of %s is missing: give it as %s", quote_names(vars[none]),
          if (first == 1L) "'xlim'" else if (first == 2L) "'ylim'"
          else sprintf("box = list(%s = c(lower, upper))", vars[first]))
  }
  lims
}

# The Newton searches from rows idx of the starts, and the Jacobians they
# took; runs on the workers of a cluster too.
equilibria_chunk <- function(m, idx, par, starts, period, eps, max_iter) {
  ptr <- model_ptr(m)
  jacobian_begin(m, ptr)
  vars <- .subset2(m, "variables")
  # only the roots are kept, one row each: most starts of a large grid
  # find nothing new
  roots <- matrix(NA_real_, length(idx), length(vars))
  kept <- logical(length(idx))
  for (j in seq_along(idx)) {
    start <- starts[idx[j], ]
    res <- tryCatch(.Call(C_rozuz_cont_newton, ptr, par, start, period, eps, max_iter),
                    error = function(e) {
      if (!inherits(e, "rozuz_failure")) rethrow_binding(e)
      from <- paste(sprintf("%s = %s", vars, vapply(start, format, "", digits = 15)),
                    collapse = ", ")
      report_failure(e, sprintf("the search from %s failed: %s", from, e$text),
                     point = stats::setNames(start, vars))
    })
    if (res$converged) {
      roots[j, ] <- res$point
      kept[j] <- TRUE
    }
  }
  list(roots = roots[kept, , drop = FALSE], jacobian = jacobian_usage(m, ptr))
}

# The distinct roots among the rows of `roots` (those of the converged
# searches), in the order first found: for each its point (that of the
# search with the least residual) and, for a map, its least period, with
# points of one orbit merged.
reduce_roots <- function(ptr, par, roots, k, eps, tol) {
  found <- list()
  resid <- function(x, p) sum(abs(rz(.Call(C_rozuz_cont_residual, ptr, par, x, p))))
  flat <- function(a, b, p)
    all(vapply(seq_len(7L) / 8, function(t) resid(a + t * (b - a), p) <= eps, TRUE))
  same <- function(a, b, p) {
    if (same_point(a, b, tol)) return(TRUE)
    # only near enough for a double root's blur to reach
    near <- all(abs(a - b) <= 4 * sqrt(max(eps, .Machine$double.eps)) * pmax(1, abs(a), abs(b)))
    near && flat(a, b, p)
  }
  for (i in seq_len(nrow(roots))) {
    x <- roots[i, ]
    p <- k
    if (k > 1L) {
      # its least period: the least divisor d of k with F^d(x) = x to same_tol
      for (d in seq_len(k - 1L)) {
        if (k %% d) next
        if (same_point(rz(.Call(C_rozuz_cycles_powf, ptr, par, x, d)), x, tol)) {
          p <- d
          break
        }
      }
    }
    at <- 0L
    for (j in seq_along(found)) {
      if (found[[j]]$period != p) next
      orbit <- found[[j]]$orbit
      for (s in seq_len(nrow(orbit)))
        if (same(orbit[s, ], x, p)) {
          at <- j
          break
        }
      if (at) break
    }
    r <- resid(x, p)
    if (!at) {
      orbit <- matrix(x, 1L)
      if (p > 1L) for (s in seq_len(p - 1L))
        orbit <- rbind(orbit, rz(.Call(C_rozuz_cycles_powf, ptr, par, x, s)))
      found[[length(found) + 1L]] <- list(point = x, period = p, residual = r, orbit = orbit)
    } else if (p == 1L && r < found[[at]]$residual) {
      # a cycle's point is chosen from its orbit below
      found[[at]]$point <- x
      found[[at]]$residual <- r
    }
  }
  # a cycle is reported at its smallest point in the order of the
  # variables, as find_cycles() reports it
  lapply(found, function(f) {
    if (f$period == 1L) return(f)
    o <- do.call(order, unname(as.data.frame(f$orbit)))
    f$point <- f$orbit[o[1L], ]
    f
  })
}

stability_types <- c("stable node", "stable focus", "attracting", "unstable node",
                     "unstable focus", "repelling", "saddle", "centre", "neutral")

equilibria_table <- function(points, periods, lin, residuals, vars, search) {
  nv <- length(vars)
  k <- nrow(points)
  colnames(points) <- vars
  eig <- matrix(complex(), k, nv)
  for (i in seq_len(k)) eig[i, ] <- complex(real = lin[[i]]$re, imaginary = lin[[i]]$im)
  colnames(eig) <- paste0(if (search$flow) "eigenvalue" else "multiplier", seq_len(nv))
  type <- vapply(lin, `[[`, "", "type")
  stable <- ifelse(type %in% c("stable node", "stable focus", "attracting"), TRUE,
                   ifelse(type %in% c("centre", "neutral") | is.na(type), NA, FALSE))
  df <- data.frame(point = seq_len(k), points, type = type, stable = stable,
                   degenerate = vapply(lin, `[[`, TRUE, "degenerate"), residual = residuals,
                   eig, check.names = FALSE, stringsAsFactors = FALSE)
  if (!is.null(periods)) df <- cbind(df[1L], period = as.integer(periods), df[-1L])
  o <- do.call(order, unname(as.list(df[c(if (!is.null(periods)) "period", vars)])))
  df <- df[o, , drop = FALSE]
  df$point <- seq_len(k)
  rownames(df) <- NULL
  search$variables <- vars
  search$jacobians <- lapply(lin[o], function(l)
    matrix(l$jacobian, nv, nv, byrow = TRUE, dimnames = list(vars, vars)))
  attr(df, "search") <- search
  class(df) <- c("rozuz_equilibria", "data.frame")
  df
}

equilibria_what <- function(search, n) {
  noun <- if (search$flow) "equilibri" else "fixed point"
  if (search$flow) paste0(noun, if (n == 1L) "um" else "a")
  else paste0(noun, if (n == 1L) "" else "s",
              if (!is.null(search$period) && search$period > 1L)
                sprintf(" of F^%d", search$period) else "")
}

format_par <- function(par)
  paste(sprintf("%s = %s", names(par), vapply(par, format, "", digits = 6)), collapse = ", ")

#' @rdname equilibria
#' @export
print.rozuz_equilibria <- function(x, digits = 6L, ...) {
  s <- attr(x, "search")
  cat(sprintf("%d %s of '%s' at %s (Jacobian: %s)\n", nrow(x), equilibria_what(s, nrow(x)),
              s$model, format_par(s$par), s$jacobian))
  if (nrow(x)) {
    df <- as.data.frame(x)
    eig <- grep("^(eigenvalue|multiplier)", names(df))
    for (j in eig) df[[j]] <- format(signif(df[[j]], digits))
    df$residual <- format(df$residual, digits = 2L)
    print(df, digits = digits, row.names = FALSE)
    if (any(x$degenerate, na.rm = TRUE))
      cat(sprintf(paste0("degenerate (an eigenvalue within boundary_tol = %g of the %s): ",
                         "point %s; the linearisation does not decide its stability\n"),
                  s$boundary_tol, if (s$flow) "imaginary axis" else "unit circle",
                  and_or(x$point[which(x$degenerate)], "and")))
  }
  invisible(x)
}

#' @rdname equilibria
#' @export
summary.rozuz_equilibria <- function(object, ...) {
  s <- attr(object, "search")
  type <- ifelse(is.na(object$type), "unknown", object$type)
  types <- intersect(c(stability_types, "unknown"), type)
  counts <- data.frame(type = types,
                       points = vapply(types, function(t) sum(type == t), 0L),
                       degenerate = vapply(types, function(t)
                         sum(type == t & object$degenerate, na.rm = TRUE), 0L),
                       stringsAsFactors = FALSE, row.names = NULL)
  structure(list(model = s$model, par = s$par, flow = s$flow, period = s$period,
                 points = nrow(object), types = counts, jacobian = s$jacobian),
            class = "summary.rozuz_equilibria")
}

#' @export
print.summary.rozuz_equilibria <- function(x, ...) {
  cat(sprintf("%d %s of '%s' at %s (Jacobian: %s)\n", x$points,
              equilibria_what(list(flow = x$flow, period = x$period), x$points), x$model,
              format_par(x$par), x$jacobian))
  if (nrow(x$types)) print(x$types, row.names = FALSE)
  invisible(x)
}

#' @rdname equilibria
#' @export
as.data.frame.rozuz_equilibria <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "search") <- NULL
  class(x) <- "data.frame"
  x
}

# Symbols of the types: filled stable, open unstable, crosses for saddles,
# diamonds where the linearisation does not decide.
type_symbols <- c("stable node" = 21, "stable focus" = 21, attracting = 21,
                  "unstable node" = 21, "unstable focus" = 21, repelling = 21,
                  saddle = 4, centre = 23, neutral = 23)

type_fill <- function(type, col) {
  col <- rep_len(col, length(type))
  fill <- rep(NA_character_, length(type))
  solid <- type %in% c("stable node", "stable focus", "attracting")
  fill[solid] <- col[solid]
  fill[type %in% c("centre", "neutral")] <- "grey70"
  fill
}

type_colour <- c("stable node" = "#0072B2", "stable focus" = "#0072B2", attracting = "#0072B2",
                 "unstable node" = "#D55E00", "unstable focus" = "#D55E00",
                 repelling = "#D55E00", saddle = "#CC79A7", centre = "black",
                 neutral = "black")

equilibria_xy <- function(x, vars) {
  all <- attr(x, "search")$variables
  if (is.null(vars)) vars <- all[seq_len(min(2L, length(all)))]
  bad <- setdiff(vars, all)
  if (!is.character(vars) || !length(vars) || length(vars) > 2L || length(bad))
    stopf("'vars' must name one or two variables of the model (%s)", quote_names(all))
  cbind(x[[vars[1L]]], if (length(vars) == 2L) x[[vars[2L]]] else rep(0, nrow(x)))
}

#' @rdname equilibria
#' @export
points.rozuz_equilibria <- function(x, vars = NULL, cex = 1.4, lwd = 2, legend = FALSE, ...) {
  xy <- equilibria_xy(x, vars)
  col <- unname(type_colour[x$type])
  graphics::points(xy[, 1L], xy[, 2L], pch = unname(type_symbols[x$type]), col = col,
                   bg = type_fill(x$type, col), cex = cex, lwd = lwd, ...)
  if (legend && nrow(x)) type_legend(x$type, "topright", cex = cex, lwd = lwd)
  invisible(x)
}

type_legend <- function(types, where, cex = 1, lwd = 2) {
  types <- intersect(stability_types, types)
  col <- unname(type_colour[types])
  graphics::legend(where, legend = types, pch = unname(type_symbols[types]), col = col,
                   pt.bg = type_fill(types, col), pt.cex = cex, pt.lwd = lwd, bg = "white",
                   cex = 0.8, inset = 0.02)
}

#' @rdname equilibria
#' @export
plot.rozuz_equilibria <- function(x, vars = NULL, add = FALSE, legend = !add, cex = 1.4,
                                  lwd = 2, xlab = NULL, ylab = NULL, main = NULL, ...) {
  s <- attr(x, "search")
  all <- s$variables
  if (is.null(vars)) vars <- all[seq_len(min(2L, length(all)))]
  xy <- equilibria_xy(x, vars)
  if (!add) {
    lim <- function(v, box) if (length(v)) range(v, box) else box
    xr <- lim(xy[, 1L], s$box[[vars[1L]]])
    yr <- if (length(vars) == 2L) lim(xy[, 2L], s$box[[vars[2L]]]) else c(-1, 1)
    graphics::plot.default(NA, xlim = xr, ylim = yr,
                           xlab = if (is.null(xlab)) vars[1L] else xlab,
                           ylab = if (is.null(ylab)) (if (length(vars) == 2L) vars[2L] else "")
                                  else ylab,
                           main = if (is.null(main))
                             sprintf("%s of %s", equilibria_what(s, 2L), s$model) else main)
  }
  points.rozuz_equilibria(x, vars = vars, cex = cex, lwd = lwd, legend = legend, ...)
}
