#' Poincaré sections of a flow
#'
#' `poincare()` integrates a flow with fixed steps, as [trajectory()] does,
#' or with error-controlled steps (without `step`; see Error-controlled
#' steps), and records where the orbit crosses a section in a chosen
#' direction. The section is one of:
#' * a plane \eqn{a \cdot x = c}{a . x = c}, given by its coefficients
#'   `plane`, a numeric vector named by the variables (the variables it does
#'   not name have the coefficient 0; an unnamed vector gives one
#'   coefficient per variable in model order), and its `offset` \eqn{c}: the
#'   section \eqn{z = 27} of the Lorenz flow is `plane = c(z = 1), offset =
#'   27`, and the plane \eqn{x = y} is `plane = c(x = 1, y = -1)`;
#' * the zero of a function of the state written in the script, `section =
#'   "s"` naming a global function of the script that takes the arguments
#'   of `f` (the time first for a forced flow, then the parameters, then the
#'   variables) and returns one number \eqn{s(x)};
#' * the turning points of one variable: `maxima = "z"` records the maxima
#'   of \eqn{z}, where its rate of change \eqn{dz/dt = f_z(x)}{dz/dt =
#'   f_z(x)} goes from above 0 to 0 or below, and `minima = "z"` its minima,
#'   where \eqn{f_z} goes from below 0 to 0 or above. The maxima of \eqn{z}
#'   of the Lorenz flow give the Lorenz map \eqn{z_k \to z_{k+1}}{z[k] ->
#'   z[k+1]}, which `plot()` draws.
#'
#' A crossing is a step across which the signed value \eqn{s(x)} of the
#' section (for a plane its signed distance \eqn{a \cdot x - c}{a . x - c})
#' changes sign: from below 0 to 0 or above for `direction = 1` (the value
#' increasing), from above 0 to 0 or below for `direction = -1`, and either
#' of them for `direction = 0`; `maxima` and `minima` set the direction
#' themselves. The start point is never a crossing, even on the section.
#' Each crossing is located within its step, not taken at the nearest step:
#' the stepper steps again from the state before the crossing with a step
#' of its own length, which a bracketing root finder (regula falsi, Illinois
#' variant) brings to where the value is zero. The crossing state is thus
#' the stepper's own value at the crossing time, as accurate as any state
#' of the integration, and the crossing time is known to rounding (for a
#' function section or a turning point, to the rounding of its value). A
#' function section is called, and for a turning point `f` is evaluated
#' once more, after every step and at every trial step of the root finder.
#'
#' The integration runs for `time`, or until it has found `crossings`
#' crossings, whichever comes first (at least one of them must be given;
#' with `crossings` alone it goes on until it has them: an orbit that never
#' crosses the section runs until Ctrl-C). A `transient` (time) is
#' integrated first and its crossings are not looked for. `time` and
#' `transient` are whole multiples of `step`, as for [trajectory()].
#'
#' Times count from the end of the transient, as in [trajectory()]: the
#' state the transient reaches is at \eqn{t = 0}, the first crossing time is
#' above 0, and `end` is at most `time`. A forced flow (its script sets
#' `forced = true`) sees the same clock, the transient running from
#' \eqn{-}`transient` to 0, so the crossing times are the times its
#' forcing (and a function section) is evaluated at.
#'
#' The integration runs on a copy of the model, whose generator is seeded
#' with `seed` or, without one, from R's generator, as in [trajectory()].
#'
#' Long runs are done in batches, with a progress bar in interactive
#' sessions; Ctrl-C returns within about a second and returns nothing. A
#' step whose model evaluation fails, in the transient or after it, ends
#' the call with an error (class `rozuz_poincare_error`, and
#' `rozuz_script_error` with the script's `script_message` and `line` when
#' the script failed) that gives the script's message and carries the
#' crossings found before it as `crossings` (a `rozuz_poincare` object, with
#' no rows when it failed before the first crossing); so does a section
#' function that fails or gives no finite number, or names no function of
#' the script. An orbit that leaves the range of double (an overflow) ends
#' the integration with a warning; the crossings found before are returned.
#'
#' The memory of the result is estimated before the integration starts
#' when `crossings` bounds it, and as the crossings come otherwise (a call
#' whose crossings outgrow the limit of the Memory section of
#' [Rozuz-package] ends with a `rozuz_size_error`).
#'
#' @section Error-controlled steps:
#' Without `step` the flow is integrated with steps whose size keeps the
#' estimated error of each step below `atol + rtol * |y|` in every
#' component, as [trajectory()] does with `times`, by one of the
#' [adaptive_methods()] that take one step at a time (all but `"msadams"`
#' and `"msbdf"`, whose steps build on the ones before them; the default is
#' `"rk8pd"`). `time` and `transient` are then any lengths of time. A
#' crossing is located within its step as with fixed steps: the method
#' steps again from the state before it, with a step whose length the root
#' finder brings to the section, so the crossing state is as accurate as
#' the steps are. A long step may cross a plane and come back; the rate
#' \eqn{a \cdot f(x)}{a . f(x)} at both ends of each step (one more
#' evaluation of `f` a step) shows such a turn, and both crossings are
#' located. For a function section or turning points no such check is
#' made: a step that holds two of them shows neither, so ask for a smaller
#' tolerance where they come close together. A step whose state cannot be
#' kept finite ends the integration with the warning of an orbit that
#' leaves the range of double.
#'
#' @param m A flow made by [model()].
#' @param par The parameter values.
#' @param var The start point.
#' @param plane The coefficients \eqn{a} of a plane, named by variable.
#' @param offset The right-hand side \eqn{c} of the plane's equation.
#' @param direction `1`, `-1` or `0`: crossings where the section's value
#'   increases, decreases, or both.
#' @param time The length of time to integrate over (after the transient).
#' @param crossings The number of crossings to find.
#' @param transient Time to integrate first, its crossings not kept.
#' @param step The step size; without it the steps are error-controlled.
#' @param method The stepper, one of [ode_methods()]; without `step` one of
#'   the [adaptive_methods()] but `"msadams"` and `"msbdf"`, by default
#'   `"rk8pd"`.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @param seed `NULL`, or a whole number seeding the random numbers that the
#'   script draws.
#' @param section The name of a function of the script whose zero is the
#'   section, instead of a plane.
#' @param maxima,minima The name of a variable whose maxima (or minima) are
#'   recorded, instead of a plane.
#' @param rtol,atol Without `step`: the relative and absolute tolerances on
#'   the error of each step, positive numbers.
#' @return An object of class `rozuz_poincare`, a list with
#'   \item{time}{the crossing times, from the end of the transient;}
#'   \item{states}{a matrix of the crossing states, one row per crossing and
#'     one column per variable;}
#'   \item{end}{the time the integration reached;}
#'   \item{model, parameters, plane, offset, section, maxima, minima,
#'     direction, method, step, transient}{the arguments (`plane` with a
#'     coefficient for every variable; `plane` and `offset` are `NULL` for
#'     the other sections, as are those of `section`, `maxima` and `minima`
#'     not given, and `step` for error-controlled steps);}
#'   \item{rtol, atol}{with error-controlled steps only: the tolerances.}
#'
#'   `as.data.frame()` gives one row per crossing: `time` and the state.
#'   `plot()` draws, for `maxima` or `minima`, the return map of that
#'   variable, each turning point against the next; for a plane, the
#'   crossings in the plane of two variables other than one the plane fixes
#'   (a scatterplot matrix when there are more than two; for a flow of two
#'   variables, the return map of the other variable, crossing against the
#'   next); for a function section, the crossings in the variables (the
#'   same, with no variable fixed).
#' @seealso [return_map()] for the map from one crossing of a plane to the
#'   next as a model of its own.
#' @examples
#' lorenz <- model(file = model_example("lorenz"))
#' p <- c(sigma = 10, rho = 28, beta = 8 / 3)
#' s <- poincare(lorenz, p, c(x = 1, y = 1, z = 1), plane = c(z = 1), offset = 27,
#'               direction = -1, time = 100, transient = 10, step = 0.01)
#' s
#' head(as.data.frame(s))
#' plot(s)
#'
#' # the Lorenz map: each maximum of z against the next, a cusp
#' zmax <- poincare(lorenz, p, c(x = 1, y = 1, z = 1), maxima = "z", time = 100,
#'                  transient = 10, step = 0.01)
#' plot(zmax)
#'
#' # error-controlled steps
#' poincare(lorenz, p, c(x = 1, y = 1, z = 1), maxima = "z", time = 100,
#'          transient = 10, rtol = 1e-9, atol = 1e-9)
#' @export
poincare <- function(m, par, var, plane, offset = 0, direction = 1, time, crossings,
                     transient = 0, step, method = "rk4", progress = NA, seed = NULL,
                     section, maxima, minima, rtol = 1e-6, atol = 1e-6) {
  check_model(m)
  if (!is_flow(m))
    stopf("model '%s' is a map: a Poincar\u00e9 section needs a flow", .subset2(m, "name"))
  p <- model_par(m, par)
  v <- model_var(m, var)
  surface <- section_surface(m, if (!missing(plane)) plane, offset, !missing(offset), direction,
                             !missing(direction), if (!missing(section)) section,
                             if (!missing(maxima)) maxima, if (!missing(minima)) minima)
  check_progress(progress)
  seed <- draw_seed(seed)
  adaptive <- missing(step)
  if (!adaptive && (!missing(rtol) || !missing(atol)))
    stopf("'rtol' and 'atol' are for error-controlled steps; with 'step' the steps are fixed")
  if (missing(time) && missing(crossings))
    stopf("give 'time', 'crossings' or both: where the integration ends")
  want <- if (missing(crossings)) Inf else check_count(crossings, "crossings")
  vars <- .subset2(m, "variables")
  row_bytes <- (length(v) + 1) * 8
  if (adaptive) {
    if (missing(method)) method <- "rk8pd"
    index <- section_method_index(method)
    rtol <- check_real(rtol, "rtol", positive = TRUE)
    atol <- check_real(atol, "atol", positive = TRUE)
    span <- if (missing(time)) Inf else check_real(time, "time")
    transient <- check_real(transient, "transient")
    if (is.finite(want)) check_memory("poincare", want * row_bytes)
    # the clock reads 0 where the transient ends
    h <- rz(.Call(C_rozuz_poincare_allocAdaptive, model_ptr(m), p, v, index, rtol, atol,
                  surface$normal, surface$offset, surface$direction, seed, surface$core,
                  c(-transient, span)))
    step <- NULL
  } else {
    step <- check_real(step, "step", positive = TRUE)
    steps <- if (missing(time)) Inf else steps_over(check_real(time, "time"), step, "time")
    skip <- steps_over(check_real(transient, "transient"), step, "transient")
    index <- stepper_index(method)
    # at most one crossing a step; without a count asked for, the result is
    # checked as it grows
    if (is.finite(want)) check_memory("poincare", min(steps, want) * row_bytes)
    h <- rz(.Call(C_rozuz_poincare_alloc, model_ptr(m), p, v, step, index, surface$normal,
                  surface$offset, surface$direction, seed, surface$core, -as.double(skip)))
  }
  result <- function(times, states, end) {
    states <- if (length(states)) do.call(rbind, states) else matrix(double(), 0L, length(vars))
    dimnames(states) <- list(NULL, vars)
    out <- list(time = if (length(times)) unlist(times) else double(), states = states,
                end = end, model = m,
                parameters = stats::setNames(p, .subset2(m, "parameters")),
                plane = if (!is.null(surface$normal)) stats::setNames(surface$normal, vars),
                offset = surface$offset, section = surface$section,
                maxima = surface$maxima, minima = surface$minima,
                direction = surface$direction, method = method, step = step,
                transient = transient)
    if (adaptive) out[c("rtol", "atol")] <- list(rtol, atol)
    structure(out, class = "rozuz_poincare")
  }
  times <- list()
  states <- list()
  found <- 0
  end <- -transient
  # TRUE when the batch ends the integration: an escape, with a warning;
  # any other failure is raised
  finish <- function(r, in_transient = FALSE) {
    f <- batch_failure(r)
    if (is.null(f)) return(FALSE)
    where <- if (in_transient) " (in the transient)" else ""
    if (f$kind == "escape") {
      warning(sprintf(paste0("the orbit left the range of double at t = %s%s; the %d crossings ",
                             "found before are returned"), format(r$time), where, found),
              call. = FALSE)
      return(TRUE)
    }
    msg <- if (identical(f$during, "section"))
             sprintf("the section failed near t = %s%s: %s", format(r$time), where, f$text)
           else sprintf("the step after t = %s%s failed: %s", format(r$time), where, f$text)
    report_failure(f, msg, "rozuz_poincare_error", crossings = result(times, states, r$time))
  }
  # the transient, its batches counted in steps (accepted ones for
  # error-controlled steps), with no bar
  stopped <- FALSE
  skip_run <- function(k) {
    r <- rz(.Call(C_rozuz_poincare_skip, h, as.integer(k)))
    end <<- r$time
    if (finish(r, in_transient = TRUE)) {
      stopped <<- TRUE
      return(Inf)
    }
    if (adaptive) r$time else skip + round(r$time / step)
  }
  if (adaptive && transient > 0) {
    drive_batches(skip_run, 0, FALSE, first = 1000, budget = TRUE, most = .Machine$integer.max)
  } else if (!adaptive && skip > 0) {
    drive_batches(skip_run, skip, FALSE, first = 1000, most = .Machine$integer.max)
  }
  if (stopped) return(result(times, states, end))
  # the crossings: the bar counts them when a number is asked for, else
  # the time
  span <- if (adaptive) span else steps * step
  run <- function(k) {
    if (!adaptive) k <- min(k, round((span - end) / step))
    r <- rz(.Call(C_rozuz_poincare_run, h, as.integer(k),
                  as.integer(min(want - found, .Machine$integer.max))))
    if (length(r$times)) {
      times[[length(times) + 1L]] <<- r$times
      states[[length(states) + 1L]] <<- r$states
      found <<- found + length(r$times)
      if (!is.finite(want)) check_memory("poincare", found * row_bytes)
    }
    end <<- r$time
    if (finish(r) || found >= want || end >= span) return(Inf)
    if (is.finite(want)) found else end
  }
  drive_batches(run, if (is.finite(want)) want else span, progress, label = "poincare",
                first = 1000, budget = TRUE, most = .Machine$integer.max)
  result(times, states, end)
}

