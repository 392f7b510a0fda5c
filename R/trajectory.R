#' Trajectories of maps and flows
#'
#' `trajectory()` follows one orbit of a model: it iterates a map `n` times,
#' or integrates a flow over `time` with fixed steps of size `step` using one
#' of the steppers listed by `ode_methods()`. The computation runs on a copy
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
#' Newton's method (with the model's `Jf` when it has one, else a numeric
#' Jacobian) until the estimated error of the iterate is below 1e-13 of the
#' state's size, so its global error falls as `step^2`. A step whose equation cannot be solved (no solution near the
#' state, as a blow-up within the step) ends the computation with an error
#' like a failing evaluation.
#'
#' Divergence is not an error: a state that reaches `Inf` or `NaN` is kept
#' as it is. A step whose model evaluation fails (a Lua error, or a result
#' that is not a number) ends the computation with an error that gives the
#' step and the script's message; the condition (class
#' `rozuz_trajectory_error`) carries the states computed before that step as
#' `states`, and the failing step as `step` (`NA` for a step of the
#' transient).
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
#' @param n Maps: the number of steps to keep.
#' @param time Flows: the length of time to integrate over.
#' @param step Flows: the step size, a positive number of which `time` and
#'   `transient` are whole multiples.
#' @param method Flows: the stepper, one of `ode_methods()`.
#' @param transient Steps (maps) or time (flows) to run first, not kept.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @param seed `NULL`, or a whole number seeding the random numbers that the
#'   script draws.
#' @return An object of class `rozuz_trajectory`, a list with
#'   \item{states}{a numeric matrix, one column per model variable and one row
#'     per state: the start point (after the transient), then the state after
#'     each step;}
#'   \item{time}{the step numbers `0:n` for a map, the times `k * step` for a
#'     flow;}
#'   \item{model, parameters, method, step, transient}{the arguments
#'     (`method` and `step` are `NULL` for a map).}
#'
#'   `ode_methods()` returns the names of the nine steppers.
#' @seealso [plot.rozuz_trajectory()] to draw a trajectory.
#' @examples
#' henon <- model(file = model_example("henon"))
#' tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), n = 2000,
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
#' @export
trajectory <- function(m, par, var, n, time, step, method = "rk4", transient = 0,
                       progress = NA, seed = NULL) {
  check_model(m)
  name <- .subset2(m, "name")
  p <- model_par(m, par)
  v <- model_var(m, var)
  check_progress(progress)
  seed <- draw_seed(seed)
  if (is_flow(m)) {
    if (!missing(n))
      stopf("model '%s' is a flow: give 'time' and 'step' instead of 'n'", name)
    if (missing(time) || missing(step))
      stopf("model '%s' is a flow: give 'time' and 'step'", name)
    step <- check_real(step, "step", positive = TRUE)
    steps <- steps_over(check_real(time, "time"), step, "time")
    skip <- steps_over(check_real(transient, "transient"), step, "transient")
    index <- stepper_index(method)
    check_memory("trajectory", (steps + 1) * (length(v) + 1) * 8)
    ptr <- model_ptr(m)
    handle <- .Call(C_rozuz_ctrajectory_alloc, ptr, p, v, step, index)
    entry <- list(run = function(h, n) .Call(C_rozuz_ctrajectory_run, h, n),
                  value = function(h) .Call(C_rozuz_ctrajectory_getValue, h),
                  model = function(h) .Call(C_rozuz_ctrajectory_getModel, h))
    times <- seq.int(0L, steps) * step
  } else {
    if (!missing(time) || !missing(step))
      stopf("model '%s' is a map: give the number of steps 'n' instead of 'time' and 'step'",
            name)
    if (!missing(method))
      stopf("model '%s' is a map: 'method' chooses the stepper of a flow", name)
    if (missing(n)) stopf("model '%s' is a map: give the number of steps 'n'", name)
    steps <- check_count(n, "n")
    skip <- check_count(transient, "transient")
    check_memory("trajectory", (steps + 1) * (length(v) * 8 + 4))
    method <- NULL
    step <- NULL
    ptr <- model_ptr(m)
    handle <- .Call(C_rozuz_dtrajectory_alloc, ptr, p, v)
    entry <- list(model = function(h) .Call(C_rozuz_dtrajectory_getModel, h))
    times <- seq.int(0L, steps)
  }
  .Call(C_rozuz_model_setGslRngSeed, entry$model(handle), seed)
  states <- if (is.null(method)) run_map(handle, skip, steps, .subset2(m, "variables"), progress)
            else run_trajectory(handle, entry, skip, steps, .subset2(m, "variables"), progress)
  structure(
    list(states = states, time = times, model = m,
         parameters = stats::setNames(p, .subset2(m, "parameters")),
         method = method, step = step, transient = transient),
    class = "rozuz_trajectory"
  )
}

#' @rdname trajectory
#' @export
ode_methods <- function() .Call(C_rozuz_traj_stepperNames)

