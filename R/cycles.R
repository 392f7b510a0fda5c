# Periodic cycles of maps: one search from a guess, and a grid of searches
# reduced to the distinct cycles they find.

#' Find a periodic point of a map
#'
#' Solves \eqn{F^k(x) = x} for the model's map \eqn{F} from the start state
#' `var` with GSL's scaled hybrid root finder (Powell's dogleg with
#' finite-difference Jacobians), then judges the stability of the cycle from
#' the eigenvalues of the Jacobian of \eqn{F^k} at the point found: the cycle
#' is stable when all their moduli are below 1.
#'
#' That Jacobian is the product of the one-step Jacobians along the orbit,
#' \eqn{J(x_{k-1}) \cdots J(x_1) J(x_0)} with \eqn{x_0} the point found and
#' \eqn{x_{i+1} = F(x_i)}: each \eqn{J} is the model's `Jf` when the script
#' defines one, else the automatic (dual-number) Jacobian of one step of `f`,
#' else, where the duals cannot follow the script, its forward differences,
#' with a warning (see [model_jacobian()]; the result's `jacobian` says
#' which). The product is
#' kept factored (an orthogonal times an upper triangular matrix, rescaled by
#' powers of 2), so the small moduli of a long unstable cycle keep their
#' accuracy next to the large ones (for the Hénon map their product is
#' \eqn{|\det J|^k = b^k} to rounding) and moduli beyond the range of
#' doubles come out as `Inf` or 0 rather than as an error. With differences
#' the moduli carry the error of the one-step differences, about 1e-7
#' relative.
#'
#' The search stops when the sum over the components of
#' \eqn{|F^k(x) - x|} falls below `residual_tol`, or after `max_iter` iterations (at
#' least one is always made). A search that stops short is not an error: its
#' last iterate is returned with `converged = FALSE`, and `residual` shows how
#' far it is from a periodic point. A search for period `k` may end on a
#' point whose least period divides `k` (a fixed point, for instance);
#' [find_cycles()] reports least periods.
#'
#' Near a cycle of period \eqn{d} whose multiplier is a root of 1 (-1 at a
#' period doubling), \eqn{F^k(x) - x} has a multiple root and a search for a
#' multiple `k` of `d` ends anywhere within a blur of that cycle, on a point
#' that looks like a `k`-cycle (at the doubling of the logistic map at
#' \eqn{r = 3}, 0.66630 and 0.66703 around the fixed point 2/3). When the
#' root finder cannot tell \eqn{F^d(x)} from the point \eqn{x} found, with
#' the tolerance `residual_tol` it met (the test of [find_cycles()]: the
#' residual meets the tolerance along the segment between them, up to a
#' projection onto the near-roots), the point is taken for the `d`-cycle: a
#' search of period `d` from it gives `point` (when that search converges
#' to a point the finder cannot tell from it either), `moduli` and `residual`
#' are those at that point, and `stable` is `NA` (neutral). The test is made
#' only when \eqn{F^d(x)} lies within 16 times the first-order reach of the
#' tolerance, `residual_tol` \eqn{/ |m - 1|} with \eqn{m} the modulus nearest
#' 1, so cycles whose multipliers are far from 1 are left as they are.
#'
#' Each evaluation of \eqn{F^k} costs `period` steps of the map, so a long
#' period makes a long search; Ctrl-C ends it within a few thousand steps,
#' returns nothing and leaves the model usable.
#'
#' @param m A map made by [model()] (flows have no cycles of this kind).
#' @param par The parameter values.
#' @param var The start state of the search (the initial guess).
#' @param period The period \eqn{k}, a whole number of at least 1.
#' @param residual_tol The bound on the residual: the search has converged when
#'   the sum of \eqn{|F^k(x) - x|} over the components is below it; a number
#'   of at least 0.
#' @param max_iter The iteration limit of the root finder.
#' @param x,object A result of `find_cycle()`.
#' @param digits The significant digits printed.
#' @param row.names,optional Ignored.
#' @param vars The two variables whose plane `plot()` and `points()` show,
#'   by name, the first along the x axis; by default the model's first two.
#'   A map of one variable is drawn against \eqn{f}.
#' @param ... Ignored by `print()`, `summary()` and `as.data.frame()`;
#'   `plot()` and `points()` pass them to the [find_cycles()] methods (`add`,
#'   `legend`, `pch`, `col`, `xlab`, `ylab`, `main`, `cex`, `lwd` and
#'   graphical parameters).
#' @details
#' The result keeps the orbit of the point found: the points of its least
#' period \eqn{p} (the least divisor \eqn{d} of `period` whose \eqn{F^d}
#' brings the point back within 1e-6, as [find_cycles()] finds it with its
#' default `same_tol`; `period` itself otherwise, as for a search that did
#' not converge), from `point` on in the order the map visits them. `plot()`
#' draws them as `plot()` of a [find_cycles()] table draws its cycles, in the
#' colour of the period, filled when stable and open when not: a map of two
#' variables in its plane, a map of one variable as the points
#' \eqn{(x_i, f(x_i))}{(x_i, f(x_i))} on the graph of \eqn{f}, next to the
#' diagonal; the title names the model, the period and the parameter
#' values, and says when the search did not converge. `points()` adds the
#' orbit to a picture already drawn (a basin, a trajectory). Working out the
#' orbit costs about as much as one evaluation of \eqn{F^k} per divisor of
#' `period`; a search whose orbit of `period` points would not fit in memory
#' is refused before it starts, with an error of class `rozuz_size_error`.
#' @return An object of class `rozuz_cycle`: a list with `point` (named by
#'   the model's variables), `moduli` (of the eigenvalues of the Jacobian of
#'   \eqn{F^k} along the cycle from `point`, largest first), `period`, `residual` (the largest
#'   \eqn{|F^k(x) - x|} at the point), `converged`, `stable` (all moduli
#'   below 1; `NA`, neutral, for a point blurred from a shorter cycle), `jacobian` (`"script"`, `"auto"`, `"numeric"` or
#'   `"variational"`, the one-step Jacobians taken; see [model_jacobian()]), `orbit` (a matrix with one row per point of the least period,
#'   the first being `point`, and a column per variable), `model` (the
#'   model's name) and `par` (the parameter values, named). `summary()` adds
#'   `largest_modulus`. `as.data.frame()` gives the long data of
#'   `as.data.frame()` of a [find_cycles()] table, with the same columns in
#'   the same order, one row per point of the orbit: `cycle` (1), `period`
#'   (the least period), `point` (1 for `point`, then the points its orbit
#'   visits), the variables, `modulus1`, `modulus2`, ... (of the Jacobian of
#'   \eqn{F^p}, so the \eqn{p/k}-th powers of `moduli`; the same as `moduli`
#'   when the least period is `period`) and `stable`; then the search's own
#'   `residual` and `converged`, on every row. `plot()` and `points()`
#'   return `x` invisibly.
#' @seealso [find_cycles()] to search a whole box for the cycles of a period.
#' @examples
#' logistic <- model(file = model_example("logistic"))
#' find_cycle(logistic, c(r = 2.8), var = 0.5)             # 9/14, modulus 0.8
#' find_cycle(logistic, c(r = 3.2), var = 0.51, period = 2)
#'
#' henon <- model(file = model_example("henon"))
#' cy <- find_cycle(henon, c(a = 1.4, b = 0.3), var = c(x = 0.6, y = 0.2))
#' cy$point
#' cy$moduli
#'
#' two <- find_cycle(henon, c(a = 1.4, b = 0.3), var = c(x = -0.5, y = 0.3), period = 2)
#' two$orbit
#' as.data.frame(two)       # one row per point of the orbit
#' plot(trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), steps = 2000,
#'                 transient = 100), "x", "y")
#' points(two)
#' points(cy)
#' @export
find_cycle <- function(m, par, var, period = 1, residual_tol = 1e-9, max_iter = 100) {
  check_map(m, "find_cycle")
  par <- model_par(m, par)
  if (missing(var))
    stopf("'var' is missing: give a start state with the model's variables %s",
          quote_names(.subset2(m, "variables")))
  guess <- match_values(var, .subset2(m, "variables"), "var", "state values")
  period <- check_count(period, "period", min = 1L)
  eps <- check_real(residual_tol, "residual_tol")
  max_iter <- check_count(max_iter, "max_iter")
  # the orbit is kept: at most `period` points
  check_memory("find_cycle", as.double(period) * length(guess) * 8)
  ptr <- model_ptr(m)
  jacobian_begin(m, ptr)
  res <- cycle_search(ptr, par, guess, period, eps, max_iter)
  # the orbit, and a point blurred from a shorter cycle's made that point
  found <- rz(search_orbit(ptr, par, res, period, eps, max_iter))
  jacobian <- jacobian_taken(m, ptr)
  res <- found$search
  vars <- .subset2(m, "variables")
  names(res$point) <- vars
  colnames(found$orbit) <- vars
  names(par) <- .subset2(m, "parameters")
  structure(c(res[c("point", "moduli")],
              list(period = period, residual = res$residual, converged = res$converged,
                   stable = if (found$neutral) NA else all(res$moduli < 1), jacobian = jacobian),
              list(orbit = found$orbit, model = .subset2(m, "name"), par = par)),
            class = "rozuz_cycle")
}

