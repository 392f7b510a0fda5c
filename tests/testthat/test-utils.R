# Matching parameter and state values to a model's names (R/utils.R), through
# the functions that use it.

henon <- model(file = model_example("henon"))

test_that("values match by name in any order, or by position when unnamed", {
  ordered <- list(par = c(1.4, 0.3), var = c(0.1, 0.2))
  named <- list(
    list(par = c(b = 0.3, a = 1.4), var = c(y = 0.2, x = 0.1)),
    list(par = c(a = 1.4, b = 0.3), var = c(x = 0.1, y = 0.2)),
    list(par = c(a = 14L, b = 3L) / 10, var = c(y = 0.2, x = 0.1))
  )
  calls <- list(f = model_f, g = model_g, jacobian = model_jacobian,
                numeric = function(m, par, var) model_jacobian(m, par, var, numeric = TRUE))
  for (fn in names(calls)) {
    want <- calls[[fn]](henon, ordered$par, ordered$var)
    for (case in named)
      expect_identical(calls[[fn]](henon, case$par, case$var), want, label = fn)
  }
  # integers are numbers at this level
  logistic <- model(file = model_example("logistic"))
  expect_identical(model_f(logistic, c(r = 4L), 0L), c(x = 0))
})

test_that("mismatched values are refused with an error naming the culprit", {
  p <- c(a = 1.4, b = 0.3)
  v <- c(x = 0.1, y = 0.2)
  cases <- list(
    list(par = c(a = 1.4), var = v, msg = "'par' lacks a value for 'b'"),
    list(par = p, var = c(y = 0.2), msg = "'var' lacks a value for 'x'"),
    list(par = c(p, c = 1), var = v, msg = "'par' has 'c', which the model does not have.*'a', 'b'"),
    list(par = p, var = c(v, z = 0, w = 1), msg = "'var' has 'z', 'w', which"),
    list(par = c(a = 1.4, a = 1, b = 0.3), var = v, msg = "'par' names 'a' more than once"),
    list(par = c(a = 1.4, 0.3), var = v, msg = "'par' has unnamed entries"),
    list(par = setNames(c(1.4, 0.3), c("a", NA)), var = v, msg = "'par' has unnamed entries"),
    list(par = 1.4, var = v, msg = "'par' must hold 2 parameter values \\('a', 'b'\\), not 1"),
    list(par = p, var = c(0.1, 0.2, 0.3), msg = "'var' must hold 2 state values"),
    list(par = p, var = c(x = NA, y = 0.2), msg = "'var' has a non-finite value for 'x'$"),
    # named out of model order: the culprit is still named correctly
    list(par = p, var = c(y = NaN, x = 0.1), msg = "'var' has a non-finite value for 'y'$"),
    list(par = c(b = Inf, a = 1.4), var = v, msg = "'par' has a non-finite value for 'b'$"),
    list(par = c(b = 0.3, a = -Inf), var = c(y = NA, x = 0), msg = "for 'a'$"),
    list(par = p, var = c(0.1, -Inf), msg = "'var' has a non-finite value for 'y'$"),
    list(par = c(NA, NaN), var = v, msg = "for 'a', 'b'$"),
    list(par = c(a = "1.4", b = "0.3"), var = v, msg = "'par' must be a numeric vector.*'character'"),
    list(par = list(a = 1.4, b = 0.3), var = v, msg = "'par' must be a numeric vector.*'list'"),
    list(par = c(a = TRUE, b = FALSE), var = v, msg = "'par' must be a numeric vector.*'logical'"),
    list(par = factor(c(a = "1", b = "2")), var = v, msg = "'par' must be a numeric vector.*'factor'"),
    list(par = p, var = NULL, msg = "'var' must be a numeric vector.*NULL"),
    list(par = p, var = 0.1 + 0i, msg = "'var' must be a numeric vector.*'complex'")
  )
  for (case in cases)
    expect_error(model_f(henon, case$par, case$var), case$msg, label = case$msg)
  expect_error(model_f(henon, var = v), "'par' is missing.*'a', 'b'")
  expect_error(model_f(henon, p), "'var' is missing.*'x', 'y'")
  expect_error(model_jacobian(henon, p, c(x = 0.1, y = NA)), "'y'$")
  expect_error(model_g(henon, c(p, q = 2), v), "'q'")
  expect_error(model_f(list(name = "henon"), p, v), "'m' must be a model")
})

test_that("a model without parameters takes no par", {
  m <- model(lua_model())
  for (par in list(NULL, double(), integer()))
    expect_identical(model_f(m, par, c(x = 2)), c(x = 4))
  expect_identical(model_f(m, var = 2), c(x = 4))
  expect_error(model_f(m, c(a = 1), 2), "'par' has 'a', which the model does not have.*none")
  expect_error(model_f(m, 1, 2), "'par' must hold 0 parameter values \\(none\\), not 1")
})
