# Periodic cycles: the fixed points and the 2-cycle of the Henon map, found
# from a grid of guesses and drawn over its attractor; the period-doubling
# cycles of the logistic map on its graph.
henon <- model(file = model_example("henon"))
p <- c(a = 1.4, b = 0.3)

# one search from one guess
print(find_cycle(henon, p, guess = c(x = 0.6, y = 0.2)))
print(find_cycle(henon, p, guess = c(x = 1, y = -0.1), period = 2))

# every cycle of period 1, 2 and 4 the grid of searches lands on
box <- list(xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5))
cycles <- do.call(find_cycles, c(list(henon, p, period = 4, n = 20), box))
print(cycles)
cat("fixed point expected at (0.6313545, 0.1894063), moduli 1.923739 and 0.155946\n")

# the attractor, from an orbit after its transient
orbit <- trajectory(henon, p, c(x = 0.1, y = 0.1), n = 20000, transient = 100)$states
file <- file.path(out_dir, "cycles-henon.png")
grDevices::png(file, width = 900, height = 700)
plot(orbit, pch = ".", col = "grey40", xlab = "x", ylab = "y", xlim = c(-1.4, 1.4),
     ylim = c(-0.42, 0.42),
     main = "Henon map (a = 1.4, b = 0.3): cycles of period 1, 2 and 4")
colours <- c("red", "blue", "darkgreen", "purple")[match(cycles$period, c(1, 2, 4, 8))]
points(cycles, col = colours)
legend("topright", legend = c(paste("period", sort(unique(cycles$period))), "(all unstable: open)"),
       pch = c(rep(21, length(unique(cycles$period))), NA),
       col = unique(colours[order(cycles$period)]), bg = "white", inset = 0.02)
grDevices::dev.off()
cat("Henon cycles over the attractor:", file, "\n")

# the logistic map at r = 3.5: the stable 4-cycle and the unstable cycles
# it grew out of, on the graph of the map
logistic <- model(file = model_example("logistic"))
r <- 3.5
lc <- find_cycles(logistic, c(r = r), period = 4, xlim = c(0, 1), n = 50)
print(lc)
file <- file.path(out_dir, "cycles-logistic.png")
grDevices::png(file, width = 700, height = 700)
plot(lc, main = "Logistic map, r = 3.5: cycles on the graph of f", xlab = "x", ylab = "f(x)",
     col = c("red", "blue", "darkgreen", "purple")[match(lc$period, c(1, 2, 4))])
graphics::curve(r * x * (1 - x), from = 0, to = 1, add = TRUE)
grDevices::dev.off()
cat("logistic cycles on the map's graph:", file, "\n")
