# Attractors found from recurrences on a grid over a box of the state space,
# in any dimension, for maps, flows and maps made from flows: the finder,
# basin fractions, the boundary measures and the continuation over a
# parameter.

attract_defaults <- list(recurrences = 100, hits = 2, escape = 20, locate = 1000, budget = 1e5)

# The box as two vectors in model order, from a named list of ranges that
# covers every variable.
check_box <- function(box, vars) {
  if (!is.list(box) || is.null(names(box)) || !all(nzchar(names(box))))
    stopf("'box' must be a named list of ranges, one for each variable (%s)", quote_names(vars))
  extra <- setdiff(names(box), vars)
  if (length(extra))
    stopf("'box' has %s, which the model does not have (its variables: %s)",
          quote_names(extra), quote_names(vars))
  missing <- setdiff(vars, names(box))
  if (length(missing)) stopf("'box' lacks a range for %s", quote_names(missing))
  r <- vapply(vars, function(v) check_limits(box[[v]], sprintf("box$%s", v)), double(2))
  list(lo = r[1L, ], hi = r[2L, ])
}

check_control <- function(control) {
  if (!is.list(control) || (length(control) && (is.null(names(control)) ||
                                                  !all(names(control) %in% c(names(attract_defaults), "cells")))))
    stopf("'control' must be a list with entries among %s",
          quote_names(c(names(attract_defaults), "cells")))
  out <- utils::modifyList(attract_defaults, control[setdiff(names(control), "cells")])
  for (key in c("recurrences", "hits", "escape", "locate")) out[[key]] <- check_count(out[[key]], sprintf("control$%s", key), min = 1)
  b <- out$budget
  if (!is.numeric(b) || length(b) != 1L || !is.finite(b) || b < 1 || b != round(b) || b > 2^53)
    stopf("'control$budget' must be a whole number of at least 1")
  out
}

# Everything the finder is made with: the box, its cells, the counts and,
# for a flow, the step, the states kept `sample` apart and the stepper.
finder_setup <- function(m, box, cells, control, step, sample, method, fun = "attractors") {
  vars <- .subset2(m, "variables")
  if (!length(vars)) stopf("the model has no variables")
  refuse_forced(m, fun)
  b <- check_box(box, vars)
  n <- length(vars)
  if (!is.numeric(cells) || !length(cells) %in% c(1L, n) || !all(is.finite(cells)) ||
      any(cells != round(cells)) || any(cells < 1) || any(cells > .Machine$integer.max))
    stopf("'cells' must be one whole number of at least 1, or one for each variable (%d)", n)
  cells <- rep_len(as.integer(cells), n)
  if (prod(as.double(cells)) >= 2^62)
    stopf("a grid of %s cells is more than the finder can index", format(prod(as.double(cells))))
  ctl <- check_control(control)
  stepper <- 0L
  every <- 1L
  if (is_flow(m)) {
    if (is.null(step)) stopf("give the step size 'step' for a flow")
    step <- check_real(step, "step", positive = TRUE)
    if (is.null(sample)) sample <- 10 * step
    sample <- check_real(sample, "sample", positive = TRUE)
    every <- steps_over(sample, step, "sample")
    if (every < 1L) stopf("'sample' must be at least one step")
    stepper <- stepper_index(method)
  } else {
    step <- 0
    sample <- NULL
  }
  list(vars = vars, lo = b$lo, hi = b$hi, cells = cells, control = ctl,
       counts = c(ctl$recurrences, ctl$hits, ctl$escape, ctl$locate, every, stepper),
       step = as.double(step), sample = sample, method = if (is_flow(m)) method,
       flow = is_flow(m))
}

# A script that draws random numbers draws them from the finder's copy of
# the model, seeded from R's generator (or with `seed`).
finder_alloc <- function(m, p, s, seed = NULL) {
  h <- rz(.Call(C_rozuz_attract_alloc, model_ptr(m), p, s$lo, s$hi, s$cells,
                as.integer(s$counts), as.double(s$control$budget), s$step))
  rz(.Call(C_rozuz_attract_setSeed, h, draw_seed(seed)))
  h
}

# Labels every column of `starts` with one finder, in batches between which
# R takes Ctrl-C and moves the bar.
finder_label <- function(m, p, s, starts, progress = FALSE, label = NULL, seed = NULL) {
  h <- finder_alloc(m, p, s, seed)
  on.exit(.Call(C_rozuz_attract_free, h))
  n <- ncol(starts)
  labels <- integer(n)
  steps <- double(n)
  done <- 0L
  drive_batches(function(k) {
    out <- rz(.Call(C_rozuz_attract_run, h, starts, done, as.integer(k)))
    at <- done + seq_len(k)
    labels[at] <<- as.vector(out)
    steps[at] <<- attr(out, "steps")
    done <<- done + as.integer(k)
    done
  }, n, progress = progress, label = label, first = 16)
  list(labels = labels, steps = steps, found = rz(.Call(C_rozuz_attract_found, h)))
}

# One chunk of a cluster's work: a finder of its own on the starts idx.
attract_chunk <- function(m, idx, p, s, starts, base)
  finder_label(m, p, s, starts[, idx, drop = FALSE], seed = point_seeds(base, idx[1L] - 1L))

# The grid cells of a matrix of states (one per row), as strings.
cell_keys <- function(points, s) {
  w <- (s$hi - s$lo) / s$cells
  k <- floor(sweep(sweep(points, 2L, s$lo), 2L, w, "/"))
  do.call(paste, c(as.data.frame(k), sep = ","))
}

# Labels starts with a finder here, or with one finder per chunk on a
# cluster; the attractors of the chunks that share a grid cell are one.
# Attractors are numbered by the first start that reaches them, so a
# cluster numbers them as a serial run does.
label_starts <- function(m, p, s, starts, cl = NULL, progress = NA, label = NULL) {
  parts <- if (is.null(cl)) {
    list(finder_label(m, p, s, starts, progress = progress, label = label))
  } else {
    sweep_chunks(m, ncol(starts), attract_chunk, p, s, starts, draw_seed(NULL), cl = cl,
                 progress = progress, label = label)
  }
  found <- list()
  keys <- list()
  labels <- integer()
  steps <- double()
  for (part in parts) {
    map <- integer(length(part$found))
    for (k in seq_along(part$found)) {
      kk <- unique(cell_keys(part$found[[k]]$points, s))
      same <- which(vapply(keys, function(g) any(kk %in% g), TRUE))
      if (length(same)) {
        map[k] <- same[1L]
      } else {
        found[[length(found) + 1L]] <- part$found[[k]]
        keys[[length(keys) + 1L]] <- kk
        map[k] <- length(found)
      }
    }
    l <- part$labels
    l[l > 0L] <- map[l[l > 0L]]
    labels <- c(labels, l)
    steps <- c(steps, part$steps)
  }
  order <- unique(labels[labels > 0L])
  order <- c(order, setdiff(seq_along(found), order))
  labels[labels > 0L] <- match(labels[labels > 0L], order)
  list(labels = labels, steps = steps, found = found[order])
}

