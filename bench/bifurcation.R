# Bifurcation diagrams and period maps.
#  1. The logistic diagram for 1000 values of r (transient 1000, 200 recorded)
#     through bifurcation(), beside the same diagram in vectorized R and in a
#     native C++ loop compiled here: both ratios.
#  2. A Henon period map 200 x 200 (transient 500, max period 32), serial and
#     on a 2-worker cluster: seconds and the speed-up.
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
