#' Bifurcation diagram of a map
#'
#' Sweeps one parameter of a discrete map over a list of values. For each
#' value the orbit of `var` is iterated, the first `transient` iterates are
#' discarded, and the variable `record` is kept along the next `keep` iterates.
#' Plotted against the parameter, the kept values draw the classic
#' bifurcation diagram: one point for a fixed point, two for a 2-cycle, a
#' band for chaos.
#'
#' Every value starts again from `var`, so the columns are independent of
#' each other and of the order of `values`. With `continue = TRUE` each value
#' starts instead from the last state of the value before it, in the order
#' of `values`: the orbit follows its attractor as the parameter moves, so
#' an increasing `values` sweeps up and a decreasing one down, and
#' `c(up, rev(up))` shows hysteresis in one diagram. A value whose orbit
#' failed or ended on a state that is not finite hands the next value `var`
#' instead. A flow is refused: its vector field is not a map.
#'
#' `var` may be a matrix of start states, one row each: every start is swept
#' on its own (and continued on its own), so that coexisting attractors show
#' side by side, drawn in distinct colours.
#'
#' A value at which an evaluation fails (a Lua error in `f`, or a result
#' that is not a number) is a failed point: its column is `NA` and its entry
#' of `failed` is `TRUE`, and the sweep gives one warning that says how many
#' values failed and quotes the script's message at the first of them. When
#' every value fails, there is no diagram: the first failure is raised as an
#' error of its kind (a script error with the script's message, say).
#'
#' The sweep computes on a copy of the model of its own, and every value
#' draws its random numbers from a stream of its own, seeded from `seed` and
#' the value's position in `values`. Without a `seed`, one is drawn from R's
#' generator, so [set.seed()] makes the diagram reproducible and two calls of
#' a stochastic model give two realisations. The generator of `m`, which
#' [model_seed()] seeds, is left alone. A map that never draws
#' random numbers has its values computed several at a time (under LuaJIT),
#' their evaluations of `f` interleaved, with the results of one value at a
#' time, bit for bit; so `f` should keep no state of its own between calls.
#'
#' With `cl`, the values are split into contiguous chunks over a
#' [parallel][parallel::makeCluster] cluster (or that many local workers),
#' each worker loading the model from its script once. Since a value's
#' stream depends on its position alone, the result is the serial one, bit
#' for bit, for any number of workers, and for stochastic models too (as
#' long as `f` keeps no state of its own between calls). With `continue =
#' TRUE` the values follow one another, so each start's sweep runs on one
#' worker, and a cluster helps only with several starts.
#'
#' @param m A model made by [model()]: a map.
#' @param par The parameter values. The swept parameter(s) may be left out.
#' @param var The start point, or a matrix of start points, one row each,
#'   its columns named by the variables (or in model order).
#' @param vary The name of the parameter to sweep.
#' @param values The values it takes, in order.
#' @param record The name of the variable to record; the first by default.
#' @param transient The number of iterations discarded for each value.
#' @param keep The number of states kept (recorded) for each value.
#' @param continue `FALSE` to start every value from `var`; `TRUE` to start
#'   each value from the last state of the value before it.
#' @param cl `NULL` to run here, a cluster from [parallel::makeCluster()],
#'   a number of local worker processes, at most the cores of this machine,
#'   `"future"` for the workers of the current `future::plan()` or `"mirai"`
#'   for the daemons set with `mirai::daemons()`; see [rozuz-clusters] for
#'   what an interrupt or a failing worker leaves.
#' @param progress `TRUE` for a progress bar, `FALSE` for none, `NA` for one
#'   in interactive sessions.
#' @param seed `NULL`, or a whole number from which the random stream of
#'   every swept point is derived.
#' @param x A result of `bifurcation()`.
#' @param col,xlab,ylab,main Graphical parameters, as in [plot()]; the
#'   default title names the model and the values of the other parameters.
#'   With several starts, `col` gives one colour each (colour-blind safe
#'   colours by default), named in a key under the diagram.
#' @param pch `NULL` (default) to draw the diagram as an image at the
#'   device's resolution (200 pixels per inch on a vector device such as
#'   [pdf()]); a plotting symbol to draw every state with [points()] instead.
#' @param density With `pch = NULL`: shade each pixel by the number of states
#'   in it, relative to the fullest pixel of its column, so that a chaotic
#'   band shows its density; `FALSE` for every pixel that holds a state in
#'   full `col`.
#' @param row.names,optional,... Passed on, or ignored.
#' @param object A result of `bifurcation()`.
#' @return An object of class `rozuz_bifurcation`: a list with `values`,
#'   `states` (a `keep` x `length(values)` matrix, column `i` for `values[i]`;
#'   with a matrix `var`, a `keep` x `length(values)` x starts array),
#'   `parameter` and `variable` (the names), `transient`, `keep`, `failed` (a
#'   logical vector, `TRUE` for the values that failed, whose columns are
#'   `NA`; with a matrix `var`, a values x starts matrix), `model` (its name),
#'   `par` (the parameter values, the swept one `NA`), `starts` (the matrix of
#'   start states, `NULL` for a vector `var`) and `continue`.
#'   `as.data.frame()` gives it in long form, one row per recorded state:
#'   columns `value` (of the parameter), `start` (the row of `var`, for a
#'   matrix `var`), `iteration` (1 to `keep`, counted after the transient)
#'   and `state`. `summary()` gives the range of the finite states at each
#'   value (and start), a data frame `ranges` with `value`, `start` (for a
#'   matrix `var`), `min`, `max`, `nonfinite` (states that are not finite
#'   numbers) and `failed`.
#'   `plot()` draws the diagram as an image at the device's resolution, so a
#'   million states draw in well under a second, and shades it by density;
#'   each start in a colour of its own.
#' @seealso [period_map()] for two parameters at once.
#' @examples
#' m <- model(file = model_example("logistic"))
#' bd <- bifurcation(m, var = c(x = 0.5), vary = "r",
#'                   values = seq(2.8, 4, length.out = 300), transient = 200, keep = 50)
#' plot(bd)
#' head(as.data.frame(bd))
#' summary(bd)
#' # period 2 at r = 3.2: two points, visited in turn
#' bifurcation(m, var = 0.5, vary = "r", values = 3.2, keep = 4)$states
#' # a map with two coexisting attractors, x and -x: two starts, continued
#' cubic <- model("
#'   name = 'cubic'
#'   description = 'x -> r x - x^3'
#'   type = 'D'
#'   parameters = {'r'}
#'   variables = {'x'}
#'   function f(r, x) return r * x - x^3 end
#' ")
#' both <- bifurcation(cubic, var = rbind(c(x = 0.5), c(x = -0.5)), vary = "r",
#'                     values = seq(1.2, 2.2, length.out = 200), transient = 200,
#'                     keep = 20, continue = TRUE)
#' plot(both)
#' @export
bifurcation <- function(m, par, var, vary, values, record = NULL, transient = 500, keep = 100,
                        continue = FALSE, cl = NULL, progress = NA, seed = NULL) {
  check_model(m)
  refuse_flow(m, "bifurcation")
  refuse_forced(m, "bifurcation")
  vary <- check_names(vary, .subset2(m, "parameters"), 1L, "vary", "parameter")
  values <- check_values(values, "values")
  par <- sweep_par(m, if (missing(par)) NULL else par, vary)
  several <- !missing(var) && is.matrix(var)
  starts <- if (several) start_rows(m, var) else matrix(model_var(m, var), 1L)
  variables <- .subset2(m, "variables")
  if (is.null(record)) record <- variables[1L]
  record <- check_names(record, variables, 1L, "record", "variable")
  transient <- check_count(transient, "transient")
  n <- check_count(keep, "keep")
  chain <- check_flag(continue, "continue")
  nv <- length(values)
  ns <- nrow(starts)
  if (as.double(nv) * ns * n > 2^52)
    stopf("'values' and 'keep' ask for more states than an R vector holds")
  check_memory("bifurcation", as.double(nv) * ns * n * 8)
  base <- draw_seed(seed)
  # the points are numbered start by start, the values in order within
  # each; a chain is one start's values, computed in one piece
  chunks <- sweep_chunks(sweep_model(m, cl), if (chain) ns else nv * ns, bifurcation_chunk,
                         par = par, starts = starts, vary = match(vary, names(par)) - 1L,
                         values = values, record = match(record, variables) - 1L,
                         transient = transient, keep = n, chain = chain, base = base, cl = cl,
                         progress = progress, label = "bifurcation")
  failed <- logical(nv * ns)
  failed[unlist(lapply(chunks, `[[`, "failed"))] <- TRUE
  failure <- if (any(failed)) first_failure(chunks)
  # one chunk (a serial sweep) is the result itself: taken out of its list,
  # whose reference would make dim() below copy it
  if (length(chunks) == 1L) {
    states <- chunks[[1L]]$states
    chunks[[1L]]["states"] <- list(NULL)
  } else states <- do.call(c, c(list(double()), lapply(chunks, `[[`, "states")))
  chunks <- NULL
  dim(states) <- if (several) c(n, nv, ns) else c(n, nv)
  if (any(failed)) {
    first <- which(failed)[1L] - 1L
    where <- sprintf("%s = %s", vary, format(values[first %% nv + 1L]))
    if (several) where <- sprintf("%s from start %d", where, first %/% nv + 1L)
    report_failed(sum(failed), nv * ns,
                  if (several) "points (values and starts)" else "values", where, failure)
  }
  if (several) dim(failed) <- c(nv, ns)
  structure(list(values = values, states = states, parameter = vary, variable = record,
                 transient = transient, keep = n, failed = failed, model = .subset2(m, "name"),
                 par = replace(par, vary, NA_real_),
                 starts = if (several) starts, continue = chain),
            class = "rozuz_bifurcation")
}

