# One small call of each analysis, for a run under valgrind (make valgrind):
# every call goes through the bindings and the core once, on inputs small
# enough that the run takes a minute or two.
suppressPackageStartupMessages(library(Rozuz))
henon <- model(file = model_example("henon"))
lorenz <- model(file = model_example("lorenz"))
logistic <- model(file = model_example("logistic"))
noisy <- model(file = model_example("noisy_logistic"))
hp <- c(a = 1.4, b = 0.3)
lp <- c(sigma = 10, rho = 28, beta = 8 / 3)
run <- function(label, expr) {
  value <- expr
  cat(sprintf("%-22s ok\n", label))
  invisible(value)
}
run("model_f", model_f(henon, hp, c(0.1, 0.2)))
run("model_g", model_g(henon, hp, c(0.1, 0.2)))
run("model_jacobian", model_jacobian(henon, hp, c(0.1, 0.2)))
run("model_jacobian numeric", model_jacobian(lorenz, lp, c(1, 1, 1), numeric = TRUE))
run("model_seed", {
  model_seed(noisy, 1L)
  model_f(noisy, c(r = 3.7, sigma = 0.01), 0.3)
})
run("trajectory map", trajectory(henon, hp, c(0, 0), steps = 200, transient = 10))
for (method in ode_methods())
  run(paste("trajectory", method), trajectory(lorenz, lp, c(1, 1, 1), time = 0.2, step = 0.01,
                                              method = method))
run("basin fast", basin(henon, hp, c(-2, 2), c(-2, 2), cells = 20, settle = 20,
                        attractor_span = 20))
run("basin slow", basin(henon, hp, c(-2, 2), c(-2, 2), cells = 12, method = "slow", tries = 5,
                        settle = 20, attractor_span = 20, seed = 1))
run("find_cycle", find_cycle(henon, hp, c(0.6, 0.2), period = 2))
run("find_cycles", find_cycles(logistic, c(r = 3.2), period = 2, xlim = c(0, 1), guesses = 4))
run("lyapunov map", lyapunov(henon, hp, c(0.1, 0.1), steps = 300, transient = 10))
run("lyapunov flow", lyapunov(lorenz, lp, c(1, 1, 1), time = 0.5, step = 0.01, transient = 0.1))
run("lyapunov_map", lyapunov_map(henon, hp, c(0.1, 0.1), vary = c("a", "b"),
                                 values = list(c(1, 1.4), c(0.2, 0.3)), steps = 50))
run("bifurcation", bifurcation(logistic, var = 0.5, vary = "r", values = c(2.8, 3.2, 3.9),
                               transient = 50, keep = 8))
run("period_map", period_map(henon, var = c(0, 0), vary = c("a", "b"),
                             values = list(c(0.2, 1.4), c(-0.3, 0.3)), transient = 50,
                             max_period = 8))
run("model_jacobian auto", model_jacobian(henon, hp, c(0.1, 0.2), method = "auto"))
for (method in c("rk8pd", "msbdf", "bsimp"))
  run(paste("trajectory times", method), trajectory(lorenz, lp, c(1, 1, 1),
                                                    times = c(0, 0.1, 0.2), method = method))
forced <- model(file = model_example("forced_duffing"))
fp <- c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1, omega = 1)
run("trajectory forced", trajectory(forced, fp, c(0.1, 0), time = 0.2, step = 0.01))
run("poincare", poincare(lorenz, lp, c(1, 1, 1), plane = c(z = 1), offset = 27, time = 2,
                         step = 0.01))
rm_lorenz <- return_map(lorenz, plane = c(z = 1), offset = 27, direction = -1, step = 0.01)
run("return_map", trajectory(rm_lorenz, lp, c(x = 1, y = 1), steps = 3))
strobe <- stroboscopic_map(forced, forcing_period = 2 * pi, step = 2 * pi / 20)
run("stroboscopic_map", find_cycle(strobe, fp, c(1, 0)))
# failures go through the error paths of the bindings
run("script error", tryCatch(model_f(model(paste(
  "name = 'e'; description = 'e'; type = 'D'; parameters = {}; variables = {'x'}",
  "function f(x) error('no') end", sep = "\n")), double(), 1), error = identity))
run("syntax error", tryCatch(model("name = "), error = identity))
# free every model through its finalizer, so that a block still held at exit
# is a leak (LuaJIT keeps the models' pointers in a form valgrind cannot see)
rm(henon, lorenz, logistic, noisy, forced, rm_lorenz, strobe)
invisible(gc())
cat("all calls done\n")