# The index of the error-controlled method of a section: one that takes a
# step at a time, whose steps locate a crossing within the step.
section_method_index <- function(method) {
  tab <- method_table()
  one_step <- tab$name[tab$adaptive & !tab$multistep]
  if (!is.character(method) || length(method) != 1L || is.na(method) || !method %in% one_step) {
    if (is.character(method) && length(method) == 1L && method %in% adaptive_methods())
      stopf(paste("method '%s' builds each step on the ones before it, so no step of its own",
                  "locates a crossing: for error-controlled sections choose one of %s"),
            method, quote_names(one_step))
    if (is.character(method) && length(method) == 1L && method %in% ode_methods())
      stopf(paste("method '%s' takes fixed steps only: give 'step', or for error-controlled",
                  "sections choose one of %s"), method, quote_names(one_step))
    stopf("'method' must be one of %s", quote_names(one_step))
  }
  method_index(method, TRUE)
}

# The section poincare() is given, as the binding takes it (normal, offset,
# direction, and core: NULL for the plane, the function's name, or the
# variable's number), and as the result records it.
section_surface <- function(m, plane, offset, has_offset, direction, has_direction, section,
                            maxima, minima) {
  vars <- .subset2(m, "variables")
  given <- c(plane = !is.null(plane), section = !is.null(section), maxima = !is.null(maxima),
             minima = !is.null(minima))
  if (!any(given))
    stopf(paste("give the section: 'plane' (e.g. plane = c(%s = 1)), 'section' (a function of",
                "the script), 'maxima' or 'minima' (a variable)"), vars[1L])
  if (sum(given) > 1L)
    stopf("give one section, not %s", paste0("'", names(given)[given], "'", collapse = " and "))
  out <- list(normal = NULL, offset = NULL, section = NULL, maxima = NULL, minima = NULL,
              core = NULL)
  if (given[["plane"]]) {
    out$normal <- section_plane(m, plane)
    out$offset <- section_offset(offset)
    out$direction <- section_direction(direction)
    return(out)
  }
  if (has_offset) stopf("'offset' is the plane's: give it with 'plane' only")
  if (given[["section"]]) {
    if (!is.character(section) || length(section) != 1L || is.na(section) || !nzchar(section))
      stopf("'section' must be the name of a function of the script, a single string")
    out$section <- section
    out$core <- section
    out$direction <- section_direction(direction)
    return(out)
  }
  which <- if (given[["maxima"]]) "maxima" else "minima"
  name <- if (given[["maxima"]]) maxima else minima
  if (has_direction)
    stopf("'%s' sets the direction of its crossings; leave 'direction' out", which)
  if (!is.character(name) || length(name) != 1L || is.na(name) || !name %in% vars)
    stopf("'%s' must name one variable of the model (%s)", which, quote_names(vars))
  out[[which]] <- name
  out$core <- match(name, vars)
  # a maximum: the rate of change goes from above 0 to 0 or below
  out$direction <- if (which == "maxima") -1L else 1L
  out
}