# The start states of a matrix `var`, one row each, matched to the model's
# variables by column name (or in model order) as a vector `var` is.
start_rows <- function(m, var) {
  variables <- .subset2(m, "variables")
  if (!is.numeric(var) || !nrow(var))
    stopf("'var' as a matrix must be numeric, with a row (a start state) or more")
  rows <- lapply(seq_len(nrow(var)), function(i) {
    v <- var[i, ]
    names(v) <- colnames(var)
    match_values(v, variables, "var", "state values")
  })
  out <- matrix(unlist(rows), nrow(var), length(variables), byrow = TRUE,
                dimnames = list(rownames(var), variables))
  out
}

# Arguments are named apart from sweep_chunks()'s own (m, n, fun, cl, ...).
# `idx` numbers points, (start - 1) * length(values) + the value's position,
# or for a chain the starts.  A point's stream is seeded by its number, so
# the first start's points are seeded as a diagram from one start is.
bifurcation_chunk <- function(m, idx, par, starts, vary, values, record, transient, keep, chain,
                              base) {
  nv <- length(values)
  points <- if (chain) lapply(idx, function(s) (s - 1) * nv + seq_len(nv))
            else unname(split(idx, (idx - 1L) %/% nv))
  ptr <- model_ptr(m)
  states <- vector("list", length(points))
  failed <- NULL
  failure <- NULL
  for (g in seq_along(points)) {
    at <- points[[g]]
    # a group is one start's values in order: its seeds follow from the
    # number of its first point, in the binding
    out <- rz(.Call(C_rozuz_sweep_bifurcation, ptr, record, private_copy(par),
                    starts[(at[1L] - 1) %/% nv + 1, ], vary,
                    values[(at[1L] - 1) %% nv + seq_along(at)], transient, keep, base,
                    as.double(at[1L] - 1), as.integer(chain)))
    bad <- attr(out, "failed")
    if (length(bad)) {
      failed <- c(failed, at[bad])
      if (is.null(failure)) failure <- attr(out, "failure")
    }
    attributes(out) <- NULL
    # a list would keep a reference to the whole result: dim() would copy it
    if (length(points) > 1L) states[[g]] <- out
  }
  list(states = if (length(points) == 1L) out else unlist(states), failed = failed,
       failure = failure)
}