# The points of the least period that the orbit of a search's point visits,
# from that point on, found as find_cycles() finds them (with its default
# same_tol); a point that is not finite is its own orbit.  A converged point
# that the residual cannot tell from a point of a shorter cycle
# (least_orbit()) is `neutral`, and when the search of that period finds
# the shorter cycle's point, the search's point becomes it, with the moduli
# of F^period there and its residual.
search_orbit <- function(ptr, par, res, period, eps, max_iter) {
  point <- unname(res$point)
  neutral <- FALSE
  if (!all(is.finite(point))) {
    orbit <- matrix(point, 1L)
  } else if (!res$converged) {
    orbit <- cycle_orbit(ptr, par, point, period, 1e-6)
  } else {
    least <- least_orbit(ptr, par, point, res$moduli, period, eps, max_iter, 1e-6)
    orbit <- least$orbit
    neutral <- least$neutral
    y <- least$snapped
    if (!is.null(y)) {
      point <- y$point
      d <- abs(rz(.Call(C_rozuz_cycles_powf, ptr, par, point, period)) - point)
      res$point <- point
      res$moduli <- y$moduli^(period / y$period)
      res$residual <- max(d)
      res$converged <- isTRUE(sum(d) < eps || all(d == 0))
    }
  }
  # cycle_orbit() starts at the smallest point; the search's point is one of
  # its rows, bit for bit
  at <- which(colSums(t(orbit) == point) == length(point))[1L]
  if (!is.na(at) && at > 1L) orbit <- orbit[c(seq(at, nrow(orbit)), seq_len(at - 1L)), , drop = FALSE]
  list(search = res, orbit = orbit, neutral = neutral)
}

#' @rdname find_cycle
#' @export
print.rozuz_cycle <- function(x, digits = 7L, ...) {
  num <- function(v) vapply(v, format, "", digits = digits)
  point <- paste0(names(x$point), " = ", num(x$point), collapse = ", ")
  least <- if (!is.null(x$orbit) && nrow(x$orbit) < x$period)
    sprintf(" (least period %d)", nrow(x$orbit))
  cat("<rozuz cycle> period ", x$period, least, " at (", point, "): ",
      stability_word(x$stable), "\n", sep = "")
  cat("  moduli ", paste(num(x$moduli), collapse = ", "), "; ",
      if (x$converged) "converged" else "did not converge",
      " (residual ", format(x$residual, digits = 3L), ")\n", sep = "")
  invisible(x)
}

stability_word <- function(stable)
  if (is.na(stable)) "neutral" else if (stable) "stable" else "unstable"

#' @rdname find_cycle
#' @export
summary.rozuz_cycle <- function(object, ...) {
  structure(list(period = object$period, point = object$point, moduli = object$moduli,
                 largest_modulus = if (length(object$moduli)) max(object$moduli) else NA_real_,
                 stable = object$stable, converged = object$converged,
                 residual = object$residual),
            class = "summary.rozuz_cycle")
}

#' @export
print.summary.rozuz_cycle <- function(x, digits = 7L, ...) {
  cat("Search for a cycle of period ", x$period, ": ",
      if (x$converged) "converged" else "did not converge", ", residual ",
      format(x$residual, digits = 3L), "\n", sep = "")
  cat("  point: ", paste0(names(x$point), " = ", format(x$point, digits = digits),
                          collapse = ", "), "\n", sep = "")
  cat("  largest modulus ", format(x$largest_modulus, digits = digits), ": ",
      stability_word(x$stable), "\n", sep = "")
  invisible(x)
}

#' @rdname find_cycle
#' @export
as.data.frame.rozuz_cycle <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- as.data.frame(search_table(x))
  out$residual <- rep(x$residual, nrow(out))
  out$converged <- rep(x$converged, nrow(out))
  out
}

