#' Lyapunov exponents
#'
#' `lyapunov()` estimates the full spectrum of Lyapunov exponents of a model
#' along the orbit from `var`. For a map it carries an orthonormal frame of
#' tangent vectors along the orbit, maps it by the Jacobian at every
#' iteration and re-orthonormalises it by Gram-Schmidt; each exponent is the
#' mean logarithmic growth of one frame direction. For a flow it integrates
#' a tangent frame beside the trajectory. Both take the model's Jacobian
#' `Jf`, or without one the automatic Jacobian of [model_jacobian()] (exact,
#' by dual numbers), or forward differences where the automatic one cannot
#' follow the script (with a warning); attribute `jacobian` says which.
#'
#' The model's type decides which arguments apply: `steps` for a map,
#' `time`, `step` and `method` for a flow. A `transient` (steps of the
#' map, or time of the flow integrated with the same steps) is run first,
#' and the exponents are measured from the state it reaches.
#'
#' For a model that draws random numbers, every evaluation of one Jacobian
#' (automatic or by differences) sees the same
#' random numbers, so it is the derivative of one realisation of the map,
#' and the generator moves on as one evaluation of `f` would move it. The
#' exponents are sorted in decreasing order, `lambda1` the largest. The
#' frame directions give them in that order for a typical orbit; sorting
#' changes it only where a direction collapsed (its `-Inf` goes last) or the
#' directions' growth rates came out in another order.
#'
#' `ky_dimension()` is the Kaplan-Yorke (Lyapunov) dimension of a spectrum:
#' with the exponents sorted in decreasing order and \eqn{k} the largest
#' count whose partial sum \eqn{S_k} is not negative, \eqn{k + S_k /
#' |\lambda_{k+1}|}; 0 when the largest exponent is negative and the number of
#' exponents when every partial sum is non-negative.
#'
#' @section Flows: With the default `method = "rk4"`, and with `"rkf45"`,
#'   `"rkck"` and `"rk8pd"`, the state and the tangent frame \eqn{Y} follow
#'   \eqn{x' = f(x)}, \eqn{Y' = J(x) Y} as one system, advanced in fixed steps
#'   of size `step` by that explicit stepper of [ode_methods()] (GSL's, as in
#'   [trajectory()]); after every step the frame is re-orthonormalised by a QR
#'   decomposition and \eqn{\log |R_{ii}|}{log |R_ii|} is added to exponent
#'   \eqn{i}'s sum. The sums are divided by the time integrated, `time`, which
#'   (like `transient`) must be a whole number of steps (to a relative
#'   \eqn{10^{-9}}): other values are refused rather than rounded. The error is
#'   that of the stepper: Lorenz from `c(1, 1, 1)` with `time = 1e4`,
#'   `step = 0.01` and `transient = 10` gives 0.9036, -0.0001, -14.5701
#'   (published: 0.9056, 0, -14.5723; the rest is the finite time).
#'
#'   `method = "rk2"` is the continuous QR method: the frame follows
#'   \eqn{Q' = Q S(Q^T J Q)} beside the trajectory with GSL's `rk2` stepper,
#'   the Jacobian between the ends of each step interpolated linearly, and
#'   the diagonal of \eqn{Q^T J Q} at the end of each step, times `step`, is
#'   summed. The loop runs while the time is below `time`, so it takes
#'   `time / step` or one more steps depending on rounding, and the sums are
#'   divided by `time + step`. It is kept for the results it has always given;
#'   its bias is of order `step` (the same Lorenz run: 0.9162, -0.0083,
#'   -14.5746).
#'
#'   A failing evaluation of `f` or `Jf` ends the run at the step where it
#'   happens, with the script's message.
#'
#' @section Directions that collapse: When the Jacobian of a map sends a frame
#'   direction to zero (what remains after the reduction against the earlier
#'   directions is zero to rounding), that direction is replaced by a unit
#'   vector orthogonal to the earlier ones, so the other exponents go on
#'   unharmed; the collapsed direction has exponent `-Inf` (the second one of
#'   the Henon map at `b = 0`, say), never `NaN`. When a direction collapses
#'   at some iterations only and the Jacobian is exact (the script's `Jf`
#'   or the automatic one, singular there as computed), the orbit has met a
#'   critical point of the map exactly (the logistic map from 0.5): its
#'   exponent is still `-Inf`, the finite-time value of that orbit, and a
#'   warning suggests a transient (or another start), which gives the
#'   exponent of the attractor. A Jacobian by differences or from the
#'   variational equations of a flow is never said to meet a critical
#'   point: the warning then says only that the contraction was below the
#'   rounding of its entries. The maps made from flows ([return_map()],
#'   [stroboscopic_map()]) give their last exponent from the contraction of
#'   volume, which the flow integrates apart, so it does not collapse.
#'
#' @section Accuracy and zero exponents: The run's sums are also read at its
#'   middle, at no cost (the exponents stay those of one run, bit for bit):
#'   attribute `accuracy` is the largest change of a finite exponent between
#'   the first and the second half of the run, the order of the finite-time
#'   error of the exponents (`NA` for a run of fewer than 2 steps). An exponent
#'   within that band of 0 (and within the step, for `method = "rk2"`, whose
#'   bias is of that order; at least within `1e-3`) counts as zero: Lorenz's
#'   second exponent, 0, comes out as -0.0022 with `time = 1000`, `step =
#'   0.01` and `transient = 10`, with an accuracy of 0.0077.
#' 
#' @section Orbits that escape: An orbit that leaves the range of double (a
#'   map or a return map whose images grow without bound, a flow that blows
#'   up) leaves exponents that are not numbers (`NaN`, or `-Inf` for a
#'   direction mapped to zero), with one warning that says so. An orbit that escapes while the Jacobian stays
#'   finite (a linear map) keeps its exponents, without a warning.
#'
#' @section Interrupts: The iterations of a map and the steps of a flow
#'   (transient included) run in batches of one native call each, which take
#'   about a tenth of a second; an interrupt (Ctrl-C) stops them at the next
#'   iteration or step, or between two batches: the call then returns nothing
#'   and leaves nothing behind (no partial exponents), and the model can be
#'   used again at once.
#'
#' @param m A model made by [model()].
#' @param par The parameter values.
#' @param var The start state.
#' @param steps For a map: the number of steps averaged over.
#' @param time,step For a flow: the total integration time and the step.
#' @param transient Steps (map) or time (flow) run first and discarded, before
#'   the exponents are measured.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions. The steps of a map or a flow
#'   (transient included) run in batches, with the bar moving between them;
#'   the exponents are those of one uninterrupted run, bit for bit. With
#'   `method = "rk2"`, whose loop takes `time / step` steps or one more (see
#'   Flows), the bar counts the larger number.
#' @param method For a flow: `"rk4"` (default), `"rkf45"`, `"rkck"` or
#'   `"rk8pd"`, the explicit stepper that advances state and tangent frame
#'   together; or `"rk2"`, the continuous QR method with `rk2` steps (see
#'   Flows). Not for maps.
#' @param l A result of `lyapunov()`, or a numeric vector of Lyapunov
#'   exponents in any order.
#' @param x,object A result of `lyapunov()`.
#' @param digits The significant digits printed.
#' @param row.names,optional Ignored.
#' @param ... For `plot()`: graphical parameters for [graphics::plot.default()];
#'   ignored by the other methods.
#' @return `lyapunov()`: an object of class `rozuz_lyapunov`, a numeric vector
#'   of the exponents in decreasing order, named `lambda1`, `lambda2`, ...,
#'   with the attributes `model` (its name), `par`, `var` (the start state),
#'   `run` (the settings: `flow`, and `steps` or `time`, `step`,
#'   `method`, and `transient`; for a flow `steps` is the number of
#'   integration steps, `time / step`) and `jacobian` (`"script"`, `"auto"`,
#'   `"numeric"` or `"variational"`: the Jacobian taken, see [model_jacobian()]) and `accuracy`
#'   (see Accuracy and zero exponents). It is used as the numbers it holds:
#'   `l[[1]]`, `sum(l)`, `as.numeric(l)` and arithmetic give plain numbers.
#'   `summary()` gives an object of class `summary.rozuz_lyapunov`, a list
#'   with `exponents`, `sum`, `ky_dimension`, `positive`, `zero` and
#'   `negative` (the counts of exponents above, within `zero_band` of, and
#'   below 0), `zero_band` (see Accuracy and zero exponents) and the settings; `as.data.frame()` a data frame with one row per
#'   exponent: `exponent` (1, 2, ...), `name` and `lambda`.
#'   `plot()` draws the spectrum, one stem per exponent from the zero line
#'   (positive red, zero grey, negative blue; `-Inf` and `NaN` as triangles
#'   on the bottom edge), and returns `x` invisibly.
#'   `ky_dimension()`: a single number.
#' @references Benettin, G., Galgani, L., Giorgilli, A. and Strelcyn, J.-M.
#'   (1980) Lyapunov characteristic exponents for smooth dynamical systems.
#'   Meccanica 15, 9-30. Dieci, L., Russell, R. D. and Van Vleck, E. S. (1997)
#'   On the computation of Lyapunov exponents for continuous dynamical
#'   systems. SIAM J. Numer. Anal. 34, 402-423.
#' @seealso [lyapunov_map()] for the largest exponent over a parameter grid.
#' @examples
#' henon <- model(file = model_example("henon"))
#' l <- lyapunov(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1),
#'               steps = 20000, transient = 100)
#' l
#' sum(l) - log(0.3)    # the exponents sum to log(b)
#' ky_dimension(l)
#' summary(l)
#' as.data.frame(l)
#' plot(l)
#'
#' lorenz <- model(file = model_example("lorenz"))
#' lyapunov(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(x = 1, y = 1, z = 1),
#'          time = 20, step = 0.01, transient = 5)
#' @export
lyapunov <- function(m, par, var, steps, time, step, transient = 0, method = "rk4",
                     progress = NA) {
  ptr <- model_ptr(m)
  run <- lyapunov_settings(m, if (!missing(steps)) steps, if (!missing(time)) time,
                           if (!missing(step)) step, transient, if (!missing(method)) method)
  p <- model_par(m, par)
  v <- model_var(m, var)
  check_progress(progress)
  jacobian_begin(m, ptr)
  out <- rz(spectrum_batches(spectrum_kind(ptr, p, v, run), progress))
  jacobian <- jacobian_taken(m, ptr)
  collapsed <- attr(out, "collapsed")
  accuracy <- attr(out, "accuracy")
  escaped <- isTRUE(attr(out, "escaped"))
  attributes(out) <- NULL
  # an orbit past the range of double may still have finite exponents (a
  # linear map's); when it has not, that is why
  if (escaped && !all(is.finite(out))) {
    warning(sprintf("the orbit left the range of double (it escaped to infinity), so %s",
                    if (all(is.nan(out))) "its exponents are NaN" else
                      "its exponents are not all finite"), call. = FALSE)
  } else if (anyNA(out)) {
    warning("the Jacobian along the orbit was not a number: exponents NaN", call. = FALSE)
  } else if (!is.null(collapsed)) {
    warn_collapsed(collapsed, run$steps, jacobian)
  }
  # the frame directions need not come out in decreasing order: a direction
  # that collapsed (-Inf) may precede a finite one
  out <- out[order(out, decreasing = TRUE, na.last = TRUE)]
  names(out) <- paste0("lambda", seq_along(out))
  structure(out, class = "rozuz_lyapunov", model = .subset2(m, "name"),
            par = stats::setNames(p, .subset2(m, "parameters")),
            var = stats::setNames(v, .subset2(m, "variables")), run = run, jacobian = jacobian,
            accuracy = accuracy)
}