kind_names <- function(found)
  vapply(found, function(a) switch(as.character(a$kind), "1" = "fixed point", "2" = "cycle",
                                   "other"), "")

# The attractors as an object of their own: points with their variables'
# names, kinds and periods.
new_attractors <- function(m, p, s, found) {
  pts <- lapply(found, function(a) {
    x <- a$points
    colnames(x) <- s$vars
    x
  })
  structure(list(points = pts, kind = kind_names(found),
                 period = vapply(found, function(a) a$period, 1L),
                 cells = vapply(found, function(a) a$cells, 1),
                 model = .subset2(m, "name"), variables = s$vars,
                 par = stats::setNames(p, .subset2(m, "parameters")),
                 box = stats::setNames(Map(c, s$lo, s$hi), s$vars), setup = s),
            class = "rozuz_attractors")
}

# Random starts in the box, or from the caller's sampler (a function of no
# arguments giving one state, or of n giving n states as rows).
draw_starts <- function(samples, s, sampler) {
  n <- check_count(samples, "samples", min = 1)
  d <- length(s$vars)
  if (is.null(sampler)) {
    u <- matrix(stats::runif(n * d), d)
    return(u * (s$hi - s$lo) + s$lo)
  }
  if (!is.function(sampler)) stopf("'sampler' must be NULL or a function")
  x <- if (length(formals(sampler))) sampler(n) else t(vapply(seq_len(n), function(i) sampler(), double(d)))
  x <- as.matrix(x)
  if (!is.numeric(x) || nrow(x) != n || ncol(x) != d || !all(is.finite(x)))
    stopf("'sampler' must give %d finite states of %d values (one per row)", n, d)
  if (!is.null(colnames(x)) && all(s$vars %in% colnames(x))) x <- x[, s$vars, drop = FALSE]
  storage.mode(x) <- "double"
  t(x)
}

#' Attractors of a map or a flow, found from recurrences
#'
#' Finds the attractors of a map, of a flow (whose state is looked at every
#' `sample` time units, integrated with fixed steps of `step`) or of a map
#' made from a flow ([stroboscopic_map()], [return_map()]) in any
#' dimension, from the orbits of random starts in a box of the state space.
#'
#' The box is cut into a grid of `cells` cells per variable. Each orbit is
#' followed until
#' \itemize{
#'   \item it comes back `control$recurrences` times in a row to cells it
#'     has already visited: it has found a new attractor, whose next
#'     `control$locate` states are kept as its points and whose cells are
#'     stored (when those states run into the cells of an attractor already
#'     known, they are that attractor: a chaotic attractor is often met in
#'     two places before it is known whole);
#'   \item it visits stored cells of a known attractor `control$hits` times
#'     in a row: it is in that attractor's basin;
#'   \item it is outside the box for `control$escape` steps in a row, or is
#'     no longer finite: it escapes;
#'   \item it has taken `control$budget` steps: it is undecided. An
#'     undecided orbit is reported as such, never as an attractor.
#' }
#' Only the cells of the attractors and of the orbit being followed are
#' stored, so the memory grows with the attractors and not with the grid: a
#' 6-D system on a grid of \eqn{100^6} cells works.
#'
#' The method's limits: an attractor must show in the box, and two
#' attractors closer than a cell can be taken for one; a grid too fine for
#' `recurrences` (a chaotic attractor whose orbit keeps finding new cells)
#' leaves its orbits undecided, a grid too coarse merges attractors or
#' stops orbits on the cells of an attractor they only pass; a flow sampled
#' too often revisits a cell for many samples in a row (a slow passage),
#' which can look like a fixed point. An attractor's kind is reported where
#' it is plain: `"fixed point"` when its kept states agree to a hundredth of a
#' cell, `"cycle"` with its period for a map whose states repeat so, else
#' `"other"` (chaotic, quasi-periodic, or a flow's limit cycle).
#'
#' A script that draws random numbers draws them from the finder's own copy
#' of the model, seeded from R's generator, so that [set.seed()] makes a
#' call reproducible (on a cluster, each chunk's copy has a seed of its
#' own, derived from one drawn here).
#'
#' @param m A model made by [model()], or a map made from a flow.
#' @param par The parameter values.
#' @param box The region of state space: a named list of two increasing
#'   numbers for each variable, e.g. `list(x = c(-2, 2), y = c(-2, 2))`.
#' @param samples The number of random starts.
#' @param sampler `NULL` for starts drawn uniformly in `box` with R's
#'   generator; or a function giving the starts: of no argument (one state
#'   per call), or of one, `n`, giving `n` states as the rows of a matrix.
#' @param cells Grid cells per variable: one number, or one per variable.
#' @param step,sample For a flow: the fixed integration step, and the time
#'   between two states that the finder looks at (a whole multiple of
#'   `step`; `10 * step` by default).
#' @param method For a flow: the fixed-step method, as in [trajectory()].
#' @param control A list of counts replacing the defaults `recurrences =
#'   100`, `hits = 2`, `escape = 20`, `locate = 1000`, `budget = 1e5`
#'   (steps, or states of a flow).
#' @param cl `NULL`, a cluster or a number of local workers (see
#'   [rozuz-clusters]): each worker follows a contiguous chunk of the starts
#'   with a finder of its own, and the attractors of the chunks that share a
#'   grid cell are one.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @return An object of class `rozuz_attractors`: a list with `points` (one
#'   matrix of kept states per attractor, a column per variable), `kind`,
#'   `period`, `cells` (stored cells of each), and the call's settings.
#'   Attractors are numbered by the first start that reached them.
#'   `summary()` gives one row per attractor (its kind, period, the centre
#'   and spread of its points); `as.data.frame()` one row per point;
#'   `plot()` draws the points of each in two of the variables (`vars`).
#' @references G. Datseris and A. Wagemakers, Effortless estimation of
#'   basins of attraction, Chaos 32, 023104 (2022).
#' @seealso [basin_fractions()], [basin()] with `method = "recurrences"`,
#'   [basin_entropy()], [attractor_continuation()].
#' @examples
#' henon <- model(file = model_example("henon"))
#' set.seed(1)
#' a <- attractors(henon, c(a = 1.4, b = 0.3), box = list(x = c(-2, 2), y = c(-2, 2)),
#'                 samples = 20, cells = 200)
#' summary(a)
#' plot(a)
#' @export
attractors <- function(m, par, box, samples = 100, sampler = NULL, cells = 100, step = NULL,
                       sample = NULL, method = "rk4", control = list(), cl = NULL,
                       progress = NA) {
  check_model(m)
  p <- model_par(m, par)
  s <- finder_setup(m, box, cells, control, step, sample, method)
  starts <- draw_starts(samples, s, sampler)
  r <- label_starts(m, p, s, starts, cl = cl, progress = progress, label = "attractors")
  new_attractors(m, p, s, r$found)
}

