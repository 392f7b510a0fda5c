# Palettes, keys, titles and drawing helpers shared by the plot methods.

# ---- titles ----

# "a = 1.4, b = 0.3": the parameter values a picture was made at, without
# the swept ones (NA or named in `drop`).
par_text <- function(par, drop = NULL) {
  if (!length(par)) return("")
  keep <- !is.na(par) & !names(par) %in% drop
  if (!any(keep)) return("")
  paste(names(par)[keep], format(signif(par[keep], 4), trim = TRUE, drop0trailing = TRUE),
        sep = " = ", collapse = ", ")
}

# The title of a picture: the model's name (and what is drawn) on the first
# line, the parameter values it was made at smaller below.  A `main` given
# by the caller replaces both.
plot_title <- function(main, model, what = NULL, par = NULL, drop = NULL) {
  if (!is.null(main)) {
    graphics::title(main = main)
    return(invisible())
  }
  head <- paste(c(model, what), collapse = ": ")
  pars <- par_text(par, drop)
  # a long title on a narrow figure shrinks to fit, to three quarters at most
  fit <- function(text, cex, font) {
    room <- graphics::par("fin")[1L] * 0.96
    w <- graphics::strwidth(text, units = "inches", cex = cex, font = font)
    if (w > room) max(0.75 * cex, cex * room / w) else cex
  }
  cex <- graphics::par("cex") * graphics::par("cex.main")
  at <- graphics::grconvertX(0.5, "nfc", "user")
  graphics::mtext(head, side = 3, line = 1.6, at = at,
                  cex = fit(head, cex, 2), font = 2)
  if (nzchar(pars))
    graphics::mtext(pars, side = 3, line = 0.45, at = at,
                    cex = fit(pars, 0.85 * graphics::par("cex"), 1))
  invisible()
}

# ---- the caller's graphical arguments ----

# The arguments of a call to a plotting function: the method's own, each
# replaced by the caller's argument of that name in `dots`, so that xlim =
# or pch = given to a plot method takes the place of the method's choice
# instead of clashing with it.
plot_args <- function(dots, ...) {
  own <- list(...)
  c(own[setdiff(names(own), names(dots))], dots)
}

# Calls `fun` with plot_args(); quoted, so that a label given as a call
# (bquote(x[k + 1])) stays a label.
plot_call <- function(fun, dots, ...) do.call(fun, plot_args(dots, ...), quote = TRUE)

# Whether the caller left the axis on `side` on: neither axes = FALSE nor
# xaxt = "n" (sides 1 and 3) or yaxt = "n" (2 and 4), in `dots` or par().
axis_wanted <- function(dots, side) {
  if (isFALSE(as.logical(dots[["axes"]]))) return(FALSE)
  type <- if (side %% 2L == 1L) "xaxt" else "yaxt"
  given <- dots[[type]]
  !identical(if (is.null(given)) graphics::par(type) else given, "n")
}

# Whether to draw the frame around the plot region: as plot.default(), with
# the axes unless frame.plot says otherwise.
frame_wanted <- function(dots) {
  given <- dots[["frame.plot"]]
  if (is.null(given)) given <- dots[["axes"]]
  !isFALSE(as.logical(given))
}

# ---- keys below the plot region ----

# A key of filled boxes under the x axis label, in as many columns as the
# figure's width allows: it takes lines of the bottom margin, never the
# width of the picture.  key_lines() says how many lines it takes, for
# with_bottom_key() before the plot is drawn; key_below() draws it afterwards.
key_layout <- function(labels, cex = 0.8) {
  width <- graphics::par("fin")[1L] * 0.95
  # a box, its gap and the label, in inches
  char <- graphics::par("cin")[1L] * cex * graphics::par("cex")
  item <- max(graphics::strwidth(labels, units = "inches", cex = cex * graphics::par("cex"))) +
    3 * char
  ncol <- max(1L, min(length(labels), floor(width / item)))
  list(ncol = ncol, rows = ceiling(length(labels) / ncol), cex = cex)
}

key_lines <- function(labels, cex = 0.8) {
  if (!length(labels)) return(0)
  lay <- key_layout(labels, cex)
  lay$rows * 1.25 * cex + 0.6
}

