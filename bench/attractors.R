# The recurrence-based finder's cost per start: on the Henon map beside the
# fast basin's cost per cell, and on the Lorenz flow beside one trajectory
# as long as its orbits.
# Run with the package installed: Rscript bench/attractors.R
library(Rozuz)
here <- if (file.exists("bench/ratio_attractors.R")) "bench" else "."
interleaved <- function(..., rounds) {
  exprs <- as.list(substitute(list(...)))[-1L]
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) for (i in seq_along(exprs)) {
    invisible(gc())
    t0 <- bench::hires_time()
    eval(exprs[[i]], env)
    times[r, i] <- bench::hires_time() - t0
  }
  apply(times, 2L, stats::median)
}
sys.source(file.path(here, "ratio_attractors.R"), envir = environment())
lua <- Sys.getenv("ROZUZ_BENCH_LUA", "unknown")
h <- ratio_attract_henon(NULL)
cat(sprintf("\nHenon 200 x 200 (%s): recurrences %.2f us per start, fast %.2f us per cell, ratio %.2f\n",
            lua, h[["ours"]] * 1e6, h[["reference"]] * 1e6, h[["ours"]] / h[["reference"]]))
l <- ratio_attract_lorenz(NULL)
cat(sprintf("Lorenz rk4 (%s): %.2f ms per start, trajectory as long %.2f ms, ratio %.2f\n",
            lua, l[["ours"]] * 1e3, l[["reference"]] * 1e3, l[["ours"]] / l[["reference"]]))
