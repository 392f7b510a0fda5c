#' Trajectories of maps and flows
#'
#' `trajectory()` follows one orbit of a model: it iterates a map `steps` times,
#' or integrates a flow over `time` with fixed steps of size `step` using one
#' of the steppers listed by `ode_methods()`, or with error-controlled steps
#' (`rtol`, `atol`) reporting the states at the output `times`, using one of
#' the methods listed by `adaptive_methods()`. The computation runs on a copy
#' of the model of its own, so a script that keeps state or draws random
#' numbers does so in that copy, not in `m`. The copy's generator is seeded
#' with `seed`, or without one with a seed drawn from R's generator: two
#' calls give two realisations of a stochastic model, and [set.seed()] makes
#' them reproducible. The generator of `m` ([model_seed()]) is not used.
#'
#' A `transient` (steps of a map, time units of a flow) is run first and not
#' kept: the first row of the result is the state after it. For a flow,
#' `time` and `transient` must be whole multiples of `step` (within a
#' relative 1e-9, so that `time = 0.3, step = 0.1` is three steps): the
#' integration ends exactly at `time`, and a span that is not a multiple is
#' an error, never rounded up. Each step is one fixed step of the chosen
#' stepper without step-size or error control; the
#' embedded steppers (`"rk2"`, `"rkf45"`, `"rkck"`, `"rk8pd"`) advance with
#' their higher-order member, and `"rk4"` advances by two classical half steps
#' (it compares them with one full step to estimate the error).
#' `"gear2"` is the second-order Gear (BDF2) formula
#' \eqn{y_{k+1} - \frac{4}{3} y_k + \frac{1}{3} y_{k-1} = \frac{2}{3} h f(y_{k+1})}{y[k+1] - 4/3 y[k] + 1/3 y[k-1] = 2/3 h f(y[k+1])},
#' started by one `"rk4imp"` step; its implicit equation is solved by
#' Newton's method (with the model's `Jf` when it has one, else the
#' automatic Jacobian of [model_jacobian()], or differences where that
#' cannot follow the script) until the estimated error of the iterate is below 1e-13 of the
#' state's size, so its global error falls as `step^2`. A step whose equation cannot be solved (no solution near the
#' state, as a blow-up within the step) ends the computation with an error
#' like a failing evaluation. So does a step of any implicit stepper whose
#' iteration runs away: one that leaves the finite numbers, or one after which
#' `f` would move the state a thousand times further than the step itself
#' did (`"rk2imp"`, `"rk4imp"` and `"gear1"` iterate a fixed number of times
#' without Newton's method, which fails once `step` times the size of `Jf`
#' is much above 1). The error names the step and its time; a smaller step,
#' or error-controlled steps with `"msbdf"`, may help.
#'
#' With an explicit stepper divergence is not an error: states that reach
#' `Inf` or `NaN` are kept as they are, with one warning that gives the step
#' and the time where the state first left the finite numbers (a step too
#' large for a stiff flow, or a solution that blows up). A step whose model evaluation fails (a Lua error, or a result
#' that is not a number) ends the computation with an error that gives the
#' step and the script's message; the condition (class
#' `rozuz_trajectory_error`, and `rozuz_script_error` with the script's
#' `script_message` and `line` when the script failed) carries the states
#' computed before that step as `states`, and the failing step as `step`
#' (`NA` for a step of the transient).
#'
#' @section Error-controlled steps:
#' With `times` and no `step` a flow is integrated with steps
#' whose size is chosen to keep the estimated error of each step below
#' `atol + rtol * |y|` in every component (GSL's evolve with its standard
#' control), by one of the methods of `adaptive_methods()`: the explicit
#' Runge-Kutta pairs `"rk2"`, `"rk4"` (error by step doubling), `"rkf45"`,
#' `"rkck"`, `"rk8pd"` and the Adams method `"msadams"`, for
#' non-stiff systems; the implicit `"rk1imp"`, `"rk2imp"`, `"rk4imp"`,
#' `"bsimp"` (Bulirsch-Stoer) and the backward-difference method `"msbdf"`.
#' The default, `method = "auto"`, starts with `"rk8pd"` and goes on with
#' `"msbdf"` from where the system turns out stiff: every 20 steps (or as
#' many as the model has variables; up to 16 times as many while the steps
#' stay far inside the stability region) it estimates the spectral radius
#' `rho` of the Jacobian at the state, and it switches once the longest step
#' since the last look had `h * rho` past the edge of `"rk8pd"`'s stability
#' region (about 5 along the negative real axis) at three looks in a row,
#' which a step chosen for the error alone does not reach. It does not
#' switch back. A flow that is not stiff thus keeps the states of
#' `"rk8pd"` bit for bit (the looks cost a Jacobian each, counted in
#' `jacobians`); so does a model that may draw random numbers or keep
#' values from one call to the next, which is never looked at (a look
#' evaluates `f`), so that it runs on `"rk8pd"` alone. After the
#' switch every output time ends a step, as with `"msbdf"` itself.
#' For stiff systems prefer `"msbdf"` or `"bsimp"`: `"rk2imp"` and
#' `"rk4imp"` are not L-stable (they damp the fastest components hardly at
#' all), so on very stiff systems they take a great many steps or end far
#' from the solution, and `"rk1imp"` is of first order only. The implicit methods use the script's `Jf`, or without one
#' the automatic Jacobian of [model_jacobian()] (forward differences of `f`
#' where that cannot follow the script, with one warning, and always for a
#' forced model). `"gear1"` and `"gear2"` have no
#' error estimate and take fixed steps only.
#'
#' `times` are the output times, increasing; the first is the time of the
#' first state, which is `var` (after a `transient`: the start point `var`
#' is then the state at `times[1] - transient`, and the transient is
#' integrated with the same method and tolerances). With `land = TRUE`
#' (the default) steps end exactly at every output time, so the states are
#' not interpolated. With `land = FALSE` (dense output) the steps go on
#' towards the last output time, which they land on, without being cut at
#' the others: the state at an output time within a step is a step of the
#' method from that step's start to the output time, of the method's own
#' order, so many output times cost evaluations but no steps. Only the
#' explicit one-step methods (`"rk2"`, `"rk4"`, `"rkf45"`, `"rkck"`,
#' `"rk8pd"`, and `"auto"` until it switches) give dense output; the others land on every output time
#' whatever `land` says. For explicit methods in the LuaJIT build every
#' trial step runs on the generated stepper of [ode_methods()], the error
#' control in C judging each. The tolerances
#' bound the error of each step, as in deSolve and GSL: the error at an
#' output time accumulates over the steps before it, and is usually of the
#' order of the tolerance for high-order methods over moderate spans; for
#' low-order methods and long spans ask for a smaller tolerance. The result
#' counts the work: `accepted` and `rejected` steps, `evaluations` of `f`
#' (those of numeric Jacobians included) and `jacobians`.
#'
#' A step whose evaluation fails ends the computation with the condition
#' `rozuz_trajectory_error`, whose `states` are those at the output times
#' reached and whose `time` is the time of the last good state (`step` is
#' `NA`). A step whose state or error estimate is not finite is rejected
#' and tried again with a smaller size. When no step that still changes `t`
#' meets the tolerance or keeps the state finite (a solution that blows up,
#' a stiff system with an explicit method) the computation ends the same
#' way, and so it does when `maxsteps` steps after an output time have not
#' reached the next one (a tolerance out of reach, or a stiff system with an
#' explicit method: the message says which time was reached, and the
#' condition carries the `state` there). Tolerances
#' that ask for less error than double precision holds in the state
#' (`atol + rtol * |y|` below `|y|` times `.Machine$double.eps`) are refused,
#' at the start as an argument error and later as such a failure.
#'
#' Long runs are done in batches: in interactive sessions a progress bar
#' shows (`progress = TRUE` or `FALSE` forces it on or off). Ctrl-C
#' returns to the R prompt within about a second, also in the middle of a
#' batch or of a script's own loop: the call returns nothing (the states of
#' earlier batches are dropped) and the model stays usable (see the
#' Interrupts section of [model()]).
#'
#' @param m A model made by [model()].
#' @param par The parameter values, matched by name (an unnamed vector is
#'   taken in model order).
#' @param var The start point.
#' @param steps Maps: the number of steps to keep.
#' @param time Flows: the length of time to integrate over.
#' @param step Flows: the step size, a positive number of which `time` and
#'   `transient` are whole multiples.
#' @param method Flows: the stepper, one of `ode_methods()` (fixed steps) or
#'   of `adaptive_methods()` or `"auto"` (with `times`, where the default is
#'   `"auto"`: see Error-controlled steps).
#' @param transient Steps (maps) or time (flows) to run first, not kept.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @param seed `NULL`, or a whole number seeding the random numbers that the
#'   script draws.
#' @param times Flows: the output times, an increasing vector of finite
#'   numbers whose first element is the time of the first state kept (see
#'   Error-controlled steps). Not with `time`. Without `step` the steps are
#'   error-controlled; with `step` they are fixed, each output time lying a
#'   whole number of steps after `times[1]`, and only the states at `times`
#'   are kept.
#' @param rtol,atol Flows with `times`: the relative and absolute tolerances
#'   on the error of each step, positive numbers.
#' @param maxsteps Flows with `times` and no `step`: the most steps taken
#'   from one output time to the next (as deSolve's `maxsteps`), a whole
#'   number, or `Inf` for no bound.
#' @param land Flows with `times` and no `step`: `TRUE` to end a step
#'   exactly at every output time, `FALSE` for dense output (see
#'   Error-controlled steps).
#' @return An object of class `rozuz_trajectory`, a list with
#'   \item{states}{a numeric matrix, one column per model variable and one row
#'     per state: the start point (after the transient), then the state after
#'     each step;}
#'   \item{time}{the step numbers `0:steps` for a map, the times `k * step` for a
#'     flow;}
#'   \item{model, parameters, method, step, transient}{the arguments
#'     (`method` and `step` are `NULL` for a map, `step` with `times`);}
#'   \item{rtol, atol, accepted, rejected, evaluations, jacobians, land}{with
#'     `times` only: the tolerances, the steps kept and tried again, the
#'     evaluations of `f` and of the Jacobian, and whether the steps landed
#'     on every output time.}
#'   \item{jacobian}{for the steppers that solve their implicit equations
#'     with a Jacobian (`"gear2"`, and with error control `"rk1imp"`,
#'     `"rk2imp"`, `"rk4imp"`, `"bsimp"` and `"msbdf"`) only: the Jacobian
#'     taken, `"script"`, `"auto"` or `"numeric"` (see [model_jacobian()]).
#'     Absent (`NULL`) for maps, explicit steppers and the fixed-step
#'     `"rk2imp"`, `"rk4imp"` and `"gear1"`, which iterate without one;
#'     with `"auto"`, `NULL` unless it switched to `"msbdf"`.}
#'   \item{switched_at, methods}{with `method = "auto"` only: the time from
#'     which `"msbdf"` ran (`NA`: `"rk8pd"` throughout), and a data frame of
#'     one row for each method that ran, with its `method`, the time it ran
#'     `from` and its `evaluations`, `jacobians`, `accepted` and `rejected`
#'     steps (which add up to the totals).}
#'   With `times`, `time` holds the output times.
#'
#'   `ode_methods()` returns the names of the nine fixed-step steppers,
#'   `adaptive_methods()` those of the eleven error-controlled methods.
#' @seealso [plot.rozuz_trajectory()] to draw a trajectory.
#' @examples
#' henon <- model(file = model_example("henon"))
#' tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), steps = 2000,
#'                  transient = 100)
#' tr
#' head(as.data.frame(tr))
#' plot(tr, phase = c("x", "y"))
#'
#' lorenz <- model(file = model_example("lorenz"))
#' fl <- trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
#'                  c(x = 1, y = 1, z = 1), time = 20, step = 0.01)
#' fl
#' plot(fl, phase = c("x", "z"))
#' plot(fl)
#' ode_methods()
#'
#' # error-controlled steps, states reported at the given times
#' ad <- trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
#'                  c(x = 1, y = 1, z = 1), times = seq(0, 20, by = 0.01),
#'                  rtol = 1e-8, atol = 1e-8)
#' ad
#' adaptive_methods()
#' @export
trajectory <- function(m, par, var, steps, time, step, method = "rk4", transient = 0,
                       progress = NA, seed = NULL, times, rtol = 1e-6, atol = 1e-6,
                       maxsteps = 1e6, land = TRUE) {
  check_model(m)
  name <- .subset2(m, "name")
  p <- model_par(m, par)
  v <- model_var(m, var)
  check_progress(progress)
  seed <- draw_seed(seed)
  if (!missing(times) || !missing(rtol) || !missing(atol) || !missing(maxsteps) ||
      !missing(land)) {
    if (!is_flow(m))
      stopf("model '%s' is a map: 'times', 'rtol', 'atol' and 'maxsteps' are for the adaptive steps of a flow",
            name)
    if (!missing(steps)) stopf("model '%s' is a flow: give 'times' instead of 'steps'", name)
    if (missing(times))
      stopf("'rtol', 'atol', 'maxsteps' and 'land' are for adaptive steps: give the output 'times'")
    if (!missing(time)) stopf("give either 'time' or the output 'times', not both")
    if (!missing(step)) {
      if (!missing(rtol) || !missing(atol) || !missing(maxsteps) || !missing(land))
        stopf("'rtol', 'atol', 'maxsteps' and 'land' are for adaptive steps; with 'step' the steps are fixed")
      return(sampled_trajectory(m, p, v, times, step, method, transient, progress, seed))
    }
    return(adaptive_trajectory(m, p, v, times, if (missing(method)) "auto" else method,
                               rtol, atol, transient, progress, seed, maxsteps,
                               check_flag(land, "land")))
  }
  if (is_flow(m)) {
    if (!missing(steps))
      stopf("model '%s' is a flow: give 'time' and 'step' instead of 'steps'", name)
    if (missing(time) || missing(step))
      stopf("model '%s' is a flow: give 'time' and 'step'", name)
    step <- check_real(step, "step", positive = TRUE)
    steps <- steps_over(check_real(time, "time"), step, "time")
    skip <- steps_over(check_real(transient, "transient"), step, "transient")
    index <- stepper_index(method)
    check_memory("trajectory", (steps + 1) * (length(v) + 1) * 8)
    ptr <- model_ptr(m)
    handle <- rz(.Call(C_rozuz_ctrajectory_alloc, ptr, p, v, step, index))
    # freed at once, so that its copy of the model is kept warm for the next call
    on.exit(.Call(C_rozuz_ctrajectory_free, handle), add = TRUE)
    entry <- list(model = function(h) .Call(C_rozuz_ctrajectory_getModel, h))
    # k * step, made once (0 + k * step is k * step)
    times <- seq.int(0, by = step, length.out = steps + 1L)
  } else {
    if (!missing(time) || !missing(step))
      stopf("model '%s' is a map: give the number of steps 'steps', not 'time' and 'step'",
            name)
    if (!missing(method))
      stopf("model '%s' is a map: 'method' chooses the stepper of a flow", name)
    if (missing(steps)) stopf("model '%s' is a map: give the number of steps, 'steps'", name)
    steps <- check_count(steps, "steps")
    skip <- check_count(transient, "transient")
    check_memory("trajectory", (steps + 1) * (length(v) * 8 + 4))
    method <- NULL
    step <- NULL
    ptr <- model_ptr(m)
    handle <- rz(.Call(C_rozuz_dtrajectory_alloc, ptr, p, v))
    on.exit(.Call(C_rozuz_dtrajectory_free, handle), add = TRUE)
    entry <- list(model = function(h) .Call(C_rozuz_dtrajectory_getModel, h))
    times <- seq.int(0L, steps)
  }
  # one handler for the set-up calls: each costs more than its .Call
  rz({
    .Call(C_rozuz_model_setGslRngSeed, entry$model(handle), seed)
    # a forced model's clock reads 0 at the first state kept
    if (.Call(C_rozuz_model_isForced, ptr))
      .Call(C_rozuz_trajectory_setClock, handle, -as.double(skip))
  })
  vars <- .subset2(m, "variables")
  # the Jacobians are taken by the copy the stepper runs on
  newton <- method_names(adaptive = FALSE, jacobian = TRUE)
  solver <- if (!is.null(method) && method %in% newton) rz(entry$model(handle))
  if (!is.null(solver)) jacobian_begin(m, solver)
  states <- if (is.null(method)) run_map(handle, skip, steps, vars, progress)
            else run_flow(handle, skip, steps, vars, progress, step)
  out <- list(states = states, time = times, model = m,
              parameters = named(p, .subset2(m, "parameters")),
              method = method, step = step, transient = transient)
  if (!is.null(solver)) out$jacobian <- jacobian_taken(m, solver)
  class(out) <- "rozuz_trajectory"
  out
}

