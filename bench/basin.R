# The fast Henon basin (a = 1.4, b = 0.3) on [-2, 2]^2 at 1000 x 1000 cells:
# basin(), which runs orbits in batches of one .Call each, against a plain R
# loop of single rozuz_basin_step calls.
# Run with the package installed: Rscript bench/basin.R
library(Rozuz)
ns <- asNamespace("Rozuz")
C <- function(name) get(paste0("C_", name), ns)
lua <- Sys.getenv("ROZUZ_BENCH_LUA", "unknown")
m <- model(file = model_example("henon"))
ptr <- get("model_ptr", ns)(m)
par <- c(a = 1.4, b = 0.3)
res <- 1000L

step_loop <- function() {
  h <- .Call(C("rozuz_basin_alloc"), ptr, unname(par), -2, 2, res, -2, 2, res, 100L, 100L)
  finished <- C("rozuz_basin_finished")
  step <- C("rozuz_basin_step")
  steps <- 0
  while (.Call(finished, h) == 0L) {
    .Call(step, h)
    steps <- steps + 1
  }
  list(cells = .Call(C("rozuz_basin_getData"), h)[, res:1], steps = steps)
}

loop <- step_loop()
b <- basin(m, par, c(-2, 2), c(-2, 2), cells = res, progress = FALSE)
stopifnot(identical(b$cells, loop$cells))

timed <- bench::mark(
  basin = basin(m, par, c(-2, 2), c(-2, 2), cells = res, progress = FALSE),
  step_loop = step_loop(),
  check = FALSE, iterations = 5, filter_gc = FALSE
)
med <- as.numeric(timed$median)
names(med) <- as.character(timed$expression)
cat(sprintf("\nFast Henon basin, %d x %d cells, %s (%.0f orbits):\n", res, res, lua, loop$steps))
cat(sprintf("  basin()                      %8.3f s (median of 5)\n", med[["basin"]]))
cat(sprintf("  R loop of rozuz_basin_step   %8.3f s\n", med[["step_loop"]]))
cat(sprintf("  basin() / step loop          %8.2f\n", med[["basin"]] / med[["step_loop"]]))
cat(sprintf("  loop overhead per orbit      %8.0f ns\n",
            (med[["step_loop"]] - med[["basin"]]) / loop$steps * 1e9))