# bifurcation() and period_map() iterate maps: the vector field of a flow is
# no map.
refuse_flow <- function(m, fun) {
  if (is_flow(m))
    stopf("%s() needs a map, and model '%s' is a flow", fun, .subset2(m, "name"))
}

# The one warning of a sweep whose points failed: how many, and the
# script's message at the first of them (`where` it happened, when given).
# When every point failed there is nothing to show: the first failure is
# raised as the error of its kind, as one evaluation would raise it.
report_failed <- function(failed, total, what, where, failure) {
  text <- trimws(if (inherits(failure, "rozuz_failure")) failure$text
                 else conditionMessage(failure))
  at <- if (is.null(where)) "" else paste0(", at ", where)
  if (failed >= total)
    report_failure(failure, if (total == 1L) sprintf("the sweep failed%s: %s", at, text)
                            else sprintf("all %d %s failed; the first failure%s: %s",
                                         total, what, at, text))
  warning(sprintf("%d of %d %s failed and are NA; the first failure%s: %s", failed, total,
                  what, at, text), call. = FALSE)
}

first_failure <- function(chunks) {
  Filter(Negate(is.null), lapply(chunks, `[[`, "failure"))[[1L]]
}

#' Period map of a map over two parameters
#'
#' Sweeps two parameters of a discrete map over a grid of value pairs. For
#' each pair the orbit of `var` is iterated past a transient, and the
#' `max_period` states after it are kept. The period is the least `p` up to
#' `max_period` with which the orbit returns: every kept state `x[n]` is
#' within `return_tol` of `x[n + p]` (no coordinate differs by more), so
#' `2 * max_period` iterates after the transient are examined. An orbit
#' settled on a cycle of period `p` has period `p`. An orbit that does not
#' return with any `p` up to `max_period` has no period (outcome `"none"`,
#' period `max_period`): chaos, quasi-periodicity, a longer cycle, or an
#' orbit that has not settled within the transient.
#'
#' Near a bifurcation the orbit settles slowly: near a period doubling its
#' distance to the cycle shrinks by a factor close to 1 at each turn. The
#' boundaries between periods then show as a rim of `"none"`, where the
#' orbit does not come back within `return_tol` yet, and can show a thinner
#' rim of twice the period, where it comes back within `return_tol` after
#' two turns but not after one. A longer transient resolves the boundaries.
#'
#' An orbit escapes when one of the states examined has a coordinate that is
#' infinite or not a number: it has no period, whatever its other
#' coordinates do. A pair at which an evaluation fails is a failed point; the
#' sweep gives one warning that says how many pairs failed and quotes the
#' script's message at the first of them (in the order of the first
#' parameter's values, then of the second's). When every pair fails, the
#' first failure is raised as an error of its kind instead. Escaped and
#' failed points have an `NA` period.
#'
#' Every pair starts again from `var`, with a random stream of its own
#' derived from `seed` and its place in the grid; `cl` spreads the grid over
#' a cluster as in [bifurcation()], with the same result, and pairs are
#' computed several at a time as values are there. Flows are refused.
#'
#' @inheritParams bifurcation
#' @param var The start point.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Passed on to [image()].
#' @param vary The names of the two parameters to sweep.
#' @param values A list of two numeric vectors: the values of the two swept
#'   parameters (named by them, or in the order of `vary`).
#' @param max_period The longest period looked for, at least 1: the number
#'   of states kept for each pair, each of which must return.
#' @param return_tol The distance within which a state counts as returned to an
#'   earlier one (two states are the same): no coordinate differs by more. The
#'   default, `1e-8`, is well above the rounding of states of order 1 and
#'   small enough that an orbit still closing in on its cycle is not taken
#'   for one.
#' @param x,object A result of `period_map()`.
#' @param row.names,optional Ignored.
#' @param legend `TRUE` to draw the key of the classes present.
#' @return An object of class `rozuz_period_map`: a list with `periods` (an
#'   integer matrix, `[i, j]` for the `i`-th value of the first parameter and
#'   the `j`-th of the second, the orientation [image()] expects), `outcome`
#'   (a factor with the same dimensions and the levels `"period"`: the orbit
#'   returns with that period; `"none"`: it does not return with any period up to
#'   `max_period`, the period then being `max_period`; `"escaped"` and
#'   `"failed"`, whose periods are `NA`),
#'   `values` (the two vectors, named by the parameters), `parameters`,
#'   `max_period`, `transient`, `return_tol`, `model` (its name) and `par` (the
#'   parameter values, the swept ones `NA`). `plot()` draws the map with a
#'   colour for each of the periods 1, 2, 3 and 4 and for each of the bins
#'   5-8, 9-16, 17-32, ... (colour-blind safe colours first), and one each
#'   for no period up to `max_period` (chaotic, quasi-periodic or longer
#'   orbits: black), for escaped (grey) and for failed (white) points, with
#'   a key of the classes present under the map; `summary()` gives the share of the grid taken by each period and
#'   by each of the other outcomes, as a data frame `shares` with columns
#'   `period`, `outcome`, `cells` and `share`. `as.data.frame()` gives one row
#'   per value pair, the first parameter varying fastest: a column for each
#'   parameter, named by it, then `period` and `outcome` (as text).
#' @examples
#' m <- model(file = model_example("henon"))
#' pm <- period_map(m, var = c(x = 0, y = 0), vary = c("a", "b"),
#'                  values = list(a = seq(0, 1.4, length.out = 40),
#'                                b = seq(-0.3, 0.3, length.out = 30)),
#'                  transient = 200, max_period = 16)
#' plot(pm)
#' summary(pm)
#' head(as.data.frame(pm))
#' @seealso [bifurcation()] for one parameter.
#' @export
period_map <- function(m, par, var, vary, values, transient = 500, max_period = 32,
                       return_tol = 1e-8,
                       cl = NULL, progress = NA, seed = NULL) {
  check_model(m)
  refuse_flow(m, "period_map")
  refuse_forced(m, "period_map")
  vary <- check_names(vary, .subset2(m, "parameters"), 2L, "vary", "parameter")
  values <- check_value_list(values, vary)
  par <- sweep_par(m, if (missing(par)) NULL else par, vary)
  var <- model_var(m, var)
  transient <- check_count(transient, "transient")
  max_period <- check_count(max_period, "max_period", min = 1L)
  eps <- check_real(return_tol, "return_tol")
  base <- draw_seed(seed)
  n1 <- length(values[[1L]])
  n2 <- length(values[[2L]])
  # the result, and the 2 * max_period states of a pair
  check_memory("period_map", as.double(n1) * n2 * 4,
               2 * as.double(max_period) * length(var) * 8)
  # chunks along the longer side, so that a thin grid still spreads out
  along <- if (n1 >= n2) 1L else 2L
  # A sweep in several chunks (on a cluster, or with a bar) gets each point
  # back as one byte, and the result is made once from them: the chunks'
  # matrices and the result's would be twice the result.
  packed <- (!is.null(cl) || check_progress(progress)) && max_period <= packed_max_period
  chunks <- sweep_chunks(sweep_model(m, cl), c(n1, n2)[along], period_chunk, along = along,
                         par = par, var = var, vary = match(vary, names(par)) - 1L,
                         values = values, transient = transient, max_period = max_period,
                         eps = eps, base = base, packed = packed, cl = cl,
                         progress = progress, label = "period map")
  # each chunk's matrices are made in the binding as the result holds them:
  # one chunk (a serial sweep) is the result itself
  if (packed) {
    made <- rz(.Call(C_rozuz_period_unpack, chunks, n1, n2, along, max_period))
    periods <- made$periods
    outcome <- made$outcome
    made <- NULL
  } else if (length(chunks) == 1L) {
    periods <- chunks[[1L]]$periods
    outcome <- chunks[[1L]]$outcome
  } else {
    periods <- matrix(NA_integer_, n1, n2)
    codes <- periods
    # filled and classed in place: the chunks' factors give their codes
    for (ch in chunks) {
      if (along == 1L) {
        periods[ch$idx, ] <- ch$periods
        codes[ch$idx, ] <- ch$outcome
      } else {
        periods[, ch$idx] <- ch$periods
        codes[, ch$idx] <- ch$outcome
      }
    }
    attr(codes, "levels") <- period_outcomes
    class(codes) <- "factor"
    outcome <- codes
    codes <- NULL
  }
  nfailed <- sum(vapply(chunks, `[[`, 0, "failed"))
  if (nfailed > 0) {
    # the first in the order of the first parameter's values, then the second's
    firsts <- vapply(chunks, `[[`, 0, "first")
    k <- which.min(firsts)
    i <- firsts[k] %/% n2 + 1
    j <- firsts[k] %% n2 + 1
    report_failed(nfailed, n1 * n2, "value pairs",
                sprintf("%s = %s, %s = %s", vary[1L], format(values[[1L]][i]), vary[2L],
                        format(values[[2L]][j])), chunks[[k]]$failure)
  }
  structure(list(periods = periods, values = values, parameters = vary,
                 max_period = max_period, transient = transient, return_tol = eps,
                 outcome = outcome,
                 model = .subset2(m, "name"), par = replace(par, vary, NA_real_)),
            class = "rozuz_period_map")
}