#' @export
print.rozuz_attractors <- function(x, ...) {
  cat("<rozuz attractors> ", x$model, ": ", length(x$points), " found\n", sep = "")
  cat("  par: ", paste(names(x$par), format(x$par), sep = " = ", collapse = ", "), "\n", sep = "")
  if (length(x$points)) print(summary(x)$attractors, row.names = FALSE)
  invisible(x)
}

#' @export
summary.rozuz_attractors <- function(object, ...) {
  centre <- do.call(rbind, lapply(object$points, colMeans))
  spread <- vapply(object$points, function(p) max(apply(p, 2L, function(v) diff(range(v)))), 1)
  tab <- data.frame(attractor = seq_along(object$points), kind = object$kind,
                    period = object$period, points = vapply(object$points, nrow, 1L),
                    cells = object$cells, spread = spread)
  if (length(object$points)) tab <- cbind(tab, as.data.frame(centre)) else
    for (v in object$variables) tab[[v]] <- double()
  structure(list(attractors = tab, model = object$model), class = "summary.rozuz_attractors")
}

#' @export
print.summary.rozuz_attractors <- function(x, ...) {
  cat("Attractors of ", x$model, "\n", sep = "")
  print(x$attractors, row.names = FALSE)
  invisible(x)
}

#' @export
as.data.frame.rozuz_attractors <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(seq_along(x$points), function(k)
    data.frame(attractor = k, kind = x$kind[k], as.data.frame(x$points[[k]])))
  if (length(rows)) do.call(rbind, rows) else
    do.call(data.frame, c(list(attractor = integer(), kind = character()),
                          stats::setNames(rep(list(double()), length(x$variables)), x$variables)))
}

#' @param x An object made by `attractors()`.
#' @param vars The two variables drawn.
#' @param col The colours of the attractors; `NULL` for the default.
#' @param legend Whether to draw the key under the picture.
#' @param main The title; by default the model's name with the parameter values.
#' @param ... Passed on to [plot()].
#' @rdname attractors
#' @export
plot.rozuz_attractors <- function(x, vars = x$variables[1:2], col = NULL, legend = TRUE,
                                  main = NULL, ...) {
  if (length(x$variables) < 2L) vars <- c(x$variables, x$variables)
  n <- length(x$points)
  pal <- basin_palette(matrix(0L), 2L * seq_len(n), col)
  old <- graphics::par(no.readonly = TRUE)[c("mar", "pin", "xpd")]
  on.exit(graphics::par(old), add = TRUE)
  labels <- paste("attractor", seq_len(n), ifelse(x$kind == "cycle",
                  paste0("(", x$kind, " ", x$period, ")"), paste0("(", x$kind, ")")))
  if (legend && n) with_bottom_key(key_lines(labels))
  dots <- list(...)
  box <- x$box
  plot_call(graphics::plot, dots, x = box[[vars[1L]]], y = box[[vars[2L]]], type = "n",
            xlab = vars[1L], ylab = vars[2L], las = 1)
  plot_title(main, x$model, "attractors", x$par)
  for (k in seq_len(n)) {
    p <- x$points[[k]]
    few <- nrow(unique(signif(p, 6))) <= 64L
    graphics::points(p[, vars[1L]], p[, vars[2L]], pch = if (few) 21 else 16,
                     cex = if (few) 1.1 else 0.25, col = if (few) "white" else pal$dark[k],
                     bg = pal$dark[k])
  }
  if (legend && n) key_below(labels, pal$dark)
  invisible(x)
}

# ---- basins on a slice of the state space ----

# The recurrence method of basin(): the cell centres of the plane of the two
# variables that `slice` leaves free, the others fixed at its values.
basin_recurrences <- function(m, par, xlim, ylim, cells, box, slice, step, sample,
                              integrator, control, cl, progress) {
  check_model(m)
  p <- model_par(m, par)
  vars <- .subset2(m, "variables")
  if (is.null(slice)) slice <- stats::setNames(double(), character())
  if (!is.numeric(slice) || (length(slice) && (is.null(names(slice)) ||
                                                 !all(names(slice) %in% vars))) ||
      !all(is.finite(slice)))
    stopf("'slice' must be a named numeric vector fixing variables of the model (%s)",
          quote_names(vars))
  free <- setdiff(vars, names(slice))
  if (length(free) != 2L)
    stopf(paste("'slice' must fix all variables but two, so that the picture is a plane;",
                "model '%s' has %d variables and 'slice' fixes %d"), .subset2(m, "name"),
          length(vars), length(slice))
  xlim <- check_limits(xlim, "xlim")
  ylim <- check_limits(ylim, "ylim")
  res <- check_res(cells)
  if (is.null(box)) {
    if (length(vars) > 2L)
      stopf("give the finder's 'box' (a range for each of %s)", quote_names(vars))
    box <- stats::setNames(list(xlim, ylim), free)
  }
  if (!is.list(control)) stopf("'control' must be a list")
  grid <- control$cells
  if (is.null(grid)) grid <- if (length(vars) == 2L) res[match(vars, free)] else 100
  s <- finder_setup(m, box, grid, control, step, sample, integrator, fun = "basin")
  check_memory("basin", prod(as.double(res)) * 4 * 4)
  xs <- (seq_len(res[1L]) - 0.5) * ((xlim[2L] - xlim[1L]) / res[1L]) + xlim[1L]
  ys <- (seq_len(res[2L]) - 0.5) * ((ylim[2L] - ylim[1L]) / res[2L]) + ylim[1L]
  starts <- matrix(0, length(vars), res[1L] * res[2L], dimnames = list(vars, NULL))
  starts[free[1L], ] <- rep(xs, times = res[2L])
  starts[free[2L], ] <- rep(ys, each = res[1L])
  for (v in names(slice)) starts[v, ] <- slice[[v]]
  r <- label_starts(m, p, s, starts, cl = cl, progress = progress, label = "basin")
  labels <- matrix(r$labels, res[1L], res[2L])
  codes <- labels
  codes[labels > 0L] <- 2L * labels[labels > 0L] + 1L
  codes[labels == -1L] <- 1L
  structure(
    list(x = xs, y = ys, labels = labels, cells = codes, attractors = length(r$found),
         found = new_attractors(m, p, s, r$found), steps = matrix(r$steps, res[1L], res[2L]),
         model = .subset2(m, "name"), variables = free,
         slice = slice, par = stats::setNames(p, .subset2(m, "parameters")), xlim = xlim,
         ylim = ylim, method = "recurrences", m = m),
    class = "rozuz_basin_recurrences")
}