#' @rdname trajectory
#' @export
ode_methods <- function() method_names(adaptive = FALSE)

# Runs `skip` steps that are dropped, then `steps` that are kept after the
# state they start from, in batches of one .Call each.  A flow's batches
# write their states straight into the result matrix that the handle holds
# (no copies, nothing bound at the end); the transient's states are not kept.
run_flow <- function(handle, skip, steps, vars, progress, step) {
  total <- as.double(skip) + steps
  rows <- steps + 1L
  done <- 0
  bad <- NULL
  kept <- function(n) {
    out <- rz(.Call(C_rozuz_ctrajectory_takeKept, handle, as.integer(n)))
    dimnames(out) <- list(NULL, vars)
    out
  }
  run <- function(k) {
    keep <- done >= skip
    if (!keep) k <- min(k, skip - done)
    got <- rz(.Call(C_rozuz_ctrajectory_runKept, handle, as.integer(k), if (keep) rows else 0L,
                    if (keep) as.integer(done - skip + 1) else 1L))
    if (is.null(bad) && !is.null(attr(got, "nonfinite")))
      bad <<- if (keep) done - skip + attr(got, "nonfinite") else NA_real_
    done <<- done + as.vector(got)
    if (!is.null(attr(got, "failure")))
      step_failed(got, done + 1, skip, if (keep) kept(done - skip + 1))
    done
  }
  if (total > 0) drive_batches(run, total, progress, label = "trajectory")
  if (!is.null(bad)) warn_nonfinite(bad, bad * step)
  kept(rows)
}