period_outcomes <- c("period", "none", "escaped", "failed")

# The largest max_period whose maps travel packed, a byte a point.
packed_max_period <- 252L

# The counts and outcomes for a chunk of one side of the grid, as rows
# (along = 1) or columns (along = 2) of the [i, j] matrix, and its failures.
# The points of the grid are numbered (i - 1) * n2 + j - 1, the second
# parameter fastest; the binding seeds each from its number.
period_chunk <- function(m, idx, along, par, var, vary, values, transient, max_period, eps,
                         base, packed = FALSE) {
  v1 <- values[[1L]]
  v2 <- values[[2L]]
  n2 <- length(v2)
  off <- idx[1L] - 1
  if (along == 1L) v1 <- v1[idx] else v2 <- v2[idx]
  index <- if (along == 1L) c(off, 0, n2) else c(0, off, n2)
  out <- rz(.Call(C_rozuz_sweep_period_map, model_ptr(m), private_copy(par), var, vary,
                  v1, v2, transient, max_period, eps, base, as.double(index), packed))
  out$idx <- idx
  out
}

# The binding writes the swept values into the vector it is given, so it
# gets a vector no R variable shares.
private_copy <- function(x) {
  y <- double(length(x))
  y[] <- x
  y
}

# Names of `k` distinct parameters (or variables) of the model.
check_names <- function(x, names, k, arg, what) {
  if (!is.character(x) || length(x) != k || anyNA(x))
    stopf("'%s' must be %s of the model's %ss (%s)", arg,
          if (k == 1L) "the name of one" else sprintf("the names of %d", k), what,
          if (length(names)) quote_names(names) else "it has none")
  bad <- !x %in% names
  if (any(bad))
    stopf("'%s' names %s, which the model does not have (its %ss: %s)", arg,
          quote_names(x[bad]), what, if (length(names)) quote_names(names) else "none")
  if (anyDuplicated(x)) stopf("'%s' names %s twice", arg, quote_names(x[duplicated(x)]))
  x
}

