# Continuation: branches of equilibria and map cycles followed in a
# parameter, their special points, branch switching, and curves of special
# points in two parameters.

#' Follow a branch of equilibria or cycles in a parameter
#'
#' `continuation()` follows a branch of equilibria of a flow
#' (\eqn{f(x, p) = 0}), or of fixed points of the `period`-th iterate of a
#' map (\eqn{F^k(x, p) = x}: a fixed point, or a point of a `period`-cycle),
#' as the parameter `vary` moves through `range`, from the point near `var`
#' at the parameter values `par`. A map made from a flow by [return_map()]
#' is a map like any other: a fixed point of its return map is a periodic
#' orbit of the flow, its multipliers the orbit's nontrivial Floquet
#' multipliers, and the branch gains a column `return_time`, the orbit's
#' period. Along the branch it records each point's stability and locates
#' the points where the branch bifurcates. `switch_branch()` starts on the
#' other branch through a branch point or onto the doubled cycle at a period
#' doubling; `continuation_curve()` follows a fold, Hopf, period-doubling or
#' Neimark-Sacker point in a second parameter.
#'
#' @section Method:
#' Pseudo-arclength continuation (Keller). A point is \eqn{y = (x, p)},
#' solving the \eqn{n} equations \eqn{G(y) = 0} (\eqn{G = f} for a flow,
#' \eqn{F^k(x) - x} for a map) in \eqn{n + 1} unknowns. From a point with
#' unit tangent \eqn{t} (the null vector of the \eqn{n \times (n + 1)}{n x (n + 1)}
#' Jacobian \eqn{G_y}), the predictor is \eqn{y + h t}; the corrector is
#' Newton's method on \eqn{G(y) = 0} and \eqn{t \cdot (y - y_0 - h t) = 0}{t . (y - y0 - h t) = 0},
#' which crosses folds, where the parameter turns back, with no special
#' treatment. The corrector has converged when \eqn{\max |G|}{max |G|} is below
#' `residual_tol` and its last Newton step below \eqn{10^{-9}} of the
#' point's size. The arclength step \eqn{h} starts at `step`, grows by 1.3
#' after a correction of at most three iterations (up to `max_step`),
#' shrinks after a slow one, and halves after a failed one or after a
#' tangent that turned by more than about 18 degrees; the branch ends when
#' it falls below `min_step`, with a warning. The branch also ends at the
#' ends of `range` (the last point lies on the end) or after `points`
#' points.
#'
#' The Jacobian in the state is the model's (its `Jf`, else the automatic
#' one, else differences; see [model_jacobian()]); for a map's period
#' \eqn{k}, the product of the one-step Jacobians along the cycle; for a
#' return map, from the variational equations. The derivative in the
#' parameter is a central difference with step \eqn{10^{-6} (1 + |p|)}.
#'
#' @section Special points:
#' Test functions are evaluated at every point, and a change of sign
#' between two points is located by the secant (Illinois) method along the
#' predictor, each trial point corrected onto the branch, until the bracket
#' is below \eqn{10^{-13}} of the point's size:
#' * `"LP"`, a fold (limit point): the parameter component of the tangent.
#' * `"BP"`, a branch point (transcritical or pitchfork): the determinant
#'   of the Jacobian bordered by the tangent. Next to a branch point the
#'   corrector cannot tell the two branches apart, so the point found is
#'   then solved for directly, with the regular system of Beyn et al.
#'   (\eqn{G + b \phi = 0}, \eqn{G_y^T \phi = 0}, \eqn{|\phi| = 1}).
#' * `"H"` (flows), a Hopf point: \eqn{\prod_{i < j} (\lambda_i + \lambda_j)}
#'   over pairs of eigenvalues, kept only where a complex pair lies on the
#'   imaginary axis (the product also vanishes at neutral saddles, which
#'   are not reported).
#' * `"PD"` (maps), a period doubling (flip): \eqn{\det(M + I)}{det(M + I)}, with
#'   \eqn{M} the Jacobian of \eqn{F^k}.
#' * `"NS"` (maps), a Neimark-Sacker point: \eqn{\prod_{i < j} (\mu_i \mu_j - 1)}
#'   over pairs of multipliers, kept only where a complex pair lies on the
#'   unit circle.
#'
#' `coefficient` holds the normal-form coefficient (Kuznetsov, Elements of
#' Applied Bifurcation Theory, sections 3.5, 4.5 and 5.4), with the
#' critical eigenvectors normalised to \eqn{\langle q, q \rangle = 1}{<q, q> = 1}
#' and \eqn{\langle p, q \rangle = 1}{<p, q> = 1}: at a fold
#' \eqn{a = \frac12 \langle p, B(q, q) \rangle}{a = <p, B(q, q)>/2} (its
#' sign says on which side the two branches lie); at a Hopf point the first
#' Lyapunov coefficient \eqn{l_1}, negative for a supercritical point (a
#' stable cycle is born) and positive for a subcritical one; at a period
#' doubling the coefficient \eqn{c} of the normal form
#' \eqn{\eta \mapsto -\eta + c \eta^3}{eta -> -eta + c eta^3} on the
#' centre manifold, positive for a supercritical doubling (a stable doubled
#' cycle is born); at a Neimark-Sacker point with multipliers
#' \eqn{e^{\pm i \theta}}{exp(+-i theta)} the coefficient
#' \eqn{d = \mathrm{Re}(e^{-i\theta} c_1)}{d = Re(exp(-i theta) c1)} of the normal form
#' \eqn{z \mapsto e^{i\theta} z + c_1 z |z|^2}{z -> exp(i theta) z + c1 z |z|^2}
#' (section 4.7), negative for a supercritical point (a stable invariant
#' circle is born) and positive for a subcritical one.
#' The multilinear forms \eqn{B} and \eqn{C} are central differences of
#' \eqn{f} (or \eqn{F^k}) along the eigenvectors, so coefficients carry a
#' relative error of about \eqn{10^{-6}}. None is computed at branch points
#' (`NA`).
#'
#' Along a curve (`continuation_curve()`) the test functions are those of
#' its points of codimension two, located in the same way and labelled in
#' `special` (the other rows bear the curve's own label); no coefficient is
#' computed at them (`NA`):
#' * on a fold curve: `"CP"`, a cusp, where the fold's \eqn{a} vanishes;
#'   `"BT"` (flows), a Bogdanov-Takens point, where a second eigenvalue
#'   reaches 0 (the product of the eigenvalues but the one nearest 0);
#'   `"R1"` (maps), a 1:1 resonance, where a second multiplier reaches 1;
#'   `"LPPD"` (maps), a fold-flip, where one reaches -1
#'   (\eqn{\det(M + I)}{det(M + I)});
#' * on a Hopf curve: `"BT"`, where \eqn{\omega^2}{omega^2}, the product of the
#'   critical pair, changes sign: the curve goes on as a curve of neutral
#'   saddles, with a real pair \eqn{\pm\kappa}{+-kappa};
#' * on a period-doubling curve: `"R2"`, a 1:2 resonance, where a second
#'   multiplier reaches -1; `"LPPD"`, where one reaches 1
#'   (\eqn{\det(M - I)}{det(M - I)});
#' * on a Neimark-Sacker curve with multipliers \eqn{e^{\pm i\theta}}{exp(+-i theta)}:
#'   `"R1"`, `"R2"`, `"R3"` and `"R4"`, the strong resonances where
#'   \eqn{\cos\theta}{cos theta} passes 1, -1, -1/2 and 0.
#' A zero is kept only where the eigenvalues it stands for are there (within
#' \eqn{10^{-3}} of the largest modulus, since a double eigenvalue is known
#' only to about the square root of the location's error), and where the
#' test function shrinks towards it: the fold's \eqn{a} changes sign through
#' infinity at a Bogdanov-Takens point or a 1:1 resonance, which is no cusp.
#'
#' @section Several branches:
#' Branches from several starts are independent of each other: with `cl`
#' they are spread over a [parallel][parallel::makeCluster] cluster (or
#' that many local workers), each worker loading the model from its script
#' once, and the result is the serial one, in the same order (see
#' [rozuz-clusters] for what an interrupt or a failing worker leaves). The
#' progress bar then counts the branches, and the branches that stopped
#' where the corrector failed are named in one warning.
#'
#' @section Limits:
#' A branch point is found only when the branch's bordered determinant
#' changes sign (a simple crossing of branches); two zeros of one test
#' function within a step are missed, which `max_step` guards against.
#' Points of codimension two are located only along curves, and only those
#' listed above (no generalized Hopf or degenerate flip points); points
#' of higher codimension are not located. A curve of Hopf points goes on as
#' a curve of neutral saddles past a Bogdanov-Takens point, and a curve of
#' Neimark-Sacker points past a 1:1 or 1:2 resonance. A branch through a point where the model
#' cannot be evaluated ends there with the script's error. The doubled cycle
#' of a return map is a period-2 cycle of the map.
#'
#' @param m A model made by [model()] (a flow or a map), or a map made from
#'   a flow by [return_map()] or [stroboscopic_map()].
#' @param par The parameter values at the start.
#' @param var The start state: a point on, or near, the branch at `par`
#'   (for a map with `period` above 1, a point of the cycle). A matrix or
#'   data frame of starts, one per row (columns named after the variables,
#'   or in the model's order), gives one branch from each.
#' @param vary The parameter followed, by name.
#' @param range The interval of `vary` the branch is followed in: two
#'   numbers, the first below the second, around the start value.
#' @param period A map's period \eqn{k}: the branch is of fixed points of
#'   \eqn{F^k}; 1 for a flow.
#' @param points The most points of the branch computed (special points
#'   located on the way come in addition).
#' @param step,max_step,min_step The first, largest and least arclength
#'   steps; by default 1/200, 1/50 and \eqn{10^{-10}} of the width of
#'   `range` (for `continuation_curve()`, of the second parameter's).
#' @param direction 1 or -1: whether the first step increases or decreases
#'   `vary` (for `switch_branch()`, which way along the new branch); for
#'   `continuation_curve()` also 0, the default: both ways from the start,
#'   joined into one curve.
#' @param residual_tol The bound on \eqn{\max |G|}{max |G|} at which the
#'   corrector has converged.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not, `NA` for
#'   one in interactive sessions.
#' @param cl For several branches (a matrix `var`, several `point`s):
#'   `NULL` to follow them here, a cluster from [parallel::makeCluster()],
#'   a number of local worker processes, at most the cores of this
#'   machine, `"future"` (the current `future::plan()`) or `"mirai"` (the
#'   daemons of `mirai::daemons()`), over which the branches are spread.
#' @param x,object A branch made by `continuation()` or `switch_branch()`
#'   (for `continuation_curve()`, one of its special points starts the
#'   curve), or a curve made by `continuation_curve()`.
#' @param point The row of the branch to start from: a row number, or a
#'   label (`"BP"`, `"PD"`, ...) for the first row that bears it. For
#'   `switch_branch()`, several (row numbers or labels) give one branch
#'   from each.
#' @param first_range For `continuation_curve()`: the interval of the
#'   branch's own parameter the curve stays in.
#' @param y For `plot()` of a branch: the state variable drawn against the
#'   parameter, by name, or `"norm"` for the Euclidean norm of the state;
#'   by default the first variable. A branch of a map's `period`-cycles is
#'   drawn through every point of the cycle.
#' @param axes For `plot()` of a curve: the two parameters along the x and y
#'   axes, by name; by default the branch's parameter, then the curve's.
#' @param add `TRUE` to draw over the current plot (a [period_map()], a
#'   [bifurcation()] diagram, another branch).
#' @param col,lwd The colour and line width.
#' @param labels Whether to write the labels of special points beside them.
#' @param xlab,ylab,main Axis labels and title.
#' @param digits The significant digits printed.
#' @param row.names,optional Ignored.
#' @param ... Ignored by `print()`, `summary()` and `as.data.frame()`;
#'   graphical parameters for `plot()`.
#' @return `continuation()` and `switch_branch()` return an object of class
#'   `rozuz_branch`, a list with `branch` (a data frame, one row per point
#'   in the order followed: a column named after `vary`; one per state
#'   variable; `stable` (`NA` at special points); `type`, the stability type
#'   as [equilibria()] names it; `eigenvalue1`, ... (flows) or
#'   `multiplier1`, ... (maps), complex, sorted by real part or by modulus;
#'   `special`, `"LP"`, `"H"`, `"BP"`, `"PD"` or `"NS"`, `NA` elsewhere;
#'   `coefficient`, the normal-form coefficient; `return_time` for a return
#'   map), `tangent` (the unit tangents, a matrix with a row per point),
#'   `model` (the model object), `par`, `vary`, `range`, `period`, `kind`
#'   (`"equilibria"` or `"cycles"`) and `stopped` (why the branch ended:
#'   `"range"`, `"points"` or `"step"`). `continuation_curve()` returns an
#'   object of class `rozuz_curve` with the same fields, its data frame
#'   having a column for each of the two parameters and `special` the label
#'   of the curve's points (or of a point of codimension two met on it:
#'   `"BT"`, `"CP"`, `"R1"` to `"R4"`, `"LPPD"`), and `vary` both parameters. `as.data.frame()`
#'   gives the data frame; `plot()` returns `x` invisibly. With several
#'   starts (a matrix `var`, several `point`s), `continuation()` and
#'   `switch_branch()` return a list of branches, one per start in order.
#' @seealso [equilibria()] for the equilibria at one parameter value,
#'   [find_cycle()] for a start on a map's cycle, [bifurcation()] and
#'   [period_map()] for brute-force pictures to draw the branches and
#'   curves over.
#' @examples
#' logistic <- model(file = model_example("logistic"))
#' fp <- continuation(logistic, c(r = 2), var = 0.5, vary = "r", range = c(2, 3.6))
#' fp                                  # the period doubling at r = 3
#' two <- switch_branch(fp, "PD")      # onto the 2-cycle
#' two$branch[!is.na(two$branch$special), c("r", "x", "special")]
#' plot(fp)
#' plot(two, add = TRUE)
#'
#' lorenz <- model(file = model_example("lorenz"))
#' p <- c(sigma = 10, rho = 0.5, beta = 8 / 3)
#' zero <- continuation(lorenz, p, c(x = 0, y = 0, z = 0), "rho", c(0, 30))
#' pair <- switch_branch(zero, "BP")   # the pitchfork at rho = 1
#' pair                                # the subcritical Hopf at 24.74
#'
#' henon <- model(file = model_example("henon"))
#' fixed <- continuation(henon, c(a = 0.2, b = 0.3), c(x = 0.9, y = 0.27), "a", c(-1, 1))
#' pd <- continuation_curve(fixed, "PD", vary = "b", range = c(-0.9, 0.9))
#' plot(pd)
#' @export
continuation <- function(m, par, var, vary, range, period = 1, points = 1000, step = NULL,
                         max_step = NULL, min_step = NULL, direction = 1, residual_tol = 1e-10,
                         progress = NA, cl = NULL) {
  check_model(m)
  refuse_forced(m, "continuation")
  p <- model_par(m, par)
  several <- !missing(var) && (is.matrix(var) || is.data.frame(var))
  starts <- if (several) start_rows(m, as.matrix(var)) else matrix(model_var(m, var), 1L)
  iv <- cont_parameter(m, vary, "vary")
  range <- check_limits(range, "range")
  if (p[iv] < range[1L] || p[iv] > range[2L])
    stopf("'par' gives %s = %s, outside 'range' (%s, %s)", vary, format(p[iv]),
          format(range[1L]), format(range[2L]))
  period <- cont_period(m, period)
  set <- cont_settings(range, NULL, points, step, max_step, min_step, direction, residual_tol)
  jobs <- lapply(seq_len(nrow(starts)), function(i) {
    y <- c(unname(starts[i, ]), p[[iv]])
    list(p = p, period = period, label = 0L, y = y, t = y * 0)
  })
  outs <- cont_many(m, jobs, iv, 0L, set, several, cl, progress)
  branches <- lapply(outs, function(out)
    cont_result(m, p, vary, NULL, range, period, out, "rozuz_branch", warn = !several))
  if (several) cont_warn_many(branches) else branches[[1L]]
}

