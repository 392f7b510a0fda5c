# Palettes, legends and drawing helpers shared by the plot methods.

# ---- bifurcation diagrams and period maps ----

# Draws many points as one raster at the device's resolution: every pixel
# that holds a point takes `col`.  Much faster than points() for millions of
# points, and what pch = "." would show.  Needs linear axes set up.
draw_dots <- function(x, y, col = "black") {
  usr <- graphics::par("usr")
  w <- max(1L, min(4000L, round(abs(diff(graphics::grconvertX(usr[1:2], "user", "device"))))))
  h <- max(1L, min(4000L, round(abs(diff(graphics::grconvertY(usr[3:4], "user", "device"))))))
  inside <- x >= usr[1L] & x <= usr[2L] & y >= usr[3L] & y <= usr[4L]
  i <- pmin(w, floor((x[inside] - usr[1L]) / (usr[2L] - usr[1L]) * w) + 1)
  j <- pmin(h, floor((usr[4L] - y[inside]) / (usr[4L] - usr[3L]) * h) + 1)
  img <- matrix("transparent", h, w)
  img[(i - 1) * h + j] <- grDevices::adjustcolor(col)
  graphics::rasterImage(grDevices::as.raster(img), usr[1L], usr[3L], usr[2L], usr[4L],
                        interpolate = FALSE)
}

# One colour per period 1 ... max_period, then one each for no period up to
# max_period (chaotic, quasi-periodic or long orbits), for escaping orbits
# and for failed points: the classes of period_classes().  The low periods,
# where the period-doubling cascade lives, get the most distinct colours.
period_palette <- function(max_period) {
  low <- c("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442")
  k <- max_period
  cols <- if (k <= length(low)) low[seq_len(k)] else
    c(low, grDevices::hcl.colors(k - length(low), "Viridis"))
  c(cols, "grey15", "grey80", "magenta")
}

# Legend rows of the classes present: one per period, the class without a
# period spelled out over a few rows, then escaped and failed points.
period_rows <- function(classes, max_period, pal) {
  periods <- classes[classes <= max_period]
  # a long list keeps its first and last entries
  if (length(periods) > 24L) periods <- c(utils::head(periods, 20L), utils::tail(periods, 3L))
  rows <- list(label = as.character(periods), fill = pal[periods],
               border = rep("black", length(periods)))
  add <- function(label, class) {
    rows$label <<- c(rows$label, label)
    rows$fill <<- c(rows$fill, pal[class], rep(NA, length(label) - 1L))
    rows$border <<- c(rows$border, "black", rep(NA, length(label) - 1L))
  }
  if (any(classes == max_period + 1L))
    add(c(sprintf("none up to %d:", max_period), "chaotic,", "quasi-periodic", "or longer"),
        max_period + 1L)
  if (any(classes == max_period + 2L)) add("escaped", max_period + 2L)
  if (any(classes == max_period + 3L)) add("failed", max_period + 3L)
  rows
}

# Right-margin width, in lines, that the legend needs (before any plot exists).
period_legend_lines <- function(classes, max_period) {
  if (!length(classes)) return(0)
  rows <- period_rows(classes, max_period, period_palette(max_period))
  max(nchar(rows$label)) * 0.45 + 3.5
}

# The legend of the classes present, to the right of the plot region.
period_legend <- function(classes, max_period, pal) {
  if (!length(classes)) return(invisible())
  rows <- period_rows(classes, max_period, pal)
  usr <- graphics::par("usr")
  graphics::legend(usr[2L] + 0.02 * diff(usr[1:2]), usr[4L], legend = rows$label,
                   fill = rows$fill, border = rows$border, title = "period", bty = "n",
                   xpd = NA, cex = 0.8, title.adj = 0)
}

# ---- Lyapunov exponent maps ---------------------------------------------------------------

# Negative blue, zero white, positive red: white sits in the middle.
diverging_palette <- function(n) {
  grDevices::colorRampPalette(c("#053061", "#2166AC", "#92C5DE", "#FFFFFF", "#F4A582",
                                "#B2182B", "#67001F"))(n)
}

# A matrix z[i, j] over coordinates xs[i], ys[j] as image() wants it:
# coordinates sorted and distinct, the cells of a repeated coordinate
# averaged (NA where all of them are NA).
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
# breaks[i] .. breaks[i + 1], each colour the same height however wide its
# interval, with ticks placed along the breaks.
color_legend <- function(cols, breaks, title = NULL) {
  usr <- graphics::par("usr")
  dx <- usr[2L] - usr[1L]
  x0 <- usr[2L] + 0.025 * dx
  x1 <- x0 + 0.03 * dx
  y <- seq(usr[3L], usr[4L], length.out = length(cols) + 1L)
  graphics::rect(x0, y[-length(y)], x1, y[-1L], col = cols, border = NA, xpd = NA)
  graphics::rect(x0, usr[3L], x1, usr[4L], xpd = NA)
  lo <- min(breaks)
  hi <- max(breaks)
  ticks <- unique(c(pretty(c(lo, 0), n = 3), pretty(c(0, hi), n = 3)))
  ticks <- ticks[ticks >= lo & ticks <= hi]
  ty <- stats::approx(breaks, y, ticks, ties = "ordered")$y
  graphics::segments(x1, ty, x1 + 0.01 * dx, ty, xpd = NA)
  graphics::text(x1 + 0.015 * dx, ty, vapply(ticks, format, ""), adj = 0, xpd = NA, cex = 0.8)
  if (!is.null(title)) graphics::text((x0 + x1) / 2, usr[4L], title, pos = 3, xpd = NA)
  invisible(NULL)
}

# ---- basins of attraction ----

# basin: one hue per attractor, the basin light and the attractor dark;
# escaping cells grey, unclassified ones white.  Colours are indexed by
# code + 1 through `breaks`, so every code gets its own colour.
basin_palette <- function(cells, codes, col = NULL) {
  n <- length(codes)
  top <- max(c(cells, codes + 1L, 1L))
  if (is.null(col)) {
    hues <- if (n) seq(15, 375, length.out = n + 1L)[seq_len(n)] else numeric()
    light <- grDevices::hcl(hues, c = 45, l = 82)
    dark <- grDevices::hcl(hues, c = 85, l = 38)
  } else {
    if (length(col) < n) stopf("'col' must hold a colour for each of the %d attractors", n)
    rgb <- grDevices::col2rgb(col[seq_len(n)]) / 255
    light <- grDevices::rgb(t(1 - 0.45 * (1 - rgb)))
    dark <- grDevices::rgb(t(0.55 * rgb))
  }
  all <- rep("white", top + 1L)
  all[2L] <- "grey62"
  all[codes + 1L] <- dark
  all[codes + 2L] <- light
  list(
    col = all, breaks = seq(-0.5, top + 0.5, by = 1),
    labels = c(if (n) rbind(paste("basin", seq_len(n)), paste("attractor", seq_len(n))),
               "escaping"),
    fill = c(if (n) rbind(light, dark), "grey62")
  )
}