# The search as the one-row table of find_cycles(): the least period, the
# orbit from the search's point, and the moduli of F^p, p the least period
# (those of F^k are their k/p-th powers).  With `vars`, only those variables.
search_table <- function(x, vars = names(x$point)) {
  orbit <- x$orbit
  if (is.null(orbit))
    stopf("this result of find_cycle() keeps no orbit (an older version of Rozuz made it): search again")
  p <- nrow(orbit)
  what <- if (!x$converged) sprintf("period-%d search, not converged", x$period) else
    if (p < x$period) sprintf("cycle of period %d (search for period %d)", p, x$period) else
      sprintf("cycle of period %d", p)
  # a picture of some of the variables needs as many moduli, which it does
  # not show
  moduli <- (x$moduli^(p / x$period))[seq_along(vars)]
  cy <- list(period = p, orbit = orbit[, vars, drop = FALSE], moduli = moduli, stable = x$stable)
  cycles_table(list(cy), vars, list(model = x$model, par = x$par, period = p, what = what))
}

#' @rdname find_cycle
#' @export
plot.rozuz_cycle <- function(x, vars = NULL, ...) {
  plot.rozuz_cycles(search_table(x, plot_variables(x, vars)), ...)
  invisible(x)
}

#' @rdname find_cycle
#' @export
points.rozuz_cycle <- function(x, vars = NULL, ...) {
  points.rozuz_cycles(search_table(x, plot_variables(x, vars)), ...)
  invisible(x)
}

# The variables a picture of a search shows: a plane, the first two unless
# chosen (one alone would be drawn against the next value of itself, which
# is not f of a map of more variables); a map of one variable against f.
plot_variables <- function(x, vars) {
  all <- names(x$point)
  need <- min(2L, length(all))
  if (is.null(vars)) return(all[seq_len(need)])
  if (!is.character(vars) || length(vars) != need || anyNA(vars) || anyDuplicated(vars))
    stopf("'vars' must name %s of the variables %s", if (need == 1L) "one" else "two",
          quote_names(all))
  bad <- setdiff(vars, all)
  if (length(bad)) stopf("'vars' names %s, not a variable of the model (%s)",
                         quote_names(bad), quote_names(all))
  vars
}

