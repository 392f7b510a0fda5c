#' Basins of attraction of a map of the plane
#'
#' Cuts the rectangle `xlim` x `ylim` into `cells` cells per side and labels every cell
#' with the attractor that the orbit from its centre reaches, or as escaping.
#' The model must be a map with two state variables. A point is in the
#' rectangle when `xlim[1] <= x < xlim[2]` and `ylim[1] <= y < ylim[2]`: an
#' attractor just outside it, even by less than a cell, is not in the
#' picture, and the orbits that settle on it escape.
#'
#' The `"fast"` method follows one orbit per unlabelled cell and stops it at
#' the first cell that an earlier orbit has labelled, whose label the whole
#' track then takes. An orbit that comes back onto its own track is given
#' `settle` more iterations to settle, and the cells it visits over the
#' next `attractor_span` iterations become the cells of a new attractor. An
#' orbit escapes when it reaches \eqn{+\infty} or is outside the rectangle
#' after `settle` iterations (it may leave and come back before that).
#'
#' The `"slow"` method first searches for attractors: it follows the orbits
#' of `tries` randomly drawn cells, lets each settle for `settle`
#' iterations and watches the next `attractor_span`. The attractors whose
#' cells a settled orbit meets there are one attractor (a chaotic attractor
#' is met a few cells at a time, by one orbit after another), and the next
#' `attractor_span` points of the orbit are painted as its cells, or as the
#' cells of a new attractor when it met none. So two attractors that come
#' within a cell of each other are reported as one. Then each cell's orbit
#' is followed from the cell's centre until it reaches an attractor cell
#' (its basin), escapes, or has used up `settle + attractor_span`
#' iterations (undecided, counted with the escaping cells). It does not
#' stop at the cells that earlier orbits labelled as basin cells, which is
#' why it costs more iterations; but the cells its own track crosses before
#' it is decided take its label, up to the track's first point outside the
#' rectangle, and their orbits are not followed again. It finds only the
#' attractors the search met.
#'
#' The `"recurrences"` method works in any dimension, for maps, flows and
#' maps made from flows: each cell is labelled by the orbit of its own
#' centre, followed by the finder of [attractors()] on a grid over `box`
#' until it settles on an attractor (found from its recurrences, or known
#' from an earlier orbit), escapes or is undecided. The picture is a plane
#' through the state space: `slice` fixes every variable but two, and
#' `xlim` and `ylim` are the ranges of those two, in model order. The
#' result has class `rozuz_basin_recurrences` (see [attractors()] for the
#' method and its limits, and [basin_entropy()] for the boundary measures).
#' `settle`, `attractor_span`, `tries` and `seed` are the other methods'.
#'
#' Both methods compute on a copy of the model whose generator is seeded
#' with `seed` (the slow method's search draws from it too, as does a script
#' that draws random numbers); without a `seed` one is drawn from R's
#' generator, so [set.seed()] makes the picture reproducible.
#'
#' When `f` fails (the script raises an error) for a point of an orbit, the
#' call ends with an error that gives the script's message and the cell
#' whose orbit it was following (its centre and its place in `cells`); no
#' picture is returned.
#'
#' In an interactive session a progress bar shows the cells done. Ctrl-C
#' stops the computation within a moment, also in the middle of a long
#' orbit or of the slow method's search, and returns to the prompt with
#' nothing computed so far: `basin()` returns no partial picture, the model
#' is left as it was and can be used again at once.
#'
#' @param m A model made by [model()]: a map with two state variables.
#' @param par The parameter values.
#' @param xlim,ylim The rectangle: two finite increasing numbers each, in the
#'   first and the second variable.
#' @param cells The number of grid cells per side: one number for both
#'   directions, or `c(nx, ny)`.
#' @param settle Iterations an orbit is given to settle: during them it may
#'   leave the rectangle and come back, and a new attractor is traced only
#'   after them. (Not a transient: these iterations are not run first and
#'   discarded, they are part of every orbit that decides a cell.)
#' @param attractor_span Iterations over which a new attractor is traced.
#' @param method `"fast"`, `"slow"` or `"recurrences"`.
#' @param tries The number of random start cells of the slow method's search.
#' @param seed `NULL`, or a whole number seeding the copy's generator.
#' @param progress `TRUE` or `FALSE` to show a progress bar or not; `NA`
#'   shows one in interactive sessions.
#' @param box For the recurrences method: the region of state space of the
#'   finder's grid, a named list of ranges of every variable; by default,
#'   for a model of two variables, `xlim` and `ylim`.
#' @param slice For the recurrences method: a named vector fixing all
#'   variables but the two of the picture; `NULL` for two variables.
#' @param step,sample For the recurrences method on a flow: the integration
#'   step and the time between the states the finder looks at, as in
#'   [attractors()].
#' @param integrator For the recurrences method on a flow: the fixed-step
#'   method, as `method` of [trajectory()].
#' @param control For the recurrences method: the finder's counts, as in
#'   [attractors()], and `cells`, the cells per variable of its grid (by
#'   default the picture's for two variables, else 100).
#' @param cl For the recurrences method: `NULL`, a cluster or a number of
#'   local workers (see [rozuz-clusters]).
#' @return An object of class `rozuz_basin`, a list with
#'   \describe{
#'     \item{`x`, `y`}{the cell centres, increasing;}
#'     \item{`cells`}{an integer matrix of `nx` x `ny` cells (the `cells`
#'       argument is its `dim()`), `cells[i, j]` the code of the cell
#'       centred at (`x[i]`, `y[j]`): the orientation [image()] expects, so
#'       column 1 is the bottom row;}
#'     \item{`attractors`}{the number of attractors with cells in the picture;}
#'     \item{`m`}{the model, from which `plot()` draws each attractor as a
#'       long orbit on it;}}
#'   and the call's settings (`model`, `variables`, `par`, `xlim`, `ylim`,
#'   `settle`, `attractor_span`, `method`, `tries`, `seed`: the
#'   seed used).
#'   Cell codes: 1 escaping (or, for the slow method, undecided), \eqn{2k}
#'   the cells on the k-th attractor found, \eqn{2k + 1} the rest of its
#'   basin. The computation paints `cells` itself, so the memory a call
#'   needs is little more than that of the result.
#'   With `method = "recurrences"`, an object of class
#'   `rozuz_basin_recurrences`: a list with `x`, `y`, `labels` (an integer
#'   matrix in the same orientation: the attractor's number, -1 escaping, 0
#'   undecided), `cells` (the same as codes: \eqn{2k + 1} the basin of the
#'   k-th attractor, 1 escaping, 0 undecided), `attractors` (their
#'   number), `found` (the attractors, as [attractors()] gives them),
#'   `steps` (the steps each orbit took) and the settings. Its `plot()`
#'   (arguments `col`, `legend`, `xlab`, `ylab`, `main`, `asp`, and
#'   `points`, whether to draw the attractors' kept states, by default for
#'   a plane of two variables only), `summary()` and `as.data.frame()` (one
#'   row per cell: the two variables, `label`, `attractor`, `outcome`)
#'   follow those of the other methods.
#' @seealso [summary.rozuz_basin()] for the basin fractions,
#'   [plot.rozuz_basin()], [as.data.frame.rozuz_basin()].
#' @examples
#' m <- model(file = model_example("duffing"))
#' b <- basin(m, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), cells = 60)
#' b
#' summary(b)
#' plot(b)
#'
#' henon <- model(file = model_example("henon"))
#' hb <- basin(henon, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), cells = 80,
#'             method = "slow", tries = 20, seed = 1)
#' summary(hb)
#' @export
basin <- function(m, par, xlim, ylim, cells = 200, settle = 100, attractor_span = 100,
                  method = c("fast", "slow", "recurrences"), tries = 100, seed = NULL,
                  progress = NA, box = NULL, slice = NULL, step = NULL, sample = NULL,
                  integrator = "rk4", control = list(), cl = NULL) {
  check_model(m)
  if (identical(method, "recurrences"))
    return(basin_recurrences(m, par, xlim, ylim, cells, box, slice, step, sample, integrator,
                             control, cl, progress))
  refuse_forced(m, "basin")
  vars <- .subset2(m, "variables")
  if (is_flow(m))
    stopf("basin() needs a map, and model '%s' is a flow", .subset2(m, "name"))
  if (length(vars) != 2L)
    stopf("basin() needs a map of two variables; model '%s' has %d", .subset2(m, "name"),
          length(vars))
  if (identical(method, c("fast", "slow", "recurrences"))) method <- "fast"
  if (!is.character(method) || length(method) != 1L || !method %in% c("fast", "slow"))
    stopf("'method' must be \"fast\", \"slow\" or \"recurrences\"")
  p <- model_par(m, par)
  xlim <- check_limits(xlim, "xlim")
  ylim <- check_limits(ylim, "ylim")
  res <- check_res(cells)
  transient <- check_count(settle, "settle")
  attractor_span <- check_count(attractor_span, "attractor_span",
                                min = if (method == "fast") 1L else 0L)
  check_progress(progress)
  check_memory("basin", prod(as.double(res)) * 4,
               if (method == "slow") 4 * as.double(check_count(tries, "tries")) else 0)
  ptr <- model_ptr(m)
  if (method == "fast") {
    h <- rz(.Call(C_rozuz_basin_alloc, ptr, p, xlim[1L], xlim[2L], res[1L], ylim[1L], ylim[2L],
               res[2L], transient, attractor_span))
    tries <- NA_integer_
    seed <- draw_seed(seed)
    rz(.Call(C_rozuz_basin_setGslRngSeed, h, seed))
    entries <- list(run = function(h, n) rz(.Call(C_rozuz_basin_run, h, n)),
                    progress = function(h) rz(.Call(C_rozuz_basin_progress, h)),
                    take = function(h) rz(.Call(C_rozuz_basin_takeCells, h)))
  } else {
    tries <- check_count(tries, "tries")
    if (as.double(transient) + attractor_span < 1)
      stopf("'settle' + 'attractor_span' must be at least 1 for the slow method")
    seed <- draw_seed(seed)
    h <- rz(.Call(C_rozuz_basin_slow_alloc, ptr, p, xlim[1L], xlim[2L], res[1L], ylim[1L],
               ylim[2L], res[2L], transient, attractor_span, tries))
    rz(.Call(C_rozuz_basin_slow_setGslRngSeed, h, seed))
    entries <- list(run = function(h, n) rz(.Call(C_rozuz_basin_slow_run, h, n)),
                    progress = function(h) rz(.Call(C_rozuz_basin_slow_progress, h)),
                    take = function(h) rz(.Call(C_rozuz_basin_slow_takeCells, h)))
  }
  total <- res[1L] * res[2L]
  drive_batches(function(n) {
    if (entries$run(h, as.integer(n))) total else entries$progress(h)
  }, total, progress = progress, label = "basin")
  # the picture itself, turned to this orientation in place, and the basin
  # released: no copy of it is made
  cells <- entries$take(h)
  x_at <- (seq_len(res[1L]) - 0.5) * ((xlim[2L] - xlim[1L]) / res[1L]) + xlim[1L]
  y_at <- (seq_len(res[2L]) - 0.5) * ((ylim[2L] - ylim[1L]) / res[2L]) + ylim[1L]
  structure(
    list(
      x = x_at,
      y = y_at,
      cells = cells,
      attractors = length(attractor_codes(cells)),
      model = .subset2(m, "name"),
      variables = vars,
      par = stats::setNames(p, .subset2(m, "parameters")),
      xlim = xlim, ylim = ylim,
      settle = transient, attractor_span = attractor_span,
      method = method, tries = tries, seed = seed,
      m = m
    ),
    class = "rozuz_basin"
  )
}

