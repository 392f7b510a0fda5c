# Trajectories: the Lorenz butterfly (x against z) and the Henon attractor.
# Sourced by demo.R, which defines `out_dir`.
library(Rozuz)

lorenz <- model(file = model_example("lorenz"))
fl <- trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(x = 1, y = 1, z = 1),
                 time = 100, step = 0.005, method = "rk4", transient = 5)
print(fl)
path <- file.path(out_dir, "trajectory-lorenz.png")
grDevices::png(path, width = 900, height = 800, res = 110)
plot(fl, phase = c("x", "z"), col = "steelblue4", lwd = 0.4,
     main = "Lorenz attractor (sigma = 10, rho = 28, beta = 8/3)")
grDevices::dev.off()
cat("Lorenz attractor, x against z:", path, "\n")

henon <- model(file = model_example("henon"))
tr <- trajectory(henon, c(a = 1.4, b = 0.3), c(x = 0, y = 0), n = 200000, transient = 1000)
print(tr)
path <- file.path(out_dir, "trajectory-henon.png")
grDevices::png(path, width = 900, height = 800, res = 110)
plot(tr, phase = c("x", "y"), col = "darkred", main = "Henon attractor (a = 1.4, b = 0.3)")
grDevices::dev.off()
cat("Henon attractor:", path, "\n")
