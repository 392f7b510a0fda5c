#' Poincaré sections of a flow
#'
#' `poincare()` integrates a flow with fixed steps, as [trajectory()] does,
#' and records where the orbit crosses a plane \eqn{a \cdot x = c}{a . x = c}
#' in a chosen direction. The plane is given by its coefficients `plane`, a
#' numeric vector named by the variables (the variables it does not name
#' have the coefficient 0; an unnamed vector gives one coefficient per
#' variable in model order), and its `offset` \eqn{c}: the section \eqn{z =
#' 27} of the Lorenz flow is `plane = c(z = 1), offset = 27`, and the plane
#' \eqn{x = y} is `plane = c(x = 1, y = -1)`.
#'
#' A crossing is a step across which the signed distance \eqn{a \cdot x - c}{a . x
#' - c} changes sign: from below 0 to 0 or above for `direction = 1` (the
#' distance increasing), from above 0 to 0 or below for `direction = -1`, and
#' either of them for `direction = 0`. The start point is never a crossing,
#' even on the plane. Each crossing is located within its step, not taken
#' at the nearest step: the stepper steps again from the state before the
#' crossing with a step of its own length, which a bracketing root finder
#' (regula falsi, Illinois variant) brings to where the distance is zero.
#' The crossing state is thus the stepper's own value at the crossing time,
#' as accurate as any state of the integration, and the crossing time is
#' known to rounding.
#'
#' The integration runs for `time`, or until it has found `crossings`
#' crossings, whichever comes first (at least one of them must be given;
#' with `crossings` alone it goes on until it has them: an orbit that never
#' crosses the plane runs until Ctrl-C). A `transient` (time) is
#' integrated first and its crossings are not looked for. `time` and
#' `transient` are whole multiples of `step`, as for [trajectory()].
#'
#' A forced flow (its script sets `forced = true`) sees the time from 0 at
#' the start, the transient included, so the crossing times are the times
#' its forcing is evaluated at.
#'
#' The integration runs on a copy of the model, whose generator is seeded
#' with `seed` or, without one, from R's generator, as in [trajectory()].
#'
#' Long runs are done in batches, with a progress bar in interactive
#' sessions; Ctrl-C returns within about a second and returns nothing. A
#' step whose model evaluation fails ends the call with an error (class
#' `rozuz_poincare_error`) that gives the script's message and carries the
#' crossings found before it as `crossings` (a `rozuz_poincare` object). An
#' orbit that leaves the range of double (an overflow) ends the integration
#' with a warning; the crossings found before are returned.
#'
#' @param m A flow made by [model()].
#' @param par The parameter values.
#' @param var The start point.
#' @param plane The coefficients \eqn{a} of the plane, named by variable.
#' @param offset The right-hand side \eqn{c} of the plane's equation.
#' @param direction `1`, `-1` or `0`: crossings where \eqn{a \cdot x}{a . x}
#'   increases, decreases, or both.
#' @param time The length of time to integrate over (after the transient).
#' @param crossings The number of crossings to find.
#' @param transient Time to integrate first, its crossings not kept.
#' @param step The step size.
#' @param method The stepper, one of [ode_methods()].
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @param seed `NULL`, or a whole number seeding the random numbers that the
#'   script draws.
#' @return An object of class `rozuz_poincare`, a list with
#'   \item{time}{the crossing times, from the start of the integration
#'     (the transient included);}
#'   \item{states}{a matrix of the crossing states, one row per crossing and
#'     one column per variable;}
#'   \item{end}{the time the integration reached;}
#'   \item{model, parameters, plane, offset, direction, method, step,
#'     transient}{the arguments (`plane` with a coefficient for every
#'     variable).}
#'
#'   `as.data.frame()` gives one row per crossing: `time` and the state.
#'   `plot()` draws the crossings in the plane of two variables other than
#'   one the plane fixes (a scatterplot matrix when there are more than two;
#'   for a flow of two variables, the return map of the other variable,
#'   crossing against the next).
#' @seealso [return_map()] for the map from one crossing to the next as a
#'   model of its own.
#' @examples
#' lorenz <- model(file = model_example("lorenz"))
#' s <- poincare(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(x = 1, y = 1, z = 1),
#'               plane = c(z = 1), offset = 27, direction = -1, time = 100,
#'               transient = 10, step = 0.01)
#' s
#' head(as.data.frame(s))
#' plot(s)
#' @export
poincare <- function(m, par, var, plane, offset = 0, direction = 1, time, crossings,
                     transient = 0, step, method = "rk4", progress = NA, seed = NULL) {
  check_model(m)
  if (!is_flow(m))
    stopf("model '%s' is a map: a Poincar\u00e9 section needs a flow", .subset2(m, "name"))
  p <- model_par(m, par)
  v <- model_var(m, var)
  normal <- section_plane(m, plane)
  offset <- section_offset(offset)
  direction <- section_direction(direction)
  show <- check_progress(progress)
  seed <- draw_seed(seed)
  if (missing(step)) stopf("give the step size 'step'")
  step <- check_real(step, "step", positive = TRUE)
  if (missing(time) && missing(crossings))
    stopf("give 'time', 'crossings' or both: where the integration ends")
  steps <- if (missing(time)) Inf else steps_over(check_real(time, "time"), step, "time")
  want <- if (missing(crossings)) Inf else check_count(crossings, "crossings")
  skip <- steps_over(check_real(transient, "transient"), step, "transient")
  index <- stepper_index(method)
  vars <- .subset2(m, "variables")
  bound <- min(steps, want)
  if (is.finite(bound)) check_memory("trajectory", bound * (length(v) + 1) * 8)

  h <- rz(.Call(C_rozuz_poincare_alloc, model_ptr(m), p, v, step, index, normal, offset,
                direction, seed))
  result <- function(times, states, end) {
    states <- matrix(states, ncol = length(vars), dimnames = list(NULL, vars))
    structure(list(time = times, states = states, end = end, model = m,
                   parameters = stats::setNames(p, .subset2(m, "parameters")),
                   plane = stats::setNames(normal, vars), offset = offset,
                   direction = direction, method = method, step = step,
                   transient = transient),
              class = "rozuz_poincare")
  }
  batch <- function(r) stats::setNames(r, c("times", "states", "code", "message", "time"))
  times <- list()
  states <- list()
  found <- 0
  taken <- 0
  end <- 0
  finish <- function(r) {
    if (r$code == 0L) return(FALSE)
    got <- result(unlist(times), do.call(rbind, states), r$time)
    if (r$code == -1L) {
      warning(sprintf(paste0("the orbit left the range of double at t = %s; the %d crossings ",
                             "found before are returned"), format(r$time), found),
              call. = FALSE)
      return(TRUE)
    }
    why <- if (nzchar(r$message)) r$message else sprintf("the stepper failed with code %d", r$code)
    msg <- sprintf("the step after t = %s failed: %s", format(r$time), why)
    # code 5: the model failed, a script error
    if (r$code == 5L) {
      f <- script_fields(why)
      abort(msg, c("rozuz_poincare_error", "rozuz_script_error"), crossings = got,
            script_message = f$script_message, line = f$line)
    }
    abort(msg, "rozuz_poincare_error", crossings = got)
  }
  # the transient, in batches of its own
  done_skip <- 0
  size <- 1000
  while (done_skip < skip) {
    k <- min(size, skip - done_skip)
    started <- proc.time()[[3L]]
    r <- batch(rz(.Call(C_rozuz_poincare_skip, h, as.integer(k))))
    done_skip <- round(r$time / step)
    if (finish(r)) return(result(double(), double(), r$time))
    took <- proc.time()[[3L]] - started
    if (took < 0.05) size <- min(size * 2, .Machine$integer.max) else if (took > 0.2)
      size <- max(1, size %/% 2)
  }
  bar <- if (show) cli::cli_progress_bar(name = "poincare", clear = TRUE,
                                          total = if (is.finite(want)) want else steps)
  size <- 1000
  stopped <- FALSE
  while (taken < steps && found < want && !stopped) {
    k <- min(size, steps - taken)
    started <- proc.time()[[3L]]
    r <- batch(rz(.Call(C_rozuz_poincare_run, h, as.integer(k),
                        as.integer(min(want - found, .Machine$integer.max)))))
    if (length(r$times)) {
      times[[length(times) + 1L]] <- r$times
      states[[length(states) + 1L]] <- r$states
      found <- found + length(r$times)
    }
    taken <- round(r$time / step) - skip
    end <- r$time
    stopped <- finish(r)
    took <- proc.time()[[3L]] - started
    if (took < 0.05) size <- min(size * 2, .Machine$integer.max) else if (took > 0.2)
      size <- max(1, size %/% 2)
    if (show) cli::cli_progress_update(set = if (is.finite(want)) found else taken, id = bar)
  }
  result(if (length(times)) unlist(times) else double(),
         if (length(states)) do.call(rbind, states) else double(), end)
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

#' @export
print.rozuz_poincare <- function(x, ...) {
  vars <- colnames(x$states)
  cat("<rozuz Poincar\u00e9 section> ", nrow(x$states), " crossings of ",
      describe_plane(x$plane, vars, x$offset), " (", direction_words(x$direction), ")\n",
      sep = "")
  cat("  model: ", x$model$name, ", ", x$method, " with step ", format(x$step),
      ", t in [", format(x$transient), ", ", format(x$end), "]\n", sep = "")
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
                 plane = describe_plane(object$plane, colnames(s), object$offset)),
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

#' @export
plot.rozuz_poincare <- function(x, ...) {
  vars <- colnames(x$states)
  # the variable the plane fixes says nothing on the section
  fixed <- which.max(abs(x$plane))
  free <- vars[-fixed]
  s <- x$states
  main <- describe_plane(x$plane, vars, x$offset)
  if (length(free) == 1L) {
    v <- s[, free]
    k <- length(v)
    plot_call(graphics::plot, list(...), x = v[-k], y = v[-1L], xlab = paste0(free, "[k]"),
              ylab = paste0(free, "[k+1]"), pch = 20, cex = 0.5, main = main)
  } else if (length(free) == 2L) {
    plot_call(graphics::plot, list(...), x = s[, free[1L]], y = s[, free[2L]],
              xlab = free[1L], ylab = free[2L], pch = 20, cex = 0.5, main = main)
  } else {
    plot_call(graphics::pairs, list(...), x = s[, free, drop = FALSE], pch = 20, cex = 0.5,
              main = main)
  }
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
#' component, as a diverging map does. The map has no inverse; its Jacobian
#' ([model_jacobian()] with `numeric = TRUE`, and the one the analyses use)
#' is by central differences of the map with the step \eqn{2^{-17}
#' \max(1, |x_j|)}{2^-17 max(1, |x_j|)} along variable \eqn{j}.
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
#'   gives up finding a crossing.
#' @return A model (class `rozuz_model`) with type `"Poincare map"` and the
#'   field `section`: a list of `plane` (one coefficient per variable of the
#'   flow), `offset`, `direction`, `step`, `method` and `max_time`.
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
                       max_time = 1e4 * step) {
  check_model(m)
  if (!is_flow(m))
    stopf("model '%s' is a map: a Poincar\u00e9 map needs a flow", .subset2(m, "name"))
  if (length(.subset2(m, "variables")) < 2L)
    stopf("a Poincar\u00e9 map needs a flow of at least two variables")
  if (isTRUE(.subset2(m, "forced")))
    stopf(paste("'%s' is forced: its return to a plane depends on the time it starts at, so it",
                "is no map of the plane; stroboscopic_map() gives its map over one forcing",
                "period"), .subset2(m, "name"))
  if (missing(step)) stopf("give the step size 'step'")
  section <- list(plane = section_plane(m, plane), offset = section_offset(offset),
                  direction = section_direction(direction),
                  step = check_real(step, "step", positive = TRUE), method = method,
                  max_time = check_real(max_time, "max_time", positive = TRUE))
  stepper_index(method)
  map_of_flow(m, section = section)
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
  rz(.Call(C_rozuz_poincare_map, flow_ptr, section$plane, section$offset, section$direction,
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
#' is by central differences of the map, as for [return_map()].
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