check_res <- function(res) {
  if (!is.numeric(res) || !length(res) %in% 1:2 || !all(is.finite(res)) ||
      any(res != round(res)) || any(res < 1) || any(res > .Machine$integer.max))
    stopf("'cells' must be one or two whole numbers of at least 1 (cells in x and y)")
  res <- rep_len(as.integer(res), 2L)
  if (prod(as.double(res)) > .Machine$integer.max)
    stopf("'cells' asks for %s cells, more than an R integer matrix holds",
          format(prod(as.double(res)), big.mark = ","))
  res
}

# The number of cells holding each code 1, 2, ..., the largest; tabulate()
# reads an integer matrix in place, where unique() would hash a copy.
code_counts <- function(cells) tabulate(cells, nbins = max(max(cells), 1L) + 1L)

# The attractor codes present in a picture, in order.
attractor_codes <- function(cells, counts = code_counts(cells)) {
  codes <- which(counts > 0L)
  codes[codes >= 2L & codes %% 2L == 0L]
}

#' @export
print.rozuz_basin <- function(x, ...) {
  cat("<rozuz basin> ", x$model, ", ", x$method, " method\n", sep = "")
  cat("  par:        ", paste(names(x$par), format(x$par), sep = " = ", collapse = ", "), "\n",
      sep = "")
  cat("  grid:       ", nrow(x$cells), " x ", ncol(x$cells), " cells over ", x$variables[1L], " in [",
      format(x$xlim[1L]), ", ", format(x$xlim[2L]), "], ", x$variables[2L], " in [",
      format(x$ylim[1L]), ", ", format(x$ylim[2L]), "]\n", sep = "")
  cat("  attractors: ", x$attractors, "\n", sep = "")
  cat("  escaping:   ", format_share(tabulate(x$cells, nbins = 1L) / length(x$cells)),
      if (x$method == "slow") " (or undecided)", "\n", sep = "")
  invisible(x)
}