# One warning per call for an orbit whose state left the finite numbers at
# kept step `at` (NA: in the transient), at time `time`; an explicit stepper
# keeps such states, an implicit one ends with an error instead.
warn_nonfinite <- function(at, time) {
  where <- if (is.na(at)) "in the transient"
           else sprintf("from step %s (t = %s) on", format(at, scientific = FALSE),
                        format(time, digits = 15))
  warning(sprintf(paste("the state is not finite %s: the step may be too large for this flow",
                        "(a stiff one needs an implicit method) or the solution blows up;",
                        "the states are kept as they are"), where), call. = FALSE)
}

# The same for a map, whose batches write their states straight into the
# matrix of the whole trajectory, made once here and seen by no one else
# until it is full.
run_map <- function(handle, skip, steps, vars, progress) {
  total <- as.double(skip) + steps
  if (steps + 1 > .Machine$integer.max)
    stopf("%s states are more rows than an R matrix holds", format(steps + 1))
  states <- rz(.Call(C_rozuz_dtrajectory_statesMatrix, as.integer(steps + 1), vars))
  done <- 0
  run <- function(k) {
    # a batch ends where the transient does; the row of the state it starts from
    if (done < skip) k <- min(k, skip - done)
    row <- if (done < skip) NA_integer_ else as.integer(done - skip)
    got <- rz(.Call(C_rozuz_dtrajectory_runInto, handle, as.integer(k), states, row))
    done <<- done + got[[1L]]
    if (!is.null(attr(got, "failure")))
      step_failed(got, done + 1, skip,
                  if (done >= skip) states[seq_len(done - skip + 1), , drop = FALSE])
    done
  }
  if (total > 0) drive_batches(run, total, progress, label = "trajectory")
  # no step kept: the row of the start (or of the end of the transient)
  if (steps == 0) rz(.Call(C_rozuz_dtrajectory_runInto, handle, 0L, states, 0L))
  states
}