#' @rdname continuation
#' @export
switch_branch <- function(x, point, range = x$range, points = 1000, step = NULL,
                          max_step = NULL, min_step = NULL, direction = 1,
                          residual_tol = 1e-10, progress = NA, cl = NULL) {
  if (!inherits(x, "rozuz_branch")) stopf("'x' must be a branch made by continuation()")
  several <- (is.numeric(point) || is.character(point)) && length(point) > 1L
  rows <- vapply(if (several) as.list(point) else list(point),
                 function(pt) cont_row(x, pt, c("BP", "PD")), 1L)
  range <- check_limits(range, "range")
  m <- x$model
  n <- length(.subset2(m, "variables"))
  iv <- match(x$vary, .subset2(m, "parameters"))
  set <- cont_settings(range, NULL, points, step, max_step, min_step, direction, residual_tol)
  jobs <- lapply(rows, function(i) {
    label <- x$branch$special[i]
    y <- unname(unlist(x$branch[i, c(.subset2(m, "variables"), x$vary)]))
    if (y[n + 1L] < range[1L] || y[n + 1L] > range[2L])
      stopf("the %s point (%s = %s) lies outside 'range'", label, x$vary, format(y[n + 1L]))
    p <- x$par
    p[iv] <- y[n + 1L]
    # at a branch point itself the tangent is not defined: the old branch's
    # direction is that of the regular point next to it
    near <- if (i > 1L) i - 1L else min(i + 1L, nrow(x$branch))
    list(p = p, period = if (label == "PD") 2L * x$period else x$period,
         label = match(label, cont_labels), y = y, t = unname(x$tangent[near, ]))
  })
  outs <- cont_many(m, jobs, iv, 1L, set, several, cl, progress)
  branches <- lapply(seq_along(outs), function(k)
    cont_result(m, jobs[[k]]$p, x$vary, NULL, range, jobs[[k]]$period, outs[[k]],
                "rozuz_branch", warn = !several))
  if (several) cont_warn_many(branches) else branches[[1L]]
}

