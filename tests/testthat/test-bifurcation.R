# Bifurcation diagrams and period maps: the .Call entry points, then
# bifurcation() and period_map().

# The logistic map with a second parameter that f does not use.
logistic2_script <- lua_model(parameters = '{"r", "s"}',
                              body = "function f(r, s, x) return r * x * (1 - x) end")

bif_call <- function(h, values, par = c(3, 0), var = 0.5, record = 0L, vary = 0L,
                     transient = 500L, n = 4L) {
  .Call(C_rozuz_bifurcation, h, record, par, var, vary, values, transient, n)
}

map_call <- function(h, values1, values2 = 0, par = c(3, 0), var = 0.5, vary = 0:1,
                     transient = 500L, max_period = 16L, eps = 1e-6) {
  .Call(C_rozuz_bifurcation_map, h, par, var, vary, values1, values2, transient, max_period, eps)
}

two_cycle <- function(r) (r + 1 + c(-1, 1) * sqrt((r + 1) * (r - 3))) / (2 * r)

test_that("the period map counts the logistic map's periods", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  par <- c(3, 7)
  expect_identical(map_call(h, c(2.8, 3.2, 3.5, 3.9), 0.25, par = par), c(1L, 2L, 4L, 16L))
  # the working vector keeps the last swept values; nothing else changes
  expect_identical(par, c(3.9, 0.25))

  # the second parameter varies fastest: r + q is 2.5, 2.8, 3.2, 3.5
  shifted <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"r", "q"}', body = "function f(r, q, x) return (r + q) * x * (1 - x) end"))
  expect_identical(map_call(shifted, c(2.5, 3.2), c(0, 0.3)), c(1L, 1L, 2L, 4L))
  expect_identical(map_call(shifted, c(0, 0.3), c(2.5, 3.2), vary = 1:0), c(1L, 2L, 1L, 4L))
})

test_that("the diagram records the 2-cycle of the logistic map at r = 3.2", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  par <- c(1, 7)
  block <- bif_call(h, 3.2, par = par)
  expect_length(block, 4L)
  expect_equal(sort(block[1:2]), two_cycle(3.2), tolerance = 1e-12)
  expect_equal(block[3:4], block[1:2], tolerance = 1e-12)
  expect_identical(par, c(3.2, 7))

  # one block per value, in the order of the values, each from the start point
  r <- c(3.2, 2.8, 3.5, 3.9)
  d <- bif_call(.Call(C_rozuz_model_alloc, logistic2_script), r, n = 8L)
  expect_length(d, 32L)
  for (order in list(4:1, c(2, 4, 1, 3)))
    expect_identical(bif_call(h, r[order], n = 8L), as.vector(matrix(d, 8L)[, order]))
  expect_equal(matrix(d, 8L)[, 2], rep((2.8 - 1) / 2.8, 8), tolerance = 1e-12)

  # the recorded state after transient + j + 1 iterations, for any variable
  henon <- example_handle("henon")
  orbit <- function(x, k) { for (i in seq_len(k)) x <- c(1 - 1.4 * x[1]^2 + x[2], 0.3 * x[1]); x }
  for (rec in 0:1) {
    got <- .Call(C_rozuz_bifurcation, henon, rec, c(1, 0.3), c(0.1, 0), 0L, 1.4, 3L, 2L)
    expect_equal(got, c(orbit(c(0.1, 0), 4)[rec + 1], orbit(c(0.1, 0), 5)[rec + 1]))
  }
})

test_that("zero counts and empty value lists give empty or zero results", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  r <- c(2.8, 3.2, 3.5)
  expect_identical(map_call(h, r, c(0, 1), max_period = 0L), integer(6))
  expect_identical(bif_call(h, r, n = 0L), double())
  expect_identical(bif_call(h, double()), double())
  expect_identical(map_call(h, double(), c(0, 1)), integer())
  expect_identical(map_call(h, r, double()), integer())
  # no transient: the first recorded state is f(start)
  expect_identical(bif_call(h, 3, transient = 0L, n = 1L), 0.75)
  expect_identical(map_call(h, 3, transient = 0L, max_period = 1L), 1L)
})

test_that("states that are not numbers compare by the coordinates that are", {
  h <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', variables = '{"x", "y"}',
    body = "function f(a, x, y) return 0 / 0, a * y end"))
  # (NaN, y): only y is compared; y stays put at a = 1 and alternates at a = -1
  expect_identical(map_call(h, 0, c(1, -1), par = 1, var = c(0, 1), vary = c(0L, 0L)), c(1L, 2L))
  # every coordinate infinite: no two states are ever the same
  ident <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', variables = '{"x", "y"}',
    body = "function f(a, x, y) return x, y end"))
  expect_identical(map_call(ident, 1, par = 1, var = c(Inf, -Inf), vary = c(0L, 0L),
                            max_period = 5L), 5L)
  expect_identical(map_call(ident, 1, par = 1, var = c(Inf, 0), vary = c(0L, 0L),
                            max_period = 5L), 1L)
  # eps is inclusive: states 0.5 apart count as one at eps = 0.5
  flip <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', body = "function f(a, x) return a - x end"))
  counts <- vapply(c(0.4, 0.5), function(e) map_call(flip, 0, 0.5, par = 0, var = 0, vary = c(0L, 0L),
                                                     transient = 0L, max_period = 4L, eps = e),
                   integer(1))
  expect_identical(counts, c(2L, 1L))
})