# How far the exponents of a run may be from their limits: the largest
# change of a finite exponent between the first and the second half of the
# run (NA for a run of fewer than 2 steps).  `half` and `sums` are the sums
# of log growths at the middle and at the end, over `t1` and `t1 + t2`.
halves_accuracy <- function(half, sums, t1, t2) {
  if (is.null(half) || !(t1 > 0) || !(t2 > 0)) return(NA_real_)
  d <- abs((sums - half) / t2 - half / t1)
  d <- d[is.finite(d)]
  if (length(d)) max(d) else NA_real_
}

# The band around 0 within which an exponent of the run counts as zero: its
# accuracy (halves_accuracy()), and for the continuous QR method, whose
# bias is of order the step, the step; at least 1e-3.
zero_band <- function(x) {
  run <- attr(x, "run")
  max(1e-3, attr(x, "accuracy"),
      if (isTRUE(run$flow) && identical(run$method, "rk2")) run$step, na.rm = TRUE)
}

# A direction that the Jacobian mapped to zero at some iterations but not at
# all.  Only an exact Jacobian (the script's or the automatic one), singular
# there as computed, says that the orbit met a critical point of the map;
# differences and the variational equations carry errors of their own, so a
# direction lost to their rounding says only that the contraction is beyond
# what they resolve.
warn_collapsed <- function(collapsed, steps, jacobian) {
  some <- which(collapsed > 0 & collapsed < steps)
  if (!length(some)) return(invisible())
  where <- sprintf("direction %s to zero at %s of %d steps, so its exponent is -Inf",
                   paste(some, collapse = ", "), paste(format(collapsed[some]), collapse = ", "),
                   steps)
  if (jacobian %in% c("script", "auto"))
    warning(paste0("the orbit passes exactly through a critical point of the map: the Jacobian ",
                   "maps frame ", where, "; a transient (or another start) avoids this"),
            call. = FALSE)
  else
    warning(sprintf(paste0("the Jacobian (%s) maps frame %s: the contraction there is below ",
                           "the rounding of its entries, not necessarily a critical point"),
                    jacobian, where), call. = FALSE)
}