# A failure of the script is a script error, one of a stepper (an implicit
# equation left unsolved) is not: the failure's kind says which.
step_failed <- function(rows, at, skip, states) {
  f <- attr(rows, "failure")
  msg <- if (at <= skip) sprintf("step %s of the transient failed: %s", format(at), f$text)
         else sprintf("step %s failed: %s", format(at - skip), f$text)
  step <- if (at <= skip) NA_real_ else at - skip
  report_failure(f, msg, "rozuz_trajectory_error", states = states, step = step)
}

stepper_index <- function(method) {
  if (is.character(method) && length(method) == 1L && !is.na(method)) {
    index <- method_index(method, FALSE)
    if (length(index)) return(index)
  }
  stopf("'method' must be one of %s", quote_names(ode_methods()))
}

#' @export
print.rozuz_trajectory <- function(x, digits = getOption("digits"), ...) {
  m <- x$model
  n <- nrow(x$states) - 1L
  last <- x$states[n + 1L, ]
  kind <- if (is.null(x$method)) "map" else paste("flow,", stepper_label(x))
  cat(sprintf("<rozuz trajectory> %s (%s)\n", m$name, kind))
  values <- function(v) paste(names(v), vapply(v, format, "", digits = digits), sep = " = ",
                               collapse = ", ")
  span <- if (is.null(x$method)) "" else
    sprintf(", t from %s to %s", format(x$time[1L], digits = digits),
            format(x$time[n + 1L], digits = digits))
  # fixed steps kept at chosen output times: fewer states than steps
  if (!is.null(x$step)) {
    taken <- round((x$time[n + 1L] - x$time[1L]) / x$step)
    if (taken != n) span <- sprintf("%s, %d states kept", span, n + 1L)
    n <- taken
  }
  after <- if (x$transient > 0) sprintf(" after a transient of %s", format(x$transient)) else ""
  if (is.null(x$accepted)) {
    cat(sprintf("  %d step%s%s%s\n", n, if (n == 1L) "" else "s", span, after))
  } else {
    cat(sprintf("  %d output time%s, t from %s to %s%s\n", n + 1L, if (n == 0L) "" else "s",
                format(x$time[1L], digits = digits), format(x$time[n + 1L], digits = digits),
                after))
    cat(sprintf("  %s\n", adaptive_counts(x)))
  }
  if (length(x$parameters)) cat("  parameters: ", values(x$parameters), "\n", sep = "")
  cat("  last state: ", values(last), "\n", sep = "")
  invisible(x)
}

