# A large result is allocated once: no copy of it is made while its dim(),
# names and class are set.  R's memory profiler logs every allocation at
# least as large as the result's matrix of states.
large_allocations <- function(expr, bytes) {
  skip_if_not(capabilities("profmem"), "R is built without memory profiling")
  log <- tempfile()
  on.exit(unlink(log))
  utils::Rprofmem(log, threshold = bytes)
  value <- tryCatch(force(expr), finally = utils::Rprofmem(NULL))
  lines <- grep("^[0-9]+ :", readLines(log), value = TRUE)
  sizes <- as.numeric(sub(" :.*", "", lines))
  list(value = value, count = sum(sizes >= bytes))
}

test_that("a diagram's and a trajectory's states are allocated once", {
  logistic <- model(file = model_example("logistic"))
  henon <- model(file = model_example("henon"))
  lorenz <- model(file = model_example("lorenz"))
  r <- seq(2.8, 4, length.out = 200)
  cases <- list(
    diagram = function() bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r,
                                     transient = 10, keep = 400, progress = FALSE)$states,
    flow = function() trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(1, 1, 1),
                                 time = 300, step = 0.01, method = "rk4",
                                 progress = FALSE)$states,
    map = function() trajectory(henon, c(a = 1.4, b = 0.3), c(0, 0), steps = 40000,
                                progress = FALSE)$states)
  for (name in names(cases)) {
    got <- large_allocations(cases[[name]](), 3e5)
    expect_gt(length(got$value) * 8, 3e5)
    expect_identical(got$count, 1L, label = name)
  }
})
