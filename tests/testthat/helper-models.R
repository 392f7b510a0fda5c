# Model scripts shared by the tests.

# A model script from its parts, one per line in this order: name,
# description, type, parameters, variables, then the lines of `body`.  With
# every part present the body starts on line 6.  A part set to NULL is left
# out, to build scripts that break the model contract.
lua_model <- function(body = "function f(x) return 2 * x end",
                      parameters = "{}", variables = '{"x"}',
                      name = '"test"', description = '"a test model"', type = '"D"') {
  header <- c(
    if (!is.null(name)) paste("name =", name),
    if (!is.null(description)) paste("description =", description),
    if (!is.null(type)) paste("type =", type),
    if (!is.null(parameters)) paste("parameters =", parameters),
    if (!is.null(variables)) paste("variables =", variables)
  )
  paste(c(header, body), collapse = "\n")
}

fixture_path <- function(name) test_path("fixtures", paste0(name, ".lua"))

fixture_script <- function(name) {
  path <- fixture_path(name)
  readChar(path, file.info(path)$size, useBytes = TRUE)
}

# A live handle straight from the binding.
fixture_handle <- function(name) .Call(C_rozuz_model_alloc, fixture_script(name))

example_handle <- function(name) {
  path <- model_example(name)
  .Call(C_rozuz_model_alloc, readChar(path, file.info(path)$size, useBytes = TRUE))
}

# The message of the error `expr` raises, or NA when it raises none.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# A model with more arguments than Lua allows named locals (200), hence the
# varargs.  With p = parameters and x = state (nv of them, indices wrapping):
#   f_i = p_i x_i + x_{i+1} + sum(p)
# so every parameter reaches every component, and the Jacobian has p_i on the
# diagonal and 1 just right of it (wrapping).  Needs npar >= nvar.
big_model_script <- function(npar = 150L, nvar = 60L) {
  quoted <- function(prefix, n) paste0("{", paste0('"', prefix, seq_len(n), '"', collapse = ", "), "}")
  lua_model(
    parameters = quoted("p", npar), variables = quoted("x", nvar), name = '"big"',
    body = c(
      sprintf("NP, NV = %d, %d", npar, nvar),
      "function f(...)",
      "  local a = {...}",
      "  local s = 0",
      "  for i = 1, NP do s = s + a[i] end",
      "  local out = {}",
      "  for i = 1, NV do out[i] = a[i] * a[NP + i] + a[NP + i % NV + 1] + s end",
      "  return unpack(out)",
      "end",
      "function Jf(...)",
      "  local a = {...}",
      "  local out = {}",
      "  for k = 1, NV * NV do out[k] = 0 end",
      "  for i = 1, NV do",
      "    out[(i - 1) * NV + i] = a[i]",
      "    local j = i % NV + 1",
      "    out[(i - 1) * NV + j] = out[(i - 1) * NV + j] + 1",
      "  end",
      "  return unpack(out)",
      "end")
  )
}

big_model_f <- function(p, x) {
  n <- length(x)
  p[seq_len(n)] * x + x[seq_len(n) %% n + 1L] + sum(p)
}

big_model_jacobian <- function(p, n) {
  J <- diag(p[seq_len(n)], n)
  nxt <- seq_len(n) %% n + 1L
  J[cbind(seq_len(n), nxt)] <- J[cbind(seq_len(n), nxt)] + 1
  J
}
