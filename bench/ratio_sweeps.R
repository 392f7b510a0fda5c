# Rows of bench/ratios.R for the sweeps: bifurcation() and period_map() per
# point-step beside a native loop that carries 8 points at once
# (bench/sweep_lanes.c, the throughput limit) and beside the package's own
# sweep run one point at a time; and the memory a period map allocates
# beside its result.

sweep_native <- function(env) {
  if (is.null(env$sweep_lanes)) {
    dir <- tempfile("rozuz-lanes-")
    dir.create(dir)
    src <- file.path(dir, "sweep_lanes.c")
    file.copy(file.path(env$here, "sweep_lanes.c"), src)
    so <- file.path(dir, paste0("sweep_lanes", .Platform$dynlib.ext))
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("cannot build sweep_lanes.c:\n", paste(out, collapse = "\n"))
    dyn.load(so)
    env$sweep_lanes <- TRUE
  }
}

# The sweep with its lanes forced (1: one point at a time).
lanes_forced <- function(lanes, expr) {
  Sys.setenv(ROZUZ_SWEEP_LANES = lanes)
  on.exit(Sys.unsetenv("ROZUZ_SWEEP_LANES"))
  expr
}

sweep_logistic <- function(env, against) {
  sweep_native(env)
  s <- logistic_setup()
  ours <- function() bifurcation(s$m, var = c(x = 0.5), vary = "r", values = s$r,
                                 transient = s$transient, keep = s$n, progress = FALSE)$states
  lanes8 <- function() matrix(.C("logistic_lanes", s$r, length(s$r), s$transient, s$n,
                                 out = double(length(s$r) * s$n))$out, s$n)
  one <- function() lanes_forced("1", ours())
  stopifnot(identical(unname(ours()), lanes8()), identical(ours(), one()))
  med <- if (against == "native") interleaved(ours = ours(), reference = lanes8(), rounds = 21)
         else interleaved(ours = ours(), reference = one(), rounds = 21)
  med[c("ours", "reference")]
}
ratio_sweep_logistic_lanes8 <- function(env) sweep_logistic(env, "native")
ratio_sweep_logistic_one <- function(env) sweep_logistic(env, "one")

sweep_henon <- function(env, against) {
  sweep_native(env)
  h <- model(file = model_example("henon"))
  values <- list(a = seq(0, 1.4, length.out = 200), b = seq(-0.3, 0.3, length.out = 200))
  P <- 32L
  ours <- function() period_map(h, var = c(x = 0, y = 0), vary = c("a", "b"), values = values,
                                transient = 500, max_period = P, progress = FALSE)
  lanes8 <- function() .C("henon_periods_lanes", values$a, length(values$a), values$b,
                          length(values$b), c(0, 0), 500L, P, 1e-8, double(8 * 4 * P),
                          out = integer(length(values$a) * length(values$b)))$out
  one <- function() lanes_forced("1", ours())
  pm <- ours()
  # the native loop's codes: 0 no period (max_period here), -1 escaped
  native <- lanes8()
  stopifnot(identical(as.vector(pm$periods[pm$outcome == "period"]), native[native > 0]),
            identical(which(pm$outcome == "escaped"), which(native < 0)), identical(pm, one()))
  med <- if (against == "native") interleaved(ours = ours(), reference = lanes8(), rounds = 7)
         else interleaved(ours = ours(), reference = one(), rounds = 7)
  med[c("ours", "reference")]
}
ratio_sweep_henon_lanes8 <- function(env) sweep_henon(env, "native")
ratio_sweep_henon_one <- function(env) sweep_henon(env, "one")

# A period map's allocations over its result (periods and outcomes, 8 bytes
# a pair); 1 is the result made once.
# On a cluster, the master's allocations.
ratio_memory_period_map <- function(env, cl = NULL) {
  h <- model(file = model_example("henon"))
  values <- list(a = seq(0, 1.4, length.out = 1000), b = seq(-0.3, 0.3, length.out = 1000))
  call <- function() period_map(h, var = c(x = 0, y = 0), vary = c("a", "b"), values = values,
                                transient = 20, max_period = 4, progress = FALSE, cl = cl)
  call()
  got <- bench::mark(call(), iterations = 3, check = FALSE, filter_gc = FALSE)
  pm <- call()
  c(ours = as.numeric(got$mem_alloc),
    reference = as.numeric(utils::object.size(pm$periods) + utils::object.size(pm$outcome)))
}

ratio_memory_period_map_cluster <- function(env) {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  ratio_memory_period_map(env, cl)
}