#' @export
print.rozuz_basin_recurrences <- function(x, ...) {
  cat("<rozuz basin> ", x$model, ", recurrences method\n", sep = "")
  cat("  par:        ", paste(names(x$par), format(x$par), sep = " = ", collapse = ", "), "\n",
      sep = "")
  if (length(x$slice))
    cat("  slice:      ", paste(names(x$slice), format(x$slice), sep = " = ", collapse = ", "),
        "\n", sep = "")
  cat("  grid:       ", nrow(x$labels), " x ", ncol(x$labels), " cells over ", x$variables[1L],
      " in [", format(x$xlim[1L]), ", ", format(x$xlim[2L]), "], ", x$variables[2L], " in [",
      format(x$ylim[1L]), ", ", format(x$ylim[2L]), "]\n", sep = "")
  cat("  attractors: ", x$attractors, "\n", sep = "")
  cat("  escaping:   ", format_share(mean(x$labels == -1L)), "\n", sep = "")
  if (any(x$labels == 0L))
    cat("  undecided:  ", format_share(mean(x$labels == 0L)), "\n", sep = "")
  invisible(x)
}

#' @export
summary.rozuz_basin_recurrences <- function(object, ...) {
  l <- object$labels
  k <- seq_len(object$attractors)
  counts <- tabulate(l[l > 0L], nbins = object$attractors)
  structure(
    list(attractors = data.frame(attractor = k, kind = object$found$kind,
                                 period = object$found$period, basin_cells = counts,
                                 share = counts / length(l)),
         escaping = mean(l == -1L), undecided = mean(l == 0L), model = object$model),
    class = "summary.rozuz_basin_recurrences")
}

#' @export
print.summary.rozuz_basin_recurrences <- function(x, ...) {
  cat("Basins of ", x$model, " (recurrences method)\n", sep = "")
  a <- x$attractors
  a$share <- format_share(a$share)
  if (nrow(a)) print(a, row.names = FALSE) else cat("no attractor found\n")
  cat("escaping: ", format_share(x$escaping), "\n", sep = "")
  if (x$undecided > 0) cat("undecided: ", format_share(x$undecided), "\n", sep = "")
  invisible(x)
}

#' @export
as.data.frame.rozuz_basin_recurrences <- function(x, row.names = NULL, optional = FALSE, ...) {
  l <- as.vector(x$labels)
  out <- data.frame(x = rep(x$x, times = length(x$y)), y = rep(x$y, each = length(x$x)),
                    label = l, attractor = ifelse(l > 0L, l, NA_integer_),
                    outcome = factor(ifelse(l > 0L, "basin", ifelse(l == -1L, "escaping",
                                                                    "undecided")),
                                     levels = c("basin", "escaping", "undecided")))
  names(out)[1:2] <- x$variables
  out
}

#' @export
plot.rozuz_basin_recurrences <- function(x, col = NULL, legend = TRUE, xlab = x$variables[1L],
                                         ylab = x$variables[2L], main = NULL, asp = 1,
                                         points = length(x$slice) == 0L, ...) {
  n <- x$attractors
  codes <- 2L * seq_len(n)
  pal <- basin_palette(x$cells, codes, col)
  labels <- c(if (n) paste("attractor", seq_len(n)), "escaping",
              if (any(x$labels == 0L)) "undecided")
  fill <- c(pal$light, "grey62", if (any(x$labels == 0L)) "white")
  old <- graphics::par(no.readonly = TRUE)[c("mar", "pin", "xpd")]
  on.exit(graphics::par(old), add = TRUE)
  if (legend) with_bottom_key(key_lines(labels))
  dots <- list(...)
  lim <- plot_args(dots, xlim = x$xlim, ylim = x$ylim)
  if (!is.na(asp)) fit_aspect(diff(range(lim$ylim)) / diff(range(lim$xlim)) * asp)
  plot_call(graphics::image, dots, x = x$x, y = x$y, z = x$cells, col = pal$col,
            breaks = pal$breaks, xlab = xlab, ylab = ylab, useRaster = TRUE, xlim = x$xlim,
            ylim = x$ylim, xaxs = "i", yaxs = "i", las = 1)
  if (frame_wanted(dots)) graphics::box()
  plot_title(main, x$model, "basins of attraction", x$par)
  if (points) {
    for (k in seq_len(n)) {
      s <- x$found$points[[k]][, x$variables, drop = FALSE]
      few <- nrow(unique(signif(s, 6))) <= 64L
      if (few) graphics::points(unique(signif(s, 6)), pch = 21, bg = pal$dark[k], col = "white",
                                cex = 1.1, lwd = 0.8)
      else graphics::points(s, pch = 16, cex = 0.12, col = pal$dark[k])
    }
  }
  if (legend) key_below(labels, fill)
  invisible(x)
}

# ---- basin fractions ----

#' Basin fractions from random starts
#'
#' Labels `samples` random starts in `box` (or from `sampler`) with the
#' attractor each reaches, found from recurrences as [attractors()] does,
#' and gives each attractor's share of the starts with its standard error
#' \eqn{\sqrt{p (1 - p) / N}}{sqrt(p (1 - p) / N)}, N the number of starts.
#' Escaping and undecided starts have shares of their own.
#'
#' @inheritParams attractors
#' @return An object of class `rozuz_basin_fractions`: a list with
#'   `fractions` (a data frame: `attractor`, `kind`, `period`, `fraction`,
#'   `se`), `escaping` and `undecided` (shares), `labels` (one per start:
#'   the attractor's number, -1 escaping, 0 undecided), `starts` (a matrix,
#'   one start per row), `attractors` (as [attractors()] gives them) and
#'   the settings. `summary()` gives the table with the escaping and
#'   undecided shares, `as.data.frame()` one row per start, and `plot()` the
#'   fractions as bars with two standard errors either side, in the
#'   colours of the basins of [basin()].
#' @examples
#' m <- model(file = model_example("duffing"))
#' set.seed(1)
#' f <- basin_fractions(m, c(a = 1.8, b = 0.2), box = list(x = c(-2, 2), y = c(-2, 2)),
#'                      samples = 200)
#' summary(f)
#' plot(f)
#' @export
basin_fractions <- function(m, par, box, samples = 1000, sampler = NULL, cells = 100,
                            step = NULL, sample = NULL, method = "rk4", control = list(),
                            cl = NULL, progress = NA) {
  check_model(m)
  p <- model_par(m, par)
  s <- finder_setup(m, box, cells, control, step, sample, method, fun = "basin_fractions")
  starts <- draw_starts(samples, s, sampler)
  r <- label_starts(m, p, s, starts, cl = cl, progress = progress, label = "basin fractions")
  fractions_of(m, p, s, starts, r)
}