#' Trajectory summaries and data frames
#'
#' `summary()` gives, for every variable, the range, mean and last value of
#' its finite states and how many states are not finite (a diverging orbit
#' reaches `Inf` or `NaN`, which are kept as they are). `as.data.frame()`
#' gives one row per state: the column `time` (the step number of a map, the
#' time of a flow) and one column per variable.
#'
#' @param object,x A trajectory made by [trajectory()].
#' @param row.names,optional Passed on to [data.frame()].
#' @param ... Ignored.
#' @return `summary()`: an object of class `summary.rozuz_trajectory`, a list
#'   with `variables` (a data frame: `variable`, `min`, `max`, `mean`,
#'   `last`, `nonfinite`), `steps`, `start` and `end` (the first and last
#'   entries of `time`), `model`, `parameters`, `method`, `step` and
#'   `transient`. `as.data.frame()`: a data frame.
#' @examples
#' henon <- model(file = model_example("henon"))
#' tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), steps = 1000)
#' summary(tr)
#' head(as.data.frame(tr))
#' @name trajectory_methods
#' @export
summary.rozuz_trajectory <- function(object, ...) {
  s <- object$states
  vars <- colnames(s)
  stat <- function(f) vapply(seq_along(vars), function(k) {
    v <- s[, k]
    v <- v[is.finite(v)]
    if (length(v)) f(v) else NA_real_
  }, 0)
  n <- nrow(s)
  structure(
    list(variables = data.frame(variable = vars, min = stat(min), max = stat(max),
                                mean = stat(mean),
                                last = if (n) unname(s[n, ]) else rep(NA_real_, length(vars)),
                                nonfinite = unname(colSums(!is.finite(s)))),
         steps = if (is.null(object$step) || n == 0L) n - 1L
                 else as.integer(round((object$time[n] - object$time[1L]) / object$step)),
         start = object$time[1L], end = object$time[n],
         model = object$model$name, parameters = object$parameters, method = object$method,
         step = object$step, transient = object$transient, rtol = object$rtol,
         atol = object$atol, evaluations = object$evaluations, jacobians = object$jacobians,
         accepted = object$accepted, rejected = object$rejected),
    class = "summary.rozuz_trajectory")
}