# The explicit steppers of the trajectory catalogue that the tangent
# equations of a flow may use, the default first; "rk2" is the continuous QR
# method with rk2 steps instead.
lyapunov_flow_methods <- function() {
  methods <- method_names(adaptive = FALSE, implicit = FALSE)
  c("rk4", setdiff(methods, "rk4"))
}

#' @rdname lyapunov
#' @export
ky_dimension <- function(l) {
  if (!is.numeric(l) || length(l) == 0L || anyNA(l))
    stopf("'l' must be a numeric vector of Lyapunov exponents without NA")
  if (any(l == Inf)) stopf("'l' has an infinite positive exponent")
  l <- sort(as.double(l), decreasing = TRUE)
  s <- cumsum(l)
  # the partial sums rise while the exponents are positive, then fall
  k <- sum(s >= 0)
  if (k == 0L) return(0)
  if (k == length(l)) return(as.double(k))
  k + s[k] / abs(l[k + 1L])
}

#' @rdname lyapunov
#' @export
print.rozuz_lyapunov <- function(x, digits = 4L, ...) {
  cat("<rozuz Lyapunov exponents> ", attr(x, "model"), " (", lyapunov_run_text(attr(x, "run")),
      ")\n", sep = "")
  l <- c(x)
  cat("  ", paste0(names(l), " = ", vapply(l, format, "", digits = digits), collapse = ", "),
      "\n", sep = "")
  invisible(x)
}

# How the exponents were measured, in words.
lyapunov_run_text <- function(run) {
  if (is.null(run)) return("")
  paste0(if (run$flow) sprintf("flow, time %g, step %g, %s", run$time, run$step, run$method)
         else sprintf("map, %s steps", format(run$steps)),
         if (run$transient > 0) sprintf(", after a transient of %s", format(run$transient)))
}

#' @rdname lyapunov
#' @export
summary.rozuz_lyapunov <- function(object, ...) {
  l <- c(object)
  band <- zero_band(object)
  structure(
    list(exponents = l, sum = sum(l),
         ky_dimension = if (anyNA(l)) NA_real_ else ky_dimension(l),
         positive = sum(l > band, na.rm = TRUE), zero = sum(abs(l) <= band, na.rm = TRUE),
         negative = sum(l < -band, na.rm = TRUE), zero_band = band,
         model = attr(object, "model"), par = attr(object, "par"), var = attr(object, "var"),
         run = attr(object, "run")),
    class = "summary.rozuz_lyapunov")
}

#' @export
print.summary.rozuz_lyapunov <- function(x, digits = 4L, ...) {
  cat("Lyapunov exponents of ", x$model, " (", lyapunov_run_text(x$run), ")\n", sep = "")
  values <- function(v) paste(names(v), vapply(v, format, "", digits = digits), sep = " = ",
                              collapse = ", ")
  if (length(x$par)) cat("  par:   ", values(x$par), "\n", sep = "")
  if (length(x$var)) cat("  start: ", values(x$var), "\n", sep = "")
  cat("  ", values(x$exponents), "\n", sep = "")
  band <- if (is.null(x$zero_band)) 1e-3 else x$zero_band
  cat("  sum ", format(x$sum, digits = digits), "; ", x$positive, " positive, ", x$zero,
      " zero (within ", format(band, digits = 2), "), ", x$negative,
      " negative; Kaplan-Yorke dimension ",
      format(x$ky_dimension, digits = digits), "\n", sep = "")
  invisible(x)
}

#' @rdname lyapunov
#' @export
as.data.frame.rozuz_lyapunov <- function(x, row.names = NULL, optional = FALSE, ...) {
  l <- c(x)
  data.frame(exponent = seq_along(l), name = names(l), lambda = unname(l))
}