# The plane's coefficients, one per variable in model order.
section_plane <- function(m, plane) {
  vars <- .subset2(m, "variables")
  if (missing(plane)) stopf("give the plane's coefficients 'plane', e.g. plane = c(%s = 1)", vars[1L])
  if (!is.numeric(plane) || !length(plane))
    stopf("'plane' must be a numeric vector of coefficients named by variable, e.g. c(%s = 1)",
          vars[1L])
  keys <- names(plane)
  if (is.null(keys)) {
    if (length(plane) != length(vars))
      stopf("an unnamed 'plane' must hold one coefficient per variable (%s), not %d",
            quote_names(vars), length(plane))
    out <- as.double(plane)
  } else {
    if (anyNA(keys) || !all(nzchar(keys))) stopf("'plane' has unnamed entries; name all of them")
    if (anyDuplicated(keys)) stopf("'plane' names %s more than once",
                                   quote_names(unique(keys[duplicated(keys)])))
    bad <- setdiff(keys, vars)
    if (length(bad))
      stopf("'plane' names %s, which the model does not have (its variables: %s)",
            quote_names(bad), quote_names(vars))
    out <- stats::setNames(double(length(vars)), vars)
    out[keys] <- as.double(plane)
    out <- unname(out)
  }
  if (!all(is.finite(out))) stopf("'plane' must have finite coefficients")
  if (all(out == 0)) stopf("'plane' must have a non-zero coefficient")
  out
}