format_share <- function(p) sprintf("%.2f%%", 100 * p)

#' Basin fractions and plots
#'
#' `summary()` gives, for every attractor, its code, the number of cells in
#' its basin (the attractor's own cells included) and their share of the
#' grid, and the number of cells the attractor itself was traced on; and the
#' share of the grid that escapes (for the slow method: escapes or is
#' undecided). `plot()` draws the picture at aspect ratio 1: one colour per
#' attractor, its basin light and the attractor itself dark, drawn from a
#' long orbit on it (`orbit` states from the centre of its first cell, after
#' 200 steps to settle, with the basin's seed; a cycle's few points as
#' marked dots), escaping cells in grey, unclassified ones white, with the
#' model's name and parameter values in the title and a key under the
#' picture. The default colours are those of the periods in
#' [period_map()]'s pictures, safe for colour-blind eyes, and the basins
#' differ in lightness too, so that they stay apart in a grey print.
#' Limits (`xlim`, `ylim`) and axis settings (`axes`, `xaxt`, `yaxt`) in
#' `...` replace the picture's own. `as.data.frame()` gives one row per cell.
#'
#' @param object,x A basin made by [basin()].
#' @param col The colours of the attractors' basins, one per attractor;
#'   `NULL` for the default colours.
#' @param legend Whether to draw the key under the picture.
#' @param xlab,ylab,main Axis labels and title; by default the model's
#'   variables, and its name with the parameter values.
#' @param asp The aspect ratio, 1 by default; `NA` to fill the plot region.
#' @param orbit The number of states of the orbit drawn on each attractor;
#'   0 to draw the cells on which the attractor was found instead.
#' @param row.names,optional Ignored.
#' @param ... Passed on to [image()] by `plot()`; ignored otherwise.
#' @return `summary()`: an object of class `summary.rozuz_basin`, a list with
#'   `attractors` (a data frame: `attractor`, `code`, `basin_cells`,
#'   `attractor_cells`, `share`),
#'   `escaping` and `unclassified` (shares of the grid). `as.data.frame()`: a
#'   data frame with columns `x`, `y`, `code`, `attractor` (the attractor's
#'   number, `NA` for escaping cells) and `kind` (a factor: `"attractor"`,
#'   `"basin"`, `"escaping"`, `"unclassified"`). `plot()`: `x`, invisibly.
#' @examples
#' m <- model(file = model_example("duffing"))
#' b <- basin(m, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), cells = 50)
#' summary(b)
#' head(as.data.frame(b))
#' plot(b)
#' @name basin_methods
#' @export
summary.rozuz_basin <- function(object, ...) {
  cells <- object$cells
  total <- length(cells)
  counts <- code_counts(cells)
  codes <- attractor_codes(cells, counts)
  structure(
    list(
      attractors = data.frame(
        attractor = seq_along(codes),
        code = codes,
        basin_cells = counts[codes] + counts[codes + 1L],
        attractor_cells = counts[codes],
        share = (counts[codes] + counts[codes + 1L]) / total
      ),
      escaping = counts[1L] / total,
      unclassified = (total - sum(counts)) / total,
      method = object$method,
      model = object$model
    ),
    class = "summary.rozuz_basin"
  )
}

