#' Lyapunov exponents
#'
#' `lyapunov()` estimates the full spectrum of Lyapunov exponents of a model
#' along the orbit from `var`. For a map it carries an orthonormal frame of
#' tangent vectors along the orbit, maps it by the Jacobian at every
#' iteration and re-orthonormalises it by Gram-Schmidt; each exponent is the
#' mean logarithmic growth of one frame direction. For a flow it integrates
#' the frame beside the trajectory by the continuous QR method (fixed `rk2`
#' steps of size `step`, the frame re-orthonormalised after every step), which
#' needs the model's Jacobian `Jf`.
#'
#' The model's type decides which arguments apply: `iterations` for a map,
#' `time` and `step` for a flow. A `transient` (iterations of the map, or time
#' of the flow integrated with the same steps) is run first, and the
#' exponents are measured from the state it reaches.
#'
#' Maps without a Jacobian `Jf` use forward differences. The exponents come in
#' the order of the frame directions, not sorted; for a typical orbit the
#' first is the largest. A flow's sums are divided by `time + step`.
#'
#' `ky_dimension()` is the Kaplan-Yorke (Lyapunov) dimension of a spectrum:
#' with the exponents sorted in decreasing order and \eqn{k} the largest
#' count whose partial sum \eqn{S_k} is not negative, \eqn{k + S_k /
#' |\lambda_{k+1}|}; 0 when the largest exponent is negative and the number of
#' exponents when every partial sum is non-negative.
#'
#' @param m A model made by [model()].
#' @param par The parameter values.
#' @param var The start state.
#' @param iterations For a map: the number of iterations averaged over.
#' @param time,step For a flow: the total integration time and the step.
#' @param transient Iterations (map) or time (flow) run before the
#'   exponents are measured.
#' @param l A numeric vector of Lyapunov exponents.
#' @return `lyapunov()`: a numeric vector of the exponents, named `lambda1`,
#'   `lambda2`, .... `ky_dimension()`: a single number.
#' @references Benettin, G., Galgani, L., Giorgilli, A. and Strelcyn, J.-M.
#'   (1980) Lyapunov characteristic exponents for smooth dynamical systems.
#'   Meccanica 15, 9-30. Dieci, L., Russell, R. D. and Van Vleck, E. S. (1997)
#'   On the computation of Lyapunov exponents for continuous dynamical
#'   systems. SIAM J. Numer. Anal. 34, 402-423.
#' @seealso [lyapunov_map()] for the largest exponent over a parameter grid.
#' @examples
#' henon <- model(file = model_example("henon"))
#' l <- lyapunov(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1),
#'               iterations = 20000, transient = 100)
#' l
#' sum(l) - log(0.3)    # the exponents sum to log(b)
#' ky_dimension(l)
#'
#' lorenz <- model(file = model_example("lorenz"))
#' lyapunov(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(x = 1, y = 1, z = 1),
#'          time = 20, step = 0.01, transient = 5)
#' @export
lyapunov <- function(m, par, var, iterations, time, step, transient = 0) {
  ptr <- model_ptr(m)
  run <- lyapunov_settings(m, if (!missing(iterations)) iterations, if (!missing(time)) time,
                           if (!missing(step)) step, transient)
  p <- model_par(m, par)
  v <- model_var(m, var)
  # the core's message, without the name of a helper
  out <- tryCatch(lyapunov_point(ptr, p, v, run),
                  error = function(e) stop(conditionMessage(e), call. = FALSE))
  names(out) <- paste0("lambda", seq_along(out))
  out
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

# The run settings of a map or a flow; NULL stands for an argument not given.
lyapunov_settings <- function(m, iterations, time, step, transient) {
  name <- .subset2(m, "name")
  if (length(.subset2(m, "variables")) == 0L)
    stopf("model '%s' has no state variables, so no Lyapunov exponents", name)
  if (!is_flow(m)) {
    if (!is.null(time) || !is.null(step))
      stopf("model '%s' is a map: give 'iterations', not 'time' or 'step'", name)
    if (is.null(iterations)) stopf("'iterations' is missing: model '%s' is a map", name)
    return(list(flow = FALSE, iterations = check_count(iterations, "iterations", min = 1L),
                transient = check_count(transient, "transient")))
  }
  if (!is.null(iterations))
    stopf("model '%s' is a flow: give 'time' and 'step', not 'iterations'", name)
  if (is.null(time) || is.null(step))
    stopf("'%s' is missing: model '%s' is a flow", if (is.null(time)) "time" else "step", name)
  if (!.subset2(m, "has_Jf"))
    stopf("model '%s' defines no Jacobian 'Jf', which the exponents of a flow need", name)
  step <- check_real(step, "step", positive = TRUE)
  time <- check_real(time, "time")
  transient <- check_real(transient, "transient")
  for (arg in c("time", "transient"))
    if (!(get(arg) + step / 2 > get(arg)))
      stopf("'step' is too small to advance the time to '%s'", arg)
  list(flow = TRUE, time = time, step = step, transient = transient)
}

check_real <- function(x, arg, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0 || (positive && x == 0))
    stopf("'%s' must be a finite number %s", arg, if (positive) "above 0" else "of at least 0")
  as.double(x)
}

# The spectrum at one parameter vector, transient first.
lyapunov_point <- function(ptr, par, var, run) {
  if (run$flow) {
    if (run$transient > 0)
      var <- .Call(C_rozuz_lexp_ode_transient, ptr, par, var, run$transient, run$step)
    .Call(C_rozuz_lexp_ode, ptr, par, var, run$time, run$step)
  } else {
    if (run$transient > 0L)
      var <- .Call(C_rozuz_lexp_transient, ptr, par, var, run$transient)
    .Call(C_rozuz_lexp, ptr, par, var, run$iterations)
  }
}
