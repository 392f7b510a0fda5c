# Error-controlled Lorenz runs: trajectory() with rk8pd at rtol = atol = 1e-9
# against deSolve's lsoda with the compiled derivative of ratios.R at the
# tolerance whose error at t = 10 is no larger than ours (equal error), and
# the steps dense output takes for 1001 output times against 2.
adaptive_setup <- function() {
  list(m = model(file = model_example("lorenz")), p = c(sigma = 10, rho = 28, beta = 8 / 3),
       y0 = c(x = 1, y = 1, z = 1), end = 10, tol = 1e-9)
}

ratio_lorenz_rk8pd_lsoda <- function(env) {
  s <- adaptive_setup()
  pv <- unname(s$p)
  ours <- function() trajectory(s$m, s$p, s$y0, times = c(0, s$end), method = "rk8pd",
                                rtol = s$tol, atol = s$tol, progress = FALSE)
  theirs <- function(tol) deSolve::lsoda(s$y0, c(0, s$end), func = "lorenz_derivs", parms = pv,
                                         dllname = "native", initfunc = "lorenz_init",
                                         rtol = tol, atol = tol)
  exact <- unname(deSolve::lsoda(s$y0, c(0, s$end), func = "lorenz_derivs", parms = pv,
                                 dllname = "native", initfunc = "lorenz_init", rtol = 1e-14,
                                 atol = 1e-14)[2L, -1L])
  error <- max(abs(unname(ours()$states[2L, ]) - exact))
  # the loosest tolerance (by factors of 2) at which lsoda is as accurate
  tol <- s$tol
  while (tol > 1e-14 && max(abs(unname(theirs(tol)[2L, -1L]) - exact)) > error) tol <- tol / 2
  med <- interleaved(ours = ours(), reference = theirs(tol), rounds = 11)
  med[c("ours", "reference")]
}

ratio_lorenz_dense_steps <- function(env) {
  s <- adaptive_setup()
  steps <- function(n) trajectory(s$m, s$p, s$y0, times = seq(0, s$end, length.out = n),
                                  method = "rk8pd", rtol = s$tol, atol = s$tol, land = FALSE,
                                  progress = FALSE)$accepted
  c(ours = steps(1001), reference = steps(2))
}

# What the automatic choice costs where it never switches: the looks at the
# Jacobian every 20 steps, Lorenz at rtol 1e-9.
ratio_lorenz_auto_rk8pd <- function(env) {
  s <- adaptive_setup()
  run <- function(method) trajectory(s$m, s$p, s$y0, times = c(0, s$end), method = method,
                                     rtol = s$tol, atol = s$tol, progress = FALSE)
  med <- interleaved(ours = run("auto"), reference = run("rk8pd"), rounds = 11)
  med[c("ours", "reference")]
}