#' Find the cycles of a period over a box
#'
#' Runs [find_cycle()] from a grid of guesses at the centres of the cells of
#' a `guesses` x `guesses` grid over the box `xlim` x `ylim` (for a map of one
#' variable, `guesses` guesses over `xlim`), keeps the searches that converged, and reports
#' every distinct cycle once: points of the same orbit count as one cycle,
#' and each cycle is given with its least period (which divides `period`), so
#' a fixed point found by a search for period 2 is reported as a fixed point.
#' With several periods (`period = 1:6`, say) the searches of every period
#' are made from the same grid and reduced together: each cycle is reported
#' once, with its least period, whichever searches found it.
#'
#' Two points are the same when they differ by at most `same_tol` in every
#' component (relative to the larger component when that exceeds 1), or when
#' the root finder cannot tell them apart: when the residual
#' \eqn{\sum |F^k(z) - z|} stays below `residual_tol`, the tolerance the searches
#' met, at the 7 points \eqn{z} that cut the segment between them into
#' eighths. A cycle with a multiplier 1 (at a tangent bifurcation, say) is a
#' double root of \eqn{F^k(x) - x}, so its searches end anywhere within about
#' \eqn{\sqrt{residual\_tol}}{sqrt(residual_tol)} of it; they are one cycle. That check is made
#' only between points closer than twice the first-order reach of the
#' tolerance at both, \eqn{residual\_tol / |m - 1|}{residual_tol / |m - 1|} with \eqn{m} the modulus nearest 1
#' there, so cycles whose multipliers are far from 1 cost nothing more. Two
#' distinct cycles that close are one cycle for this tolerance; a smaller
#' `residual_tol` tells them apart.
#'
#' A point whose \eqn{F^d}, \eqn{d} a proper divisor of the period searched
#' for, the root finder cannot tell from it (by the test above, up to a
#' projection onto the near-roots for those that lie on a curve) is a point
#' of the \eqn{d}-cycle blurred by a multiplier that is a root of 1 (-1 at a
#' period doubling): it is merged into that cycle, which is reported neutral
#' (`stable` is `NA`), as [find_cycle()] reports it. At the doubling of the
#' logistic map at \eqn{r = 3} the searches for period 2 end near 0.66630 and
#' 0.66703; they are the fixed point 2/3, whose multiplier is -1.
#'
#' Of the searches that found a cycle, the one whose orbit has the smallest
#' residual at the cycle's first point gives its point. The reported point is
#' the cycle's smallest in the order of the variables, refined by a search of
#' its least period when that does not raise the residual, and its moduli are
#' those of the eigenvalues of the Jacobian of \eqn{F^p} along the cycle,
#' \eqn{p} the least period (see [find_cycle()] for how it is computed).
#' `stable` is `TRUE` when every search that found the cycle, and the refined
#' one, had all moduli below 1, `FALSE` when each had one of at least 1, and
#' `NA` (neutral: a modulus that cannot be told from 1) when they disagree.
#' Searches whose orbit overflows are dropped; a failing model evaluation is
#' an error. Ctrl-C ends the whole search: nothing is returned, the model
#' stays usable.
#'
#' The searches from the guesses are independent of each other: with `cl`
#' they are cut into contiguous chunks over a [parallel][parallel::makeCluster]
#' cluster (or that many local workers), each worker loading the model from
#' its script once, and the result is the serial one, in the same order (see
#' [rozuz-clusters] for what an interrupt or a failing worker leaves; a
#' failing evaluation on a worker is an error naming it). The progress bar
#' counts the searches; the reduction of their results to distinct cycles
#' follows them.
#'
#' Cycles are drawn in a colour for their period (the colours of the
#' period classes of [plot.rozuz_period_map()]) unless `col` is given.
#' `points()` marks the points of every cycle on the current plot (a basin
#' picture, a trajectory or an attractor): stable cycles filled, unstable
#' ones open, neutral ones half-tone. For a map of one variable each point
#' \eqn{x} of a cycle is drawn at \eqn{(x, F(x))}, on the graph of the map,
#' where a return map or cobweb plot shows it. `plot()` draws them on a plot
#' of their own, or over the current one with `add = TRUE`.
#'
#' @inheritParams find_cycle
#' @param period The period to search for, or several (each once, in any
#'   order): whole numbers of at least 1.
#' @param xlim,ylim The box of guesses: two numbers each, the lower limit
#'   first. `ylim` only for maps of two variables.
#' @param guesses The number of start guesses along each side of the box.
#' @param same_tol The distance below which two points are the same cycle point.
#' @param cl `NULL` to search here, a cluster from [parallel::makeCluster()],
#'   a number of local worker processes, at most the cores of this
#'   machine, `"future"` (the current `future::plan()`) or `"mirai"` (the
#'   daemons of `mirai::daemons()`), over which the searches are spread.
#' @param progress `TRUE` or `FALSE` to show a progress bar over the searches
#'   or not; `NA` shows one in interactive sessions.
#' @param x A table made by `find_cycles()`.
#' @param add `TRUE` to draw over the current plot.
#' @param legend `TRUE` for a key (under a new plot, in the corner over an old
#'   one, and with `points()` in the corner) telling stable, unstable and (when
#'   there are any) neutral cycles apart, and, when the colours are those of the
#'   periods and there are several, the periods of each colour (periods above
#'   4 share the colour of their class: "periods 5 and 6").
#' @param pch,col,cex,lwd Plotting symbol (one with a fill, 21 to 25), its
#'   colour (one per cycle, recycled; `NULL` for the colour of each
#'   cycle's period), size and line width.
#' @param bg The fill of the symbols (one per cycle, recycled); `NULL` fills
#'   stable cycles, leaves unstable ones open and fills neutral ones in a paler tone.
#' @param xlab,ylab,main Axis labels and title; the default title names the
#'   model, the period searched for and the parameter values.
#' @param ... Further graphical parameters, for [graphics::points()] or
#'   [graphics::plot.default()]; for `rbind()`, tables made by
#'   `find_cycles()`.
#' @param deparse.level Ignored.
#' @param object A table made by `find_cycles()`.
#' @param row.names,optional Ignored.
#' @return `find_cycles()`: a data frame of class `rozuz_cycles` with one row
#'   per cycle, ordered by period, all columns plain: `cycle` (its number),
#'   `period` (the least period), one column per variable (the point),
#'   `modulus1`, `modulus2`, ... (largest first) and `stable` (`NA` for a
#'   neutral cycle): `write.csv()` writes this table as it is. Its attribute
#'   `search` holds the `model`, `par`, `period` (the periods searched for), `variables` and `jacobian`
#'   (`"script"`, `"auto"`, `"numeric"` or `"variational"`: the Jacobian the searches took, on
#'   a cluster those of every worker, with one warning when any fell back to
#'   differences; see [model_jacobian()]). Every point
#'   of every cycle is in `as.data.frame()`, in
#'   long form: one row per point, with `cycle`, `period`, `point` (1 for the
#'   cycle's point, then the points its orbit visits in turn), the
#'   variables, the moduli and `stable` of its cycle; rows kept from the
#'   table keep their cycles. `summary()` counts the cycles of each period:
#'   a data frame `periods` with `period`, `cycles`, `stable`, `unstable`,
#'   `neutral` and `points`. `plot()` and `points()` return `x` invisibly.
#'   `rbind()` joins tables of the same model, parameters and variables into
#'   one, its cycles renumbered and its orbits kept (a cycle found by both is
#'   in it twice: search several periods in one call to have each once).
#' @seealso [find_cycle()] for one search from a guess.
#' @examples
#' henon <- model(file = model_example("henon"))
#' p <- c(a = 1.4, b = 0.3)
#' cy <- find_cycles(henon, p, period = 2, xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5), guesses = 6)
#' cy
#' summary(cy)
#' orbits <- as.data.frame(cy)        # one row per point of each cycle
#' orbits[orbits$period == 2, ]
#' write.csv(orbits, tempfile(fileext = ".csv"), row.names = FALSE)
#'
#' # over the attractor
#' plot(trajectory(henon, p, c(x = 0.1, y = 0.1), steps = 2000, transient = 100), "x", "y")
#' points(cy, col = "red")
#'
#' logistic <- model(file = model_example("logistic"))
#' plot(find_cycles(logistic, c(r = 3.2), period = 2, xlim = c(0, 1)))
#' curve(3.2 * x * (1 - x), add = TRUE)
#'
#' # the 3-cycle born at r = 1 + sqrt(8): one neutral cycle, modulus 1
#' find_cycles(logistic, c(r = 1 + sqrt(8)), period = 3, xlim = c(0, 1), guesses = 200)
#' @export
find_cycles <- function(m, par, period, xlim, ylim, guesses = 10, residual_tol = 1e-9,
                        max_iter = 100, same_tol = 1e-6, cl = NULL, progress = NA) {
  check_map(m, "find_cycles")
  vars <- .subset2(m, "variables")
  nv <- length(vars)
  if (nv > 2L)
    stopf("find_cycles() searches maps of one or two variables; '%s' has %d (use find_cycle())",
          .subset2(m, "name"), nv)
  par <- model_par(m, par)
  if (missing(period)) stopf("'period' is missing: give the period to search for")
  periods <- check_periods(period)
  if (missing(xlim)) stopf("'xlim' is missing: give the range of guesses for '%s'", vars[1L])
  xlim <- check_limits(xlim, "xlim")
  if (nv == 2L) {
    if (missing(ylim)) stopf("'ylim' is missing: give the range of guesses for '%s'", vars[2L])
    ylim <- check_limits(ylim, "ylim")
  } else if (!missing(ylim)) {
    stopf("'ylim' is for maps of two variables; '%s' has one", .subset2(m, "name"))
  }
  n <- check_count(guesses, "guesses", min = 1L)
  eps <- check_real(residual_tol, "residual_tol")
  max_iter <- check_count(max_iter, "max_iter")
  tol <- same_tol
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stopf("'same_tol' must be a positive number")
  check_progress(progress)

  # the grid of guesses for each period, and one orbit of the longest period
  # (before its least period is known)
  check_memory("find_cycles",
               (as.double(n)^nv * length(periods) + max(periods)) * nv * 8)
  centres <- function(lim) lim[1L] + (seq_len(n) - 0.5) * (lim[2L] - lim[1L]) / n
  guesses <- if (nv == 1L) matrix(centres(xlim)) else
    as.matrix(expand.grid(centres(xlim), centres(ylim), KEEP.OUT.ATTRS = FALSE))
  # every guess once for each period, the periods in turn
  ks <- rep(periods, each = nrow(guesses))
  if (length(periods) > 1L) guesses <- guesses[rep(seq_len(nrow(guesses)), length(periods)), , drop = FALSE]
  ptr <- model_ptr(m)
  # the searches from the guesses are independent (and may run on a
  # cluster); they are reduced to distinct cycles here, in the guesses' order
  chunks <- sweep_chunks(m, nrow(guesses), cycles_chunk, par = par, starts = guesses,
                         period = if (length(periods) == 1L) periods else ks, eps = eps,
                         max_iter = max_iter, cl = cl, progress = progress, label = "cycles")
  searches <- do.call(c, c(list(list()), lapply(chunks, `[[`, "searches")))
  # the reduction below takes Jacobians too, on this model
  jacobian_begin(m, ptr)
  found <- list()
  for (i in seq_along(searches)) {
    res <- searches[[i]]
    if (is.null(res) || !res$converged) next
    k <- ks[i]
    x <- res$point
    verdict <- all(res$moduli < 1)
    # searches that end on other points of one cycle are compared at its
    # first point, where it is reported
    at <- 0L
    for (j in seq_along(found)) {
      at <- same_cycle(ptr, par, x, res$moduli, found[[j]], k, eps, tol)
      if (at) break
    }
    if (!at) {
      least <- least_orbit(ptr, par, x, res$moduli, k, eps, max_iter, tol)
      orbit <- least$orbit
      first <- orbit[1L, ]
      cy <- list(point = first, residual = residual_at(ptr, par, first, k), moduli = res$moduli,
                 reach = reach(res$moduli, eps), orbit = orbit, verdicts = verdict,
                 k = k, mk = k, neutral = least$neutral)
      if (least$neutral) {
        # a point of a shorter cycle that the tolerance blurs: a search
        # that ends within that blur may be this cycle
        cy$reach <- 2 * least$blur
        if (!is.null(least$snapped)) {
          cy$moduli <- least$snapped$moduli
          cy$mk <- least$snapped$period
        }
      }
      found[[length(found) + 1L]] <- cy
    } else {
      cy <- found[[j]]
      p <- nrow(cy$orbit)
      flat <- isTRUE(attr(at, "flat"))
      at <- as.integer(at)
      # a longer cycle the residual cannot tell from this shorter one
      if (flat && p < k &&
          !same_point(rz(.Call(C_rozuz_cycles_powf, ptr, par, x, p)), x, tol))
        cy$neutral <- TRUE
      steps <- (p - at + 1L) %% p
      first <- if (steps) rz(.Call(C_rozuz_cycles_powf, ptr, par, x, steps)) else x
      residual <- residual_at(ptr, par, first, cy$k)
      cy$verdicts <- union(cy$verdicts, verdict)
      if (isTRUE(residual < cy$residual)) {
        cy$point <- first
        cy$residual <- residual
        cy$moduli <- res$moduli
        cy$mk <- k
      }
      found[[j]] <- cy
    }
  }
  cycles <- lapply(found, function(cy) describe_cycle(ptr, par, cy, eps, max_iter, tol))
  usages <- c(lapply(chunks, `[[`, "jacobian"), list(jacobian_usage(m, ptr)))
  jacobian <- jacobian_verdict(m, usages)
  names(par) <- .subset2(m, "parameters")
  cycles_table(cycles, vars, list(model = .subset2(m, "name"), par = par, period = periods,
                                  jacobian = jacobian))
}

