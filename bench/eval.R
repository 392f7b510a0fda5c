# Cost of one Henon evaluation from R: through model_f(), and through .Call
# with the resolved symbol object or with the entry point's name.
# Run with the package installed: Rscript bench/eval.R
library(Rozuz)
ns <- asNamespace("Rozuz")
m <- model(file = model_example("henon"))
ptr <- get("model_ptr", ns)(m)
sym <- get("C_rozuz_model_f", ns)
par <- c(1.4, 0.3)
var <- c(0.1, 0.1)

res <- bench::mark(
  symbol = .Call(sym, ptr, par, var),
  name = .Call("rozuz_model_f", ptr, par, var, PACKAGE = "Rozuz"),
  model_f = model_f(m, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1)),
  check = FALSE, min_iterations = 20000, filter_gc = TRUE
)
med <- as.numeric(res$median) * 1e9
names(med) <- as.character(res$expression)
cat("\nOne Henon evaluation from R (median ns):\n")
print(round(med))
cat(sprintf("\n.Call by name / by symbol object: %.2f\n", med[["name"]] / med[["symbol"]]))
cat(sprintf("model_f() / .Call by symbol object: %.2f\n", med[["model_f"]] / med[["symbol"]]))