section_offset <- function(offset) {
  if (!is.numeric(offset) || length(offset) != 1L || !is.finite(offset))
    stopf("'offset' must be a finite number")
  as.double(offset)
}

section_direction <- function(direction) {
  if (!is.numeric(direction) || length(direction) != 1L || is.na(direction) ||
      !direction %in% c(-1, 0, 1))
    stopf("'direction' must be 1 (increasing), -1 (decreasing) or 0 (both)")
  as.integer(direction)
}

# "1 z = 27", "x - 0.5 y = 0"
describe_plane <- function(normal, vars, offset) {
  k <- which(normal != 0)
  terms <- sprintf("%s%s", ifelse(normal[k] == 1, "", paste0(format(abs(normal[k])), " ")), vars[k])
  signs <- ifelse(normal[k] < 0, "- ", "+ ")
  signs[1L] <- if (normal[k[1L]] < 0) "-" else ""
  sprintf("%s = %s", paste0(signs, terms, collapse = " "), format(offset))
}

direction_words <- function(direction)
  c("decreasing", "either way", "increasing")[direction + 2L]

# The variable whose turning points a section records, or NULL.
section_extremum <- function(x) {
  if (!is.null(x$maxima)) x$maxima else x$minima
}

# "z = 27 (decreasing)", "s = 0 (increasing)", "maxima of z"
describe_section <- function(x, directed = TRUE) {
  vars <- colnames(x$states)
  if (!is.null(x$maxima)) return(paste("maxima of", x$maxima))
  if (!is.null(x$minima)) return(paste("minima of", x$minima))
  what <- if (!is.null(x$section)) paste(x$section, "= 0")
          else describe_plane(x$plane, vars, x$offset)
  if (directed) paste0(what, " (", direction_words(x$direction), ")") else what
}