# The branches of `jobs` (each a start: p, period, label, y, t), one after
# another here or spread over a cluster; one branch alone keeps its own
# progress bar, several share one bar over the branches.
cont_many <- function(m, jobs, iv, mode, set, several, cl, progress) {
  if (!several) {
    check_cl(cl)
    j <- jobs[[1L]]
    return(list(cont_drive(m, j$p, iv, -1L, j$period, 0L, mode, j$label, j$y, j$t, set,
                           progress)))
  }
  chunks <- sweep_chunks(m, length(jobs), cont_chunk, jobs = jobs, iv = iv, mode = mode,
                         set = set, cl = cl, progress = progress, label = "continuation")
  do.call(c, chunks)
}

cont_chunk <- function(m, idx, jobs, iv, mode, set) {
  lapply(idx, function(i) {
    j <- jobs[[i]]
    cont_drive(m, j$p, iv, -1L, j$period, 0L, mode, j$label, j$y, j$t, set, FALSE)
  })
}

# One warning for the branches of one call that ended where the corrector
# failed.
cont_warn_many <- function(branches) {
  stalled <- which(vapply(branches, function(b) b$stopped == "step", TRUE))
  if (length(stalled))
    warning(sprintf(paste("%d of the %d branches stopped where the corrector did not",
                          "converge with the least step (branch %s)"),
                    length(stalled), length(branches), paste(stalled, collapse = ", ")),
            call. = FALSE)
  branches
}

