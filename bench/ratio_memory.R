# Memory that a call allocates over the size of its result: 1 is the result
# made once and handed back, each copy of it on the way adds about 1.
# bench::mark() counts R's allocations (the core's own buffers are not R's).
memory_ratio <- function(call) {
  got <- bench::mark(call(), iterations = 3, check = FALSE, filter_gc = FALSE)
  c(ours = as.numeric(got$mem_alloc), reference = as.numeric(utils::object.size(call())))
}

ratio_memory_bifurcation <- function(env) {
  m <- model(file = model_example("logistic"))
  r <- seq(2.8, 4, length.out = 2000)
  memory_ratio(function() bifurcation(m, var = c(x = 0.5), vary = "r", values = r,
                                      transient = 100, keep = 500, progress = FALSE))
}

ratio_memory_trajectory <- function(env) {
  m <- model(file = model_example("lorenz"))
  memory_ratio(function() trajectory(m, c(sigma = 10, rho = 28, beta = 8 / 3),
                                     c(x = 1, y = 1, z = 1), time = 1e5, step = 0.01,
                                     method = "rk4", progress = FALSE))
}
