# Palettes and legends shared by the plot methods.

# lyapunov ---------------------------------------------------------------

# Negative blue, zero white, positive red: white sits in the middle.
diverging_palette <- function(n) {
  grDevices::colorRampPalette(c("#053061", "#2166AC", "#92C5DE", "#FFFFFF", "#F4A582",
                                "#B2182B", "#67001F"))(n)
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
