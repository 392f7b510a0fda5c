# A branch of 1000 points of the Lorenz flow's symmetric equilibria in rho
# (from rho = 2, the Hopf point at 24.74 located on the way), its time per
# point beside what one Newton step costs a user in R: one model_jacobian()
# of the flow and one solve() of the bordered 4 x 4 system.
continuation_setup <- function() {
  m <- model(file = model_example("lorenz"))
  beta <- 8 / 3
  x <- sqrt(beta)
  list(m = m, par = c(sigma = 10, rho = 2, beta = beta), var = c(x = x, y = x, z = 1))
}

continuation_branch <- function(s)
  continuation(s$m, s$par, s$var, "rho", c(1.5, 1e6), points = 1000, step = 0.05,
               max_step = 0.5, progress = FALSE)

jacobian_and_solve <- function(s, reps = 1000L) {
  A <- diag(4)
  b <- c(0, 0, 0, 1)
  for (i in seq_len(reps)) {
    A[1:3, 1:3] <- model_jacobian(s$m, s$par, s$var)
    solve(A, b)
  }
}

ratio_continuation <- function(env) {
  s <- continuation_setup()
  med <- interleaved(ours = continuation_branch(s), reference = jacobian_and_solve(s),
                     rounds = 5)
  c(ours = med[["ours"]] / 1000, reference = med[["reference"]] / 1000)
}

ratio_continuation_per_point <- function(env) {
  s <- continuation_setup()
  med <- interleaved(ours = continuation_branch(s), rounds = 5)
  c(ours = med[["ours"]] / 1000 * 1e6)
}