#' @export
print.summary.rozuz_trajectory <- function(x, digits = 4L, ...) {
  kind <- if (is.null(x$method)) "map" else paste("flow,", stepper_label(x))
  adaptive <- !is.null(x$accepted)
  count <- if (adaptive) sprintf("%d output times", x$steps + 1L)
           else paste(x$steps, if (x$steps == 1L) "step" else "steps")
  cat("Trajectory of ", x$model, " (", kind, "): ", count,
      if (!is.null(x$method)) sprintf(", t from %s to %s", format(x$start),
      format(x$end, digits = digits)),
      if (x$transient > 0) sprintf(" after a transient of %s", format(x$transient)), "\n",
      sep = "")
  if (adaptive) cat(adaptive_counts(x), "\n", sep = "")
  print(x$variables, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname trajectory_methods
#' @export
as.data.frame.rozuz_trajectory <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- data.frame(time = x$time, x$states, row.names = row.names, check.names = !optional)
  out
}

#' Plot a trajectory
#'
#' Draws every variable (or those in `vars`) against time, stacked in one
#' column of panels, or with `phase` a phase portrait: the first named
#' variable on the horizontal axis, the second on the vertical one. Flows are
#' drawn as lines, maps as dots sized to their number (against time joined
#' by thin lines, up to 2000 states); `type`, `pch`, `col` and the other
#' graphical parameters in `...` change that; stacked panels share
#' `xlim`, `ylim` and the axis settings (`axes = FALSE` or `xaxt = "n"` also
#' leave out their common time axis). The title names the model and
#' its parameter values (a flow's stepper and step too); stacked panels keep
#' their text at least 0.9 of its size. Large trajectories (a million
#' states) draw in a few seconds.
#'
#' @param x A trajectory made by [trajectory()].
#' @param y With a second variable name in `...`, the two variables of a
#'   phase portrait: `plot(tr, "x", "z")` is `plot(tr, phase = c("x", "z"))`.
#' @param ... Graphical parameters passed on to [graphics::plot()].
#' @param vars The variables to draw against time (default: all).
#' @param phase Two variable names: a phase portrait of the second against
#'   the first.
#' @return `x`, invisibly.
#' @examples
#' lorenz <- model(file = model_example("lorenz"))
#' tr <- trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
#'                  c(x = 1, y = 1, z = 1), time = 30, step = 0.01)
#' plot(tr)
#' plot(tr, phase = c("x", "z"), col = "steelblue")
#' plot(tr, "x", "z")
#' plot(tr, vars = "x")
#' @export
plot.rozuz_trajectory <- function(x, y, ..., vars = NULL, phase = NULL) {
  dots <- list(...)
  # plot(tr, "x", "z"): the two names of a phase portrait, given in place
  unnamed <- if (is.null(names(dots))) seq_along(dots) else which(!nzchar(names(dots)))
  if (!missing(y) && is.character(y) && length(y) == 1L && is.null(phase) &&
      length(unnamed) && is.character(dots[[unnamed[1L]]])) {
    phase <- c(y, dots[[unnamed[1L]]])
    dots <- dots[-unnamed[1L]]
  } else if (!missing(y)) {
    stopf("choose what to draw with 'vars' (against time) or 'phase' (two variables)")
  }
  all_vars <- colnames(x$states)
  check_vars <- function(v, arg) {
    if (!is.character(v) || anyNA(v) || !all(v %in% all_vars))
      stopf("'%s' must name variables of the trajectory: %s", arg, quote_names(all_vars))
    v
  }
  flow <- !is.null(x$method)
  n <- nrow(x$states)
  # a map's states as dots big enough to see, joined in time order while
  # there are few enough of them to follow
  map_look <- function(time) {
    cex <- max(0.15, min(0.6, 8 / sqrt(max(n, 1))))
    if (time && n <= 2000L) list(type = "o", pch = 16, cex = cex, lwd = 0.5)
    else list(type = "p", pch = 16, cex = cex)
  }
  user_main <- "main" %in% names(dots)
  # what the caller gives wins over these
  draw <- function(h, v, time, ...) {
    defaults <- c(list(...), if (flow) list(type = "l") else map_look(time))
    args <- c(list(h, v), dots, defaults[setdiff(names(defaults), names(dots))])
    args$main <- NULL
    do.call(graphics::plot, args)
  }
  name <- .subset2(x$model, "name")
  head <- function() {
    if (user_main) return(invisible(graphics::title(main = dots$main)))
    plot_title(NULL, name, if (flow) stepper_label(x, ", step "), x$parameters)
  }
  if (!is.null(phase)) {
    if (!is.null(vars)) stopf("give either 'vars' or 'phase', not both")
    phase <- check_vars(phase, "phase")
    if (length(phase) != 2L) stopf("'phase' must name two variables")
    draw(x$states[, phase[1L]], x$states[, phase[2L]], FALSE, xlab = phase[1L],
         ylab = phase[2L])
    head()
    return(invisible(x))
  }
  vars <- if (is.null(vars)) all_vars else check_vars(vars, "vars")
  if (length(vars) == 0L) stopf("'vars' names no variable")
  xlab <- if (flow) "t" else "step"
  if (length(vars) == 1L) {
    draw(x$time, x$states[, vars], TRUE, xlab = xlab, ylab = vars)
    head()
    return(invisible(x))
  }
  old <- graphics::par(mfrow = c(length(vars), 1L), mar = c(0.4, 4.2, 0.4, 1),
                       oma = c(3.2, 0, if (user_main) 2 else 3.2, 0), mgp = c(2.4, 0.7, 0))
  on.exit(graphics::par(old))
  # mfrow shrinks text by up to a third for three or more rows: keep it readable
  graphics::par(cex = max(graphics::par("cex"), 0.9))
  for (v in vars) {
    draw(x$time, x$states[, v], TRUE, xlab = "", ylab = v, xaxt = "n", las = 1)
    # one time axis for the column, numbered under the last panel
    if (axis_wanted(dots, 1L)) graphics::axis(1, labels = v == vars[length(vars)])
  }
  graphics::mtext(xlab, side = 1, line = 2.2, outer = TRUE, cex = graphics::par("cex"))
  if (user_main) {
    graphics::mtext(dots$main, side = 3, line = 0.6, outer = TRUE, font = 2, cex = 1.1)
  } else {
    graphics::mtext(paste(c(name, if (flow) stepper_label(x, ", step ")),
                          collapse = ": "), side = 3, line = 1.6, outer = TRUE, font = 2,
                    cex = 1.1)
    graphics::mtext(par_text(x$parameters), side = 3, line = 0.4, outer = TRUE,
                    cex = 0.85 * graphics::par("cex"))
  }
  invisible(x)
}

# ---- error-controlled integration ----

#' @rdname trajectory
#' @export
adaptive_methods <- function() method_names(adaptive = TRUE)

check_times <- function(times) {
  if (!is.numeric(times) || length(times) < 1L || anyNA(times) || !all(is.finite(times)))
    stopf("'times' must be a vector of finite numbers")
  times <- as.double(times)
  # is.unsorted() first: diff() dispatches, which a short call feels
  back <- if (is.unsorted(times, strictly = TRUE)) which(diff(times) <= 0)
  if (length(back))
    stopf("'times' must increase: times[%d] = %s does not come after times[%d] = %s",
          back[1L] + 1L, format(times[back[1L] + 1L]), back[1L], format(times[back[1L]]))
  times
}

adaptive_trajectory <- function(m, p, v, times, method, rtol, atol, transient, progress, seed,
                                maxsteps, land) {
  times <- check_times(times)
  rtol <- check_real(rtol, "rtol", positive = TRUE)
  atol <- check_real(atol, "atol", positive = TRUE)
  if (!is.numeric(maxsteps) || length(maxsteps) != 1L || is.na(maxsteps) || maxsteps < 1 ||
      (is.finite(maxsteps) && maxsteps != round(maxsteps)))
    stopf("'maxsteps' must be a whole number of at least 1, or Inf")
  maxsteps <- as.double(maxsteps)
  # no step can make an error smaller than the rounding of the state
  fine <- which(atol + rtol * abs(v) < .Machine$double.eps * abs(v))
  if (length(fine))
    stopf(paste("'rtol' (%s) and 'atol' (%s) ask for less error than double precision holds in",
                "%s = %s (its rounding is %s): give a larger 'rtol', at least %s"),
          format(rtol), format(atol), .subset2(m, "variables")[fine[1L]], format(v[fine[1L]]),
          format(.Machine$double.eps * abs(v[fine[1L]]), digits = 3),
          format(.Machine$double.eps, digits = 3))
  transient <- check_real(transient, "transient")
  methods <- c("auto", adaptive_methods())
  if (!is.character(method) || length(method) != 1L || is.na(method) || !method %in% methods) {
    if (is.character(method) && length(method) == 1L && method %in% ode_methods())
      stopf("method '%s' takes fixed steps only (it has no error estimate): for 'times' choose one of %s",
            method, quote_names(methods))
    stopf("'method' must be one of %s", quote_names(methods))
  }
  t0 <- times[1L] - transient
  if (!is.finite(t0)) stopf("'transient' reaches past the numbers: times[1] - transient is not finite")
  check_memory("trajectory", length(times) * (length(v) + 1) * 8)
  ptr <- model_ptr(m)
  # "auto": rk8pd until the step is held at its stability limit, then msbdf
  automatic <- method == "auto"
  first <- if (automatic) "rk8pd" else method
  handle <- rz(.Call(C_rozuz_adaptive_alloc, ptr, p, v, t0, method_index(first, TRUE),
                     rtol, atol))
  # freed at once, so that its copy of the model (and the stepper compiled
  # in it) is kept warm for the next call
  on.exit(.Call(C_rozuz_adaptive_free, handle), add = TRUE)
  if (automatic) rz(.Call(C_rozuz_adaptive_setAuto, handle, method_index("msbdf", TRUE)))
  rz(.Call(C_rozuz_model_setGslRngSeed, .Call(C_rozuz_adaptive_getModel, handle), seed))
  newton <- method_names(adaptive = TRUE, jacobian = TRUE)
  solver <- if (automatic || method %in% newton) .Call(C_rozuz_adaptive_getModel, handle)
  if (!is.null(solver)) jacobian_begin(m, solver)
  states <- run_adaptive(handle, times, t0, transient, .subset2(m, "variables"), progress,
                         maxsteps, land)
  counts <- rz(.Call(C_rozuz_adaptive_counts, handle))
  switched <- automatic && !is.na(counts[5L])
  out <- list(states = states, time = times, model = m,
              parameters = named(p, .subset2(m, "parameters")),
              method = method, step = NULL, transient = transient, rtol = rtol, atol = atol,
              evaluations = counts[1L], jacobians = counts[2L], accepted = counts[3L],
              rejected = counts[4L],
              land = land || method %in% method_names(adaptive = TRUE, implicit = TRUE) ||
                method == "msadams" || switched)
  # an automatic choice says what ran, from when, and what each part took
  if (automatic) {
    out$switched_at <- if (switched) counts[5L] else NA_real_
    part <- if (switched) counts[6:9] else counts[1:4]
    rest <- counts[1:4] - part
    k <- seq_len(1L + switched)
    # a data frame made by hand: data.frame() alone would cost more than a short run
    out$methods <- structure(list(method = c("rk8pd", "msbdf")[k], from = c(t0, counts[5L])[k],
                                  evaluations = c(part[1L], rest[1L])[k],
                                  jacobians = c(part[2L], rest[2L])[k],
                                  accepted = c(part[3L], rest[3L])[k],
                                  rejected = c(part[4L], rest[4L])[k]),
                             class = "data.frame", row.names = c(NA, -length(k)))
  }
  # kept even when NULL, so that x$jacobian is not taken for x$jacobians;
  # the explicit part of "auto" only looks at the Jacobian, which is not
  # reported until an implicit method has solved with it
  out["jacobian"] <- list(if (!is.null(solver) && (!automatic || switched))
                            jacobian_taken(m, solver))
  class(out) <- "rozuz_trajectory"
  out
}

# Batches of steps, one .Call each, under the one driver's budget mode; the
# bar follows the clock, not the output times, since one interval between
# them may hold most of the work.  The binding counts the steps from one
# output time to the next and fails with a budget failure past maxsteps.
run_adaptive <- function(handle, times, t0, transient, vars, progress, maxsteps, land) {
  span <- times[length(times)] - t0
  chunks <- list()
  got <- 0L
  kept <- function() {
    if (length(chunks) == 1L) {
      # one batch held them all: its rows without the batch's attributes
      out <- chunks[[1L]]
      attributes(out) <- list(dim = dim(out), dimnames = list(NULL, vars))
      return(out)
    }
    out <- if (length(chunks)) do.call(rbind, chunks) else matrix(numeric(0), 0L, length(vars))
    dimnames(out) <- list(NULL, vars)
    out
  }
  run <- function(n) {
    rows <- rz(.Call(C_rozuz_adaptive_run, handle, times, got, n, maxsteps, land))
    if (nrow(rows)) {
      chunks[[length(chunks) + 1L]] <<- rows
      got <<- got + nrow(rows)
    }
    if (!is.null(batch_failure(rows))) adaptive_failed(rows, got, transient, kept())
    if (got == length(times)) Inf else attr(rows, "time") - t0
  }
  drive_batches(run, span, progress, label = "trajectory", first = 500, budget = TRUE,
                most = 1e7)
  kept()
}

# A budget failure says itself where the steps ended; any other failed step
# is named by the time it started from.
adaptive_failed <- function(rows, got, transient, states) {
  f <- batch_failure(rows)
  at <- attr(rows, "time")
  msg <- if (f$kind == "budget") f$text
         else sprintf("the step from t = %s%s failed: %s", format(at, digits = 15),
                      if (got == 0L && transient > 0) " (in the transient)" else "", f$text)
  report_failure(f, msg, "rozuz_trajectory_error", states = states, step = NA_real_, time = at)
}

# "rk4 with step 0.01", or "rk8pd, adaptive (rtol 1e-06, atol 1e-06)"
stepper_label <- function(x, with = " with step ") {
  if (is.null(x$step))
    sprintf("%s, adaptive (rtol %s, atol %s)", x$method, format(x$rtol), format(x$atol))
  else paste0(x$method, with, format(x$step))
}

adaptive_counts <- function(x) {
  paste0(sprintf("steps: %s accepted, %s rejected; %s evaluations of f, %s Jacobian%s",
                 format(x$accepted, big.mark = ","), format(x$rejected, big.mark = ","),
                 format(x$evaluations, big.mark = ","), format(x$jacobians, big.mark = ","),
                 if (x$jacobians == 1) "" else "s"),
         if (isTRUE(is.finite(x$switched_at)))
           sprintf("; stiff from t = %s on: rk8pd then msbdf", format(x$switched_at)))
}

# ---- fixed steps, states kept at output times ----

sampled_trajectory <- function(m, p, v, times, step, method, transient, progress, seed) {
  times <- check_times(times)
  step <- check_real(step, "step", positive = TRUE)
  k <- (times - times[1L]) / step
  at <- round(k)
  bad <- which(abs(k - at) > 1e-9 * pmax(1, k))
  if (length(bad))
    stopf("times[%d] - times[1] = %s is not a whole multiple of 'step' (%s)", bad[1L],
          format(times[bad[1L]] - times[1L]), format(step))
  if (at[length(at)] > .Machine$integer.max)
    stopf("'times' cover %s steps of %s; at most %s are possible", format(at[length(at)]),
          format(step), format(.Machine$integer.max))
  skip <- steps_over(check_real(transient, "transient"), step, "transient")
  index <- stepper_index(method)
  check_memory("trajectory", length(times) * (length(v) + 1) * 8)
  ptr <- model_ptr(m)
  forced <- rz(.Call(C_rozuz_model_isForced, ptr))
  origin <- times[1L] / step
  if (forced && abs(origin - round(origin)) > 1e-9 * max(1, abs(origin)))
    stopf(paste("times[1] (%s) must be a whole multiple of 'step' (%s) for a forced model,",
                "whose clock counts steps"), format(times[1L]), format(step))
  handle <- rz(.Call(C_rozuz_ctrajectory_alloc, ptr, p, v, step, index))
  on.exit(.Call(C_rozuz_ctrajectory_free, handle), add = TRUE)
  rz(.Call(C_rozuz_model_setGslRngSeed, .Call(C_rozuz_ctrajectory_getModel, handle), seed))
  if (forced) rz(.Call(C_rozuz_trajectory_setClock, handle, round(origin) - skip))
  vars <- .subset2(m, "variables")
  chunks <- list()
  done <- 0
  kept <- function() {
    out <- if (length(chunks)) do.call(rbind, chunks) else matrix(numeric(0), 0L, length(vars))
    dimnames(out) <- list(NULL, vars)
    out
  }
  if (skip == 0) chunks[[1L]] <- rz(.Call(C_rozuz_ctrajectory_getValue, handle))
  total <- as.double(skip) + at[length(at)]
  bad <- NULL
  run <- function(n) {
    if (done < skip) n <- min(n, skip - done)
    rows <- rz(.Call(C_rozuz_ctrajectory_run, handle, as.integer(n)))
    got <- nrow(rows)
    # the rows are the states after steps done - skip + 1, ..., done - skip + got
    lo <- done - skip
    if (is.null(bad) && !is.null(attr(rows, "nonfinite")))
      bad <<- if (lo >= 0) lo + attr(rows, "nonfinite") else NA_real_
    want <- at[at > lo & at <= lo + got]
    if (length(want)) chunks[[length(chunks) + 1L]] <<- rows[want - lo, , drop = FALSE]
    done <<- done + got
    if (!is.null(attr(rows, "failure"))) step_failed(rows, done + 1, skip, kept())
    if (skip > 0 && done == skip && lo < 0)
      chunks[[1L]] <<- rz(.Call(C_rozuz_ctrajectory_getValue, handle))
    done
  }
  newton <- method_names(adaptive = FALSE, jacobian = TRUE)
  solver <- if (method %in% newton) .Call(C_rozuz_ctrajectory_getModel, handle)
  if (!is.null(solver)) jacobian_begin(m, solver)
  if (total > 0) drive_batches(run, total, progress, label = "trajectory")
  if (!is.null(bad)) warn_nonfinite(bad, times[1L] + bad * step)
  out <- list(states = kept(), time = times, model = m,
              parameters = named(p, .subset2(m, "parameters")),
              method = method, step = step, transient = transient)
  if (!is.null(solver)) out$jacobian <- jacobian_taken(m, solver)
  class(out) <- "rozuz_trajectory"
  out
}