#' @rdname lyapunov
#' @param col For `plot()`: the colours of positive, zero (within the run's
#'   accuracy of 0, see Accuracy and zero exponents) and negative exponents.
#' @param labels For `plot()`: write each exponent's value beside it.
#' @param main,xlab,ylab For `plot()`: title and axis labels; the default
#'   title names the model and its parameter values, the default `xlab` gives
#'   the Kaplan-Yorke dimension.
#' @export
plot.rozuz_lyapunov <- function(x, col = c("#B2182B", "grey40", "#2166AC"),
                                labels = length(x) <= 12L, main = NULL, xlab = NULL,
                                ylab = expression(lambda), ...) {
  l <- c(x)
  # the spectrum's dimension goes with the axis, where it hides nothing
  if (is.null(xlab)) xlab <- if (anyNA(l) || any(l == Inf)) "exponent" else
    sprintf("exponent (Kaplan-Yorke dimension %s)", format(ky_dimension(l), digits = 4))
  n <- length(l)
  i <- seq_len(n)
  fin <- is.finite(l)
  # -Inf (a collapsed direction) and NaN (an escaped orbit) have no height:
  # they are drawn on the bottom edge with a mark of their own
  span <- range(c(0, l[fin]))
  pad <- 0.12 * max(diff(span), 1e-3 * max(abs(span)), 0.05)
  ylim <- c(span[1L] - pad * (if (any(!fin)) 2 else 1), span[2L] + pad)
  dots <- list(...)
  # the bottom edge of the caller's window, if given
  y <- ifelse(fin, l, plot_args(dots, ylim = ylim)$ylim[1L])
  # zero: within the run's accuracy of 0
  band <- zero_band(x)
  kind <- ifelse(!fin, 3L, ifelse(l > band, 1L, ifelse(l < -band, 3L, 2L)))
  # the exponents' own axis, not plot.default()'s numbers
  numbers <- dots
  numbers[["xaxt"]] <- "n"
  # room on the right for the last value written beside its stem
  plot_call(graphics::plot.default, numbers, x = i, y = y, type = "n",
            xlim = c(0.5, n + 0.5 + if (labels) 0.3 else 0), ylim = ylim, xlab = xlab,
            ylab = ylab, las = 1)
  if (axis_wanted(dots, 1L))
    graphics::axis(1, at = i, labels = parse(text = paste0("lambda[", i, "]")))
  graphics::abline(h = 0, col = "grey50", lty = 2)
  graphics::segments(i[fin], 0, i[fin], l[fin], col = col[kind[fin]], lwd = 2)
  graphics::points(i[fin], l[fin], pch = 21, bg = col[kind[fin]], col = "white", cex = 1.6)
  if (any(!fin)) graphics::points(i[!fin], y[!fin], pch = 25, bg = col[3L], cex = 1.4)
  if (labels) {
    text <- ifelse(fin, vapply(l, format, "", digits = 4), ifelse(is.nan(l), "NaN", "-Inf"))
    graphics::text(i, y, text, pos = 4, offset = 0.8, cex = 0.8, xpd = NA)
  }
  plot_title(main, attr(x, "model"), "Lyapunov spectrum", attr(x, "par"))
  invisible(x)
}

# Arithmetic and functions of the exponents give plain numbers, not another
# set of exponents with the settings of this one.
#' @export
Ops.rozuz_lyapunov <- function(e1, e2) {
  plain <- function(v) if (inherits(v, "rozuz_lyapunov")) c(v) else v
  if (missing(e2)) get(.Generic)(plain(e1)) else get(.Generic)(plain(e1), plain(e2))
}

#' @export
Math.rozuz_lyapunov <- function(x, ...) get(.Generic)(c(x), ...)

# The frame and the Jacobians: n x n matrices, 4 for a map and 13 for a flow.
frame_bytes <- function(m) (if (is_flow(m)) 13 else 4) * length(.subset2(m, "variables"))^2 * 8

# The run settings of a map or a flow; NULL stands for an argument not given.
lyapunov_settings <- function(m, steps, time, step, transient, method = NULL, fun = "lyapunov") {
  name <- .subset2(m, "name")
  refuse_forced(m, fun)
  if (length(.subset2(m, "variables")) == 0L)
    stopf("model '%s' has no state variables, so no Lyapunov exponents", name)
  # lyapunov_map() counts the frame with its grid
  if (fun == "lyapunov") check_memory("lyapunov", frame_bytes(m))
  if (!is_flow(m)) {
    if (!is.null(time) || !is.null(step))
      stopf("model '%s' is a map: give 'steps', not 'time' or 'step'", name)
    if (!is.null(method))
      stopf("model '%s' is a map: 'method' applies to flows only", name)
    if (is.null(steps)) stopf("'steps' is missing: model '%s' is a map", name)
    return(list(flow = FALSE, steps = check_count(steps, "steps", min = 1L),
                transient = check_count(transient, "transient")))
  }
  if (!is.null(steps))
    stopf("model '%s' is a flow: give 'time' and 'step', not 'steps'", name)
  if (is.null(time) || is.null(step))
    stopf("'%s' is missing: model '%s' is a flow", if (is.null(time)) "time" else "step", name)
  if (is.null(method)) method <- "rk4"
  methods <- lyapunov_flow_methods()
  if (!is.character(method) || length(method) != 1L || is.na(method) || !method %in% methods)
    stopf("'method' must be one of %s", quote_names(methods))
  step <- check_real(step, "step", positive = TRUE)
  time <- check_real(time, "time")
  transient <- check_real(transient, "transient")
  for (arg in c("time", "transient"))
    if (!(get(arg) + step / 2 > get(arg)))
      stopf("'step' is too small to advance the time to '%s'", arg)
  run <- list(flow = TRUE, time = time, step = step, transient = transient, method = method)
  if (method != "rk2") {
    run$steps <- steps_over(time, step, "time", most = 2^53)
    run$transient_steps <- steps_over(transient, step, "transient", most = 2^53)
  }
  run
}