#' @rdname continuation
#' @export
continuation_curve <- function(x, point, vary, range, first_range = x$range, points = 1000,
                               step = NULL, max_step = NULL, min_step = NULL, direction = 0,
                               residual_tol = 1e-10, progress = NA) {
  if (!inherits(x, "rozuz_branch")) stopf("'x' must be a branch made by continuation()")
  m <- x$model
  allowed <- if (is_flow(m)) c("LP", "H") else c("LP", "PD", "NS")
  i <- cont_row(x, point, allowed)
  label <- x$branch$special[i]
  iv <- match(x$vary, .subset2(m, "parameters"))
  iv2 <- cont_parameter(m, vary, "vary")
  if (iv2 == iv) stopf("'vary' must be another parameter than the branch's ('%s')", x$vary)
  range <- check_limits(range, "range")
  first_range <- check_limits(first_range, "first_range")
  p <- x$par
  p[iv] <- x$branch[[x$vary]][i]
  if (p[iv2] < range[1L] || p[iv2] > range[2L])
    stopf("the branch's %s = %s lies outside 'range' (%s, %s)", vary, format(p[iv2]),
          format(range[1L]), format(range[2L]))
  set <- cont_settings(first_range, range, points, step, max_step, min_step, direction,
                       residual_tol)
  vars <- .subset2(m, "variables")
  y <- c(unname(unlist(x$branch[i, vars])), p[iv], p[iv2])
  code <- match(label, cont_labels)
  ways <- if (identical(as.numeric(direction), 0)) c(-1L, 1L) else set$direction
  halves <- lapply(ways, function(way) {
    set$direction <- way
    cont_drive(m, p, iv, iv2, x$period, code, 0L, 0L, y, y * 0, set, progress)
  })
  out <- halves[[length(halves)]]
  if (length(halves) == 2L) {
    # one curve through the start: the way down reversed, then the way up
    # without its first point, which is the start again
    flip <- function(part, rows) {
      for (f in c("y", "t", "re", "im")) part[[f]] <- part[[f]][rows, , drop = FALSE]
      for (f in c("label", "coef", "time", "stable", "type")) part[[f]] <- part[[f]][rows]
      part
    }
    down <- halves[[1L]]$parts
    whole <- do.call(rbind, lapply(down, `[[`, "y"))
    one <- down[[1L]]
    for (f in c("y", "t", "re", "im"))
      one[[f]] <- do.call(rbind, lapply(down, `[[`, f))
    for (f in c("label", "coef", "time", "stable", "type"))
      one[[f]] <- unlist(lapply(down, `[[`, f))
    one <- flip(one, rev(seq_len(nrow(whole))))
    up <- out$parts
    up[[1L]] <- flip(up[[1L]], seq_len(nrow(up[[1L]]$y))[-1L])
    out$parts <- c(list(one), up)
    out$why <- max(halves[[1L]]$why, out$why)
  }
  res <- cont_result(m, p, c(x$vary, vary), label, first_range, x$period, out, "rozuz_curve")
  res$range <- list(first_range, range)
  names(res$range) <- c(x$vary, vary)
  res
}

