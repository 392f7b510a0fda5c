# Bifurcation diagrams and period maps.
#  1. The logistic diagram for 1000 values of r (transient 1000, 200 recorded)
#     through bifurcation(), beside the same diagram in vectorized R and in a
#     native C++ loop compiled here: both ratios.
#  2. A Henon period map 200 x 200 (transient 500, max period 32), serial and
#     on a 2-worker cluster: seconds and the speed-up.
#  3. Both sweeps per point-step beside a native loop that carries 8 points at
#     once (bench/sweep_lanes.c) and beside the sweep run one point at a time
#     (ROZUZ_SWEEP_LANES=1).
# Run with the package installed: Rscript bench/bifurcation.R
library(Rozuz)
lua <- Sys.getenv("ROZUZ_BENCH_LUA", "installed build")

r <- seq(2.8, 4, length.out = 1000)
transient <- 1000L
n <- 200L
m <- model(file = model_example("logistic"))

vectorized <- function(r, transient, n) {
  x <- rep(0.5, length(r))
  for (i in seq_len(transient)) x <- r * x * (1 - x)
  out <- matrix(0, n, length(r))
  for (j in seq_len(n)) {
    x <- r * x * (1 - x)
    out[j, ] <- x
  }
  out
}

# The same loop in C++, built with R's own compiler settings.
native_dir <- tempfile("native")
dir.create(native_dir)
writeLines(c(
  "extern \"C\" void logistic_diagram(const double *r, const int *nr, const int *transient,",
  "                                   const int *n, double *out) {",
  "  for (int i = 0; i < *nr; ++i) {",
  "    const double p = r[i];",
  "    double x = 0.5;",
  "    for (int k = 0; k < *transient; ++k) x = p * x * (1 - x);",
  "    for (int j = 0; j < *n; ++j) { x = p * x * (1 - x); out[i * *n + j] = x; }",
  "  }",
  "}"), file.path(native_dir, "logistic_diagram.cpp"))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(file.path(native_dir, "native.so")),
                    shQuote(file.path(native_dir, "logistic_diagram.cpp"))),
                  stdout = FALSE, stderr = FALSE)
if (status != 0) stop("could not compile the native loop")
dyn.load(file.path(native_dir, "native.so"))
native <- function(r, transient, n) {
  matrix(.C("logistic_diagram", as.double(r), length(r), transient, n,
            out = double(length(r) * n))$out, n)
}

rozuz <- function() bifurcation(m, var = c(x = 0.5), vary = "r", values = r,
                                transient = transient, keep = n)$states
res <- bench::mark(
  rozuz = rozuz(),
  vectorized_R = vectorized(r, transient, n),
  native_cpp = native(r, transient, n),
  check = FALSE, min_iterations = 5, max_iterations = 20, filter_gc = FALSE
)
med <- setNames(as.numeric(res$median), as.character(res$expression))
points <- length(r) * (transient + n)
cat(sprintf("\nLogistic diagram, %d values x (%d + %d) iterations, Lua: %s\n",
            length(r), transient, n, lua))
for (k in names(med))
  cat(sprintf("  %-13s median %8.1f ms  %7.1f ns per point\n", k, 1e3 * med[[k]],
              1e9 * med[[k]] / points))
cat(sprintf("  rozuz / vectorized R: %.2f\n", med[["rozuz"]] / med[["vectorized_R"]]))
cat(sprintf("  rozuz / native C++:   %.1f\n", med[["rozuz"]] / med[["native_cpp"]]))
a <- rozuz()
cat(sprintf("  largest difference from vectorized R: %g, from native C++: %g\n",
            max(abs(a - vectorized(r, transient, n))), max(abs(a - native(r, transient, n)))))

# ---- period map ----
h <- model(file = model_example("henon"))
values <- list(a = seq(0, 1.4, length.out = 200), b = seq(-0.3, 0.3, length.out = 200))
pmap <- function(cl) period_map(h, var = c(x = 0, y = 0), vary = c("a", "b"), values = values,
                                transient = 500, max_period = 32, cl = cl, progress = FALSE)
timed <- function(f, reps = 5L) {
  t <- vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], double(1))
  stats::median(t)
}
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
serial <- pmap(NULL)
same <- identical(serial, pmap(cl))
t_serial <- timed(function() pmap(NULL))
t_cluster <- timed(function() pmap(cl))
parallel::stopCluster(cl)
t_workers <- timed(function() pmap(2))
cat(sprintf("\nHenon period map 200 x 200, transient 500, max period 32, Lua: %s\n", lua))
cat(sprintf("  serial             %6.2f s\n", t_serial))
cat(sprintf("  2-worker cluster   %6.2f s  speed-up %.2f  (identical to serial: %s)\n",
            t_cluster, t_serial / t_cluster, same))
cat(sprintf("  cl = 2 (start-up included) %6.2f s  speed-up %.2f\n", t_workers,
            t_serial / t_workers))

# ---- per point-step: lanes, one point at a time, native 8 at once ----
here <- if (file.exists("bench/sweep_lanes.c")) "bench" else "."
lanes_dir <- tempfile("lanes")
dir.create(lanes_dir)
invisible(file.copy(file.path(here, "sweep_lanes.c"), lanes_dir))
so <- file.path(lanes_dir, paste0("sweep_lanes", .Platform$dynlib.ext))
if (system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so),
            shQuote(file.path(lanes_dir, "sweep_lanes.c"))), stdout = FALSE, stderr = FALSE) != 0)
  stop("could not compile sweep_lanes.c")
dyn.load(so)
one_point <- function(expr) {
  Sys.setenv(ROZUZ_SWEEP_LANES = "1")
  on.exit(Sys.unsetenv("ROZUZ_SWEEP_LANES"))
  expr
}
lanes8_logistic <- function() .C("logistic_lanes", r, length(r), transient, n,
                                 out = double(length(r) * n))$out
lanes8_henon <- function() .C("henon_periods_lanes", values$a, length(values$a), values$b,
                              length(values$b), c(0, 0), 500L, 32L, 1e-8, double(8 * 4 * 32),
                              out = integer(length(values$a) * length(values$b)))$out
res <- bench::mark(
  bifurcation = rozuz(), bifurcation_one_point = one_point(rozuz()), logistic_lanes8 = lanes8_logistic(),
  period_map = pmap(NULL), period_map_one_point = one_point(pmap(NULL)), henon_lanes8 = lanes8_henon(),
  check = FALSE, min_iterations = 5, max_iterations = 20, filter_gc = FALSE)
med <- setNames(as.numeric(res$median), as.character(res$expression))
steps <- c(bifurcation = length(r) * (transient + n), period_map = 200 * 200 * (500 + 64))
cat(sprintf("\nPer point-step, Lua: %s\n", lua))
for (k in c("bifurcation", "period_map")) {
  native <- med[[if (k == "bifurcation") "logistic_lanes8" else "henon_lanes8"]]
  cat(sprintf("  %-12s %6.2f ns  one point at a time %6.2f ns  native 8 at once %6.2f ns  ratios %.2f, %.2f\n",
              k, 1e9 * med[[k]] / steps[[k]], 1e9 * med[[paste0(k, "_one_point")]] / steps[[k]],
              1e9 * native / steps[[k]], med[[k]] / native, med[[k]] / med[[paste0(k, "_one_point")]]))
}
