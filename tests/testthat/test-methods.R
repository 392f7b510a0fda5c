# The table of integration methods that the lists and checks of the R layer
# come from, against what the methods are seen to do.

test_that("the error-controlled methods marked as using a Jacobian are those that take one", {
  tab <- .Call(C_rozuz_methods)
  m <- model(lua_model(c(
    "function f(x, y) return -2 * x + y, x - 2 * y end",
    "function Jf(x, y) return -2, 1, 1, -2 end"),
    variables = '{"x", "y"}', type = '"C"'))
  for (method in adaptive_methods()) {
    tr <- trajectory(m, numeric(0), c(x = 1, y = 0), times = c(0, 1), method = method,
                     rtol = 1e-8, atol = 1e-8)
    expect_identical(tr$jacobians > 0, tab$jacobian[tab$adaptive & tab$name == method],
                     label = method)
  }
})