test_that("a model that fails at some values still gives a full result", {
  h <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"r"}',
    body = c("function f(r, x)",
             "  if r > 3.4 and x > 0.6 then error('too far') end",
             "  if r < 2.9 and x < 0.6 then return 'not a number' end",
             "  return r * x * (1 - x)",
             "end")))
  good <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"r"}', body = "function f(r, x) return r * x * (1 - x) end"))
  r <- c(3.2, 3.5, 2.8)
  d <- matrix(bif_call(h, r, par = 0, n = 5L), 5L)
  expect_identical(d[, 1], matrix(bif_call(good, r, par = 0, n = 5L), 5L)[, 1])
  # a failed evaluation leaves the state where it was and the orbit goes on
  expect_identical(d[, 2], rep(0.875, 5))
  expect_identical(d[, 3], rep(0.5, 5))
  expect_identical(map_call(h, 0, r, par = 0, vary = c(0L, 0L)), c(2L, 1L, 1L))

  # a model broken by a Lua panic fails every evaluation from then on
  p <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"r"}',
    body = c("setmetatable(_G, {__index = function(t, k) if k == 'f' then error('gone') end end})",
             "function f(r, x) f = nil return r * x end")))
  expect_identical(bif_call(p, c(2, 3), par = 0, var = 0.25, transient = 0L, n = 3L),
                   c(0.5, 0.5, 0.5, 0.25, 0.25, 0.25))
  expect_identical(map_call(p, 0, c(2, 3), par = 0, var = 0.25, vary = c(0L, 0L)), c(1L, 1L))
})

test_that("refused arguments are R errors, raised before any work", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  ok_bif <- list(h, 0L, c(3, 0), 0.5, 0L, c(3.1, 3.2), 10L, 4L)
  ok_map <- list(h, c(3, 0), 0.5, 0:1, c(3.1, 3.2), 0, 10L, 4L, 1e-6)
  bif_cases <- list(
    list(1, "not a model", "'model'"),
    list(2, 1L, "'record' must hold 0-based variable indices below 1"),
    list(2, -1L, "'record' must hold"),
    list(2, NA_integer_, "'record' must not be NA"),
    list(2, 0, "'record' must be an integer vector of length 1"),
    list(2, 0:1, "'record' must be an integer vector of length 1"),
    list(3, 3, "'par' must hold 2 parameter values, not 1"),
    list(3, c(3, 0, 1), "'par' must hold 2"),
    list(3, 3:4, "'par' must be a double vector"),
    list(4, c(0.5, 0.5), "'var' must hold 1 state values, not 2"),
    list(4, double(), "'var' must hold 1"),
    list(4, 1L, "'var' must be a double vector"),
    list(5, 2L, "'vary' must hold 0-based parameter indices below 2"),
    list(5, -1L, "'vary' must hold"),
    list(5, 0:1, "'vary' must be an integer vector of length 1"),
    list(6, 3L, "'values' must be a double vector"),
    list(6, NULL, "'values' must be a double vector"),
    list(7, -1L, "'transient' must not be negative"),
    list(7, 1, "'transient' must be an integer vector"),
    list(8, -1L, "'n' must not be negative"),
    list(8, NA_integer_, "'n' must not be NA")
  )
  map_cases <- list(
    list(2, 3, "'par' must hold 2"),
    list(3, c(0.5, 1), "'var' must hold 1"),
    list(4, 0L, "'vary' must be an integer vector of length 2"),
    list(4, c(0L, 2L), "'vary' must hold 0-based parameter indices below 2"),
    list(4, c(NA, 1L), "'vary' must hold"),
    list(4, c(0, 1), "'vary' must be an integer vector of length 2"),
    list(5, 1:2, "'values1' must be a double vector"),
    list(6, "a", "'values2' must be a double vector"),
    list(7, -3L, "'transient' must not be negative"),
    list(8, -1L, "'max_period' must not be negative"),
    list(9, -1e-6, "'eps' must be a finite number of at least 0"),
    list(9, NaN, "'eps' must be a finite"),
    list(9, Inf, "'eps' must be a finite"),
    list(9, c(1, 2), "'eps' must be a double vector of length 1"),
    list(9, 1L, "'eps' must be a double vector of length 1")
  )
  for (spec in list(list(entry = C_rozuz_bifurcation, ok = ok_bif, cases = bif_cases),
                    list(entry = C_rozuz_bifurcation_map, ok = ok_map, cases = map_cases))) {
    for (case in spec$cases) {
      args <- spec$ok
      if (is.null(case[[2]])) args[case[[1]]] <- list(NULL) else args[[case[[1]]]] <- case[[2]]
      work <- args[[if (identical(spec$entry, C_rozuz_bifurcation)) 3L else 2L]]
      before <- if (is.double(work)) work + 0 else work
      expect_error(do.call(.Call, c(list(spec$entry), args)), case[[3]], label = case[[3]])
      # refused before any value was swept into the working vector
      expect_identical(work, before, label = case[[3]])
    }
  }
  # a model without parameters has nothing to sweep
  none <- .Call(C_rozuz_model_alloc, lua_model())
  expect_error(.Call(C_rozuz_bifurcation, none, 0L, double(), 1, 0L, 1, 1L, 1L),
               "'vary': the model has no parameter to index")
  # and the session goes on
  expect_length(do.call(.Call, c(list(C_rozuz_bifurcation), ok_bif)), 8L)
})
