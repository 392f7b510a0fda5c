# Trajectories from R: Lorenz with rk4 (2e4 steps of 0.01) through
# trajectory() beside deSolve::ode(method = "rk4") with an R derivative and
# with a compiled C derivative; Henon (1e6 steps) through trajectory() beside
# a native C++ loop and beside one bare batched run of the core.
# Run with the package installed: Rscript bench/trajectory.R
library(Rozuz)
ns <- asNamespace("Rozuz")
lua <- Sys.getenv("ROZUZ_BENCH_LUA", "unknown")

# The compiled pieces are built here, with the R toolchain.
dir <- tempfile("rozuz-bench-")
dir.create(dir)
writeLines(c(
  "#include <R.h>",
  "static double parms[3];",
  "void lorenz_init(void (*odeparms)(int *, double *)) { int n = 3; odeparms(&n, parms); }",
  "void lorenz_derivs(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {",
  "  ydot[0] = parms[0] * (y[1] - y[0]);",
  "  ydot[1] = y[0] * (parms[1] - y[2]) - y[1];",
  "  ydot[2] = y[0] * y[1] - parms[2] * y[2];",
  "}"), file.path(dir, "lorenz.c"))
writeLines(c(
  "#include <Rinternals.h>",
  "// n Henon steps from (x, y); the start point and the states in an (n + 1) x 2 matrix",
  "extern \"C\" SEXP henon_loop(SEXP n_, SEXP p_, SEXP v_) {",
  "  const int n = INTEGER(n_)[0];",
  "  const double a = REAL(p_)[0], b = REAL(p_)[1];",
  "  double x = REAL(v_)[0], y = REAL(v_)[1];",
  "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n + 1, 2));",
  "  double *col_x = REAL(out), *col_y = col_x + n + 1;",
  "  col_x[0] = x; col_y[0] = y;",
  "  for (int k = 1; k <= n; ++k) {",
  "    const double nx = 1 - a * x * x + y;",
  "    y = b * x; x = nx;",
  "    col_x[k] = x; col_y[k] = y;",
  "  }",
  "  UNPROTECT(1);",
  "  return out;",
  "}"), file.path(dir, "henon.cpp"))
for (src in c("lorenz.c", "henon.cpp")) {
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o",
                    shQuote(file.path(dir, sub("\\..*$", .Platform$dynlib.ext, src))),
                    shQuote(file.path(dir, src))), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("cannot compile ", src)
}
lorenz_dll <- dyn.load(file.path(dir, paste0("lorenz", .Platform$dynlib.ext)))
henon_dll <- dyn.load(file.path(dir, paste0("henon", .Platform$dynlib.ext)))

# Median seconds of each expression, timed in turn round after round so that
# a change of load on the machine hits all of them alike; a full collection
# before every timing keeps one expression's garbage off another's clock.
interleaved <- function(..., rounds) {
  exprs <- as.list(substitute(list(...)))[-1L]
  env <- parent.frame()
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (i in seq_along(exprs)) {
      invisible(gc())
      t0 <- bench::hires_time()
      eval(exprs[[i]], env)
      times[r, i] <- bench::hires_time() - t0
    }
  }
  apply(times, 2L, stats::median)
}

# --- Lorenz, rk4, 2e4 steps of 0.01 ---------------------------------------
lorenz <- model(file = model_example("lorenz"))
p <- c(sigma = 10, rho = 28, beta = 8 / 3)
y0 <- c(x = 1, y = 1, z = 1)
steps <- 20000L
h <- 0.01
times <- seq(0, steps * h, by = h)
lorenz_r <- function(t, y, parms) {
  list(c(parms[1] * (y[2] - y[1]),
         y[1] * (parms[2] - y[3]) - y[2],
         y[1] * y[2] - parms[3] * y[3]))
}
pv <- unname(p)
med <- interleaved(
  rozuz = trajectory(lorenz, p, y0, time = steps * h, step = h, method = "rk4", progress = FALSE),
  desolve_r = deSolve::ode(y0, times, lorenz_r, pv, method = "rk4"),
  desolve_c = deSolve::ode(y0, times, func = "lorenz_derivs", parms = pv, dllname = "lorenz",
                           initfunc = "lorenz_init", method = "rk4"),
  rounds = 11
)
# GSL's rk4 step is two classical half steps (the full step serves its error
# estimate): it matches deSolve's rk4 at half the step size
a <- trajectory(lorenz, p, y0, time = 1, step = h)$states
b <- deSolve::ode(y0, seq(0, 1, by = h / 2), lorenz_r, pv, method = "rk4")[c(TRUE, FALSE), -1]
cat(sprintf("\n[%s] Lorenz rk4, %d steps of %g (median ms):\n", lua, steps, h))
print(round(med * 1e3, 2))
cat(sprintf("  per step: trajectory() %.0f ns, deSolve + R derivative %.0f ns, deSolve + C derivative %.0f ns\n",
            med[["rozuz"]] / steps * 1e9, med[["desolve_r"]] / steps * 1e9,
            med[["desolve_c"]] / steps * 1e9))
cat(sprintf("  deSolve + R derivative / trajectory(): %.1fx\n", med[["desolve_r"]] / med[["rozuz"]]))
cat(sprintf("  deSolve + C derivative / trajectory(): %.2fx\n", med[["desolve_c"]] / med[["rozuz"]]))
cat(sprintf("  trajectory() at step h against deSolve at step h/2, largest difference up to t = 1: %.1e\n",
            max(abs(a - b))))
cat("  (so at equal accuracy deSolve takes twice the steps: the ratios above double)\n")

# --- Henon, 1e6 steps -----------------------------------------------------
henon <- model(file = model_example("henon"))
hp <- c(a = 1.4, b = 0.3)
n <- 1000000L
handle <- .Call(ns$C_rozuz_dtrajectory_alloc, get("model_ptr", ns)(henon), unname(hp), c(0, 0))
med <- interleaved(
  trajectory = trajectory(henon, hp, c(x = 0, y = 0), steps = n, progress = FALSE),
  core_run = .Call(ns$C_rozuz_dtrajectory_run, handle, n),
  native = .Call(henon_dll$henon_loop, n, unname(hp), c(0, 0)),
  rounds = 21
)
stopifnot(all.equal(unname(trajectory(henon, hp, c(0, 0), steps = 1000)$states),
                    .Call(henon_dll$henon_loop, 1000L, unname(hp), c(0, 0))))
cat(sprintf("\n[%s] Henon, %d steps (median ms):\n", lua, n))
print(round(med * 1e3, 2))
cat(sprintf("  per step: trajectory() %.1f ns, bare core run %.1f ns, native C++ loop %.2f ns\n",
            med[["trajectory"]] / n * 1e9, med[["core_run"]] / n * 1e9, med[["native"]] / n * 1e9))
cat(sprintf("  trajectory() / native C++ loop: %.1fx\n", med[["trajectory"]] / med[["native"]]))
cat(sprintf("  trajectory() / bare core run:   %.3fx\n", med[["trajectory"]] / med[["core_run"]]))

dyn.unload(lorenz_dll[["path"]])
dyn.unload(henon_dll[["path"]])
unlink(dir, recursive = TRUE)