# A spectrum in batches of one .Call each, transient first, so that the
# progress bar and R's interrupt live between them.  The kind (a map, a
# flow's tangent equations, the continuous QR method; see spectrum_kind())
# takes the batches: settle(done, k) and measure(done, k) run one and give
# the steps done, transient included; measured(done) counts the steps
# measured, of which one batch ends at `mid`, where sums() are kept for the
# accuracy; result(half) gives the exponents.  What a batch hands the next
# is all the run holds, so the exponents are those of one call, bit for bit.
spectrum_batches <- function(kind, progress) {
  done <- 0
  half <- NULL
  drive_batches(function(k) {
    if (done < kind$skip) return(done <<- kind$settle(done, k))
    left <- kind$mid - kind$measured(done)
    if (left > 0) k <- min(k, left)
    done <<- kind$measure(done, k)
    if (is.null(half) && kind$mid > 0 && kind$measured(done) == kind$mid) half <<- kind$sums()
    done
  }, kind$total, progress, label = "Lyapunov exponents")
  kind$result(half)
}

# The batches of the method of `run`.
spectrum_kind <- function(ptr, par, var, run) {
  if (!run$flow) map_kind(ptr, par, var, run)
  else if (run$method != "rk2") tangent_kind(ptr, par, var, run)
  else qr_kind(ptr, par, var, run)
}

# A map: the state, the frame, the sums and the collapse counts go from
# batch to batch.
map_kind <- function(ptr, par, var, run) {
  n <- length(var)
  skip <- run$transient
  state <- list(as.double(var), as.vector(diag(n)), double(n), double(n))
  h <- run$steps %/% 2L
  list(
    skip = skip, total = as.double(skip) + run$steps, mid = h,
    settle = function(done, k) {
      # a batch ends where the transient does
      k <- min(k, skip - done)
      state[[1L]] <<- tryCatch(.Call(C_rozuz_lexp_transient, ptr, par, state[[1L]],
                                     as.integer(k)),
                               error = function(e) step_failed_at(e, done, skip))
      done + k
    },
    measure = function(done, k) {
      state <<- tryCatch(.Call(C_rozuz_lexp_batch, ptr, par, state, as.integer(k)),
                         error = function(e) step_failed_at(e, done, skip))
      done + k
    },
    measured = function(done) done - skip,
    sums = function() state[[3L]],
    result = function(half) {
      collapsed <- state[[4L]]
      out <- state[[3L]] / run$steps
      attr(out, "escaped") <- !all(is.finite(state[[1L]]))
      attr(out, "accuracy") <- halves_accuracy(half[collapsed == 0],
                                               state[[3L]][collapsed == 0], h, run$steps - h)
      # a direction the Jacobian annihilated, even once, has exponent -Inf
      out[collapsed > 0] <- -Inf
      if (any(collapsed > 0)) attr(out, "collapsed") <- collapsed
      out
    })
}

# The failure of a batch that starts after step `from` of a run whose
# first `skip` steps are its transient (Inf: a batch of the transient, which
# counts its own steps), saying which step failed, as a trajectory does (a
# failure that does not know its step as it is).
step_failed_at <- function(e, from, skip) {
  if (!inherits(e, "rozuz_failure") || is.na(e$step)) rethrow_binding(e)
  at <- from + e$step
  msg <- if (at <= skip) sprintf("step %s of the transient failed: %s", format(at), e$text)
         else sprintf("step %s failed: %s", format(at - skip), e$text)
  report_failure(e, msg, step = if (at <= skip) NA_real_ else at - skip)
}

# A flow by the tangent equations: the state with its frame and the sums go
# from batch to batch, with the number of the next step (the time of a step
# is its number times the step).
tangent_kind <- function(ptr, par, var, run) {
  n <- length(var)
  stepper <- method_index(run$method, FALSE)
  skip <- run$transient_steps
  x <- as.double(var)
  state <- NULL
  h <- floor(run$steps / 2)
  list(
    skip = skip, total = skip + run$steps, mid = h,
    settle = function(done, k) {
      k <- min(k, skip - done)
      x <<- .Call(C_rozuz_lexp_flow_transient, ptr, par, x, stepper, run$step, done, k)
      done + k
    },
    measure = function(done, k) {
      if (is.null(state)) state <<- list(c(x, diag(n)), double(n))
      # the frame's clock goes on from the transient
      state <<- .Call(C_rozuz_lexp_flow_batch, ptr, par, state, stepper, run$step, done, k)
      done + k
    },
    measured = function(done) done - skip,
    sums = function() state[[2L]],
    result = function(half) {
      # no step measured: zeros, as the one call gives
      if (run$steps == 0)
        return(structure(double(n), escaped = !all(is.finite(x))))
      structure(state[[2L]] / (run$steps * run$step),
                escaped = !all(is.finite(state[[1L]][seq_len(n)])),
                accuracy = halves_accuracy(half, state[[2L]], h * run$step,
                                           (run$steps - h) * run$step))
    })
}

# The continuous QR method, whose loops run while the time, grown by adding
# the step, is below their end: time / step steps or one more, as rounding
# has it.  The time and the count of steps go from batch to batch with the
# state, the frame and the sums; the bar counts the steps of the longer
# case and jumps at the end of each loop.
qr_kind <- function(ptr, par, var, run) {
  n <- length(var)
  h <- run$step
  most <- function(span) if (span > 0) ceiling(span / h) + 1 else 0
  skip <- most(run$transient)
  steps <- most(run$time)
  settling <- list(as.double(var), 0, 0)  # the state, its time and steps
  state <- NULL                           # the same with the frame and sums
  list(
    skip = skip, total = skip + steps, mid = floor(run$time / h / 2),
    settle = function(done, k) {
      settling <<- tryCatch(.Call(C_rozuz_lexp_ode_transient_batch, ptr, par, settling,
                                  run$transient, h, k),
                            error = function(e) step_failed_at(e, 0, Inf))
      # a batch ends where the transient does
      if (run$transient > settling[[2L]]) min(settling[[3L]], skip - 1) else skip
    },
    measure = function(done, k) {
      if (is.null(state)) state <<- list(settling[[1L]], as.vector(diag(n)), double(n), 0, 0)
      state <<- tryCatch(.Call(C_rozuz_lexp_ode_batch, ptr, par, state, run$time, h, k),
                         error = function(e) step_failed_at(e, 0, 0))
      skip + if (run$time > state[[4L]]) min(state[[5L]], steps - 1) else steps
    },
    measured = function(done) if (is.null(state)) 0 else state[[5L]],
    sums = function() state[3:4],
    result = function(half) {
      # the requested time plus one step, not the time reached
      if (is.null(state))
        return(structure(double(n), escaped = !all(is.finite(settling[[1L]]))))
      structure(state[[3L]] * (1 / (run$time + h)), escaped = !all(is.finite(state[[1L]])),
                accuracy = halves_accuracy(half[[1L]], state[[3L]], half[[2L]],
                                           state[[4L]] - half[[2L]]))
    })
}

