# Lyapunov exponents: the spectra of the Henon map and the Lorenz flow beside
# their published values, the logistic map's exponent against r, and the
# largest exponent of the Henon map over its (a, b) plane.
henon <- model(file = model_example("henon"))
l <- lyapunov(henon, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), iterations = 1e5,
              transient = 1000)
cat("Henon (a = 1.4, b = 0.3):", format(l, digits = 5),
    " (published 0.4192, -1.6232)\n")
cat("  sum - log(b) =", format(sum(l) - log(0.3), digits = 3),
    "  Kaplan-Yorke dimension", format(ky_dimension(l), digits = 4), "\n")

lorenz <- model(file = model_example("lorenz"))
l <- lyapunov(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(x = 1, y = 1, z = 1),
              time = 200, step = 0.01, transient = 10)
cat("Lorenz (10, 28, 8/3):", format(l, digits = 4), " (published 0.906, 0, -14.57)\n")
cat("  sum + (sigma + 1 + beta) =", format(sum(l) + 10 + 1 + 8 / 3, digits = 3),
    "  Kaplan-Yorke dimension", format(ky_dimension(l), digits = 4), "\n")

logistic <- model(file = model_example("logistic"))
r <- seq(2.8, 4, length.out = 600)
lr <- vapply(r, function(ri) lyapunov(logistic, c(r = ri), 0.3, iterations = 2000,
                                      transient = 200), 0)
file <- file.path(out_dir, "lyapunov-logistic.png")
grDevices::png(file, width = 900, height = 500)
plot(r, pmax(lr, -3), type = "l", xlab = "r", ylab = expression(lambda),
     main = "Lyapunov exponent of the logistic map")
abline(h = 0, col = "grey50", lty = 2)
grDevices::dev.off()
cat("logistic exponent against r:", file, "\n")

values <- list(a = seq(0.9, 1.42, length.out = 120), b = seq(0, 0.32, length.out = 80))
took <- system.time(
  lm <- lyapunov_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"), values = values,
                     iterations = 600, transient = 200)
)[["elapsed"]]
print(lm)
file <- file.path(out_dir, "lyapunov-henon-map.png")
grDevices::png(file, width = 900, height = 650)
plot(lm)
grDevices::dev.off()
cat(sprintf("Henon exponent map (%d points in %.1f s): %s\n", length(lm$lambda), took, file))