#' @export
print.summary.rozuz_basin <- function(x, ...) {
  cat("Basins of ", x$model, " (", x$method, " method)\n", sep = "")
  if (nrow(x$attractors)) {
    a <- x$attractors
    a$share <- format_share(a$share)
    print(a, row.names = FALSE)
  } else {
    cat("no attractor found\n")
  }
  cat(if (x$method == "slow") "escaping or undecided: " else "escaping: ",
      format_share(x$escaping), "\n", sep = "")
  if (x$unclassified > 0) cat("unclassified: ", format_share(x$unclassified), "\n", sep = "")
  invisible(x)
}

#' @rdname basin_methods
#' @export
plot.rozuz_basin <- function(x, col = NULL, legend = TRUE, xlab = x$variables[1L],
                             ylab = x$variables[2L], main = NULL, asp = 1, orbit = 20000,
                             ...) {
  orbit <- check_count(orbit, "orbit")
  codes <- attractor_codes(x$cells)
  pal <- basin_palette(x$cells, codes, col)
  n <- length(codes)
  labels <- c(if (n) paste("attractor", seq_len(n)), "escaping")
  fill <- c(pal$light, "grey62")
  old <- graphics::par(no.readonly = TRUE)[c("mar", "pin", "xpd")]
  on.exit(graphics::par(old), add = TRUE)
  if (legend) with_bottom_key(key_lines(labels))
  dots <- list(...)
  # the window: the grid's, or the caller's
  lim <- plot_args(dots, xlim = x$xlim, ylim = x$ylim)
  xr <- range(lim$xlim)
  yr <- range(lim$ylim)
  # aspect ratio by the shape of the plot region, so that the frame and the
  # axes fit the picture exactly
  if (!is.na(asp)) fit_aspect(diff(yr) / diff(xr) * asp)
  plot_call(graphics::image, dots, x = x$x, y = x$y, z = x$cells, col = pal$col,
            breaks = pal$breaks, xlab = xlab, ylab = ylab, useRaster = TRUE, xlim = x$xlim,
            ylim = x$ylim, xaxs = "i", yaxs = "i", las = 1)
  if (frame_wanted(dots)) graphics::box()
  plot_title(main, x$model, "basins of attraction", x$par)
  # the attractor from a long orbit on it: a point per state, the same size
  # whatever the resolution of the grid; a cycle's few points are marked
  inside <- function(s) s[s[, 1L] >= xr[1L] & s[, 1L] <= xr[2L] &
                            s[, 2L] >= yr[1L] & s[, 2L] <= yr[2L], , drop = FALSE]
  orbits <- if (orbit > 0 && !is.null(x$m))
    attractor_orbits(x$m, x$par, x$cells, x$x, x$y, n = orbit, seed = x$seed)
  for (k in seq_len(n)) {
    s <- if (length(orbits) >= k) orbits[[k]]
    if (is.null(s) || !nrow(s)) {
      # no orbit kept: the cells it was traced on
      on <- which(x$cells == codes[k], arr.ind = TRUE)
      s <- cbind(x$x[on[, 1L]], x$y[on[, 2L]])
    }
    s <- inside(s)
    few <- nrow(unique(signif(s, 6))) <= 64L
    if (few) {
      graphics::points(unique(signif(s, 6)), pch = 21, bg = pal$dark[k], col = "white",
                       cex = 1.1, lwd = 0.8)
    } else {
      # finer dots on a small picture, where the orbit's points crowd
      dot <- 0.12 * max(0.6, min(1, graphics::par("pin")[1L] / 4))
      graphics::points(s, pch = 16, cex = dot, col = pal$dark[k])
    }
  }
  if (legend) key_below(labels, fill)
  invisible(x)
}

#' @rdname basin_methods
#' @export
as.data.frame.rozuz_basin <- function(x, row.names = NULL, optional = FALSE, ...) {
  code <- as.vector(x$cells)
  codes <- attractor_codes(x$cells)
  number <- match(code - (code %% 2L), codes)
  kind <- ifelse(code == 0L, "unclassified", ifelse(code == 1L, "escaping",
                 ifelse(code %% 2L == 0L, "attractor", "basin")))
  data.frame(
    x = rep(x$x, times = length(x$y)),
    y = rep(x$y, each = length(x$x)),
    code = code,
    attractor = number,
    kind = factor(kind, levels = c("attractor", "basin", "escaping", "unclassified"))
  )
}