#' @export
print.rozuz_poincare <- function(x, ...) {
  what <- if (is.null(section_extremum(x))) paste("crossings of", describe_section(x))
          else describe_section(x)
  cat("<rozuz Poincar\u00e9 section> ", nrow(x$states), " ", what, "\n", sep = "")
  span <- if (x$end < 0) sprintf("stopped at t = %s, in a transient from t = -%s",
                                  format(x$end), format(x$transient))
          else paste0("t in [0, ", format(x$end), "]",
                      if (x$transient > 0) paste0(" after a transient of ", format(x$transient)))
  how <- if (is.null(x$step)) sprintf("adaptive (rtol %s, atol %s)", format(x$rtol), format(x$atol))
         else paste("with step", format(x$step))
  cat("  model: ", x$model$name, ", ", x$method, " ", how, ", ", span, "\n", sep = "")
  if (nrow(x$states)) {
    cat("  last crossing at t = ", format(x$time[length(x$time)]), ":\n", sep = "")
    print(x$states[nrow(x$states), ])
  }
  invisible(x)
}

#' @export
summary.rozuz_poincare <- function(object, ...) {
  s <- object$states
  ranges <- if (nrow(s)) apply(s, 2L, range) else matrix(NA_real_, 2L, ncol(s),
                                                          dimnames = list(NULL, colnames(s)))
  rownames(ranges) <- c("min", "max")
  gaps <- diff(object$time)
  structure(list(crossings = nrow(s), ranges = ranges,
                 return_time = if (length(gaps)) c(mean = mean(gaps), min = min(gaps),
                                                   max = max(gaps)) else NULL,
                 plane = describe_section(object, directed = FALSE)),
            class = "summary.rozuz_poincare")
}

#' @export
print.summary.rozuz_poincare <- function(x, ...) {
  cat("Poincar\u00e9 section ", x$plane, ": ", x$crossings, " crossings\n", sep = "")
  print(x$ranges)
  if (!is.null(x$return_time)) {
    cat("time between crossings:\n")
    print(x$return_time)
  }
  invisible(x)
}

#' @export
as.data.frame.rozuz_poincare <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(time = x$time, x$states, row.names = row.names, check.names = !optional)
}

# What plot() draws of a section: two coordinates and their labels, or the
# columns of a scatterplot matrix (`pairs`).
section_picture <- function(x) {
  vars <- colnames(x$states)
  s <- x$states
  main <- describe_section(x, directed = FALSE)
  one <- section_extremum(x)
  # the variable a plane fixes says nothing on the section; a function of
  # the script fixes none that can be told
  free <- if (!is.null(one)) one else if (!is.null(x$plane)) vars[-which.max(abs(x$plane))]
          else vars
  if (length(free) == 1L) {
    # the return map of that variable: for maxima of z, the Lorenz map
    v <- unname(s[, free])
    k <- length(v)
    list(x = v[-k], y = v[-1L], xlab = paste0(free, "[k]"), ylab = paste0(free, "[k+1]"),
         main = main)
  } else if (length(free) == 2L) {
    list(x = unname(s[, free[1L]]), y = unname(s[, free[2L]]), xlab = free[1L],
         ylab = free[2L], main = main)
  } else {
    list(pairs = s[, free, drop = FALSE], main = main)
  }
}

#' @export
plot.rozuz_poincare <- function(x, ...) {
  pic <- section_picture(x)
  if (is.null(pic$pairs))
    plot_call(graphics::plot, list(...), x = pic$x, y = pic$y, xlab = pic$xlab,
              ylab = pic$ylab, pch = 20, cex = 0.5, main = pic$main)
  else plot_call(graphics::pairs, list(...), x = pic$pairs, pch = 20, cex = 0.5,
                 main = pic$main)
  invisible(x)
}