cont_labels <- c("LP", "H", "BP", "PD", "NS", "BT", "CP", "R1", "R2", "R3", "R4", "LPPD")

cont_parameter <- function(m, vary, arg) {
  pars <- .subset2(m, "parameters")
  if (!is.character(vary) || length(vary) != 1L || is.na(vary))
    stopf("'%s' must name one parameter of the model (%s)", arg, quote_names(pars))
  i <- match(vary, pars)
  if (is.na(i))
    stopf("'%s' is '%s', which the model does not have (its parameters: %s)", arg, vary,
          if (length(pars)) quote_names(pars) else "none")
  i
}

cont_period <- function(m, period) {
  period <- check_count(period, "period", min = 1)
  if (is_flow(m) && period != 1L)
    stopf("'period' must be 1 for a flow: its branches are of equilibria")
  period
}

cont_settings <- function(range, range2, points, step, max_step, min_step, direction,
                          residual_tol) {
  width <- diff(if (is.null(range2)) range else range2)
  points <- check_count(points, "points", min = 1)
  step <- if (is.null(step)) width / 200 else check_real(step, "step", positive = TRUE)
  max_step <- if (is.null(max_step)) max(step, width / 50) else
    check_real(max_step, "max_step", positive = TRUE)
  min_step <- if (is.null(min_step)) min(step, width * 1e-10) else
    check_real(min_step, "min_step", positive = TRUE)
  if (!(min_step <= step && step <= max_step))
    stopf("the steps must satisfy min_step <= step <= max_step")
  if (!is.numeric(direction) || length(direction) != 1L || !(direction %in% c(-1, 0, 1)))
    stopf("'direction' must be 1 or -1 (or 0, both ways, for a curve)")
  if (direction == 0 && is.null(range2))
    stopf("'direction' must be 1 or -1")
  residual_tol <- check_real(residual_tol, "residual_tol", positive = TRUE)
  if (is.null(range2)) range2 <- c(0, 0)
  list(points = points, direction = as.integer(direction),
       reals = c(step, min_step, max_step, residual_tol, range, range2))
}