key_below <- function(labels, fill = NULL, border = "black", title = NULL, cex = 0.8,
                      pch = NULL, col = NULL, pt.bg = NULL) {
  if (!length(labels)) return(invisible())
  lab <- c(title, labels)
  pad <- function(v, with = NA) if (is.null(v)) NULL else c(if (!is.null(title)) with, v)
  lay <- key_layout(lab, cex)
  x <- graphics::grconvertX(0.5, "nfc", "user")
  y <- graphics::grconvertY(0, "nfc", "user")
  args <- list(x, y, legend = lab, ncol = lay$ncol, xjust = 0.5, yjust = 0, bty = "n",
               xpd = NA, cex = cex, x.intersp = 0.6)
  if (is.null(pch)) {
    args$fill <- pad(fill)
    args$border <- pad(rep_len(border, length(labels)))
  } else {
    args$pch <- pad(pch)
    args$col <- pad(col, "black")
    args$pt.bg <- pad(pt.bg)
  }
  do.call(graphics::legend, args)
  invisible()
}

# A bottom margin that holds the x axis label and, under it, a key `height`
# lines high (the blank lines of the margin are used first); restored on exit
# of the caller through the returned value.
with_bottom_key <- function(height) {
  mar <- graphics::par("mar")
  below <- graphics::par("mgp")[1L] + 2.1 + height
  graphics::par(mar = c(max(mar[1L], below), mar[2:4]))
}

# Shrinks the plot region, centred, to height / width = ratio (in inches).
fit_aspect <- function(ratio) {
  pin <- graphics::par("pin")
  if (!is.finite(ratio) || ratio <= 0) return(invisible())
  new <- if (pin[2L] / pin[1L] > ratio) c(pin[1L], pin[1L] * ratio) else c(pin[2L] / ratio, pin[2L])
  graphics::par(pin = new)
  invisible()
}

# ---- bifurcation diagrams ----

# The pixel grid a dense picture is drawn on: the device's own pixels on a
# bitmap device, 200 per inch on a vector one (whose units are 1/72 inch).
dots_per_inch <- function() {
  dev <- names(grDevices::dev.cur())
  vector <- any(startsWith(dev, c("pdf", "postscript", "svg", "cairo_pdf", "cairo_ps", "xfig",
                                  "pictex", "quartz_off_screen")))
  if (vector) return(200)
  abs(diff(graphics::grconvertX(0:1, "inches", "device")))
}

# Draws many points as one raster of the plot region: a pixel's shade says
# how many points fall in it, relative to the fullest pixel of its column
# (a periodic orbit's points are fully dark, a chaotic band shows its
# density instead of a solid block).  Needs linear axes set up.
draw_density <- function(x, y, col = "black", density = TRUE) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  dpi <- dots_per_inch()
  # no more columns than parameter values: no gaps between them
  w <- max(1L, min(4000L, round(pin[1L] * dpi), length(unique(x))))
  h <- max(1L, min(4000L, round(pin[2L] * dpi)))
  inside <- is.finite(x) & is.finite(y) & x >= usr[1L] & x <= usr[2L] & y >= usr[3L] &
    y <= usr[4L]
  i <- pmin(w, floor((x[inside] - usr[1L]) / (usr[2L] - usr[1L]) * w) + 1)
  j <- pmin(h, floor((usr[4L] - y[inside]) / (usr[4L] - usr[3L]) * h) + 1)
  counts <- tabulate((i - 1) * h + j, nbins = w * h)
  dim(counts) <- c(h, w)
  img <- matrix("transparent", h, w)
  on <- counts > 0L
  if (any(on)) {
    if (density) {
      top <- apply(counts, 2L, max)
      share <- sqrt(counts / rep(pmax(top, 1L), each = h))
      alpha <- 0.25 + 0.75 * share[on]
    } else {
      alpha <- rep(1, sum(on))
    }
    levels <- round(alpha * 20) / 20
    shades <- grDevices::adjustcolor(col, alpha.f = 1)
    rgb <- grDevices::col2rgb(shades)[, 1L] / 255
    # blend onto white: a raster with alpha is not kept by every viewer
    mix <- function(a) grDevices::rgb(1 - a * (1 - rgb[1L]), 1 - a * (1 - rgb[2L]),
                                      1 - a * (1 - rgb[3L]))
    u <- sort(unique(levels))
    img[on] <- vapply(u, mix, "")[match(levels, u)]
  }
  graphics::rasterImage(grDevices::as.raster(img), usr[1L], usr[3L], usr[2L], usr[4L],
                        interpolate = FALSE)
  invisible(img)
}

# ---- periods: classes, colours and keys ----

