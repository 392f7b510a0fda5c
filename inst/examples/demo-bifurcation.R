# Bifurcation diagrams: the period-doubling cascade of the logistic map, and
# the periods of the Hénon map over its two parameters.  `out_dir` is set by
# demo.R.

logistic <- model(file = model_example("logistic"))
r <- seq(2.8, 4, length.out = 2000)
took <- system.time(
  bd <- bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r, transient = 1000, n = 300)
)[["elapsed"]]
cat(sprintf("logistic diagram: %d values of r, %d states in %.2f s\n", length(r),
            length(bd$states), took))
# the cascade: 1, 2 and 4 distinct states before the onset of chaos
for (at in c(2.9, 3.2, 3.5)) {
  s <- bifurcation(logistic, var = 0.5, vary = "r", values = at, n = 64)$states
  cat(sprintf("  r = %.1f: %d distinct states\n", at, length(unique(round(s, 6)))))
}
file <- file.path(out_dir, "bifurcation-logistic.png")
grDevices::png(file, width = 1200, height = 800)
plot(bd, main = "Logistic map x -> r x (1 - x)")
invisible(grDevices::dev.off())
cat("logistic bifurcation diagram:", file, "\n")

henon <- model(file = model_example("henon"))
values <- list(a = seq(0, 1.4, length.out = 280), b = seq(-0.3, 0.3, length.out = 200))
took <- system.time(
  pm <- period_map(henon, var = c(x = 0, y = 0), vary = c("a", "b"), values = values,
                   transient = 500, max_period = 32)
)[["elapsed"]]
cat(sprintf("Henon period map: %d x %d pairs in %.2f s\n", length(values$a), length(values$b),
            took))
shares <- summary(pm)$shares
top <- shares[order(-shares$cells), ][1:6, ]
top <- top[!is.na(top$cells), ]
cat("  largest shares:", paste0(ifelse(top$outcome == "period", top$period, top$outcome), ": ",
                                sprintf("%.1f%%", 100 * top$share), collapse = ", "), "\n")
file <- file.path(out_dir, "period-map-henon.png")
grDevices::png(file, width = 1200, height = 800)
plot(pm, main = "Periods of the Henon map (x, y) -> (1 - a x^2 + y, b x)")
invisible(grDevices::dev.off())
cat("Henon period map:", file, "\n")
