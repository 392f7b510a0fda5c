# The Lorenz equilibria from a 10 x 10 x 10 grid of starts.  Ours:
# equilibria(), Newton searches in the core, reduced to the three points.
# The reference is what a user would write in R with the package's
# evaluations: Newton's method from each start with model_f(),
# model_jacobian() and solve(), the same tolerance and step budget (no line
# search, so it does less work per step than ours).
equilibria_setup <- function() {
  list(m = model(file = model_example("lorenz")), par = c(sigma = 10, rho = 28, beta = 8 / 3),
       lim = c(-12, 12), z = c(0, 40), n = 10L)
}

equilibria_ours <- function(s)
  equilibria(s$m, s$par, xlim = s$lim, ylim = s$lim, box = list(z = s$z), guesses = s$n,
             progress = FALSE)

equilibria_r_newton <- function(s) {
  centres <- function(lim) lim[1L] + (seq_len(s$n) - 0.5) * diff(lim) / s$n
  starts <- unname(as.matrix(expand.grid(centres(s$lim), centres(s$lim), centres(s$z))))
  roots <- list()
  for (i in seq_len(nrow(starts))) {
    x <- starts[i, ]
    for (k in 1:50) {
      g <- model_f(s$m, s$par, x)
      if (!all(is.finite(g)) || sum(abs(g)) <= 1e-10) break
      d <- tryCatch(solve(model_jacobian(s$m, s$par, x), g), error = function(e) NULL)
      if (is.null(d)) break
      x <- x - d
    }
    if (!isTRUE(sum(abs(model_f(s$m, s$par, x))) <= 1e-10)) next
    if (!any(vapply(roots, function(r) all(abs(r - x) <= 1e-6 * pmax(1, abs(x))), TRUE)))
      roots[[length(roots) + 1L]] <- x
  }
  roots
}

ratio_equilibria <- function(env) {
  s <- equilibria_setup()
  med <- interleaved(ours = equilibria_ours(s), reference = equilibria_r_newton(s), rounds = 5)
  c(ours = med[["ours"]], reference = med[["reference"]])
}