cont_row <- function(x, point, allowed) {
  special <- x$branch$special
  if (is.character(point) && length(point) == 1L && !is.na(point)) {
    i <- which(special == point)
    if (!length(i))
      stopf("the branch has no point labelled '%s'", point)
    # the point a switched branch starts from is not a point of its own
    i <- if (length(i) > 1L && i[1L] == 1L) i[2L] else i[1L]
  } else if (is.numeric(point) && length(point) == 1L && is.finite(point) &&
             point == round(point) && point >= 1 && point <= nrow(x$branch)) {
    i <- as.integer(point)
  } else {
    stopf("'point' must be a row of the branch (1 to %d) or a label such as '%s'",
          nrow(x$branch), allowed[1L])
  }
  if (is.na(special[i]) || !(special[i] %in% allowed))
    stopf("row %d of the branch is %s; this needs a point labelled %s", i,
          if (is.na(special[i])) "no special point" else sprintf("'%s'", special[i]),
          paste0("'", allowed, "'", collapse = " or "))
  i
}

# Runs the batches and gathers what they made.
cont_drive <- function(m, p, iv, iv2, period, curve, mode, label, y, t, set, progress) {
  ptr <- model_ptr(m)
  parts <- list()
  h <- 0
  why <- 0L
  made <- 0
  run <- function(k) {
    ints <- as.integer(c(iv - 1L, iv2 - (iv2 > 0), period, curve, mode, label, k,
                         set$direction, 10L))
    res <- rz(.Call(C_rozuz_cont_batch, ptr, p, ints, c(set$reals, h), as.double(y),
                    as.double(t)))
    # a resumed batch starts from the last point of the one before
    parts[[length(parts) + 1L]] <<- res
    y <<- res$last_y
    t <<- res$last_t
    h <<- res$h
    mode <<- 2L
    why <<- res$why
    made <<- made + k
    if (why != 0L) set$points else made
  }
  drive_batches(run, set$points, progress, label = "continuation", first = 50)
  list(parts = parts, why = why)
}