fractions_of <- function(m, p, s, starts, r) {
  N <- length(r$labels)
  k <- length(r$found)
  share <- tabulate(r$labels[r$labels > 0L], nbins = k) / N
  a <- new_attractors(m, p, s, r$found)
  structure(
    list(fractions = data.frame(attractor = seq_len(k), kind = a$kind, period = a$period,
                                fraction = share, se = sqrt(share * (1 - share) / N)),
         escaping = mean(r$labels == -1L), undecided = mean(r$labels == 0L),
         samples = N, labels = r$labels, steps = r$steps,
         starts = structure(t(starts), dimnames = list(NULL, s$vars)), attractors = a,
         model = .subset2(m, "name"), variables = s$vars,
         par = stats::setNames(p, .subset2(m, "parameters"))),
    class = "rozuz_basin_fractions")
}

#' @export
print.rozuz_basin_fractions <- function(x, ...) {
  cat("<rozuz basin fractions> ", x$model, ", ", x$samples, " starts\n", sep = "")
  print(summary(x)$table, row.names = FALSE)
  invisible(x)
}

#' @export
summary.rozuz_basin_fractions <- function(object, ...) {
  f <- object$fractions
  N <- object$samples
  se <- function(p) sqrt(p * (1 - p) / N)
  table <- rbind(
    data.frame(outcome = paste("attractor", f$attractor), kind = f$kind, fraction = f$fraction,
               se = f$se),
    data.frame(outcome = c("escaping", "undecided"), kind = NA_character_,
               fraction = c(object$escaping, object$undecided),
               se = se(c(object$escaping, object$undecided))))
  structure(list(table = table, samples = N, model = object$model),
            class = "summary.rozuz_basin_fractions")
}

#' @export
print.summary.rozuz_basin_fractions <- function(x, ...) {
  cat("Basin fractions of ", x$model, " from ", x$samples, " starts\n", sep = "")
  print(x$table, row.names = FALSE)
  invisible(x)
}

#' @export
as.data.frame.rozuz_basin_fractions <- function(x, row.names = NULL, optional = FALSE, ...) {
  l <- x$labels
  data.frame(as.data.frame(x$starts), label = l, attractor = ifelse(l > 0L, l, NA_integer_),
             outcome = factor(ifelse(l > 0L, "attractor", ifelse(l == -1L, "escaping",
                                                                 "undecided")),
                              levels = c("attractor", "escaping", "undecided")))
}

#' @param x An object made by `basin_fractions()`.
#' @param col The colours of the attractors; `NULL` for the default.
#' @param main The title; by default the model's name with the parameter values.
#' @param ... Passed on to [barplot()].
#' @rdname basin_fractions
#' @export
plot.rozuz_basin_fractions <- function(x, col = NULL, main = NULL, ...) {
  t <- summary(x)$table
  n <- nrow(x$fractions)
  keep <- c(rep(TRUE, n), t$fraction[n + 1:2] > 0)
  pal <- basin_palette(matrix(0L), 2L * seq_len(n), col)
  fill <- c(pal$light, "grey62", "white")[keep]
  t <- t[keep, ]
  top <- max(c(t$fraction + 2 * t$se, 0.05))
  mid <- plot_call(graphics::barplot, list(...), height = t$fraction, names.arg = t$outcome,
                   col = fill, ylim = c(0, min(1, top * 1.08)), ylab = "fraction of starts",
                   las = 1)
  graphics::arrows(mid, pmax(0, t$fraction - 2 * t$se), mid, pmin(1, t$fraction + 2 * t$se),
                   angle = 90, code = 3, length = 0.04)
  plot_title(main, x$model, "basin fractions", x$par)
  invisible(x)
}

# ---- boundary measures ----

# The outcome of every cell of a basin picture, a matrix: the attractor's
# number, or its own code for escaping (-1) and undecided or unclassified
# cells (0).  Any method's picture, or a matrix of labels.
basin_outcomes <- function(b) {
  if (inherits(b, "rozuz_basin_recurrences")) return(b$labels)
  if (inherits(b, "rozuz_basin")) {
    c <- b$cells
    out <- c %/% 2L
    out[c == 1L] <- -1L
    return(out)
  }
  if (is.matrix(b) && is.numeric(b) && !anyNA(b)) return(b)
  stopf("'b' must be a basin made by basin(), or a matrix of labels")
}

