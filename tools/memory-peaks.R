# Measures the peak memory of each analysis as a multiple of its result's
# size, the factors that the memory check multiplies results by
# (memory_peak_factors in R/utils.R).  Linux only: each call runs in a fresh
# R process, whose peak resident size (VmHWM) is reset just before it.
#   R_LIBS=build/rlib-luajit Rscript tools/memory-peaks.R [name ...]
calls <- list(
  trajectory = list(quote(trajectory(henon, hp, c(0, 0), steps = 1e7, progress = FALSE)),
                    (1e7 + 1) * (2 * 8 + 4)),
  trajectory_flow = list(quote(trajectory(lorenz, lp, c(1, 1, 1), time = 2e4, step = 0.01,
                                          progress = FALSE)), (2e6 + 1) * (3 * 8 + 8)),
  bifurcation = list(quote(bifurcation(halve, hp, c(1, 1), vary = "a", values = 1:100, keep = 2e5,
                                       transient = 0, progress = FALSE)), 100 * 2e5 * 8),
  period_map = list(quote(period_map(halve, hp, c(1, 1), vary = c("a", "b"),
                                     values = list(1:5000, 1:4000), transient = 0,
                                     max_period = 1, progress = FALSE)), 5000 * 4000 * 4),
  basin = list(quote(basin(halve, hp, c(-1, 1), c(-1, 1), cells = 4000, settle = 2,
                           attractor_span = 2, progress = FALSE)), 4000^2 * 4),
  basin_slow = list(quote(basin(halve, hp, c(-1, 1), c(-1, 1), cells = 3000, method = "slow",
                                tries = 10, settle = 2, attractor_span = 2, seed = 1,
                                progress = FALSE)), 3000^2 * 4),
  lyapunov_map = list(quote(lyapunov_map(halve, hp, c(1, 1), vary = c("a", "b"),
                                         values = list(1:1000, 1:1000), steps = 1,
                                         progress = FALSE)), 1e6 * 8),
  find_cycles = list(quote(find_cycles(halve, hp, period = 1, xlim = c(0, 1), ylim = c(0, 1),
                                       guesses = 400)), 400^2 * 2 * 8)
)

measure <- function(call) {
  library(Rozuz)
  henon <- model(file = model_example("henon"))
  lorenz <- model(file = model_example("lorenz"))
  halve <- model(paste("name = 'halve'; description = 'x/2'; type = 'D'",
                       "parameters = {'a', 'b'}; variables = {'x', 'y'}",
                       "function f(a, b, x, y) return 0.5 * x, 0.5 * y end", sep = "\n"))
  hp <- c(a = 1.4, b = 0.3)
  lp <- c(sigma = 10, rho = 28, beta = 8 / 3)
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.double(gsub("[^0-9]", "", line)) * 1024
  }
  options(rozuz.memory_limit = Inf)
  invisible(gc())
  base <- status("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  took <- system.time(result <- eval(call))[[3L]]
  c(peak = status("VmHWM") - base, seconds = took)
}

names_wanted <- commandArgs(trailingOnly = TRUE)
if (!length(names_wanted)) names_wanted <- names(calls)
factors <- get("memory_peak_factors", asNamespace("Rozuz"))
for (name in names_wanted) {
  got <- callr::r(measure, list(calls[[name]][[1L]]), libpath = .libPaths())
  used <- factors[[sub("_(flow|slow)$", "", name)]]
  cat(sprintf("%-16s result %7.1f MB  peak %7.1f MB  factor %5.2f (used: %4.1f)  %5.1f s\n",
              name, calls[[name]][[2L]] / 2^20, got[["peak"]] / 2^20,
              got[["peak"]] / calls[[name]][[2L]], used, got[["seconds"]]))
}