# The spectrum at one parameter vector, transient first.
lyapunov_point <- function(ptr, par, var, run) {
  if (run$flow && run$method != "rk2") {
    .Call(C_rozuz_lexp_flow, ptr, par, var, method_index(run$method, FALSE), run$step,
          run$transient_steps, run$steps)
  } else if (run$flow) {
    if (run$transient > 0)
      var <- .Call(C_rozuz_lexp_ode_transient, ptr, par, var, run$transient, run$step)
    .Call(C_rozuz_lexp_ode, ptr, par, var, run$time, run$step)
  } else {
    if (run$transient > 0L)
      var <- .Call(C_rozuz_lexp_transient, ptr, par, var, run$transient)
    .Call(C_rozuz_lexp, ptr, par, var, run$steps)
  }
}

#' Largest Lyapunov exponent over a parameter grid
#'
#' Computes the largest Lyapunov exponent, as [lyapunov()] does, at every
#' pair of values of two parameters, or at every value of one, each time
#' from the same start state `var` after the same `transient`. Negative
#' values mark stable (periodic) behaviour, positive ones chaos: over one
#' parameter, the curve shows where chaos starts.
#'
#' The sweep can be spread over a `parallel` cluster: `cl` is a cluster made
#' by [parallel::makeCluster()] (PSOCK clusters span machines; the workers
#' need Rozuz installed) or a number of local worker processes, which are
#' started and stopped here. The grid is cut into contiguous chunks, each
#' worker loads the model from its script once, and the result is identical
#' to the serial run. Every grid point draws its random numbers from a
#' stream of its own, derived from `seed` (or, without one, from a seed drawn
#' from R's generator) and its place in the grid, as in [bifurcation()].
#'
#' A grid point whose computation fails (a script error, say) is `NA`, with
#' one warning for the sweep. Frame directions that collapse are handled as
#' in [lyapunov()], without its warning about critical points.
#'
#' @inheritParams lyapunov
#' @param par The values of the other parameters, by name (the two varied
#'   ones may be included and are ignored); an unnamed vector holds all
#'   parameters in model order.
#' @param vary The names of the one or two parameters to vary.
#' @param values For two parameters, a list of two numeric vectors: the
#'   values of the first and second parameter of `vary` (named by them, or
#'   in that order). For one, a numeric vector (or a list of one).
#' @param cl `NULL` (serial), a `parallel` cluster, a number of local
#'   workers, at most the cores of this machine, `"future"` (the current
#'   `future::plan()`) or `"mirai"` (the daemons of `mirai::daemons()`); see
#'   [rozuz-clusters] for what an interrupt or a failing worker leaves.
#' @param progress Show a progress bar: `NA` (default) in interactive
#'   sessions, `TRUE` or `FALSE` to force it.
#' @param seed `NULL`, or a whole number from which the random stream of
#'   every grid point is derived.
#' @param x,object A `rozuz_lyapunov_map` object.
#' @param row.names,optional Ignored.
#' @param main,xlab,ylab Plot title and axis labels; the default title
#'   names the model and the values of the other parameters.
#' @param ... Further arguments to [graphics::image()]; ignored by `print()`.
#' @return An object of class `rozuz_lyapunov_map`: a list with `lambda`, a
#'   matrix whose entry `[i, j]` is the largest exponent at the `i`-th value
#'   of the first parameter and the `j`-th of the second (over one
#'   parameter: a vector, entry `i` at the `i`-th value); `values`, `vary`,
#'   `par`, `var`, the run settings and `jacobian` (`"script"`, `"auto"`,
#'   `"numeric"` or `"variational"`: the Jacobian the grid points took, on a cluster those of
#'   every worker; `"numeric"` when any point fell back to differences, with
#'   one warning for the sweep; see [model_jacobian()]). `plot()` draws a map as an image on
#'   one diverging scale symmetric around 0 (negative blue, zero white,
#'   positive red) with a colour bar whose key shows failed points (`NA`,
#'   grey) and escaped ones (not finite, black); a value repeated in
#'   `values` is drawn once, with the mean of its exponents. Over one
#'   parameter it draws the exponent against the parameter, with the zero
#'   line, positive values in red, and failed or escaped values marked on
#'   the axis.
#'   `summary()` gives the range of the finite exponents and how many points
#'   are positive, negative, zero and not finite (`failed` of them `NA`);
#'   `as.data.frame()` one row per grid point, the first parameter varying
#'   fastest: a column for each parameter, named by it, and `lambda`.
#' @seealso [lyapunov()]
#' @examples
#' henon <- model(file = model_example("henon"))
#' lm <- lyapunov_map(henon, par = c(a = 1.4, b = 0.3), var = c(x = 0.1, y = 0.1),
#'                    vary = c("a", "b"),
#'                    values = list(a = seq(1, 1.4, length.out = 12),
#'                                  b = seq(0.1, 0.3, length.out = 8)),
#'                    steps = 500, transient = 100)
#' lm
#' summary(lm)
#' head(as.data.frame(lm))
#' plot(lm)
#' @export
lyapunov_map <- function(m, par, var, vary, values, steps, time, step, transient = 0,
                         method = "rk4", cl = NULL, progress = NA, seed = NULL) {
  ptr <- model_ptr(m)
  pars <- .subset2(m, "parameters")
  if (!is.character(vary) || !length(vary) %in% 1:2 || anyNA(vary) || anyDuplicated(vary))
    stopf("'vary' must name one parameter or two different ones")
  if (!all(vary %in% pars))
    stopf("'vary' has %s, which the model does not have (its parameters: %s)",
          quote_names(vary[!vary %in% pars]), if (length(pars)) quote_names(pars) else "none")
  values <- check_grid_values(values, vary)
  # the varied parameters need no value in par
  if (missing(par)) par <- NULL
  if (is.null(par) || (is.numeric(par) && !is.null(names(par)))) {
    par <- par[!names(par) %in% vary]
    par[vary] <- 0
  }
  base <- model_par(m, par)
  v <- model_var(m, var)
  run <- lyapunov_settings(m, if (!missing(steps)) steps, if (!missing(time)) time,
                           if (!missing(step)) step, transient, if (!missing(method)) method,
                           fun = "lyapunov_map")
  check_progress(progress)
  n1 <- length(values[[1L]])
  n2 <- if (length(vary) == 2L) length(values[[2L]]) else 1L
  check_memory("lyapunov_map", as.double(n1) * n2 * 8, extra_bytes = frame_bytes(m))
  chunks <- sweep_chunks(sweep_model(m, cl), n1 * n2, lyapunov_map_chunk, base = base, var = v,
                         pos = match(vary, pars), values = values, run = run,
                         seed = draw_seed(seed),
                         cl = cl, progress = progress, label = "Lyapunov map")
  lambda <- unlist(lapply(chunks, `[[`, "lambda"), use.names = FALSE)
  failed <- sum(vapply(chunks, `[[`, 0L, "failed"))
  if (failed > 0L)
    report_failed(failed, n1 * n2, "grid points", NULL, first_failure(chunks))
  jacobian <- jacobian_verdict(m, lapply(chunks, `[[`, "jacobian"))
  base[match(vary, pars)] <- NA_real_
  names(base) <- pars
  structure(
    c(list(lambda = if (length(vary) == 2L) matrix(lambda, n1, n2) else lambda, values = values, vary = vary, par = base,
           var = stats::setNames(v, .subset2(m, "variables")), model = .subset2(m, "name")),
      run, list(jacobian = jacobian)),
    class = "rozuz_lyapunov_map"
  )
}