#' Basin entropy and the uncertainty exponent
#'
#' Two measures of how entangled the basins of a picture made by [basin()]
#' are (any method; escaping and undecided cells count as outcomes of
#' their own).
#'
#' `basin_entropy()` cuts the picture into boxes of `size` x `size` cells
#' and takes in each the Gibbs entropy \eqn{S = -\sum_j p_j \log p_j} of the
#' shares \eqn{p_j} of its outcomes. The basin entropy \eqn{S_b} is the mean
#' over all boxes, the boundary basin entropy \eqn{S_{bb}} the mean over the
#' boxes that hold more than one outcome. \eqn{S_{bb} > \log 2} is a
#' sufficient condition for a fractal boundary (Daza et al. 2016): a smooth
#' boundary between two basins gives at most \eqn{\log 2}. With several
#' sizes, the slope of \eqn{\log S_b} against the log of the box side
#' \eqn{\epsilon} is fitted; it estimates the uncertainty exponent, as
#' \eqn{S_b \sim \epsilon^\alpha}.
#'
#' `uncertainty_exponent()` takes, for each offset of k cells, the fraction
#' \eqn{f(\epsilon)} of cells whose outcome differs from that of a cell k
#' cells away in x or in y (\eqn{\epsilon} = k times the cell width in x):
#' the starts that a perturbation of \eqn{\epsilon} makes uncertain (Grebogi
#' et al. 1983), counted over the cells at least `max(offsets)` cells from
#' the picture's edges. The exponent \eqn{\alpha} is the slope of the
#' least-squares line of \eqn{\log f} against \eqn{\log \epsilon}, and the
#' boundary's box-counting dimension is \eqn{2 - \alpha}: a smooth boundary
#' has \eqn{\alpha = 1}, a fractal one less. Both measures read the picture
#' only, so they are as fine as its cells: \eqn{\epsilon} below a cell
#' cannot be seen.
#'
#' @param b A basin made by [basin()], or an integer matrix of outcomes.
#' @param size The side of the boxes in cells: one or more whole numbers.
#' @param offsets The offsets k, in cells (at least two whole numbers).
#' @param x A result of `basin_entropy()` or `uncertainty_exponent()`.
#' @param main The title; by default what is drawn.
#' @param ... Passed on to the plotting function.
#' @return `basin_entropy()`: an object of class `rozuz_basin_entropy`, a
#'   list with `entropy` (\eqn{S_b} of the first size), `boundary_entropy`
#'   (\eqn{S_{bb}}), `fractal` (\eqn{S_{bb} > \log 2}), `table` (a data
#'   frame: `size`, `epsilon`, `entropy`, `boundary_entropy`, `boxes`,
#'   `boundary_boxes`), `exponent` (the fitted slope, `NA` with one size),
#'   and `boxes` (the entropy of each box of the first size, a matrix).
#'   `uncertainty_exponent()`: an object of class `rozuz_uncertainty`, a
#'   list with `exponent`, `se` (its standard error), `dimension` (\eqn{2 -
#'   \alpha}), `table` (`offset`, `epsilon`, `uncertain`) and `fit` (the
#'   [lm()] fit). `plot()` draws the boxes' entropies, or the log-log fit.
#' @references A. Daza, A. Wagemakers, B. Georgeot, D. Guery-Odelin and
#'   M. A. F. Sanjuan, Basin entropy: a new tool to analyze uncertainty in
#'   dynamical systems, Sci. Rep. 6, 31416 (2016).
#'   C. Grebogi, S. W. McDonald, E. Ott and J. A. Yorke, Final state
#'   sensitivity: an obstruction to predictability, Phys. Lett. A 99, 415
#'   (1983).
#' @examples
#' m <- model(file = model_example("duffing"))
#' b <- basin(m, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), cells = 100)
#' basin_entropy(b)
#' u <- uncertainty_exponent(b)
#' u
#' plot(u)
#' @export
basin_entropy <- function(b, size = 5) {
  o <- basin_outcomes(b)
  if (!is.numeric(size) || !length(size) || !all(is.finite(size)) || any(size != round(size)) ||
      any(size < 1) || any(size > min(dim(o))))
    stopf("'size' must be whole numbers of at least 1 and at most the picture's %d cells",
          min(dim(o)))
  h <- if (is.list(b) && !is.null(b$x) && length(b$x) > 1L) diff(b$x[1:2]) else 1
  size <- as.integer(size)
  one <- function(n) {
    bx <- nrow(o) %/% n
    by <- ncol(o) %/% n
    i <- rep(rep(seq_len(bx), each = n), length.out = bx * n)
    j <- rep(rep(seq_len(by), each = n), length.out = by * n)
    sub <- o[seq_len(bx * n), seq_len(by * n), drop = FALSE]
    box <- (j[col(sub)] - 1L) * bx + i[row(sub)]
    counts <- table(box, sub)
    p <- counts / (n * n)
    S <- -rowSums(ifelse(p > 0, p * log(p), 0))
    list(S = matrix(S, bx, by), mean = mean(S), bnd = if (any(S > 0)) mean(S[S > 0]) else 0,
         boxes = length(S), boundary = sum(S > 0))
  }
  parts <- lapply(size, one)
  table <- data.frame(size = size, epsilon = size * h,
                      entropy = vapply(parts, `[[`, 1, "mean"),
                      boundary_entropy = vapply(parts, `[[`, 1, "bnd"),
                      boxes = vapply(parts, `[[`, 1L, "boxes"),
                      boundary_boxes = vapply(parts, `[[`, 1L, "boundary"))
  ok <- table$entropy > 0
  exponent <- if (sum(ok) >= 2L)
    unname(stats::coef(stats::lm(log(entropy) ~ log(epsilon), data = table[ok, ]))[2L]) else NA_real_
  structure(list(entropy = table$entropy[1L], boundary_entropy = table$boundary_entropy[1L],
                 fractal = table$boundary_entropy[1L] > log(2), table = table,
                 exponent = exponent, boxes = parts[[1L]]$S,
                 model = if (is.list(b)) b$model),
            class = "rozuz_basin_entropy")
}

#' @export
print.rozuz_basin_entropy <- function(x, ...) {
  cat("<rozuz basin entropy>", if (!is.null(x$model)) x$model, "\n")
  cat(sprintf("  basin entropy S_b = %.4f, boundary basin entropy S_bb = %.4f (%s log 2 = %.4f: %s)\n",
              x$entropy, x$boundary_entropy, if (x$fractal) ">" else "<=", log(2),
              if (x$fractal) "the boundary is fractal" else "no proof of a fractal boundary"))
  if (nrow(x$table) > 1L) {
    print(x$table, row.names = FALSE)
    cat(sprintf("  slope of log S_b against log epsilon: %.4f\n", x$exponent))
  }
  invisible(x)
}

#' @rdname basin_entropy
#' @export
plot.rozuz_basin_entropy <- function(x, main = NULL, ...) {
  if (nrow(x$table) > 1L) {
    t <- x$table[x$table$entropy > 0, ]
    plot_call(graphics::plot, list(...), x = t$epsilon, y = t$entropy, log = "xy", pch = 19,
              xlab = "box side epsilon", ylab = "basin entropy S_b", las = 1)
    fit <- stats::lm(log(entropy) ~ log(epsilon), data = t)
    graphics::lines(t$epsilon, exp(stats::fitted(fit)))
    plot_title(main, x$model, "basin entropy")
  } else {
    plot_call(graphics::image, list(...), z = x$boxes, col = grDevices::hcl.colors(32, "Viridis"),
              axes = FALSE, useRaster = TRUE)
    plot_title(main, x$model, sprintf("entropy of each box (S_b = %.3f, S_bb = %.3f)",
                                      x$entropy, x$boundary_entropy))
  }
  invisible(x)
}

#' @rdname basin_entropy
#' @export
uncertainty_exponent <- function(b, offsets = 1:8) {
  o <- basin_outcomes(b)
  if (!is.numeric(offsets) || length(offsets) < 2L || !all(is.finite(offsets)) ||
      any(offsets != round(offsets)) || any(offsets < 1) || anyDuplicated(offsets))
    stopf("'offsets' must be at least two different whole numbers of at least 1")
  K <- max(offsets)
  if (2L * K + 1L > min(dim(o)))
    stopf("'offsets' reach %d cells; the picture has %d cells across", K, min(dim(o)))
  h <- if (is.list(b) && !is.null(b$x) && length(b$x) > 1L) diff(b$x[1:2]) else 1
  ii <- (K + 1L):(nrow(o) - K)
  jj <- (K + 1L):(ncol(o) - K)
  mid <- o[ii, jj]
  f <- vapply(offsets, function(k) {
    mean(mid != o[ii + k, jj] | mid != o[ii - k, jj] | mid != o[ii, jj + k] |
           mid != o[ii, jj - k])
  }, 1)
  table <- data.frame(offset = as.integer(offsets), epsilon = offsets * h, uncertain = f)
  ok <- table$uncertain > 0
  if (sum(ok) < 2L) stopf("fewer than two offsets make any cell uncertain: no boundary to measure")
  fit <- stats::lm(log(uncertain) ~ log(epsilon), data = table[ok, ])
  co <- summary(fit)$coefficients
  se <- if (nrow(co) >= 2L && ncol(co) >= 2L && sum(ok) > 2L) co[2L, 2L] else NA_real_
  structure(list(exponent = unname(stats::coef(fit)[2L]), se = se,
                 dimension = 2 - unname(stats::coef(fit)[2L]), table = table, fit = fit,
                 model = if (is.list(b)) b$model),
            class = "rozuz_uncertainty")
}

