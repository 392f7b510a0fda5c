# The table that `make bench` prints: for each task, the time of this
# package divided by the time of what a user would run instead (or of the
# fastest thing possible, a native loop of the same computation), under the
# LuaJIT and the Lua 5.1 build.  Both sides of a ratio are timed in the same
# process, in alternation, round after round, and each side's median is
# taken; the two builds run one after the other in the same invocation.
#
#   Rscript bench/ratios.R [build dir]     (after make install install-lua51;
#                                           C++ rows also need build/bench-<lua>)
#
# A row is one line of ROWS below:
#   row(label, target, r_ratio(fun))  fun(env) returns c(ours = s, reference = s),
#                                     medians in seconds; it runs in a child R
#                                     process with the build's library and the
#                                     helpers of this file (interleaved(), the
#                                     native pieces in env$native).  A function
#                                     may live in a new file bench/ratio_*.R,
#                                     which is sourced in the child.
#   row(label, target, cpp_ratio(program, ours, reference))
#                                     two benchmarks of a Google Benchmark
#                                     program bench/<program>.cpp (built for
#                                     each Lua by make bench): their median real
#                                     times, interleaved at random.
#   A row whose value is not a ratio gives `unit` (its value then is `ours`).
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
build <- if (length(args)) args[1L] else "build"
here <- if (file.exists("bench/ratios.R")) "bench" else "."

row <- function(label, target, measure, unit = "x") list(label = label, target = target,
                                                       measure = measure, unit = unit)
r_ratio <- function(fun) list(kind = "r", fun = fun)
cpp_ratio <- function(program, ours, reference)
  list(kind = "cpp", program = program, ours = ours, reference = reference)