check_values <- function(x, arg) {
  if (!is.numeric(x) || !is.null(dim(x)))
    stopf("'%s' must be a numeric vector, not %s", arg, describe_type(x))
  x <- as.double(x)
  bad <- which(!is.finite(x))
  if (length(bad))
    stopf("'%s' has non-finite values (at %s)", arg,
          paste(utils::head(bad, 5L), collapse = ", "))
  x
}

check_value_list <- function(values, vary) {
  if (!is.list(values) || length(values) != 2L)
    stopf("'values' must be a list of two numeric vectors, for %s", quote_names(vary))
  keys <- names(values)
  if (!is.null(keys) && !all(keys == "")) {
    if (!setequal(keys, vary) || anyDuplicated(keys))
      stopf("'values' must be named by the swept parameters %s, not %s", quote_names(vary),
            quote_names(keys))
    values <- values[vary]
  }
  for (k in 1:2)
    values[[k]] <- check_values(values[[k]], sprintf("values$%s", vary[k]))
  names(values) <- vary
  values
}

# The parameter vector in model order.  Values of the swept parameters may be
# left out of a named (or missing) `par`: they are overwritten anyway.
sweep_par <- function(m, par, vary) {
  names <- .subset2(m, "parameters")
  if (is.null(par) || (is.numeric(par) && !is.null(names(par)))) {
    absent <- setdiff(vary, names(par))
    par <- c(par, stats::setNames(rep(0, length(absent)), absent))
  }
  out <- match_values(par, names, "par", "parameter values")
  names(out) <- names
  out
}