#' @export
print.rozuz_uncertainty <- function(x, ...) {
  cat("<rozuz uncertainty exponent>", if (!is.null(x$model)) x$model, "\n")
  cat(sprintf("  alpha = %.4f (se %.4f); boundary dimension 2 - alpha = %.4f\n", x$exponent,
              x$se, x$dimension))
  invisible(x)
}

#' @rdname basin_entropy
#' @export
plot.rozuz_uncertainty <- function(x, main = NULL, ...) {
  t <- x$table[x$table$uncertain > 0, ]
  plot_call(graphics::plot, list(...), x = t$epsilon, y = t$uncertain, log = "xy", pch = 19,
            xlab = "epsilon", ylab = "uncertain fraction f", las = 1)
  graphics::lines(t$epsilon, exp(stats::fitted(x$fit)))
  plot_title(main, x$model, sprintf("uncertainty exponent %.3f", x$exponent))
  invisible(x)
}

# ---- continuation over a parameter ----

# The distance between two point sets: the larger of the two largest
# distances from a point of one to the nearest of the other (Hausdorff), on
# at most `most` points of each.
set_distance <- function(a, b, most = 300L) {
  thin <- function(p) if (nrow(p) > most) p[unique(round(seq(1, nrow(p), length.out = most))), , drop = FALSE] else p
  a <- thin(a)
  b <- thin(b)
  d2 <- outer(rowSums(a^2), rowSums(b^2), `+`) - 2 * a %*% t(b)
  d <- sqrt(pmax(d2, 0))
  max(max(apply(d, 1L, min)), max(apply(d, 2L, min)))
}

#' Attractors and their basin fractions continued over a parameter
#'
#' At each value of the parameter `vary`, finds the attractors from
#' recurrences as [attractors()] does, seeded with the attractors of the
#' value before (the last kept state of each is followed first, so an
#' attractor that persists is met again even when its basin is small),
#' then labels `samples` random starts in `box` (or from `sampler`) for the
#' fractions. The attractors of one value are matched to those of the
#' value before by the distance between their point sets (the Hausdorff
#' distance of up to 300 of their kept states each), nearest pairs first,
#' when that distance is at most `threshold`; a matched attractor keeps its
#' number, an unmatched one is new (a birth) and one of the value before
#' that is matched by none is gone (a death). A death is a tipping when the
#' fraction of one surviving attractor grows by at least half the fraction
#' the vanished one had: its starts have moved there.
#'
#' @inheritParams attractors
#' @param vary The name of the parameter to vary; its value in `par` is
#'   ignored.
#' @param values Its values, in the order they are followed.
#' @param samples The number of random starts at each value.
#' @param threshold The largest distance between the point sets of two
#'   attractors of successive values that are the same attractor; by
#'   default a tenth of the box's diagonal.
#' @param object,x A result of `attractor_continuation()`.
#' @param type `"fractions"` for the fractions stacked against the
#'   parameter, `"attractors"` for a coordinate of the attractors' points
#'   against it, coloured by attractor.
#' @param var For `type = "attractors"`: the variable drawn.
#' @param col Colours of the attractors, by number; `NULL` for the default.
#' @param main The title; by default the model's name and what is drawn.
#' @param ... Passed on to the plotting function; ignored by `summary()`.
#' @return An object of class `rozuz_attractor_continuation`: a list with `table` (a
#'   data frame, one row per attractor and value: `value`, `attractor`,
#'   `fraction`, `se`, `kind`, `period`, `spread` and the centre of its
#'   points, a column per variable), `outcomes` (a data frame per value:
#'   `value`, `escaping`, `undecided`), `events` (`value`, `attractor`,
#'   `event` ("birth", "death" or "tipping"), `to`: the attractor a tipping
#'   moved to), `points` (per value, a list of the kept states of each
#'   attractor found, named by number), `threshold` and the settings.
#'   `summary()` gives the events and the number of attractors at each
#'   value; `as.data.frame()` the table.
#' @examples
#' m <- model('name = "tilted"; description = "a tilted bistable map"; type = "D"
#' parameters = {"mu"}; variables = {"x"}
#' function f(mu, x) return 1.5 * x - 0.5 * x^3 + mu end')
#' set.seed(1)
#' ac <- attractor_continuation(m, c(mu = 0), "mu", seq(0, 0.3, by = 0.05),
#'                              box = list(x = c(-2, 2)), samples = 100)
#' summary(ac)
#' plot(ac)
#' plot(ac, type = "attractors")
#' @export
attractor_continuation <- function(m, par, vary, values, box, samples = 200, sampler = NULL,
                                   cells = 100, step = NULL, sample = NULL, method = "rk4",
                                   control = list(), threshold = NULL, cl = NULL,
                                   progress = NA) {
  check_model(m)
  pars <- .subset2(m, "parameters")
  vary <- check_string(vary, "vary")
  if (!vary %in% pars) stopf("'vary' must name a parameter of the model (%s)", quote_names(pars))
  if (!is.numeric(values) || !length(values) || !all(is.finite(values)))
    stopf("'values' must be finite numbers")
  p <- model_par(m, par)
  s <- finder_setup(m, box, cells, control, step, sample, method,
                    fun = "attractor_continuation")
  if (is.null(threshold)) threshold <- 0.1 * sqrt(sum((s$hi - s$lo)^2))
  threshold <- check_real(threshold, "threshold")
  show <- check_progress(progress)
  if (show) cli::cli_progress_bar(name = "continuation", total = length(values), clear = TRUE)
  prev <- list()     # number -> points, of the value before
  prev_frac <- double()
  top <- 0L
  rows <- list()
  outcomes <- list()
  events <- list()
  pts <- list()
  for (i in seq_along(values)) {
    v <- values[i]
    p[match(vary, pars)] <- v
    seeds <- if (length(prev)) vapply(prev, function(x) x[nrow(x), ], double(length(s$vars))) else NULL
    seeds <- matrix(if (is.null(seeds)) double() else seeds, nrow = length(s$vars))
    random <- draw_starts(samples, s, sampler)
    r <- label_starts(m, p, s, cbind(seeds, random), cl = cl, progress = FALSE)
    found <- r$found
    lab <- r$labels[ncol(seeds) + seq_len(ncol(random))]
    N <- length(lab)
    share <- tabulate(lab[lab > 0L], nbins = length(found)) / N
    # nearest pairs first, within the threshold
    ids <- integer(length(found))
    if (length(prev) && length(found)) {
      d <- outer(seq_along(found), seq_along(prev), Vectorize(function(a, b)
        set_distance(found[[a]]$points, prev[[b]])))
      d[d > threshold] <- NA
      while (any(!is.na(d))) {
        w <- which(d == min(d, na.rm = TRUE), arr.ind = TRUE)[1L, ]
        ids[w[1L]] <- as.integer(names(prev)[w[2L]])
        d[w[1L], ] <- NA
        d[, w[2L]] <- NA
      }
    }
    for (k in which(ids == 0L)) {
      top <- top + 1L
      ids[k] <- top
      if (i > 1L) events[[length(events) + 1L]] <- data.frame(value = v, attractor = top,
                                                            event = "birth", to = NA_integer_)
    }
    gone <- setdiff(as.integer(names(prev)), ids)
    for (g in gone) {
      was <- prev_frac[[as.character(g)]]
      grew <- share - ifelse(as.character(ids) %in% names(prev_frac),
                             prev_frac[as.character(ids)], 0)
      tip <- length(grew) && max(grew) >= 0.5 * was && was > 0
      events[[length(events) + 1L]] <- data.frame(
        value = v, attractor = g, event = if (tip) "tipping" else "death",
        to = if (tip) ids[which.max(grew)] else NA_integer_)
    }
    kinds <- kind_names(found)
    for (k in seq_along(found)) {
      q <- found[[k]]$points
      colnames(q) <- s$vars
      rows[[length(rows) + 1L]] <- data.frame(
        value = v, attractor = ids[k], fraction = share[k], se = sqrt(share[k] * (1 - share[k]) / N),
        kind = kinds[k], period = found[[k]]$period,
        spread = max(apply(q, 2L, function(c) diff(range(c)))), t(colMeans(q)))
    }
    outcomes[[i]] <- data.frame(value = v, escaping = mean(lab == -1L), undecided = mean(lab == 0L))
    prev <- stats::setNames(lapply(found, function(a) {
      q <- a$points
      colnames(q) <- s$vars
      q
    }), ids)
    prev_frac <- stats::setNames(share, ids)
    pts[[i]] <- prev
    if (show) cli::cli_progress_update()
  }
  empty <- do.call(data.frame, c(list(value = double(), attractor = integer(), fraction = double(),
                                      se = double(), kind = character(), period = integer(),
                                      spread = double()),
                                 stats::setNames(rep(list(double()), length(s$vars)), s$vars)))
  table <- if (length(rows)) do.call(rbind, rows) else empty
  rownames(table) <- NULL
  structure(
    list(table = table, outcomes = do.call(rbind, outcomes),
         events = if (length(events)) do.call(rbind, events) else
           data.frame(value = double(), attractor = integer(), event = character(),
                      to = integer()),
         points = pts, values = values, vary = vary, threshold = threshold,
         model = .subset2(m, "name"), variables = s$vars,
         par = stats::setNames(p, pars)),
    class = "rozuz_attractor_continuation")
}