cont_result <- function(m, p, vary, curve, range, period, out, class, warn = TRUE) {
  parts <- out$parts
  gather <- function(field) do.call(rbind, lapply(parts, `[[`, field))
  join <- function(field) unlist(lapply(parts, `[[`, field))
  Y <- gather("y")
  vars <- .subset2(m, "variables")
  n <- length(vars)
  df <- data.frame(matrix(Y[, n + seq_along(vary)], ncol = length(vary)))
  names(df) <- vary
  for (j in seq_len(n)) df[[vars[j]]] <- Y[, j]
  stable <- join("stable")
  df$stable <- ifelse(stable < 0, NA, stable == 1L)
  df$type <- join("type")
  re <- gather("re")
  im <- gather("im")
  what <- if (is_flow(m)) "eigenvalue" else "multiplier"
  for (j in seq_len(n)) df[[paste0(what, j)]] <- complex(real = re[, j], imaginary = im[, j])
  lab <- join("label")
  df$special <- ifelse(lab > 0L, cont_labels[pmax(lab, 1L)], NA_character_)
  if (!is.null(curve)) {
    # every point of a curve is the bifurcation it follows, but those of
    # codimension two met on the way
    df$special <- ifelse(lab > 5L, df$special, curve)
    df$stable <- NA
  }
  coef <- join("coef")
  coef[is.nan(coef)] <- NA_real_
  df$coefficient <- coef
  time <- join("time")
  if (any(!is.na(time))) df$return_time <- time
  stopped <- c("points", "range", "step", "step")[out$why + 1L]
  if (warn && out$why >= 2L)
    warning(sprintf(paste("the continuation stopped at %s: the corrector did not converge",
                          "with the least step"),
                    paste(sprintf("%s = %s", vary, format(Y[nrow(Y), n + seq_along(vary)])),
                          collapse = ", ")), call. = FALSE)
  tangent <- gather("t")
  colnames(tangent) <- c(vars, vary)
  names(p) <- .subset2(m, "parameters")
  structure(list(branch = df, tangent = tangent, model = m, par = p,
                 vary = vary, range = range, period = period,
                 kind = if (is_flow(m)) "equilibria" else "cycles", stopped = stopped),
            class = class)
}

#' @rdname continuation
#' @export
print.rozuz_branch <- function(x, digits = 6L, ...) {
  what <- if (x$kind == "equilibria") "equilibria" else
    if (x$period == 1L) "fixed points" else sprintf("%d-cycles", x$period)
  cat(sprintf("<rozuz branch> %s of %s in %s over [%s, %s]: %d points, ended by %s\n", what,
              .subset2(x$model, "name"), paste(x$vary, collapse = " and "),
              format(x$range[1L], digits = digits), format(x$range[2L], digits = digits),
              nrow(x$branch), x$stopped))
  sp <- x$branch[!is.na(x$branch$special), , drop = FALSE]
  if (nrow(sp)) {
    cols <- c(x$vary, .subset2(x$model, "variables"), "special", "coefficient")
    print(format(sp[, cols], digits = digits), row.names = TRUE)
  } else {
    cat("no special points\n")
  }
  invisible(x)
}

#' @rdname continuation
#' @export
print.rozuz_curve <- function(x, digits = 6L, ...) {
  cat(sprintf("<rozuz curve> %s points of %s in (%s): %d points, ended by %s\n",
              curve_label(x), .subset2(x$model, "name"), paste(x$vary, collapse = ", "),
              nrow(x$branch), x$stopped))
  for (v in x$vary)
    cat(sprintf("  %s from %s to %s\n", v, format(min(x$branch[[v]]), digits = digits),
                format(max(x$branch[[v]]), digits = digits)))
  sp <- x$branch[curve_special(x), , drop = FALSE]
  if (nrow(sp)) {
    cols <- c(x$vary, .subset2(x$model, "variables"), "special")
    print(format(sp[, cols], digits = digits), row.names = TRUE)
  }
  invisible(x)
}

# The label of a curve's points, and which rows are of codimension two.
curve_label <- function(x) {
  s <- x$branch$special
  s[s %in% cont_labels[1:5]][1L]
}
curve_special <- function(x) !(x$branch$special %in% cont_labels[1:5])

#' @rdname continuation
#' @export
summary.rozuz_branch <- function(object, ...) {
  b <- object$branch
  structure(list(points = nrow(b), stable = sum(b$stable %in% TRUE),
                 special = table(factor(b$special, levels = cont_labels[1:5])),
                 stopped = object$stopped),
            class = "summary.rozuz_branch")
}

#' @export
print.summary.rozuz_branch <- function(x, ...) {
  cat(sprintf("%d points, %d stable; ended by %s\n", x$points, x$stable, x$stopped))
  print(x$special)
  invisible(x)
}

#' @rdname continuation
#' @export
as.data.frame.rozuz_branch <- function(x, row.names = NULL, optional = FALSE, ...) x$branch