#' @export
print.rozuz_bifurcation <- function(x, ...) {
  v <- x$values
  cat("<rozuz bifurcation diagram> ", x$variable, " against ", x$parameter, "\n", sep = "")
  cat("  ", length(v), " values", if (length(v)) sprintf(" in [%s, %s]",
      format(min(v)), format(max(v))), ", transient ", x$transient, ", ", x$keep,
      " kept each\n", sep = "")
  if (!is.null(x$starts) || isTRUE(x$continue))
    cat("  ", if (is.null(x$starts)) "one start" else sprintf("%d starts", nrow(x$starts)),
        if (isTRUE(x$continue)) ", each value continuing from the last state of the one before",
        "\n", sep = "")
  invisible(x)
}

# The labels of the starts of a diagram: their row names, or their states.
start_labels <- function(starts) {
  if (!is.null(rownames(starts))) return(rownames(starts))
  apply(starts, 1L, function(v)
    paste(colnames(starts), format(signif(v, 4), trim = TRUE, drop0trailing = TRUE),
          sep = " = ", collapse = ", "))
}

#' @rdname bifurcation
#' @export
plot.rozuz_bifurcation <- function(x, col = "black", pch = NULL, xlab = x$parameter,
                                   ylab = x$variable, main = NULL, density = TRUE, ...) {
  ns <- if (is.null(x$starts)) 1L else nrow(x$starts)
  # each start in a colour of its own, with a key
  if (ns > 1L && missing(col))
    col <- if (ns <= 8L) grDevices::palette.colors(ns, "Okabe-Ito")
           else grDevices::hcl.colors(ns, "Dark 3")
  col <- rep_len(col, ns)
  px <- rep(x$values, each = x$keep)
  py <- as.vector(x$states)
  keep <- is.finite(py)
  xr <- if (length(px)) range(px) else c(0, 1)
  yr <- if (any(keep)) range(py[keep]) else c(0, 1)
  if (ns > 1L) {
    labels <- start_labels(x$starts)
    old <- graphics::par(no.readonly = TRUE)["mar"]
    on.exit(graphics::par(old))
    with_bottom_key(key_lines(c("start", labels)))
  }
  dots <- list(...)
  plot_call(graphics::plot.default, dots, x = NA, type = "n", xlim = xr, ylim = yr,
            xlab = xlab, ylab = ylab)
  per <- length(px)
  for (s in seq_len(ns)) {
    k <- (s - 1L) * per + seq_len(per)
    k <- k[keep[k]]
    if (is.null(pch)) draw_density(px[k - (s - 1L) * per], py[k], col[s], density)
    else graphics::points(px[k - (s - 1L) * per], py[k], pch = pch, col = col[s])
  }
  # over the picture's edge pixels
  if (frame_wanted(dots)) graphics::box()
  plot_title(main, x$model, "bifurcation diagram", x$par)
  if (ns > 1L) key_below(labels, col, title = "start")
  invisible(x)
}