# The periods to search for: whole numbers of at least 1, each once, in
# increasing order.
check_periods <- function(period) {
  if (length(period) == 1L) return(check_count(period, "period", min = 1L))
  if (!is.numeric(period) || !length(period) || !all(is.finite(period)) ||
      any(period != round(period)) || any(period < 1) || any(period > .Machine$integer.max))
    stopf("'period' must be whole numbers of at least 1 and at most %d", .Machine$integer.max)
  sort(unique(as.integer(period)))
}

# "whose period divides 2", "of period at most 6", "whose period divides 2,
# 3 or 5": which cycles a search for these periods finds.
# The title's "cycles of period dividing 2", "cycles of period at most 6".
cycles_what <- function(periods) {
  if (length(periods) > 1L && identical(as.integer(periods), seq_len(max(periods))))
    return(sprintf("cycles of period at most %d", max(periods)))
  paste("cycles of period dividing", and_or(periods))
}

periods_text <- function(periods) {
  if (length(periods) > 1L && identical(as.integer(periods), seq_len(max(periods))))
    return(sprintf("of period at most %d", max(periods)))
  paste("whose period divides", and_or(periods))
}

# "2", "2 or 3", "2, 3 or 5" (or "and")
and_or <- function(v, word = "or") {
  v <- as.character(v)
  if (length(v) < 2L) return(v)
  paste(paste(v[-length(v)], collapse = ", "), word, v[length(v)])
}

# The searches from rows idx of the guesses (NULL for a search whose orbit
# overflowed) and the Jacobians they took; runs on the workers of a cluster
# too.  `period` is one period for every guess, or one for each.
cycles_chunk <- function(m, idx, par, starts, period, eps, max_iter) {
  ptr <- model_ptr(m)
  jacobian_begin(m, ptr)
  vars <- .subset2(m, "variables")
  searches <- lapply(idx, function(i) {
    k <- if (length(period) == 1L) period else period[i]
    cycle_search(ptr, par, starts[i, ], k, eps, max_iter, overflow = TRUE, names = vars)
  })
  list(searches = searches, jacobian = jacobian_usage(m, ptr))
}

# One search and its judgement.  With `overflow`, a search whose orbit
# overflows gives NULL instead of an error.  With the variables' `names`, a
# failure says where the search started (one of many guesses).
cycle_search <- function(ptr, par, guess, period, eps, max_iter, overflow = FALSE,
                         names = NULL) {
  found <- tryCatch(.Call(C_rozuz_cycles_find, ptr, par, as.double(guess), period, eps, max_iter),
                    error = function(e) {
    if (overflow && inherits(e, "rozuz_failure") && e$kind == "solver") return(NULL)
    if (is.null(names) || !inherits(e, "rozuz_failure")) rethrow_binding(e)
    from <- paste(sprintf("%s = %s", names, vapply(guess, format, "", digits = 15)),
                  collapse = ", ")
    report_failure(e, sprintf("the search for a cycle of period %d from %s failed: %s", period,
                              from, e$text), point = stats::setNames(as.double(guess), names))
  })
  if (is.null(found)) return(NULL)
  image <- rz(.Call(C_rozuz_cycles_powf, ptr, par, found$result, period))
  d <- abs(image - found$result)
  list(point = found$result, moduli = sort(found$eigvals, decreasing = TRUE),
       residual = max(d), converged = isTRUE(sum(d) < eps || all(d == 0)))
}

# Points within tol of each other in every component (relative above 1).
same_point <- function(a, b, tol) all(abs(a - b) <= tol * pmax(1, abs(a), abs(b)))

# How far from a root of F^k - x, to first order, a point can lie and still
# meet the tolerance: eps / |F^k' - 1|, with | |lambda| - 1 | standing for the
# distance of the multipliers to 1 (exact for one variable).  Near a cycle
# with a multiplier 1 the root is that much less determined.
reach <- function(moduli, eps) eps / max(min(abs(moduli - 1)), .Machine$double.eps)

residual_at <- function(ptr, par, x, period) {
  max(abs(rz(.Call(C_rozuz_cycles_powf, ptr, par, x, period)) - x))
}