#' Poincaré maps: a flow's return to a section, as a map
#'
#' `return_map()` turns a flow and a plane into a map: the state where the
#' orbit from a point of the plane next crosses the plane in the given
#' direction (located as [poincare()] locates crossings). The result is a
#' model of its own, a map, that every analysis of maps accepts:
#' [trajectory()] (each step a return), [bifurcation()] and [period_map()]
#' (with `cl =` too: workers rebuild the map from the flow's script),
#' [find_cycle()] and [find_cycles()] (a periodic orbit of the flow is a
#' cycle of the map, and the moduli are its nontrivial Floquet multipliers),
#' [lyapunov()] and, for a flow of three variables, [basin()].
#'
#' The map's variables are the flow's less one: the plane fixes the
#' variable with the largest coefficient in absolute value (the first of
#' them, on a tie), which the map drops, so that the Lorenz map on `z = 27`
#' has the variables `x` and `y`. Its parameters are the flow's. A state of
#' the map is a point of the plane: the dropped variable is computed from
#' the others before the integration starts, at time 0, and the map's image
#' is the next crossing (the start itself is not one).
#'
#' An evaluation that finds no crossing within `max_time` of its start fails
#' with an error that says so (in a sweep, as any failing evaluation does);
#' one whose orbit leaves the range of double gives `Inf` in every
#' component, as a diverging map does. The map has no inverse. Its Jacobian
#' ([model_jacobian()], and the one the analyses use: their `jacobian` is
#' `"variational"`) is the derivative of the integration: the flow's
#' variational equations (with the flow's `Jf`, else its automatic Jacobian,
#' else central differences of its field) are integrated beside the orbit with
#' the map's own steps, and corrected for the crossing time, which moves with
#' the start, so that multipliers and exponents are exact to the integration.
#' The contraction of volume over a return is kept apart, from the trace of
#' the flow's Jacobian along the orbit, so that [lyapunov()] gives an exponent
#' below what the Jacobian's entries resolve (the Rossler section's second,
#' the flow's third times the mean return time, about -31.6) finite and
#' right. `model_jacobian(method = "numeric")` gives central differences of
#' the map, with the step \eqn{2^{-17} \max(1, |x_j|)}{2^-17 max(1, |x_j|)}
#' along variable \eqn{j}.
#'
#' Without `step` the flow is integrated with error-controlled steps to the
#' tolerances `rtol` and `atol`, as [poincare()] integrates without `step`,
#' by one of the [adaptive_methods()] `"rk2"`, `"rk4"`, `"rkf45"`, `"rkck"`,
#' `"rk8pd"` (the default), `"rk2imp"`, `"rk4imp"` and `"bsimp"`, and
#' `max_time` must be given. The Jacobian is then the derivative of the
#' very steps the evaluation took (their sizes held fixed): the variational
#' equations are integrated with the same sequence of steps and the same
#' located last one, so that it is the derivative of the map as computed.
#'
#' A forced flow is refused: where its orbit returns to the plane depends on
#' the time it starts at, so the return is no map of the plane. Its map over
#' one forcing period is [stroboscopic_map()].
#'
#' The object keeps the flow's script and the section, so it rebuilds itself
#' after [readRDS()] and on the workers of a cluster.
#'
#' @inheritParams poincare
#' @param m A flow made by [model()], of at least two variables.
#' @param max_time The longest time an evaluation integrates before it
#'   gives up finding a crossing, at most 9e18 steps; without `step` it has
#'   no default.
#' @param step The step size; without it the steps are error-controlled.
#' @param method The stepper, one of [ode_methods()]; without `step` one of
#'   the error-controlled methods named in Details, by default `"rk8pd"`.
#' @param rtol,atol Without `step`: the relative and absolute tolerances on
#'   the error of each step.
#' @return A model (class `rozuz_model`) with type `"Poincare map"` and the
#'   field `section`: a list of `plane` (one coefficient per variable of the
#'   flow), `offset`, `direction`, `step`, `method` and `max_time`; with
#'   error-controlled steps `plane`, `offset`, `direction`, `max_time`,
#'   `method`, `rtol` and `atol`.
#' @seealso [poincare()] for the crossings of one orbit; [stroboscopic_map()]
#'   for forced flows.
#' @examples
#' rossler <- model(file = model_example("rossler"))
#' rm <- return_map(rossler, plane = c(x = 1), direction = 1, step = 0.01)
#' rm
#' p <- c(a = 0.2, b = 0.2, c = 2.5)
#' cy <- find_cycle(rm, p, c(y = -4, z = 0.03), period = 1)
#' cy
#' \donttest{
#' bd <- bifurcation(rm, c(a = 0.2, b = 0.2, c = 2.5), c(y = -4, z = 0.03), vary = "c",
#'                   values = seq(2.5, 4.5, length.out = 100), record = "y")
#' plot(bd)
#' }
#' @export
return_map <- function(m, plane, offset = 0, direction = 1, step, method = "rk4",
                       max_time = 1e4 * step, rtol = 1e-6, atol = 1e-6) {
  check_model(m)
  if (!is_flow(m))
    stopf("model '%s' is a map: a Poincar\u00e9 map needs a flow", .subset2(m, "name"))
  if (length(.subset2(m, "variables")) < 2L)
    stopf("a Poincar\u00e9 map needs a flow of at least two variables")
  if (isTRUE(.subset2(m, "forced")))
    stopf(paste("'%s' is forced: its return to a plane depends on the time it starts at, so it",
                "is no map of the plane; stroboscopic_map() gives its map over one forcing",
                "period"), .subset2(m, "name"))
  section <- list(plane = section_plane(m, plane), offset = section_offset(offset),
                  direction = section_direction(direction))
  if (missing(step)) {
    if (missing(method)) method <- "rk8pd"
    return_map_method(method)
    if (missing(max_time))
      stopf(paste("give 'step' for fixed steps, or for error-controlled steps 'max_time', the",
                  "longest time an evaluation integrates"))
    section$max_time <- check_real(max_time, "max_time", positive = TRUE)
    section[c("method", "rtol", "atol")] <-
      list(method, check_real(rtol, "rtol", positive = TRUE),
           check_real(atol, "atol", positive = TRUE))
    return(map_of_flow(m, section = section))
  }
  if (!missing(rtol) || !missing(atol))
    stopf("'rtol' and 'atol' are for error-controlled steps; with 'step' the steps are fixed")
  step <- check_real(step, "step", positive = TRUE)
  max_time <- check_real(max_time, "max_time", positive = TRUE)
  # an evaluation counts its steps in 64 bits
  if (!(max_time / step < 9e18))
    stopf("'max_time' (%s) is more steps of %s than an evaluation can count (at most 9e18)",
          format(max_time), format(step))
  section[c("step", "method", "max_time")] <- list(step, method, max_time)
  stepper_index(method)
  map_of_flow(m, section = section)
}

