# Palettes and legends shared by the plot methods.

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