#' @rdname bifurcation
#' @export
as.data.frame.rozuz_bifurcation <- function(x, row.names = NULL, optional = FALSE, ...) {
  nv <- length(x$values)
  if (is.null(x$starts))
    return(data.frame(value = rep(x$values, each = x$keep),
                      iteration = rep(seq_len(x$keep), nv),
                      state = as.vector(x$states), row.names = row.names))
  ns <- nrow(x$starts)
  data.frame(value = rep(rep(x$values, each = x$keep), ns),
             start = rep(seq_len(ns), each = x$keep * nv),
             iteration = rep(seq_len(x$keep), nv * ns),
             state = as.vector(x$states), row.names = row.names)
}

#' @rdname bifurcation
#' @export
summary.rozuz_bifurcation <- function(object, ...) {
  nv <- length(object$values)
  ns <- if (is.null(object$starts)) 1L else nrow(object$starts)
  s <- matrix(object$states, object$keep, nv * ns)
  fin <- is.finite(s)
  # the range of the finite states recorded at each value (and start)
  end <- function(f) vapply(seq_len(nv * ns), function(i) {
    v <- s[fin[, i], i]
    if (length(v)) f(v) else NA_real_
  }, 0)
  ranges <- data.frame(value = rep(object$values, ns), min = end(min), max = end(max),
                       nonfinite = as.integer(colSums(!fin)),
                       failed = as.vector(object$failed) %in% TRUE)
  if (!is.null(object$starts))
    ranges <- cbind(ranges[1L], start = rep(seq_len(ns), each = nv), ranges[-1L])
  structure(
    list(ranges = ranges, parameter = object$parameter, variable = object$variable,
         transient = object$transient, keep = object$keep),
    class = "summary.rozuz_bifurcation")
}