# The index of an error-controlled method of a return map: one whose steps
# its Jacobian can differentiate.
return_map_method <- function(method) {
  tab <- method_table()
  ok <- tab$name[tab$adaptive & tab$differentiable %in% TRUE]
  if (!is.character(method) || length(method) != 1L || is.na(method) || !method %in% ok) {
    if (is.character(method) && length(method) == 1L && method %in% ode_methods())
      stopf(paste("method '%s' takes fixed steps only: give 'step', or for error-controlled",
                  "steps choose one of %s"), method, quote_names(ok))
    stopf("'method' must be one of %s for an error-controlled return map", quote_names(ok))
  }
  method_index(method, TRUE)
}

# The map model of a flow model and a section or a period.
map_of_flow <- function(m, section = NULL, strobe = NULL) {
  ptr <- flowmap_ptr(model_ptr(m), list(section = section, strobe = strobe))
  handle <- new.env(parent = emptyenv())
  handle$ptr <- ptr
  infos <- rz(.Call(C_rozuz_model_getInfos, ptr))
  out <- list(name = infos[[1L]][1L], description = infos[[1L]][2L], type = infos[[1L]][3L],
              has_g = infos[[2L]][1L] == 1L, has_Jf = infos[[2L]][2L] == 1L,
              parameters = infos[[4L]], variables = infos[[5L]],
              script = .subset2(m, "script"))
  if (!is.null(section)) out$section <- section
  if (!is.null(strobe)) out$strobe <- strobe
  out$handle <- handle
  structure(out, class = "rozuz_model")
}

section_ptr <- function(flow_ptr, section) {
  if (is.null(section$step))
    rz(.Call(C_rozuz_poincare_mapAdaptive, flow_ptr, section$plane, section$offset,
             section$direction, return_map_method(section$method), section$rtol, section$atol,
             section$max_time))
  else rz(.Call(C_rozuz_poincare_map, flow_ptr, section$plane, section$offset, section$direction,
                section$step, stepper_index(section$method), section$max_time))
}

strobe_ptr <- function(flow_ptr, strobe) {
  rz(.Call(C_rozuz_stroboscopic_map, flow_ptr, strobe$forcing_period, strobe$phase,
           as.integer(strobe$steps), stepper_index(strobe$method)))
}

# The handle of the map that `how` (a list of section or strobe) makes of a
# flow's handle.
flowmap_ptr <- function(flow_ptr, how) {
  if (!is.null(how$section)) section_ptr(flow_ptr, how$section)
  else strobe_ptr(flow_ptr, how$strobe)
}

is_flowmap <- function(m)
  !is.null(.subset2(m, "section")) || !is.null(.subset2(m, "strobe"))

# A model's handle made afresh from what the object keeps: its script, and
# for a map made from a flow, its section or period too.
fresh_model_ptr <- function(m) {
  ptr <- rz(.Call(C_rozuz_model_alloc, .subset2(m, "script")))
  if (!is_flowmap(m)) ptr
  else flowmap_ptr(ptr, list(section = .subset2(m, "section"), strobe = .subset2(m, "strobe")))
}

# What a cluster's worker loads a model from: the script, or the script
# and the section or period of a map made from a flow.
model_recipe <- function(m) {
  if (!is_flowmap(m)) .subset2(m, "script")
  else list(script = .subset2(m, "script"), section = .subset2(m, "section"),
            strobe = .subset2(m, "strobe"))
}

model_from_recipe <- function(recipe) {
  if (is.character(recipe)) return(new_model(recipe))
  map_of_flow(new_model(recipe$script), recipe$section, recipe$strobe)
}