# Which point of the cycle `cy` (its row in the orbit) x, converged with
# these moduli, is, or 0 when none: one within tol of x, or one the root
# finder cannot tell from x (see flat_between(); the row then comes with
# attribute flat).  Only points within the reach of both are checked that
# way; far ones cannot pass.
same_cycle <- function(ptr, par, x, moduli, cy, period, eps, tol) {
  orbit <- cy$orbit
  near <- 2 * (reach(moduli, eps) + cy$reach)
  for (j in seq_len(nrow(orbit))) {
    o <- orbit[j, ]
    if (same_point(x, o, tol)) return(j)
    if (max(abs(x - o)) > near) next
    if (flat_between(ptr, par, o, x, period, eps, project = TRUE))
      return(structure(j, flat = TRUE))
  }
  0L
}

# Whether the root finder cannot tell a from b: at each of the 7 points z
# that cut the segment between them into eighths (the middle first), the
# residual of F^period meets the tolerance, or (with `project`) z lies within
# an eighth of the segment's length of a point that does (near_root()).  The
# second is for near-roots that lie on a curve, as around a cycle of
# multiplier -1 in the plane, whose bend the segment cuts.
flat_between <- function(ptr, par, a, b, period, eps, project = FALSE) {
  span <- max(abs(b - a)) / 8
  for (t in c(4, 2, 6, 1, 3, 5, 7) / 8) {
    z <- a + t * (b - a)
    g <- rz(.Call(C_rozuz_cycles_powf, ptr, par, z, period)) - z
    if (isTRUE(sum(abs(g)) < eps)) next
    if (!project || !near_root(ptr, par, z, g, period, eps, span)) return(FALSE)
  }
  TRUE
}

# Whether z, where F^period(z) - z is g, lies within `span` (in every
# component) of a point whose residual meets the tolerance.  Gauss-Newton
# steps (the Jacobian of F^period - x, the one-step Jacobians' product) move z only
# along the directions whose singular value is at least eps / span: along
# the others the tolerance alone leaves a root undetermined over more than
# the span, so they are not where z can be told from one.
near_root <- function(ptr, par, z, g, period, eps, span) {
  start <- z
  n <- length(z)
  for (it in 1:8) {
    if (!all(is.finite(g))) return(FALSE)
    J <- rz(.Call(C_rozuz_cycles_powJac, ptr, par, z, period)) - diag(n)
    if (!all(is.finite(J))) return(FALSE)
    sv <- svd(J)
    keep <- sv$d >= eps / span
    if (!any(keep)) return(FALSE)
    z <- z - as.vector(sv$v[, keep, drop = FALSE] %*%
                         (crossprod(sv$u[, keep, drop = FALSE], g) / sv$d[keep]))
    if (!(max(abs(z - start)) <= span)) return(FALSE)
    g <- rz(.Call(C_rozuz_cycles_powf, ptr, par, z, period)) - z
    if (isTRUE(sum(abs(g)) < eps)) return(TRUE)
  }
  FALSE
}

# The least period of the cycle through x (a divisor of period) and its
# points, starting at the smallest so that the result does not depend on
# which guess found the cycle.  With `blur` (eps and the moduli of
# F^period at x), x also has least period d when the root finder cannot tell
# F^d(x) from x (flat_between()); that is looked at only when F^d(x) lies
# within 16 times the first-order reach of the tolerance at x (about 6 at
# a period doubling), so cycles whose multipliers are far from 1 cost
# nothing more.  The orbit then has attribute neutral.
cycle_orbit <- function(ptr, par, x, period, tol, blur = NULL) {
  p <- period
  neutral <- FALSE
  for (d in seq_len(period - 1L)) {
    if (period %% d != 0L) next
    image <- rz(.Call(C_rozuz_cycles_powf, ptr, par, x, d))
    if (same_point(image, x, tol)) {
      p <- d
      break
    }
    if (!is.null(blur) && max(abs(image - x)) <= 16 * reach(blur$moduli, blur$eps) &&
        flat_between(ptr, par, x, image, period, blur$eps, project = TRUE)) {
      p <- d
      neutral <- TRUE
      break
    }
  }
  orbit <- matrix(x, p, length(x), byrow = TRUE)
  for (j in seq_len(p - 1L)) orbit[j + 1L, ] <- rz(.Call(C_rozuz_model_f, ptr, par, orbit[j, ]))
  first <- do.call(order, unname(as.data.frame(orbit)))[1L]
  orbit <- orbit[c(seq(first, p), seq_len(first - 1L)), , drop = FALSE]
  if (neutral) attr(orbit, "neutral") <- TRUE
  orbit
}

# The orbit of least period through x, a converged point of a search for
# `period` with these moduli of F^period.  A point whose F^d(x) (d a proper
# divisor of period) the root finder cannot tell from x is the blurred image
# of a d-cycle whose multiplier is a root of 1 (-1 at a period doubling):
# `neutral`, and its orbit is that of the d-cycle's point that a search of
# period d from x finds (`snapped`, that search, with its `period`), when
# the root finder cannot tell that point from x either.  `blur` is how far
# F^d(x) lies from x.
least_orbit <- function(ptr, par, x, moduli, period, eps, max_iter, tol) {
  orbit <- cycle_orbit(ptr, par, x, period, tol, list(eps = eps, moduli = moduli))
  neutral <- isTRUE(attr(orbit, "neutral"))
  attr(orbit, "neutral") <- NULL
  snapped <- NULL
  blur <- 0
  if (neutral) {
    d <- nrow(orbit)
    blur <- max(abs(rz(.Call(C_rozuz_cycles_powf, ptr, par, x, d)) - x))
    y <- cycle_search(ptr, par, x, d, eps, max_iter, overflow = TRUE)
    if (!is.null(y) && y$converged &&
        (same_point(y$point, x, tol) || flat_between(ptr, par, x, y$point, period, eps, TRUE))) {
      orbit <- cycle_orbit(ptr, par, y$point, d, tol)
      snapped <- c(y, list(period = d))
    }
  }
  list(orbit = orbit, neutral = neutral, snapped = snapped, blur = blur)
}