# ---- the rows ---------------------------------------------------------------
ROWS <- list(
  row("model_f(), Henon / bare .Call of its binding", "<= 2", r_ratio("ratio_model_f")),
  row("model_f(), Henon / an R function that only makes that .Call", "", r_ratio("ratio_model_f_closure")),
  row(".Call of a package entry (handle check) / the same check as a plain routine", "",
      r_ratio("ratio_entry")),
  row("trajectory(), Henon 1e6 steps / native loop called from R", "<= 1.5",
      r_ratio("ratio_henon_trajectory")),
  row("bifurcation(), logistic 1000 x (1000 + 200) / native C++", "<= 2",
      r_ratio("ratio_logistic_native")),
  row("bifurcation(), logistic 1000 x (1000 + 200) / vectorized R", "<= 0.25",
      r_ratio("ratio_logistic_vectorized")),
  row("period_map(), Henon 200 x 200 / native C++", "<= 2", r_ratio("ratio_period_map")),
  row("bifurcation(), logistic 1000 x (1000 + 200) / native loop of 8 points at once", "<= 1.5",
      r_ratio("ratio_sweep_logistic_lanes8")),
  row("bifurcation(), logistic 1000 x (1000 + 200) / the same one point at a time", "<= 0.5",
      r_ratio("ratio_sweep_logistic_one")),
  row("period_map(), Henon 200 x 200 / native loop of 8 points at once", "<= 1.5",
      r_ratio("ratio_sweep_henon_lanes8")),
  row("period_map(), Henon 200 x 200 / the same one point at a time", "<= 0.5",
      r_ratio("ratio_sweep_henon_one")),
  row("period_map(), Henon 1000 x 1000: memory allocated / result size", "<= 1.3",
      r_ratio("ratio_memory_period_map")),
  row("period_map(), Henon 1000 x 1000 on 2 workers: memory allocated / result size", "<= 1.3",
      r_ratio("ratio_memory_period_map_cluster")),
  row("core sweep, logistic 256 x (1000 + 200) / native loop of 8 points at once", "<= 1.5",
      cpp_ratio("iterate_bench", "BM_sweep/logistic/0/0/0", "BM_lanes8/logistic/0/0")),
  row("core sweep, Henon 256 x (500 + 64) / native loop of 8 points at once", "<= 1.5",
      cpp_ratio("iterate_bench", "BM_sweep/henon/0/1/0", "BM_lanes8/henon/1/0")),
  row("trajectory(), Lorenz rk4 / deSolve rk4 + C derivative, same step", "<= 0.35",
      r_ratio("ratio_lorenz_same_step")),
  row("trajectory(), Lorenz rk4 / deSolve rk4 + C derivative, equal accuracy", "<= 0.25",
      r_ratio("ratio_lorenz_same_accuracy")),
  row("trajectory(), Lorenz rk4, per step", "<= 60", r_ratio("ratio_lorenz_per_step"), unit = "ns"),
  row("trajectory(), Lorenz rk8pd rtol 1e-9 / deSolve lsoda + C derivative, equal error", "<= 0.5",
      r_ratio("ratio_lorenz_rk8pd_lsoda")),
  row("trajectory(), Lorenz rk8pd rtol 1e-9, land = FALSE: steps for 1001 output times / for 2",
      "<= 1", r_ratio("ratio_lorenz_dense_steps")),
  row("trajectory(), Lorenz rtol 1e-9, method \"auto\" (no switch) / \"rk8pd\"", "<= 1.1",
      r_ratio("ratio_lorenz_auto_rk8pd")),
  row("trajectory(), Lorenz rk4, per step over 1e6 steps (set-up spread thin)", "",
      r_ratio("ratio_lorenz_per_step_long"), unit = "ns"),
  row("bifurcation(), Rossler return map, 400 values of c / deSolve lsoda + roots", "",
      r_ratio("ratio_rossler_diagram")),
  row("equilibria(), Lorenz 1000 starts / Newton in R with model_f() and model_jacobian()", "",
      r_ratio("ratio_equilibria")),
  row("bifurcation(), logistic 2000 x (100 + 500): memory allocated / result size", "<= 1.2",
      r_ratio("ratio_memory_bifurcation")),
  row("trajectory(), Lorenz rk4 1e7 steps: memory allocated / result size", "<= 1.2",
      r_ratio("ratio_memory_trajectory")),
  row("Jacobian by dual numbers / forward differences, logistic (n = 1)", "",
      cpp_ratio("autodiff_bench", "auto/logistic", "numeric/logistic")),
  row("Jacobian by dual numbers / forward differences, Henon (n = 2)", "",
      cpp_ratio("autodiff_bench", "auto/henon", "numeric/henon")),
  row("Jacobian by dual numbers / forward differences, Lorenz (n = 3)", "",
      cpp_ratio("autodiff_bench", "auto/lorenz", "numeric/lorenz")),
  row("Jacobian by dual numbers / forward differences, 10 coupled maps", "",
      cpp_ratio("autodiff_bench", "auto/ring", "numeric/ring")),
  row("Jacobian by dual numbers / the script's Jf, Lorenz (n = 3)", "",
      cpp_ratio("autodiff_bench", "auto/lorenz", "script/lorenz")),
  row("Jacobian by dual numbers / the script's Jf, 10 coupled maps", "",
      cpp_ratio("autodiff_bench", "auto/ring", "script/ring")),
  row("core map loop, Henon 1e5 steps / native C++ loop", "<= 1.2",
      cpp_ratio("iterate_bench", "BM_iterate/1/1", "BM_native/1/1")),
  row("core rk4 steps, Lorenz 1e4 / GSL's rk4 on the field in C", "",
      cpp_ratio("steppers_bench", "lorenz_rk4/batched", "lorenz_rk4/native")),
  row("core rk4 steps, Lorenz as a forced model, trajectory 1e4 / Lorenz trajectory 1e4",
      "<= 1.5", cpp_ratio("steppers_bench", "forced_lorenz_rk4/batched", "lorenz_rk4/batched")),
  row("core rk4 steps, Lorenz as a forced model, stroboscopic map 10 x 1e3 / Lorenz 1e4",
      "<= 1.5", cpp_ratio("steppers_bench", "forced_lorenz_rk4/stroboscopic",
                          "lorenz_rk4/batched")),
  row("core rk4 steps, forced Duffing trajectory 1e4 / Lorenz trajectory 1e4", "",
      cpp_ratio("steppers_bench", "forced_duffing_rk4/batched", "lorenz_rk4/batched")),
  row("core rk4 steps, forced Duffing stroboscopic map 10 x 1e3 / Lorenz trajectory 1e4", "",
      cpp_ratio("steppers_bench", "forced_duffing_rk4/stroboscopic", "lorenz_rk4/batched")),
  row("core rk4 steps, Lorenz exponents 1e4 / Lorenz trajectory 1e4", "<= 6",
      cpp_ratio("steppers_bench", "lorenz_rk4/exponents", "lorenz_rk4/batched")),
  row("continuation(), Lorenz 1000-point branch, per point / one model_jacobian() + one solve()",
      "", r_ratio("ratio_continuation")),
  row("continuation(), Lorenz 1000-point branch, per point", "",
      r_ratio("ratio_continuation_per_point"), unit = "us"),
  row("basin(method = \"recurrences\"), Henon 200 x 200, per start / fast basin() per cell", "",
      r_ratio("ratio_attract_henon")),
  row("basin_fractions(), Lorenz rk4, per start / trajectory() as long as its orbits", "",
      r_ratio("ratio_attract_lorenz"))
)

