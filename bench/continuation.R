# Continuation of the Lorenz flow's symmetric equilibria: 1000 points of
# the branch in rho, the time per point beside the cost of one Jacobian and
# one solve of the bordered system from R.
# Run with the package installed: Rscript bench/continuation.R
library(Rozuz)
m <- model(file = model_example("lorenz"))
beta <- 8 / 3
par <- c(sigma = 10, rho = 2, beta = beta)
var <- c(x = sqrt(beta), y = sqrt(beta), z = 1)
A <- diag(4)
b <- c(0, 0, 0, 1)
res <- bench::mark(
  branch = continuation(m, par, var, "rho", c(1.5, 1e6), points = 1000, step = 0.05,
                        max_step = 0.5, progress = FALSE),
  jacobian = model_jacobian(m, par, var),
  solve = solve(A, b),
  check = FALSE, min_iterations = 5, filter_gc = TRUE
)
med <- as.numeric(res$median) * 1e6
names(med) <- as.character(res$expression)
cat(sprintf("\nLorenz branch of 1000 points: %.1f us per point\n", med[["branch"]] / 1000))
cat(sprintf("one model_jacobian(): %.2f us; one solve() of 4 x 4: %.2f us\n", med[["jacobian"]],
            med[["solve"]]))
cat(sprintf("a point costs %.1f Jacobians and solves\n",
            med[["branch"]] / 1000 / (med[["jacobian"]] + med[["solve"]])))