# Least period, orbit, representative point, moduli and stability of a
# cycle, from the best point the searches found for it.  The stability is NA
# when the searches that found it (and the refined search) disagree: the
# finder cannot tell whether a multiplier is below or above 1; and for a
# cycle the residual cannot tell from a longer one (least_orbit()).
describe_cycle <- function(ptr, par, cy, eps, max_iter, tol) {
  least <- least_orbit(ptr, par, cy$point, cy$moduli^(cy$k / cy$mk), cy$k, eps, max_iter, tol)
  orbit <- least$orbit
  p <- nrow(orbit)
  # moduli of F^p itself, from a search of the least period at that point;
  # failing that, those of F^k that the searches found, which are their
  # (k / p)-th powers.  Near a multiple root a new search may end farther off
  # than the point it started from: it must not do worse.
  refined <- cycle_search(ptr, par, orbit[1L, ], p, eps, max_iter, overflow = TRUE)
  start <- residual_at(ptr, par, orbit[1L, ], p)
  if (!is.null(refined) && refined$converged && same_point(refined$point, orbit[1L, ], tol) &&
      !isTRUE(refined$residual > start)) {
    orbit[1L, ] <- refined$point
    moduli <- refined$moduli
  } else {
    moduli <- cy$moduli^(p / cy$mk)
  }
  verdicts <- union(cy$verdicts, all(moduli < 1))
  neutral <- isTRUE(cy$neutral) || least$neutral
  list(period = p, orbit = orbit, moduli = moduli,
       stable = if (!neutral && length(verdicts) == 1L) verdicts else NA)
}

cycles_table <- function(cycles, vars, search) {
  nv <- length(vars)
  k <- length(cycles)
  point <- matrix(vapply(cycles, function(cy) cy$orbit[1L, ], numeric(nv)), k, nv, byrow = TRUE)
  moduli <- matrix(vapply(cycles, function(cy) cy$moduli, numeric(nv)), k, nv, byrow = TRUE)
  period <- vapply(cycles, function(cy) cy$period, integer(1L))
  colnames(point) <- vars
  colnames(moduli) <- paste0("modulus", seq_len(nv))
  stable <- vapply(cycles, function(cy) cy$stable, logical(1L))
  df <- data.frame(period = period, point, moduli, stable = stable, check.names = FALSE)
  o <- do.call(order, unname(as.list(df[c("period", vars)])))
  df <- cbind(cycle = seq_len(k), df[o, , drop = FALSE])
  rownames(df) <- NULL
  # every point of every cycle, in the order of the table: long data, one
  # row per point, with the cycle's number
  orbits <- lapply(cycles[o], `[[`, "orbit")
  steps <- vapply(orbits, nrow, 0L)
  coords <- do.call(rbind, c(list(matrix(numeric(), 0L, nv)), orbits))
  colnames(coords) <- vars
  attr(df, "orbits") <- data.frame(cycle = rep(seq_len(k), steps),
                                   point = sequence(steps), coords, check.names = FALSE)
  attr(df, "search") <- c(search, list(variables = vars))
  class(df) <- c("rozuz_cycles", "data.frame")
  df
}

# The orbit of each row of a cycle table, as a matrix with one row per point.
cycle_orbits <- function(x) {
  orbits <- attr(x, "orbits")
  vars <- cycle_variables(x)
  lapply(x$cycle, function(id) as.matrix(orbits[orbits$cycle == id, vars, drop = FALSE]))
}

#' @export
print.rozuz_cycles <- function(x, digits = 7L, ...) {
  search <- attr(x, "search")
  k <- nrow(x)
  cat("<rozuz cycles> ", k, if (k == 1L) " cycle" else " cycles", sep = "")
  if (!is.null(search)) {
    cat(" of ", search$model, " ", periods_text(search$period), sep = "")
    if (length(search$par))
      cat(" (", paste0(names(search$par), " = ", format(search$par, digits = digits),
                       collapse = ", "), ")", sep = "")
  }
  cat("\n")
  if (k) {
    # a fixed point at 0 comes back as 1e-21 or so: show it as 0
    df <- as.data.frame(unclass(x)[setdiff(names(x), "cycle")], check.names = FALSE)
    num <- vapply(df, is.double, logical(1L))
    df[num] <- lapply(df[num], zapsmall, digits = digits)
    print(df, digits = digits, ...)
  }
  invisible(x)
}

#' @rdname find_cycles
#' @export
summary.rozuz_cycles <- function(object, ...) {
  periods <- sort(unique(object$period))
  count <- function(p, keep) sum(object$period == p & keep)
  st <- object$stable
  table <- data.frame(
    period = periods,
    cycles = vapply(periods, count, 0L, keep = TRUE),
    stable = vapply(periods, count, 0L, keep = st %in% TRUE),
    unstable = vapply(periods, count, 0L, keep = st %in% FALSE),
    neutral = vapply(periods, count, 0L, keep = is.na(st)))
  table$points <- table$cycles * table$period
  structure(list(periods = table, cycles = nrow(object), search = attr(object, "search")),
            class = "summary.rozuz_cycles")
}

#' @export
print.summary.rozuz_cycles <- function(x, ...) {
  s <- x$search
  cat(x$cycles, if (x$cycles == 1L) " cycle" else " cycles",
      if (!is.null(s)) sprintf(" of %s %s", s$model, periods_text(s$period)), "\n",
      sep = "")
  if (nrow(x$periods)) print(x$periods, row.names = FALSE)
  invisible(x)
}

#' @rdname find_cycles
#' @export
as.data.frame.rozuz_cycles <- function(x, row.names = NULL, optional = FALSE, ...) {
  orbits <- attr(x, "orbits")
  table <- as.data.frame(unclass(x), check.names = FALSE, stringsAsFactors = FALSE)
  attributes(table)[c("orbits", "search")] <- NULL
  if (is.null(orbits)) return(table)
  orbits <- orbits[orbits$cycle %in% table$cycle, , drop = FALSE]
  at <- match(orbits$cycle, table$cycle)
  vars <- cycle_variables(x)
  rest <- setdiff(names(table), c("cycle", vars))
  out <- data.frame(orbits[c("cycle")], table[at, "period", drop = FALSE],
                    orbits[c("point", vars)], table[at, setdiff(rest, "period"), drop = FALSE],
                    check.names = FALSE)
  rownames(out) <- NULL
  out
}

#' @rdname find_cycles
#' @export
rbind.rozuz_cycles <- function(..., deparse.level = 1) {
  parts <- Filter(function(p) !is.null(p), list(...))
  if (!all(vapply(parts, inherits, NA, "rozuz_cycles")))
    stopf("rbind() joins tables made by find_cycles() only")
  searches <- lapply(parts, attr, "search")
  same <- function(field) all(vapply(searches, function(s) identical(s[[field]], searches[[1L]][[field]]), NA))
  if (!same("model") || !same("par") || !same("variables"))
    stopf("rbind() joins tables of the same model, parameters and variables only")
  vars <- searches[[1L]]$variables
  # each table numbers its cycles from 1: renumber them, and their orbits
  cycles <- list()
  for (p in parts) {
    orbits <- cycle_orbits(p)
    for (i in seq_len(nrow(p))) {
      cycles[[length(cycles) + 1L]] <- list(period = p$period[i], orbit = orbits[[i]],
                                            moduli = vapply(seq_along(vars), function(j)
                                              p[[paste0("modulus", j)]][i], 0),
                                            stable = p$stable[i])
    }
  }
  search <- searches[[1L]]
  search$variables <- NULL
  search$period <- sort(unique(unlist(lapply(searches, `[[`, "period"))))
  how <- unique(unlist(lapply(searches, `[[`, "jacobian")))
  search$jacobian <- if (length(how) <= 1L) how else paste(how, collapse = ", ")
  cycles_table(cycles, vars, search)
}

