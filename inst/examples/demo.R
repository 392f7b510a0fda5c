# A short tour of Rozuz: load every shipped example model, describe it and
# evaluate it.
library(Rozuz)

cat("Rozuz", paste(rozuz_version(), collapse = "."), "\n\n")

# Parameter values and a start state for each shipped model.
settings <- list(
  logistic       = list(par = c(r = 3.8), var = c(x = 0.3)),
  henon          = list(par = c(a = 1.4, b = 0.3), var = c(x = 0.1, y = 0.1)),
  lorenz         = list(par = c(sigma = 10, rho = 28, beta = 8 / 3), var = c(x = 1, y = 1, z = 1)),
  rossler        = list(par = c(a = 0.2, b = 0.2, c = 5.7), var = c(x = 1, y = 1, z = 1)),
  noisy_logistic = list(par = c(r = 3.7, sigma = 0.01), var = c(x = 0.5)),
  duffing        = list(par = c(a = 1.8, b = 0.2), var = c(x = 0.5, y = 0.5))
)

for (name in model_example()) {
  m <- model(file = model_example(name))
  print(m)
  s <- settings[[name]]
  if (is.null(s)) {
    cat("  (no demo settings)\n\n")
    next
  }
  model_seed(m, 1)
  cat("  f at", format(s$var), "->", format(model_f(m, s$par, s$var), digits = 6), "\n")
  J <- model_jacobian(m, s$par, s$var, numeric = !m$has_Jf)
  cat("  Jacobian there:\n")
  print(round(J, 6))
  cat("\n")
}

# The Duffing map has two coexisting stable fixed points +-(sqrt(a - b - 1)).
m <- model(file = model_example("duffing"))
p <- c(a = 1.8, b = 0.2)
for (start in list(c(0.5, 0.5), c(-0.5, -0.5))) {
  x <- trajectory(m, p, start, n = 200)$states[201L, ]
  cat("Duffing orbit from (", paste(start, collapse = ", "), ") ends at (",
      paste(format(x, digits = 6), collapse = ", "), ")\n", sep = "")
}
cat("sqrt(a - b - 1) =", format(sqrt(0.6), digits = 6), "\n")

# The analyses: each inst/examples/demo-<part>.R draws its pictures into
# the folder below and says where they are.
out_dir <- Sys.getenv("ROZUZ_DEMO_DIR", file.path(getwd(), "build", "demo"))
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
here <- if (file.exists("inst/examples/demo.R")) "inst/examples" else
  system.file("examples", package = "Rozuz")
for (part in c("trajectory", "basin", "cycles", "lyapunov", "bifurcation")) {
  script <- file.path(here, paste0("demo-", part, ".R"))
  if (file.exists(script)) {
    cat("\n== ", part, "\n", sep = "")
    source(script, local = new.env())
  }
}