# The period classes of a picture: 1, 2, 3, 4 each on their own, then the
# doubling bins 5-8, 9-16, ... up to max_period, then no period up to
# max_period, escaped and failed.  class_of_period() maps periods to them.
period_bins <- function(max_period) {
  lo <- c(1, 2, 3, 4)
  hi <- c(1, 2, 3, 4)
  b <- 8
  while (b / 2 < max_period) {
    lo <- c(lo, b / 2 + 1)
    hi <- c(hi, b)
    b <- b * 2
  }
  keep <- lo <= max_period
  lo <- lo[keep]
  hi <- pmin(hi[keep], max_period)
  data.frame(lo = lo, hi = hi,
             label = ifelse(lo == hi, as.character(lo), paste0(lo, "-", hi)))
}

class_of_period <- function(p, max_period) {
  bins <- period_bins(max_period)
  findInterval(p, bins$lo)
}

# n colours told apart by colour-blind eyes: the Okabe-Ito colours without
# their black and grey, then further hues.  Periods and basins both take
# theirs from here.
class_colours <- function(n) {
  oi <- grDevices::palette.colors(9L, "Okabe-Ito")[c(2, 3, 4, 6, 7, 8, 5)]
  cols <- if (n <= length(oi)) oi[seq_len(n)] else
    c(oi, grDevices::hcl.colors(n - length(oi), "Dark 3"))
  unname(cols)
}

# Colours of the classes: the safe colours for the low periods and the
# first bins, where cascades live.  No period (chaos and the like) black,
# escaped light grey, failed white.
period_colours <- function(nbins) c(class_colours(nbins), "black", "grey78", "white")

# The colour classes of period_classes(): bins, then none, escaped, failed.
period_colour_classes <- function(z, max_period) {
  nb <- nrow(period_bins(max_period))
  out <- z
  per <- !is.na(z) & z <= max_period
  out[per] <- class_of_period(z[per], max_period)
  out[!is.na(z) & z > max_period] <- nb + (z[!is.na(z) & z > max_period] - max_period)
  out
}

period_key <- function(present, max_period) {
  bins <- period_bins(max_period)
  nb <- nrow(bins)
  labels <- c(bins$label, sprintf("> %d", max_period), "escaped", "failed")
  list(labels = labels[present], fill = period_colours(nb)[present])
}

# ---- Lyapunov exponent maps ----

# Negative blue, zero white, positive red, on one scale symmetric around 0.
diverging_palette <- function(n) grDevices::hcl.colors(n, "Blue-Red 3")

# A matrix z[i, j] over coordinates xs[i], ys[j] as image() wants it:
# coordinates sorted and distinct, the cells of a repeated coordinate
# averaged (NA where all of them are NA, NaN where one of them is).
collapse_grid <- function(xs, ys, z) {
  ux <- sort(unique(xs))
  uy <- sort(unique(ys))
  gx <- match(xs, ux)
  gy <- match(ys, uy)
  known <- !is.na(z)
  z[!known] <- 0
  sums <- t(rowsum(t(rowsum(z, gx, reorder = TRUE)), gy, reorder = TRUE))
  counts <- t(rowsum(t(rowsum(known + 0, gx, reorder = TRUE)), gy, reorder = TRUE))
  out <- sums / counts
  out[counts == 0] <- NA
  dimnames(out) <- NULL
  list(x = ux, y = uy, z = out)
}

# A colour bar in the right margin of the current plot: cols[i] spans
# breaks[i] .. breaks[i + 1], with ticks along the breaks; below it, boxes
# for the classes without a value (`extra`, named colours).
color_legend <- function(cols, breaks, title = NULL, extra = character()) {
  usr <- graphics::par("usr")
  dx <- usr[2L] - usr[1L]
  dy <- usr[4L] - usr[3L]
  # widths in inches, whatever the device
  inch <- dx / graphics::par("pin")[1L]
  x0 <- usr[2L] + 0.12 * inch
  x1 <- x0 + 0.16 * inch
  bottom <- usr[3L] + if (length(extra)) 0.3 * length(extra) * dy / graphics::par("pin")[2L]
    else 0
  y <- seq(bottom, usr[4L], length.out = length(cols) + 1L)
  graphics::rect(x0, y[-length(y)], x1, y[-1L], col = cols, border = NA, xpd = NA)
  graphics::rect(x0, bottom, x1, usr[4L], xpd = NA)
  lo <- min(breaks)
  hi <- max(breaks)
  ticks <- pretty(c(lo, hi), n = 5)
  ticks <- ticks[ticks >= lo - 1e-9 * (hi - lo) & ticks <= hi + 1e-9 * (hi - lo)]
  ty <- stats::approx(range(breaks), range(y), ticks)$y
  graphics::segments(x1, ty, x1 + 0.05 * inch, ty, xpd = NA)
  graphics::text(x1 + 0.08 * inch, ty, vapply(ticks, format, ""), adj = 0, xpd = NA, cex = 0.8)
  if (!is.null(title)) graphics::text((x0 + x1) / 2, usr[4L], title, pos = 3, xpd = NA)
  if (length(extra)) {
    step <- 0.3 * dy / graphics::par("pin")[2L]
    yy <- usr[3L] + (seq_along(extra) - 1) * step
    graphics::rect(x0, yy, x1, yy + 0.7 * step, col = unname(extra), xpd = NA)
    graphics::text(x1 + 0.08 * inch, yy + 0.35 * step, names(extra), adj = 0, xpd = NA,
                   cex = 0.8)
  }
  invisible(NULL)
}