#' @rdname find_cycles
#' @export
points.rozuz_cycles <- function(x, pch = 21, col = NULL, cex = 1.3, lwd = 1.5, legend = FALSE,
                                bg = NULL, ...) {
  check_flag(legend, "legend")
  given <- !is.null(col)
  col <- rep_len(if (is.null(col)) cycle_colours(x) else col, nrow(x))
  if (!is.null(bg)) bg <- rep_len(bg, nrow(x))
  orbits <- cycle_orbits(x)
  for (i in seq_len(nrow(x))) {
    xy <- orbit_coordinates(orbits[[i]])
    fill <- if (is.null(bg)) stability_fill(x$stable[i], col[i]) else bg[i]
    graphics::points(xy[, 1L], xy[, 2L], pch = pch, col = col[i],
                     bg = fill, cex = cex, lwd = lwd, ...)
  }
  if (legend && nrow(x)) corner_key(cycle_key(x, col, given, pch))
  invisible(x)
}

# The key of a picture of cycles: filled, open and (when there are any)
# half-tone symbols for stable, unstable and neutral, in the cycles' colour
# (black when they have several); then, when the colours are those of the
# periods and several periods are drawn, a square per colour, labelled with
# the periods it stands for (periods above 4 share the colour of their
# class).
cycle_key <- function(x, cols, given, pch) {
  key <- if (length(unique(cols)) == 1L) cols[1L] else "black"
  kinds <- c(TRUE, FALSE, if (anyNA(x$stable)) NA)
  out <- list(labels = c("stable", "unstable", "neutral")[seq_along(kinds)],
              col = rep(key, length(kinds)), bg = vapply(kinds, stability_fill, "", key),
              pch = rep(pch, length(kinds)))
  per <- sort(unique(x$period))
  if (!given && length(per) > 1L) {
    pc <- cycle_colours(data.frame(period = per))
    for (colour in unique(pc)) {
      ps <- per[pc == colour]
      out$labels <- c(out$labels, paste(if (length(ps) > 1L) "periods" else "period", and_or(ps, "and")))
      out$col <- c(out$col, colour)
      out$bg <- c(out$bg, colour)
      out$pch <- c(out$pch, 22)
    }
  }
  out
}

# A key in the corner of a picture drawn before.
corner_key <- function(key) {
  graphics::legend("topright", legend = key$labels, pch = key$pch, col = key$col,
                   pt.bg = key$bg, bg = "white", inset = 0.02, cex = 0.8)
}

# A colour per period, those of the period maps' classes.
cycle_colours <- function(x) {
  P <- max(c(x$period, 1L))
  period_colours(nrow(period_bins(P)))[class_of_period(x$period, P)]
}

#' @rdname find_cycles
#' @export
plot.rozuz_cycles <- function(x, add = FALSE, legend = !add, pch = 21, col = NULL,
                              xlab = NULL, ylab = NULL, main = NULL, ...) {
  check_flag(add, "add")
  check_flag(legend, "legend")
  vars <- cycle_variables(x)
  search <- attr(x, "search")
  old <- graphics::par(no.readonly = TRUE)["mar"]
  on.exit(graphics::par(old))
  # a new plot has its key under it, where it hides no cycle
  below <- legend && !add && nrow(x) > 0L
  cols <- rep_len(if (is.null(col)) cycle_colours(x) else col, nrow(x))
  key <- cycle_key(x, cols, !is.null(col), pch)
  if (below) with_bottom_key(key_lines(key$labels))
  if (!add) {
    if (is.null(xlab)) xlab <- vars[1L]
    if (is.null(ylab)) ylab <- if (length(vars) == 1L) paste0("f(", vars, ")") else vars[2L]
    xy <- do.call(rbind, c(list(matrix(numeric(), 0L, 2L)), lapply(cycle_orbits(x), orbit_coordinates)))
    lim <- function(v) if (length(v)) range(v) + c(-0.05, 0.05) * max(diff(range(v)), 1) else c(0, 1)
    if (length(vars) == 1L) {
      both <- lim(xy)
      plot_call(graphics::plot.default, list(...), x = NA, xlim = both, ylim = both,
                xlab = xlab, ylab = ylab)
      graphics::abline(0, 1, lty = 3, col = "grey50")
    } else {
      plot_call(graphics::plot.default, list(...), x = NA, xlim = lim(xy[, 1L]),
                ylim = lim(xy[, 2L]), xlab = xlab, ylab = ylab)
    }
    what <- if (!is.null(search$what)) search$what else
      if (!is.null(search$period)) cycles_what(search$period)
    plot_title(main, search$model, what, search$par)
  }
  points.rozuz_cycles(x, pch = pch, col = cols)
  if (legend && nrow(x)) {
    if (below) key_below(key$labels, pch = key$pch, col = key$col, pt.bg = key$bg)
    else corner_key(key)
  }
  invisible(x)
}

# Stable cycles filled, unstable ones open, neutral ones (NA) half-tone.
stability_fill <- function(stable, col) {
  if (is.na(stable)) return(grDevices::adjustcolor(col, alpha.f = 0.4))
  if (stable) col else NA_character_
}

# The variables' columns stand between `period` and `modulus1`.
cycle_variables <- function(x) {
  n <- names(x)
  n[seq_len(match("modulus1", n) - match("period", n) - 1L) + match("period", n)]
}

# Where a cycle's points are drawn: the plane of a two-variable map, the
# graph (x, f(x)) of a one-variable one.
orbit_coordinates <- function(orbit) {
  if (ncol(orbit) == 2L) return(orbit)
  x <- orbit[, 1L]
  cbind(x, c(x[-1L], x[1L]))
}

check_map <- function(m, fun) {
  check_model(m)
  refuse_forced(m, fun)
  if (is_flow(m))
    stopf("%s() looks for cycles of maps; '%s' is a flow (type \"%s\")", fun,
          .subset2(m, "name"), .subset2(m, "type"))
  if (!length(.subset2(m, "variables")))
    stopf("model '%s' has no state variables, so it has no cycles", .subset2(m, "name"))
}