check_grid_values <- function(values, vary) {
  if (length(vary) == 1L) {
    if (is.list(values) && length(values) == 1L &&
        (is.null(names(values)) || names(values) %in% c("", vary)))
      values <- values[[1L]]
    if (is.list(values))
      stopf("'values' must be a numeric vector (or a list of one) for the one parameter '%s'",
            vary)
    if (!is.numeric(values) || length(values) == 0L || !all(is.finite(values)))
      stopf("'values' for '%s' must be a non-empty vector of finite numbers", vary)
    return(stats::setNames(list(as.double(values)), vary))
  }
  if (!is.list(values) || length(values) != 2L)
    stopf("'values' must be a list of two numeric vectors, for %s", quote_names(vary))
  keys <- names(values)
  if (!is.null(keys) && !identical(keys, vary)) {
    if (!setequal(keys, vary))
      stopf("'values' must be named %s (or unnamed, in that order)", quote_names(vary))
    values <- values[vary]
  }
  for (k in 1:2) {
    x <- values[[k]]
    if (!is.numeric(x) || length(x) == 0L || !all(is.finite(x)))
      stopf("'values' for '%s' must be a non-empty vector of finite numbers", vary[k])
  }
  stats::setNames(lapply(values, as.double), vary)
}

# The largest exponent at grid points idx (column-major over values[[1]] x
# values[[2]]), and the Jacobians taken; runs on the workers of a cluster too.
lyapunov_map_chunk <- function(m, idx, base, var, pos, values, run, seed) {
  ptr <- model_ptr(m)
  jacobian_begin(m, ptr)
  seeds <- point_seeds(seed, idx - 1L)
  n1 <- length(values[[1L]])
  out <- numeric(length(idx))
  failed <- 0L
  failure <- NULL
  for (k in seq_along(idx)) {
    g <- idx[k] - 1L
    p <- base
    p[pos[1L]] <- values[[1L]][g %% n1 + 1L]
    if (length(pos) == 2L) p[pos[2L]] <- values[[2L]][g %/% n1 + 1L]
    l <- tryCatch({
      .Call(C_rozuz_model_setGslRngSeed, ptr, seeds[k])
      lyapunov_point(ptr, p, var, run)
    }, error = function(e) {
      # a cluster worker's interrupted computation is no failed point
      if (is_interrupted(e)) stop(e)
      e
    })
    if (inherits(l, "error")) {
      out[k] <- NA_real_
      failed <- failed + 1L
      if (is.null(failure)) failure <- l
    } else {
      out[k] <- max(l)
    }
  }
  list(lambda = out, failed = failed, failure = failure, jacobian = jacobian_usage(m, ptr))
}

#' @rdname lyapunov_map
#' @export
print.rozuz_lyapunov_map <- function(x, ...) {
  z <- x$lambda
  cat("<rozuz Lyapunov map> ", x$model, ": largest exponent over ",
      paste(lengths(x$values), collapse = " x "), " values of ",
      paste(x$vary, collapse = " and "), "\n", sep = "")
  for (k in seq_along(x$vary))
    cat("  ", x$vary[k], ": ", format(min(x$values[[k]]), digits = 4), " .. ",
        format(max(x$values[[k]]), digits = 4), "\n", sep = "")
  cat("  run:   ", if (x$flow) sprintf("time %g, step %g, %s", x$time, x$step, x$method)
      else sprintf("%d steps", x$steps),
      if (x$transient > 0) sprintf(" after a transient of %g", x$transient), "\n", sep = "")
  fin <- z[is.finite(z)]
  if (length(fin))
    cat("  exponent: ", format(min(fin), digits = 4), " .. ", format(max(fin), digits = 4),
        "; positive at ", sum(fin > 0), " of ", length(z), " points\n", sep = "")
  if (any(!is.finite(z)))
    cat("  ", sum(!is.finite(z)), " points without a finite exponent (NA or NaN: ", sum(is.na(z)),
        ")\n", sep = "")
  invisible(x)
}