# ---- helpers for the measuring functions ------------------------------------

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

NATIVE <- c(
  "#include <math.h>",
  "#include <Rinternals.h>",
  "/* what the package's handle check does, as a plain routine */",
  "SEXP is_live(SEXP h) { return Rf_ScalarLogical(TYPEOF(h) == EXTPTRSXP && R_ExternalPtrAddr(h) != NULL); }",
  "/* n Henon steps from (x, y): the start point and the states, (n + 1) x 2 */",
  "SEXP henon_loop(SEXP n_, SEXP p_, SEXP v_) {",
  "  const int n = INTEGER(n_)[0];",
  "  const double a = REAL(p_)[0], b = REAL(p_)[1];",
  "  double x = REAL(v_)[0], y = REAL(v_)[1];",
  "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n + 1, 2));",
  "  double *cx = REAL(out), *cy = cx + n + 1;",
  "  cx[0] = x; cy[0] = y;",
  "  for (int k = 1; k <= n; ++k) { const double nx = 1 - a * x * x + y; y = b * x; x = nx; cx[k] = x; cy[k] = y; }",
  "  UNPROTECT(1);",
  "  return out;",
  "}",
  "/* the logistic diagram: for each r, `transient` steps from 0.5, then n kept (n x nr) */",
  "SEXP logistic_diagram(SEXP r_, SEXP transient_, SEXP n_) {",
  "  const int nr = LENGTH(r_), transient = INTEGER(transient_)[0], n = INTEGER(n_)[0];",
  "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, nr));",
  "  double *o = REAL(out);",
  "  for (int i = 0; i < nr; ++i) {",
  "    const double p = REAL(r_)[i];",
  "    double x = 0.5;",
  "    for (int k = 0; k < transient; ++k) x = p * x * (1 - x);",
  "    for (int j = 0; j < n; ++j) { x = p * x * (1 - x); o[(size_t)i * n + j] = x; }",
  "  }",
  "  UNPROTECT(1);",
  "  return out;",
  "}",
  "/* the Henon period map: the least period with which the kept states come back */",
  "static int near(const double *a, const double *b, double eps) {",
  "  return fabs(a[0] - b[0]) <= eps && fabs(a[1] - b[1]) <= eps;",
  "}",
  "SEXP henon_periods(SEXP va_, SEXP vb_, SEXP v_, SEXP transient_, SEXP P_, SEXP eps_) {",
  "  const int na = LENGTH(va_), nb = LENGTH(vb_), transient = INTEGER(transient_)[0], P = INTEGER(P_)[0];",
  "  const double eps = REAL(eps_)[0];",
  "  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, na, nb));",
  "  double *rows = (double *)R_alloc((size_t)(2 * P), 2 * sizeof(double));",
  "  for (int i = 0; i < na; ++i) for (int j = 0; j < nb; ++j) {",
  "    const double a = REAL(va_)[i], b = REAL(vb_)[j];",
  "    double x = REAL(v_)[0], y = REAL(v_)[1];",
  "    for (int k = 0; k < transient; ++k) { const double nx = 1 - a * x * x + y; y = b * x; x = nx; }",
  "    int finite = 1;",
  "    for (int k = 0; k < 2 * P; ++k) {",
  "      const double nx = 1 - a * x * x + y; y = b * x; x = nx;",
  "      rows[2 * k] = x; rows[2 * k + 1] = y;",
  "      finite = finite && isfinite(x) && isfinite(y);",
  "    }",
  "    /* the least p with which every kept state comes back within eps */",
  "    int period = NA_INTEGER;",
  "    if (finite) {",
  "      period = P;",
  "      for (int p = 1; p <= P; ++p) {",
  "        int back = 1;",
  "        for (int k = 0; k < P && back; ++k) back = near(rows + 2 * k, rows + 2 * (k + p), eps);",
  "        if (back) { period = p; break; }",
  "      }",
  "    }",
  "    INTEGER(out)[i + (size_t)j * na] = period;",
  "  }",
  "  UNPROTECT(1);",
  "  return out;",
  "}",
  "/* deSolve's compiled derivative of the Lorenz flow */",
  "static double parms[3];",
  "void lorenz_init(void (*odeparms)(int *, double *)) { int n = 3; odeparms(&n, parms); }",
  "void lorenz_derivs(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {",
  "  ydot[0] = parms[0] * (y[1] - y[0]);",
  "  ydot[1] = y[0] * (parms[1] - y[2]) - y[1];",
  "  ydot[2] = y[0] * y[1] - parms[2] * y[2];",
  "}")