# Runs `skip` steps that are dropped, then `steps` that are kept after the
# state they start from, in batches of one .Call each.  The batches are bound
# together once at the end: far cheaper than filling a matrix row block by
# row block.
run_trajectory <- function(handle, entry, skip, steps, vars, progress) {
  total <- as.double(skip) + steps
  chunks <- list()
  done <- 0
  kept <- function() {
    out <- do.call(rbind, chunks)
    dimnames(out) <- list(NULL, vars)
    out
  }
  if (skip == 0) chunks[[1L]] <- entry$value(handle)
  run <- function(k) {
    # a batch ends where the transient does
    if (done < skip) k <- min(k, skip - done)
    rows <- entry$run(handle, as.integer(k))
    got <- nrow(rows)
    if (done >= skip && got > 0L) chunks[[length(chunks) + 1L]] <<- rows
    done <<- done + got
    if (!is.null(attr(rows, "status")))
      step_failed(rows, done + 1, skip, if (length(chunks)) kept())
    if (done == skip && length(chunks) == 0L) chunks[[1L]] <<- entry$value(handle)
    done
  }
  if (total > 0) drive_batches(run, total, progress, label = "trajectory")
  kept()
}

# The same for a map, whose batches write their states straight into the
# matrix of the whole trajectory, made once here and seen by no one else
# until it is full.
run_map <- function(handle, skip, steps, vars, progress) {
  total <- as.double(skip) + steps
  if (steps + 1 > .Machine$integer.max)
    stopf("%s states are more rows than an R matrix holds", format(steps + 1))
  states <- .Call(C_rozuz_dtrajectory_statesMatrix, as.integer(steps + 1), vars)
  done <- 0
  run <- function(k) {
    # a batch ends where the transient does; the row of the state it starts from
    if (done < skip) k <- min(k, skip - done)
    row <- if (done < skip) NA_integer_ else as.integer(done - skip)
    got <- .Call(C_rozuz_dtrajectory_runInto, handle, as.integer(k), states, row)
    done <<- done + got[[1L]]
    if (!is.null(attr(got, "status")))
      step_failed(got, done + 1, skip,
                  if (done >= skip) states[seq_len(done - skip + 1), , drop = FALSE])
    done
  }
  if (total > 0) drive_batches(run, total, progress, label = "trajectory")
  # no step kept: the row of the start (or of the end of the transient)
  if (steps == 0) .Call(C_rozuz_dtrajectory_runInto, handle, 0L, states, 0L)
  states
}

step_failed <- function(rows, at, skip, states) {
  why <- attr(rows, "message")
  if (!nzchar(why)) why <- sprintf("the stepper failed with code %d", attr(rows, "status"))
  msg <- if (at <= skip) sprintf("step %s of the transient failed: %s", format(at), why)
         else sprintf("step %s failed: %s", format(at - skip), why)
  cond <- structure(class = c("rozuz_trajectory_error", "error", "condition"),
                    list(message = msg, call = quote(trajectory()), states = states,
                         step = if (at <= skip) NA_real_ else at - skip))
  stop(cond)
}

stepper_index <- function(method) {
  methods <- ode_methods()
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !method %in% methods)
    stopf("'method' must be one of %s", quote_names(methods))
  match(method, methods) - 1L
}

#' @export
print.rozuz_trajectory <- function(x, digits = getOption("digits"), ...) {
  m <- x$model
  n <- nrow(x$states) - 1L
  last <- x$states[n + 1L, ]
  kind <- if (is.null(x$method)) "map" else
    sprintf("flow, %s with step %s", x$method, format(x$step))
  cat(sprintf("<rozuz trajectory> %s (%s)\n", m$name, kind))
  values <- function(v) paste(names(v), vapply(v, format, "", digits = digits), sep = " = ",
                               collapse = ", ")
  span <- if (is.null(x$method)) "" else
    sprintf(", t from 0 to %s", format(x$time[n + 1L], digits = digits))
  cat(sprintf("  %d step%s%s%s\n", n, if (n == 1L) "" else "s", span,
              if (x$transient > 0) sprintf(" after a transient of %s", format(x$transient)) else ""))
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
#' tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), n = 1000)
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
         steps = n - 1L, start = object$time[1L], end = object$time[n],
         model = object$model$name, parameters = object$parameters, method = object$method,
         step = object$step, transient = object$transient),
    class = "summary.rozuz_trajectory")
}

#' @export
print.summary.rozuz_trajectory <- function(x, digits = 4L, ...) {
  kind <- if (is.null(x$method)) "map" else sprintf("flow, %s with step %s", x$method,
                                                    format(x$step))
  cat("Trajectory of ", x$model, " (", kind, "): ", x$steps, if (x$steps == 1L) " step" else
      " steps", if (!is.null(x$method)) sprintf(", t from %s to %s", format(x$start),
      format(x$end, digits = digits)),
      if (x$transient > 0) sprintf(" after a transient of %s", format(x$transient)), "\n",
      sep = "")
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
#' graphical parameters in `...` change that. The title names the model and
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
    plot_title(NULL, name, if (flow) sprintf("%s, step %s", x$method, format(x$step)),
               x$parameters)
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
    graphics::axis(1, labels = v == vars[length(vars)])
  }
  graphics::mtext(xlab, side = 1, line = 2.2, outer = TRUE, cex = graphics::par("cex"))
  if (user_main) {
    graphics::mtext(dots$main, side = 3, line = 0.6, outer = TRUE, font = 2, cex = 1.1)
  } else {
    graphics::mtext(paste(c(name, if (flow) sprintf("%s, step %s", x$method, format(x$step))),
                          collapse = ": "), side = 3, line = 1.6, outer = TRUE, font = 2,
                    cex = 1.1)
    graphics::mtext(par_text(x$parameters), side = 3, line = 0.4, outer = TRUE,
                    cex = 0.85 * graphics::par("cex"))
  }
  invisible(x)
}
