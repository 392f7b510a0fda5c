# Basins of attraction: the Henon map's bounded orbits on [-2, 2]^2, and the
# two coexisting stable fixed points of the Duffing map.  `out_dir` is set by
# demo.R.
henon <- model(file = model_example("henon"))
elapsed <- system.time(
  hb <- basin(henon, c(a = 1.4, b = 0.3), xlim = c(-2, 2), ylim = c(-2, 2), res = 600)
)[["elapsed"]]
print(hb)
print(summary(hb))
cat(sprintf("(%d x %d cells in %.2f s)\n", hb$res[1], hb$res[2], elapsed))
file <- file.path(out_dir, "basin-henon.png")
grDevices::png(file, width = 900, height = 760)
plot(hb, main = "Henon map, a = 1.4, b = 0.3: basin of the attractor")
grDevices::dev.off()
cat("Henon basin:", file, "\n\n")

duffing <- model(file = model_example("duffing"))
db <- basin(duffing, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), res = 500)
print(summary(db))
file <- file.path(out_dir, "basin-duffing.png")
grDevices::png(file, width = 900, height = 760)
plot(db, main = "Duffing map, a = 1.8, b = 0.2: two basins")
grDevices::dev.off()
cat("Duffing basins:", file, "\n")