#' @export
print.rozuz_attractor_continuation <- function(x, ...) {
  cat("<rozuz attractor continuation> ", x$model, " over ", x$vary, " in [",
      format(min(x$values)), ", ", format(max(x$values)), "], ", length(x$values), " values\n",
      sep = "")
  cat("  attractors: ", length(unique(x$table$attractor)), "; events: ", nrow(x$events), "\n",
      sep = "")
  invisible(x)
}

#' @rdname attractor_continuation
#' @export
summary.rozuz_attractor_continuation <- function(object, ...) {
  counts <- vapply(object$values, function(v) sum(object$table$value == v), 1L)
  structure(list(counts = data.frame(value = object$values, attractors = counts),
                 events = object$events, model = object$model, vary = object$vary),
            class = "summary.rozuz_attractor_continuation")
}

#' @export
print.summary.rozuz_attractor_continuation <- function(x, ...) {
  cat("Attractors of ", x$model, " continued over ", x$vary, "\n", sep = "")
  if (nrow(x$events)) print(x$events, row.names = FALSE) else cat("no births or deaths\n")
  invisible(x)
}

#' @export
as.data.frame.rozuz_attractor_continuation <- function(x, row.names = NULL, optional = FALSE, ...) x$table

#' @rdname attractor_continuation
#' @export
plot.rozuz_attractor_continuation <- function(x, type = c("fractions", "attractors"), var = x$variables[1L],
                                    col = NULL, main = NULL, ...) {
  type <- match.arg(type)
  ids <- sort(unique(x$table$attractor))
  n <- length(ids)
  cols <- if (is.null(col)) class_colours(max(c(ids, 1L))) else col
  if (length(cols) < max(c(ids, 0L))) stopf("'col' must hold a colour for each of the %d attractors", max(ids))
  v <- x$values
  dots <- list(...)
  if (type == "fractions") {
    f <- vapply(ids, function(k) vapply(v, function(val) {
      r <- x$table$fraction[x$table$value == val & x$table$attractor == k]
      if (length(r)) r else 0
    }, 1), double(length(v)))
    f <- matrix(f, length(v))
    plot_call(graphics::plot, dots, x = range(v), y = c(0, 1), type = "n", xlab = x$vary,
              ylab = "basin fraction", las = 1, xaxs = "i", yaxs = "i")
    lower <- rep(0, length(v))
    for (k in seq_len(n)) {
      upper <- lower + f[, k]
      graphics::polygon(c(v, rev(v)), c(lower, rev(upper)), col = cols[ids[k]], border = NA)
      lower <- upper
    }
    graphics::polygon(c(v, rev(v)), c(lower, rep(1, length(v))), col = "grey62", border = NA)
    what <- "basin fractions"
  } else {
    if (!var %in% x$variables) stopf("'var' must be one of %s", quote_names(x$variables))
    all <- unlist(lapply(x$points, function(l) unlist(lapply(l, function(p) p[, var]))))
    plot_call(graphics::plot, dots, x = range(v), y = range(all), type = "n", xlab = x$vary,
              ylab = var, las = 1)
    for (i in seq_along(v)) for (k in names(x$points[[i]])) {
      y <- x$points[[i]][[k]][, var]
      graphics::points(rep(v[i], length(y)), y, pch = 16, cex = 0.3, col = cols[as.integer(k)])
    }
    what <- sprintf("attractors' %s", var)
  }
  if (nrow(x$events)) graphics::abline(v = x$events$value, lty = 3)
  graphics::legend("topright", legend = paste("attractor", ids), fill = cols[ids], bty = "n",
                   cex = 0.8)
  plot_title(main, x$model, what, x$par, drop = x$vary)
  invisible(x)
}