# ---- basins of attraction ----

# The CIE lightness L* of sRGB values (a column each, 0 to 1): 0 black, 100
# white.  It is what a grey print and a colour-blind eye keep of a colour.
lightness <- function(rgb) {
  lin <- ifelse(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055)^2.4)
  y <- as.vector(c(0.2126, 0.7152, 0.0722) %*% lin)
  ifelse(y > 216 / 24389, 116 * y^(1 / 3) - 16, y * 24389 / 27)
}

# Each colour mixed with white, or with black, to the lightness `l`: its
# hue kept (the share of white or black by bisection, the lightness being
# monotone in it).
with_lightness <- function(col, l) {
  rgb <- grDevices::col2rgb(col) / 255
  l <- rep_len(l, length(col))
  vapply(seq_along(col), function(k) {
    v <- rgb[, k]
    up <- l[k] >= lightness(v)
    mix <- function(a) if (up) v + a * (1 - v) else (1 - a) * v
    lo <- 0
    hi <- 1
    for (i in 1:40) {
      a <- (lo + hi) / 2
      if ((lightness(mix(a)) < l[k]) == up) lo <- a else hi <- a
    }
    m <- mix((lo + hi) / 2)
    grDevices::rgb(m[1L], m[2L], m[3L])
  }, "")
}

# basin: one colour per attractor, its basin light and its orbit dark;
# escaping cells grey, unclassified ones white.  The default colours are
# the periods' safe ones, and the basins differ in lightness too (L* from
# 92 down to 74, the lightest colour the lightest, clear of the escaping
# grey at 65 and of white), so that they stay apart in grey print and to
# colour-blind eyes.  Colours are indexed by code + 1 through `breaks`, so
# every code gets its own colour; the cells an attractor was traced on take
# its basin's colour, the attractor itself is drawn from a long orbit on it.
basin_palette <- function(cells, codes, col = NULL) {
  n <- length(codes)
  top <- max(c(cells, codes + 1L, 1L))
  if (is.null(col)) {
    base <- class_colours(n)
    levels <- if (n == 1L) 86 else seq(92, 74, length.out = n)
    light <- with_lightness(base, levels[rank(-lightness(grDevices::col2rgb(base) / 255),
                                              ties.method = "first")])
    dark <- with_lightness(base, 30)
  } else {
    if (length(col) < n) stopf("'col' must hold a colour for each of the %d attractors", n)
    rgb <- grDevices::col2rgb(col[seq_len(n)]) / 255
    light <- grDevices::rgb(t(1 - 0.45 * (1 - rgb)))
    dark <- grDevices::rgb(t(0.55 * rgb))
  }
  all <- rep("white", top + 1L)
  all[2L] <- "grey62"
  all[codes + 1L] <- light
  all[codes + 2L] <- light
  list(col = all, breaks = seq(-0.5, top + 0.5, by = 1), light = light, dark = dark)
}

# A long orbit on each attractor of a basin, for its picture: from the
# centre of the attractor's first cell, `transient` steps to settle, then
# `n` points.  NULL for an attractor whose orbit fails.
attractor_orbits <- function(m, par, cells, x, y, n = 20000L, transient = 200L, seed = 1L) {
  codes <- attractor_codes(cells)
  lapply(codes, function(code) {
    # column by column: a comparison of the whole picture would take as
    # much memory as the picture itself
    for (j in seq_len(ncol(cells))) {
      i <- match(code, cells[, j])
      if (!is.na(i)) break
    }
    s <- tryCatch(
      trajectory(m, par, c(x[i], y[j]), steps = n, transient = transient, progress = FALSE,
                 seed = seed)$states,
      error = function(e) NULL)
    if (is.null(s)) return(NULL)
    dimnames(s) <- NULL
    if (all(is.finite(s))) s else s[is.finite(s[, 1L]) & is.finite(s[, 2L]), , drop = FALSE]
  })
}