#' @export
print.summary.rozuz_bifurcation <- function(x, digits = 4L, ...) {
  r <- x$ranges
  ns <- if (is.null(r$start)) 1L else max(1L, r$start)
  cat("Bifurcation diagram of ", x$variable, " against ", x$parameter, ": ", nrow(r) %/% ns,
      " values", if (!is.null(r$start)) sprintf(" from %d starts", ns), ", ", x$keep,
      " kept each after a transient of ", x$transient, "\n", sep = "")
  if (nrow(r)) {
    ok <- !is.na(r$min)
    if (any(ok))
      cat("  ", x$variable, " from ", format(min(r$min[ok]), digits = digits), " to ",
          format(max(r$max[ok]), digits = digits), "; widest at ", x$parameter, " = ",
          format(r$value[ok][which.max(r$max[ok] - r$min[ok])], digits = digits), "\n",
          sep = "")
    if (any(r$failed)) cat("  ", sum(r$failed), " values failed\n", sep = "")
    if (nrow(r) <= 20L) print(r, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' @export
print.rozuz_period_map <- function(x, ...) {
  cat("<rozuz period map> ", x$parameters[1L], " x ", x$parameters[2L], ": ",
      nrow(x$periods), " x ", ncol(x$periods), " values, max period ", x$max_period,
      "\n", sep = "")
  invisible(x)
}

#' @rdname period_map
#' @export
plot.rozuz_period_map <- function(x, legend = TRUE, xlab = x$parameters[1L],
                                  ylab = x$parameters[2L], main = NULL, ...) {
  v1 <- x$values[[1L]]
  v2 <- x$values[[2L]]
  # image() wants increasing coordinates: sort, and keep the first of equal values
  o1 <- order(v1)
  o1 <- o1[!duplicated(v1[o1])]
  o2 <- order(v2)
  o2 <- o2[!duplicated(v2[o2])]
  z <- period_colour_classes(period_classes(x)[o1, o2, drop = FALSE], x$max_period)
  pal <- period_colours(nrow(period_bins(x$max_period)))
  present <- sort(unique(as.vector(z)))
  key <- period_key(present, x$max_period)
  old <- graphics::par(no.readonly = TRUE)["mar"]
  on.exit(graphics::par(old))
  if (legend) with_bottom_key(key_lines(c("period", key$labels)))
  if (length(z)) {
    # a raster leaves no hairline gaps between cells on an evenly spaced grid
    even <- function(v) length(v) < 3L || diff(range(diff(v))) <= 1e-6 * diff(range(v))
    args <- list(...)
    if (is.null(args$useRaster)) args$useRaster <- even(v1[o1]) && even(v2[o2])
    do.call(graphics::image, c(list(v1[o1], v2[o2], z, col = pal,
                                    breaks = seq_along(c(pal, 0)) - 0.5,
                                    xlab = xlab, ylab = ylab), args))
    if (frame_wanted(args)) graphics::box()
  } else {
    graphics::plot.new()
    graphics::title(xlab = xlab, ylab = ylab)
  }
  plot_title(main, x$model, "periods", x$par)
  if (legend) key_below(key$labels, key$fill, title = "period")
  invisible(x)
}

#' @rdname period_map
#' @export
as.data.frame.rozuz_period_map <- function(x, row.names = NULL, optional = FALSE, ...) {
  grid <- expand.grid(x$values, KEEP.OUT.ATTRS = FALSE)
  names(grid) <- x$parameters
  grid$period <- as.vector(x$periods)
  grid$outcome <- if (is.null(x$outcome)) NA_character_ else as.character(x$outcome)
  grid
}

#' @rdname period_map
#' @export
summary.rozuz_period_map <- function(object, ...) {
  P <- object$max_period
  z <- as.vector(period_classes(object))
  counts <- table(factor(z, levels = sort(unique(z))))
  class <- as.integer(names(counts))
  out <- data.frame(period = ifelse(class <= P + 1L, pmin(class, P), NA_integer_),
                    outcome = period_outcomes[pmin(pmax(class - P + 1L, 1L), 4L)],
                    cells = as.vector(counts),
                    share = if (length(z)) as.vector(counts) / length(z) else double())
  structure(list(shares = out, max_period = P, parameters = object$parameters,
                 cells = length(z)),
            class = "summary.rozuz_period_map")
}

#' @export
print.summary.rozuz_period_map <- function(x, ...) {
  cat("Periods over ", x$cells, " value pairs of ", x$parameters[1L], " and ",
      x$parameters[2L], "\n", sep = "")
  s <- x$shares
  if (!nrow(s)) return(invisible(x))
  label <- ifelse(s$outcome == "period", as.character(s$period), s$outcome)
  label[s$outcome == "none"] <- sprintf("none up to %d", x$max_period)
  print(data.frame(period = label, cells = s$cells,
                   share = sprintf("%.1f%%", 100 * s$share)),
        row.names = FALSE, right = TRUE)
  invisible(x)
}

# Each point's class for the plot and the summary: its period 1 ...
# max_period, then max_period + 1 for no period up to max_period,
# max_period + 2 for escaped and max_period + 3 for failed.  A result made
# before outcomes were kept reads a count of max_period as no period.
period_classes <- function(x) {
  P <- x$max_period
  z <- x$periods
  outcome <- x$outcome
  if (is.null(outcome)) {
    z[z >= P] <- P + 1L
    return(z)
  }
  code <- as.integer(outcome)
  z[code == 2L] <- P + 1L
  z[code == 3L] <- P + 2L
  z[code == 4L] <- P + 3L
  z
}
