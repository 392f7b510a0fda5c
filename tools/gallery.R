# Draws the pictures of the README's gallery into man/figures/.
# Run from the top of the source tree with the package installed:
#   R_LIBS=build/rlib-luajit Rscript tools/gallery.R
library(Rozuz)
out <- file.path("man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

henon <- model(file = model_example("henon"))
logistic <- model(file = model_example("logistic"))
lorenz <- model(file = model_example("lorenz"))

# 4 x 4 in at 96 dpi: small files that still read well on a page
picture <- function(name, draw) {
  path <- file.path(out, paste0("gallery-", name, ".png"))
  grDevices::png(path, width = 4, height = 4, units = "in", res = 96)
  on.exit(grDevices::dev.off())
  # tighter margins than R's defaults suit a small square picture
  graphics::par(mar = c(3.6, 3.8, 3.4, 1), mgp = c(2.3, 0.7, 0))
  draw()
  message(path)
}

picture("basin", function() plot(basin(henon, c(a = 1.4, b = 0.3), xlim = c(-2, 2),
                                       ylim = c(-2, 2), cells = 300, seed = 1)))
picture("bifurcation", function() plot(bifurcation(logistic, var = 0.5, vary = "r",
                                                   values = seq(2.8, 4, length.out = 600),
                                                   transient = 300, keep = 300, seed = 1)))
picture("periods", function() plot(period_map(henon, var = c(0, 0), vary = c("a", "b"),
                                              values = list(a = seq(0, 1.4, length.out = 140),
                                                            b = seq(-0.3, 0.3, length.out = 90)),
                                              seed = 1)))
picture("lyapunov", function() plot(lyapunov_map(logistic, var = 0.4, vary = "r",
                                                 values = seq(2.8, 4, length.out = 600),
                                                 steps = 2000, transient = 300, seed = 1)))
picture("cobweb", function() plot(cobweb(logistic, c(r = 3.83), 0.1, steps = 60)))
picture("lorenz", function() plot(trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
                                             c(x = 1, y = 1, z = 1), time = 40, step = 0.01,
                                             seed = 1), "x", "z", col = "#0072B2"))
rossler <- model(file = model_example("rossler"))
picture("rossler", function() plot(bifurcation(
  return_map(rossler, plane = c(x = 1), direction = 1, step = 0.02),
  c(a = 0.2, b = 0.2, c = 2), c(y = -4, z = 0.03), vary = "c",
  values = seq(2, 6, length.out = 400), record = "y", transient = 100, keep = 100, seed = 1)))
picture("section", function() plot(poincare(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
                                            c(x = 1, y = 1, z = 1), plane = c(z = 1),
                                            offset = 27, direction = -1, time = 1000,
                                            transient = 10, step = 0.01, seed = 1)))
fduffing <- model(file = model_example("forced_duffing"))
picture("strobe", function() plot(basin(stroboscopic_map(fduffing, forcing_period = 2 * pi,
                                                         step = 2 * pi / 100),
                                        c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1,
                                          omega = 1),
                                        xlim = c(-2, 2), ylim = c(-2, 2), cells = 200,
                                        seed = 1)))