#' @rdname lyapunov_map
#' @export
summary.rozuz_lyapunov_map <- function(object, ...) {
  z <- as.vector(object$lambda)
  fin <- z[is.finite(z)]
  structure(
    list(points = length(z), positive = sum(fin > 0), negative = sum(fin < 0),
         zero = sum(fin == 0), not_finite = sum(!is.finite(z)), failed = sum(is.na(z)),
         min = if (length(fin)) min(fin) else NA_real_,
         max = if (length(fin)) max(fin) else NA_real_,
         model = object$model, vary = object$vary),
    class = "summary.rozuz_lyapunov_map")
}

#' @export
print.summary.rozuz_lyapunov_map <- function(x, digits = 4L, ...) {
  cat("Largest Lyapunov exponent of ", x$model, " over ", x$points, " points of ",
      paste(x$vary, collapse = " and "), "\n", sep = "")
  cat("  from ", format(x$min, digits = digits), " to ", format(x$max, digits = digits),
      "\n", sep = "")
  cat("  positive (chaotic): ", x$positive, ", negative: ", x$negative, ", zero: ", x$zero,
      ", not finite: ", x$not_finite, " (NA: ", x$failed, ")\n", sep = "")
  invisible(x)
}

#' @rdname lyapunov_map
#' @export
as.data.frame.rozuz_lyapunov_map <- function(x, row.names = NULL, optional = FALSE, ...) {
  grid <- expand.grid(x$values, KEEP.OUT.ATTRS = FALSE)
  names(grid) <- x$vary
  grid$lambda <- as.vector(x$lambda)
  grid
}

#' @rdname lyapunov_map
#' @export
plot.rozuz_lyapunov_map <- function(x, main = NULL, xlab = x$vary[1L], ylab = x$vary[2L],
                                    ...) {
  if (length(x$vary) == 1L)
    return(plot_lyapunov_curve(x, main, xlab,
                               if (missing(ylab)) expression(lambda[max]) else ylab, ...))
  grid <- exponent_grid(x)
  z <- grid$z
  escaped <- grid$escaped
  failed <- grid$failed
  lim <- grid$lim
  cols <- diverging_palette(101L)
  breaks <- seq(-lim, lim, length.out = 102L)
  extra <- c(if (any(escaped)) c(escaped = "black"),
             if (any(failed)) c("failed (NA)" = "grey60"))
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 6)))
  on.exit(graphics::par(old))
  graphics::image(grid$x, grid$y, z, col = cols, breaks = breaks, xlab = xlab, ylab = ylab,
                  ...)
  cls <- ifelse(escaped, 1, ifelse(failed, 2, NA))
  if (any(!is.na(cls)))
    graphics::image(grid$x, grid$y, cls, col = c("black", "grey60"), breaks = c(0.5, 1.5, 2.5),
                    add = TRUE)
  if (frame_wanted(list(...))) graphics::box()
  plot_title(main, x$model, "largest Lyapunov exponent", x$par)
  color_legend(cols, breaks, title = expression(lambda[max]), extra = extra)
  invisible(x)
}

# The exponent against one parameter: chaos where the curve is above zero.
plot_lyapunov_curve <- function(x, main, xlab, ylab = expression(lambda[max]), ...) {
  v <- x$values[[1L]]
  o <- order(v)
  v <- v[o]
  l <- x$lambda[o]
  fin <- is.finite(l)
  low <- if (any(fin)) min(l[fin]) else -1
  high <- if (any(fin)) max(l[fin]) else 1
  yr <- range(c(low, high, 0))
  plot_call(graphics::plot.default, list(...), x = v, y = ifelse(fin, l, NA), type = "l",
            xlab = xlab, ylab = ylab, ylim = yr, col = "grey25")
  graphics::abline(h = 0, col = "grey50", lty = 2)
  up <- fin & l > 0
  if (any(up)) graphics::points(v[up], l[up], pch = 16, cex = 0.35, col = "#B2182B")
  # values without a finite exponent, on the bottom axis
  bad <- !fin & !(l == -Inf & !is.na(l))
  failed <- bad & is.na(l) & !is.nan(l)
  if (any(failed)) graphics::rug(v[failed], col = "grey60", lwd = 2)
  if (any(bad & !failed)) graphics::rug(v[bad & !failed], col = "black", lwd = 2)
  plot_title(main, x$model, "largest Lyapunov exponent", x$par)
  invisible(x)
}

# The exponents of a two-parameter map on image()'s grid, with the cells
# whose orbit escaped (no finite exponent: NaN or Inf) and those that failed
# (NA) apart, each a class of its own, and the reach of the one symmetric
# scale.  -Inf (a superstable orbit) takes the most negative colour.
exponent_grid <- function(x) {
  grid <- collapse_grid(x$values[[1L]], x$values[[2L]], x$lambda)
  z <- grid$z
  # one scale symmetric around 0, so equal colours are equal |lambda|
  fin <- z[is.finite(z)]
  lim <- if (length(fin) && max(abs(fin)) > 0) max(abs(fin)) else 1
  l <- x$lambda
  gone <- collapse_grid(x$values[[1L]], x$values[[2L]],
                        ifelse(is.nan(l) | (!is.na(l) & l == Inf), 1, 0))$z
  escaped <- !is.na(gone) & gone > 0
  failed <- is.na(z) & !escaped
  z[!is.na(z) & z == -Inf] <- -lim
  z[failed | escaped] <- NA
  list(x = grid$x, y = grid$y, z = z, escaped = escaped, failed = failed, lim = lim)
}