# The native pieces, built with R's own compiler settings.
build_native <- function() {
  dir <- tempfile("rozuz-bench-")
  dir.create(dir)
  src <- file.path(dir, "native.c")
  writeLines(NATIVE, src)
  so <- file.path(dir, paste0("native", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("cannot build the native pieces:\n", paste(out, collapse = "\n"))
  dyn.load(so)
}

# ---- the measuring functions of the rows above ------------------------------

# Calls per timing: long enough for the clock, short enough for many rounds.
# An empty loop of as many turns, timed alongside, is taken off both sides.
ratio_model_f <- function(env) {
  ns <- asNamespace("Rozuz")
  m <- model(file = model_example("henon"))
  ptr <- ns$model_ptr(m)
  sym <- ns$C_rozuz_model_f
  p <- c(a = 1.4, b = 0.3); v <- c(x = 0.1, y = 0.1)
  up <- unname(p); uv <- unname(v)
  stopifnot(identical(model_f(m, p, v), setNames(.Call(sym, ptr, up, uv), c("x", "y"))))
  k <- 5000L
  med <- interleaved(
    ours = for (i in seq_len(k)) model_f(m, p, v),
    reference = for (i in seq_len(k)) .Call(sym, ptr, up, uv),
    loop = for (i in seq_len(k)) NULL,
    rounds = 31)
  c(ours = med[["ours"]] - med[["loop"]], reference = med[["reference"]] - med[["loop"]])
}

# The least any R function around the .Call costs: the call of a closure.
ratio_model_f_closure <- function(env) {
  ns <- asNamespace("Rozuz")
  m <- model(file = model_example("henon"))
  ptr <- ns$model_ptr(m)
  sym <- ns$C_rozuz_model_f
  only_call <- compiler::cmpfun(function(m, par, var) .Call(sym, ptr, par, var))
  p <- c(a = 1.4, b = 0.3); v <- c(x = 0.1, y = 0.1)
  up <- unname(p); uv <- unname(v)
  k <- 5000L
  med <- interleaved(
    ours = for (i in seq_len(k)) model_f(m, p, v),
    reference = for (i in seq_len(k)) only_call(m, up, uv),
    loop = for (i in seq_len(k)) NULL,
    rounds = 31)
  c(ours = med[["ours"]] - med[["loop"]], reference = med[["reference"]] - med[["loop"]])
}

# What every registered entry pays for its Ctrl-C and exception guard.
ratio_entry <- function(env) {
  ns <- asNamespace("Rozuz")
  ptr <- ns$model_ptr(model(file = model_example("henon")))
  ours <- ns$C_rozuz_handle_isValid
  plain <- env$native$is_live
  stopifnot(identical(.Call(ours, ptr), .Call(plain, ptr)))
  k <- 5000L
  med <- interleaved(
    ours = for (i in seq_len(k)) .Call(ours, ptr),
    reference = for (i in seq_len(k)) .Call(plain, ptr),
    loop = for (i in seq_len(k)) NULL,
    rounds = 31)
  c(ours = med[["ours"]] - med[["loop"]], reference = med[["reference"]] - med[["loop"]])
}

ratio_henon_trajectory <- function(env) {
  henon <- model(file = model_example("henon"))
  hp <- c(a = 1.4, b = 0.3)
  n <- 1000000L
  loop <- env$native$henon_loop
  stopifnot(isTRUE(all.equal(unname(trajectory(henon, hp, c(0, 0), steps = 1000, progress = FALSE)$states),
                             .Call(loop, 1000L, unname(hp), c(0, 0)))))
  med <- interleaved(
    ours = trajectory(henon, hp, c(x = 0, y = 0), steps = n, progress = FALSE),
    reference = .Call(loop, n, unname(hp), c(0, 0)),
    rounds = 11)
  med[c("ours", "reference")]
}

logistic_setup <- function() {
  list(m = model(file = model_example("logistic")), r = seq(2.8, 4, length.out = 1000),
       transient = 1000L, n = 200L)
}

vectorized_logistic <- function(r, transient, n) {
  x <- rep(0.5, length(r))
  for (i in seq_len(transient)) x <- r * x * (1 - x)
  out <- matrix(0, n, length(r))
  for (j in seq_len(n)) {
    x <- r * x * (1 - x)
    out[j, ] <- x
  }
  out
}

ratio_logistic <- function(env, against) {
  s <- logistic_setup()
  ours <- function() bifurcation(s$m, var = c(x = 0.5), vary = "r", values = s$r,
                                 transient = s$transient, keep = s$n, progress = FALSE)$states
  native <- function() .Call(env$native$logistic_diagram, s$r, s$transient, s$n)
  vectorized <- function() vectorized_logistic(s$r, s$transient, s$n)
  stopifnot(isTRUE(all.equal(unname(ours()), native())), isTRUE(all.equal(unname(ours()), vectorized())))
  med <- if (against == "native") interleaved(ours = ours(), reference = native(), rounds = 11)
         else interleaved(ours = ours(), reference = vectorized(), rounds = 11)
  med[c("ours", "reference")]
}
ratio_logistic_native <- function(env) ratio_logistic(env, "native")
ratio_logistic_vectorized <- function(env) ratio_logistic(env, "vectorized")

ratio_period_map <- function(env) {
  h <- model(file = model_example("henon"))
  values <- list(a = seq(0, 1.4, length.out = 200), b = seq(-0.3, 0.3, length.out = 200))
  ours <- function() period_map(h, var = c(x = 0, y = 0), vary = c("a", "b"), values = values,
                                transient = 500, max_period = 32, progress = FALSE)$periods
  native <- function() .Call(env$native$henon_periods, values$a, values$b, c(0, 0), 500L, 32L, 1e-8)
  stopifnot(identical(unname(ours()), native()))
  med <- interleaved(ours = ours(), reference = native(), rounds = 5)
  med[c("ours", "reference")]
}

lorenz_setup <- function() {
  list(m = model(file = model_example("lorenz")), p = c(sigma = 10, rho = 28, beta = 8 / 3),
       y0 = c(x = 1, y = 1, z = 1), steps = 20000L, h = 0.01)
}

# GSL's rk4 step is two classical half steps (the full step serves its error
# estimate), so it matches deSolve's rk4 at half the step: at equal accuracy
# deSolve takes twice the steps.
ratio_lorenz <- function(env, deSolve_step) {
  s <- lorenz_setup()
  pv <- unname(s$p)
  ours <- function() trajectory(s$m, s$p, s$y0, time = s$steps * s$h, step = s$h, method = "rk4",
                                progress = FALSE)
  theirs <- function(h) deSolve::ode(s$y0, seq(0, s$steps * s$h, by = h), func = "lorenz_derivs",
                                     parms = pv, dllname = "native", initfunc = "lorenz_init",
                                     method = "rk4")
  a <- trajectory(s$m, s$p, s$y0, time = 1, step = s$h, method = "rk4", progress = FALSE)$states
  b <- deSolve::ode(s$y0, seq(0, 1, by = s$h / 2), func = "lorenz_derivs", parms = pv,
                    dllname = "native", initfunc = "lorenz_init", method = "rk4")[c(TRUE, FALSE), -1]
  stopifnot(max(abs(unname(a) - unname(b))) < 1e-9)
  hd <- s$h * deSolve_step
  med <- interleaved(ours = ours(), reference = theirs(hd), rounds = 11)
  med[c("ours", "reference")]
}
ratio_lorenz_same_step <- function(env) ratio_lorenz(env, 1)
ratio_lorenz_same_accuracy <- function(env) ratio_lorenz(env, 0.5)
ratio_lorenz_per_step <- function(env) {
  s <- lorenz_setup()
  med <- interleaved(ours = trajectory(s$m, s$p, s$y0, time = s$steps * s$h, step = s$h,
                                       method = "rk4", progress = FALSE), rounds = 11)
  c(ours = med[["ours"]] / s$steps * 1e9)
}
ratio_lorenz_per_step_long <- function(env) {
  s <- lorenz_setup()
  steps <- 1e6
  med <- interleaved(ours = trajectory(s$m, s$p, s$y0, time = steps * s$h, step = s$h,
                                       method = "rk4", progress = FALSE), rounds = 5)
  c(ours = med[["ours"]] / steps * 1e9)
}

# ---- running the rows -------------------------------------------------------

# Every R row of one build, in a child R process with that build's library.
run_r_rows <- function(lib, rows) {
  callr::r(function(lib, here, rows) {
    .libPaths(c(lib, .libPaths()))
    suppressPackageStartupMessages(library(Rozuz))
    env <- new.env()
    sys.source(file.path(here, "ratios.R"), envir = env, toplevel.env = env)
    for (extra in Sys.glob(file.path(here, "ratio_*.R"))) sys.source(extra, envir = env)
    env$native <- env$build_native()
    lapply(rows, function(r) {
      v <- tryCatch(get(r$measure$fun, env)(env), error = function(e) conditionMessage(e))
      v
    })
  }, args = list(lib = normalizePath(lib), here = normalizePath(here), rows = rows),
  env = c(callr::rcmd_safe_env(), ROZUZ_BENCH_CHILD = "1"))
}

# Two benchmarks of a Google Benchmark program: median real times.
run_cpp_row <- function(dir, m) {
  prog <- file.path(dir, m$program)
  if (!file.exists(prog)) return(sprintf("no program %s", prog))
  filter <- sprintf("^(%s|%s)$", m$ours, m$reference)
  json <- tempfile(fileext = ".json")
  on.exit(unlink(json))
  system2(prog, c(sprintf("--benchmark_filter='%s'", filter), sprintf("--benchmark_out=%s", json),
                  "--benchmark_out_format=json", "--benchmark_repetitions=9",
                  "--benchmark_enable_random_interleaving=true",
                  "--benchmark_report_aggregates_only=true"), stdout = FALSE, stderr = FALSE)
  if (!file.exists(json)) return(sprintf("%s wrote no results", m$program))
  runs <- jsonlite_free_parse(readLines(json))
  scale <- c(ns = 1, us = 1e3, ms = 1e6, s = 1e9)
  med <- function(name) {
    k <- runs$run_name == name & runs$aggregate_name == "median"
    if (sum(k) != 1L) stop(sprintf("%s gave no median of '%s'", m$program, name))
    runs$real_time[k] * scale[[runs$time_unit[k]]]
  }
  c(ours = med(m$ours), reference = med(m$reference))
}

# The few fields needed from Google Benchmark's JSON, without a JSON package.
jsonlite_free_parse <- function(lines) {
  text <- paste(lines, collapse = "\n")
  blocks <- regmatches(text, gregexpr("\\{[^{}]*\\}", text))[[1L]]
  field <- function(b, key) {
    m <- regmatches(b, regexpr(sprintf('"%s": *("[^"]*"|[-0-9.eE+]+)', key), b))
    if (!length(m)) return(NA_character_)
    gsub('^"|"$', "", sub(sprintf('"%s": *', key), "", m))
  }
  blocks <- blocks[grepl('"run_name"', blocks)]
  data.frame(run_name = vapply(blocks, field, "", key = "run_name"),
             aggregate_name = vapply(blocks, field, "", key = "aggregate_name"),
             real_time = as.numeric(vapply(blocks, field, "", key = "real_time")),
             time_unit = vapply(blocks, field, "", key = "time_unit"),
             row.names = NULL)
}

if (!nzchar(Sys.getenv("ROZUZ_BENCH_CHILD"))) {
  builds <- c(LuaJIT = "luajit", `Lua 5.1` = "lua5.1")
  values <- list()
  for (b in names(builds)) {
    lua <- builds[[b]]
    lib <- file.path(build, paste0("rlib-", if (lua == "lua5.1") "lua51" else lua))
    is_r <- vapply(ROWS, function(r) r$measure$kind == "r", TRUE)
    got <- vector("list", length(ROWS))
    if (any(is_r)) got[is_r] <- run_r_rows(lib, ROWS[is_r])
    for (i in which(!is_r))
      got[[i]] <- tryCatch(run_cpp_row(file.path(build, paste0("bench-", lua)), ROWS[[i]]$measure),
                           error = function(e) conditionMessage(e))
    values[[b]] <- vapply(seq_along(ROWS), function(i) {
      v <- got[[i]]
      if (is.character(v)) return(paste("failed:", v))
      if (ROWS[[i]]$unit == "x") sprintf("%.2f", v[["ours"]] / v[["reference"]])
      else sprintf("%.0f %s", v[["ours"]], ROWS[[i]]$unit)
    }, "")
  }
  table <- data.frame(task = vapply(ROWS, `[[`, "", "label"), values,
                      target = vapply(ROWS, `[[`, "", "target"), check.names = FALSE)
  cat(sprintf("\nRozuz benchmark: time of the package / time of the alternative (medians, same run), %s\n",
              format(Sys.time(), "%Y-%m-%d %H:%M")))
  print(table, right = FALSE, row.names = FALSE)
}