#' Stroboscopic maps: a flow over one forcing period, as a map
#'
#' `stroboscopic_map()` turns a flow, typically a forced one (its script
#' sets `forced = true`), into the map that advances it by one `forcing_period`
#' \eqn{T}: \eqn{x \mapsto \phi_{t_0}^{t_0 + T}(x)}{x -> phi(t0 -> t0 + T)(x)}, the state at
#' time \eqn{t_0 + T}{t0 + T} of the orbit that is at \eqn{x} at time \eqn{t_0}{t0}
#' (`phase`). The result is a model of its own, a map with the flow's
#' parameters and variables, that every analysis of maps accepts:
#' [trajectory()] (each step one period), [bifurcation()] and
#' [period_map()] (with `cl =` too: workers rebuild the map from the flow's
#' script), [find_cycle()] and [find_cycles()] (a periodic response of
#' period \eqn{kT} is a cycle of period \eqn{k}; the moduli are its Floquet
#' multipliers), [lyapunov()] and, for a flow of two variables, [basin()]
#' (the basins of a forced oscillator's responses in its \eqn{(x, v)}
#' plane).
#'
#' Every application of the map integrates from `phase` to `phase + forcing_period`:
#' the forced script's functions see the time `phase + j * h` at step `j`.
#' For a forcing of period \eqn{T} this is the same map as starting the
#' \eqn{k}-th application at \eqn{t_0 + kT}{t0 + kT}, so that \eqn{k} steps
#' of the map follow the flow over \eqn{kT}; it keeps the clock from growing
#' (and losing digits) over long runs. A forcing whose period is not `forcing_period`
#' (nor a divisor of it) gives a map that is not the flow's: choose `forcing_period`
#' from the forcing, e.g. \eqn{2\pi/\omega}{2 pi / omega} for
#' \eqn{\cos(\omega t)}{cos(omega t)}. The period is a number, not a function
#' of the parameters: a sweep over the forcing frequency ([bifurcation()]
#' over `omega`) needs a script whose time is scaled so that the period stays
#' the same (\eqn{s = \omega t}{s = omega t}, period \eqn{2\pi}{2 pi}). For an
#' autonomous flow the map is its time-\eqn{T} map, whatever `phase`.
#'
#' The period is integrated in \eqn{n = \lceil T / \mathrm{step} \rceil}{n =
#' ceiling(T / step)} fixed steps of \eqn{h = T / n}{h = T / n} (at most
#' `step`, so that the steps end exactly one period later) with the stepper
#' `method`, as [trajectory()] integrates. An orbit that leaves the range of
#' double gives `Inf` in every component, as a diverging map does; a failing
#' evaluation of the script ends the analysis with the script's message (in
#' a sweep, marks the point as failed). The map has no inverse; its Jacobian
#' is the flow's \eqn{\Phi}{Phi} over the period from its variational
#' equations, integrated with the map's own steps, and its `"numeric"` one
#' central differences of the map, as for [return_map()].
#'
#' The object keeps the flow's script and the period, so it rebuilds itself
#' after [readRDS()] and on the workers of a cluster.
#'
#' @param m A flow made by [model()].
#' @param forcing_period The period \eqn{T} of one step of the map, in time
#'   (not a cycle's `period`, which counts steps of a map).
#' @param phase The time \eqn{t_0}{t0} at which every step starts.
#' @param step The largest step size of the integration.
#' @param method The stepper, one of [ode_methods()].
#' @return A model (class `rozuz_model`) with type `"stroboscopic map"` and
#'   the field `strobe`: a list of `forcing_period`, `phase`, `step` (as given),
#'   `steps` (per period) and `method`.
#' @seealso [return_map()] for Poincaré maps of autonomous flows.
#' @examples
#' duffing <- model(file = model_example("forced_duffing"))
#' p <- c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.3, omega = 1)
#' sm <- stroboscopic_map(duffing, forcing_period = 2 * pi / p[["omega"]], step = 2 * pi / 100)
#' sm
#' tr <- trajectory(sm, p, c(x = 1, v = 0), steps = 200, transient = 100)
#' plot(tr$states, pch = 20, cex = 0.5)
#' @export
stroboscopic_map <- function(m, forcing_period, phase = 0, step, method = "rk4") {
  check_model(m)
  if (!is_flow(m))
    stopf("model '%s' is a map: a stroboscopic map needs a flow", .subset2(m, "name"))
  if (!length(.subset2(m, "variables")))
    stopf("a stroboscopic map needs a flow with at least one variable")
  if (missing(forcing_period)) stopf("give the forcing period 'forcing_period'")
  period <- check_real(forcing_period, "forcing_period", positive = TRUE)
  if (!is.numeric(phase) || length(phase) != 1L || !is.finite(phase))
    stopf("'phase' must be a finite number")
  if (missing(step)) stopf("give the step size 'step'")
  step <- check_real(step, "step", positive = TRUE)
  stepper_index(method)
  steps <- max(1, ceiling(period / step - 1e-9))
  if (steps > .Machine$integer.max)
    stopf("'forcing_period' / 'step' is %s steps, more than %d", format(steps), .Machine$integer.max)
  strobe <- list(forcing_period = period, phase = as.double(phase), step = step, steps = steps,
                 method = method)
  map_of_flow(m, strobe = strobe)
}