#' @rdname continuation
#' @export
as.data.frame.rozuz_curve <- function(x, row.names = NULL, optional = FALSE, ...) x$branch

#' @rdname continuation
#' @export
plot.rozuz_branch <- function(x, y = NULL, add = FALSE, col = "black", lwd = 2, labels = TRUE,
                              xlab = x$vary, ylab = NULL, main = NULL, ...) {
  b <- x$branch
  vars <- .subset2(x$model, "variables")
  if (is.null(y)) y <- vars[1L]
  if (!is.character(y) || length(y) != 1L || !(y %in% c(vars, "norm")))
    stopf("'y' must name a state variable (%s) or be \"norm\"", quote_names(vars))
  xx <- b[[x$vary]]
  # a cycle is drawn through all its points: the branch's point and its images
  orbit <- branch_orbit(x)
  pick <- function(states) if (y == "norm") sqrt(rowSums(states^2)) else states[, y]
  ys <- lapply(orbit, pick)
  if (is.null(ylab)) ylab <- if (y == "norm") "|x|" else y
  if (!add) {
    if (is.null(main))
      main <- sprintf("%s: %s", .subset2(x$model, "name"),
                      if (x$kind == "equilibria") "equilibria" else
                        if (x$period == 1L) "fixed points" else sprintf("%d-cycles", x$period))
    graphics::plot(range(xx), range(unlist(ys), finite = TRUE), type = "n", xlab = xlab,
                   ylab = ylab, main = main, ...)
  }
  k <- length(xx)
  # solid where the points at both ends of a segment are stable; each run of
  # one kind is one line, so that its dashes do not start again at every point
  st <- b$stable
  st[is.na(st)] <- c(st[-1L], NA)[is.na(st)]
  st[is.na(st)] <- FALSE
  solid <- if (k > 1L) st[-1L] & st[-k] else logical()
  runs <- rle(solid)
  ends <- cumsum(runs$lengths)
  starts <- ends - runs$lengths + 1L
  for (yy in ys)
    for (r in seq_along(ends)) {
      idx <- starts[r]:(ends[r] + 1L)
      graphics::lines(xx[idx], yy[idx], col = col, lwd = lwd, lty = if (runs$values[r]) 1L else 2L)
    }
  sp <- which(!is.na(b$special))
  if (length(sp))
    for (yy in ys) {
      graphics::points(xx[sp], yy[sp], pch = 19, col = col, cex = 1.1)
      if (labels) graphics::text(xx[sp], yy[sp], b$special[sp], pos = 3, cex = 0.8, col = col)
    }
  invisible(x)
}

# The states of each point of a cycle along a branch: a list of period
# matrices, the branch's own points first.
branch_orbit <- function(x) {
  vars <- .subset2(x$model, "variables")
  states <- as.matrix(x$branch[vars])
  out <- list(states)
  if (x$kind == "equilibria" || x$period < 2L) return(out)
  ptr <- model_ptr(x$model)
  iv <- match(x$vary, .subset2(x$model, "parameters"))
  now <- states
  for (j in seq_len(x$period - 1L)) {
    for (i in seq_len(nrow(now))) {
      p <- x$par
      p[iv] <- x$branch[[x$vary]][i]
      now[i, ] <- rz(.Call(C_rozuz_cycles_powf, ptr, unname(p), now[i, ], 1L))
    }
    out[[j + 1L]] <- now
  }
  out
}

#' @rdname continuation
#' @export
plot.rozuz_curve <- function(x, axes = x$vary, add = FALSE, col = "black", lwd = 2,
                             xlab = axes[1L], ylab = axes[2L], main = NULL, labels = TRUE, ...) {
  if (!is.character(axes) || length(axes) != 2L || !all(axes %in% x$vary))
    stopf("'axes' must name the curve's two parameters (%s)", quote_names(x$vary))
  xx <- x$branch[[axes[1L]]]
  yy <- x$branch[[axes[2L]]]
  if (!add) {
    if (is.null(main))
      main <- sprintf("%s: curve of %s points", .subset2(x$model, "name"), curve_label(x))
    graphics::plot(range(xx), range(yy), type = "n", xlab = xlab, ylab = ylab, main = main, ...)
  }
  graphics::lines(xx, yy, col = col, lwd = lwd)
  sp <- which(curve_special(x))
  if (length(sp)) {
    graphics::points(xx[sp], yy[sp], pch = 19, col = col, cex = 1.1)
    if (labels) graphics::text(xx[sp], yy[sp], x$branch$special[sp], pos = 3, cex = 0.8, col = col)
  }
  invisible(x)
}
