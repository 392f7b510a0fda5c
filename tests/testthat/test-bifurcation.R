# Bifurcation diagrams and period maps: the .Call entry points, then
# bifurcation() and period_map().

# The logistic map with a second parameter that f does not use.
logistic2_script <- lua_model(parameters = '{"r", "s"}',
                              body = "function f(r, s, x) return r * x * (1 - x) end")

bif_call <- function(h, values, par = c(3, 0), var = 0.5, record = 0L, vary = 0L,
                     transient = 500L, n = 4L, seeds = integer(), chain = 0L) {
  .Call(C_rozuz_bifurcation, h, record, par, var, vary, values, transient, n, seeds, chain)
}

# The counts alone; outcome = TRUE gives the outcome codes instead.
map_call <- function(h, values1, values2 = 0, par = c(3, 0), var = 0.5, vary = 0:1,
                     transient = 500L, max_period = 16L, eps = 1e-6, seeds = integer(),
                     outcome = FALSE) {
  out <- .Call(C_rozuz_bifurcation_map, h, par, var, vary, values1, values2, transient,
               max_period, eps, seeds)
  if (outcome) attr(out, "outcome") else as.vector(out)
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
    got <- bif_call(henon, 1.4, c(1, 0.3), c(0.1, 0), record = rec, transient = 3L, n = 2L)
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

test_that("a state with any coordinate not finite escapes, and counts no period", {
  # (x, y) -> (2x + 1, y / 2): x = 2^k (x0 + 1) - 1 overflows once 2^(k + 1) does
  # (k = 1023), while y = 2^-k underflows to 0 (k = 1075)
  h <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', variables = '{"x", "y"}',
    body = "function f(a, x, y) return 2 * x + 1, y / 2 end"))
  x <- c(1, 1)
  for (k in 1:1200) x <- c(2 * x[1] + 1, x[2] / 2)
  expect_identical(x, c(Inf, 0))
  expect_identical(map_call(h, 0, par = 1, var = c(1, 1), vary = c(0L, 0L), transient = 1200L,
                            max_period = 5L), NA_integer_)
  expect_identical(map_call(h, 0, par = 1, var = c(1, 1), vary = c(0L, 0L), transient = 1200L,
                            max_period = 5L, outcome = TRUE), 3L)
  # still finite after 500 iterates: five distinct states, no period
  expect_identical(map_call(h, 0, par = 1, var = c(1, 1), vary = c(0L, 0L), max_period = 5L),
                   5L)
  cases <- list(
    list(body = "function f(a, x, y) return 0 / 0, a * y end", var = c(0, 1)),
    list(body = "function f(a, x, y) return x, y end", var = c(Inf, -Inf)),
    list(body = "function f(a, x, y) return x, y end", var = c(-Inf, 0)),
    list(body = "function f(a, x, y) return x, y end", var = c(0, NaN)))
  for (case in cases) {
    m <- .Call(C_rozuz_model_alloc, lua_model(parameters = '{"a"}', variables = '{"x", "y"}',
                                              body = case$body))
    args <- list(m, 0, c(1, -1), par = 1, var = case$var, vary = c(0L, 0L), max_period = 5L)
    expect_identical(do.call(map_call, args), c(NA_integer_, NA_integer_), label = case$body)
    expect_identical(do.call(map_call, c(args, outcome = TRUE)), c(3L, 3L), label = case$body)
  }
  # escaping after the last state examined: no cycle of period max_period
  grow <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', body = "function f(a, x) if x > 2 then return 1 / 0 end return x + 1 end"))
  expect_identical(map_call(grow, 0, par = 0, var = 0, vary = c(0L, 0L), transient = 0L,
                            max_period = 3L, outcome = TRUE), 3L)

  # eps is inclusive: states 0.5 apart count as one at eps = 0.5
  flip <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"a"}', body = "function f(a, x) return a - x end"))
  counts <- vapply(c(0.4, 0.5), function(e) map_call(flip, 0, 0.5, par = 0, var = 0, vary = c(0L, 0L),
                                                     transient = 0L, max_period = 4L, eps = e),
                   integer(1))
  expect_identical(counts, c(2L, 1L))
})

test_that("the period is the least return of every kept state, unsettled orbits have none", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  # the 2-cycle of r = 3.2 and the 4-cycle of r = 3.5, looked for up to 1, 3,
  # 4 and 8; chaos at 3.9
  cases <- list(list(r = 3.2, p = 1L, period = 1L, outcome = 2L),
                list(r = 3.2, p = 4L, period = 2L, outcome = 1L),
                list(r = 3.5, p = 4L, period = 4L, outcome = 1L),
                list(r = 3.5, p = 3L, period = 3L, outcome = 2L),
                list(r = 3.5, p = 8L, period = 4L, outcome = 1L),
                list(r = 3.9, p = 16L, period = 16L, outcome = 2L))
  for (case in cases) {
    label <- sprintf("r = %g, max_period %d", case$r, case$p)
    expect_identical(map_call(h, case$r, max_period = case$p), case$period, label = label)
    expect_identical(map_call(h, case$r, max_period = case$p, outcome = TRUE), case$outcome,
                     label = label)
  }

})

test_that("a point whose evaluation fails is failed, never a state", {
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
  d <- bif_call(h, r, par = 0, n = 5L)
  expect_identical(attr(d, "failed"), c(2, 3))
  expect_match(attr(d, "message"), "^\\[tarnlib error: lua runtime error\\] .*too far$")
  d <- matrix(as.vector(d), 5L)
  expect_identical(d[, 1], matrix(bif_call(good, r, par = 0, n = 5L), 5L)[, 1])
  expect_identical(d[, 2:3], matrix(NA_real_, 5L, 2L))
  counts <- .Call(C_rozuz_bifurcation_map, h, 0, 0.5, c(0L, 0L), 0, r, 500L, 16L, 1e-6, integer())
  expect_identical(as.vector(counts), c(2L, NA, NA))
  expect_identical(attr(counts, "outcome"), c(1L, 4L, 4L))
  expect_match(attr(counts, "message"), "too far$")
  # no failure, no message
  expect_null(attributes(bif_call(good, r, par = 0)))
  expect_identical(names(attributes(.Call(C_rozuz_bifurcation_map, good, 0, 0.5, c(0L, 0L), 0,
                                          r, 500L, 16L, 1e-6, integer()))), "outcome")

  # a model broken by a Lua panic fails every evaluation from then on
  p <- .Call(C_rozuz_model_alloc, lua_model(
    parameters = '{"r"}',
    body = c("setmetatable(_G, {__index = function(t, k) if k == 'f' then error('gone') end end})",
             "function f(r, x) f = nil return r * x end")))
  # (its first evaluation succeeds)
  got <- bif_call(p, c(2, 3), par = 0, var = 0.25, transient = 0L, n = 1L)
  expect_identical(as.vector(got), c(0.5, NA))
  expect_identical(attr(got, "failed"), 2)
  expect_identical(map_call(p, 0, c(2, 3), par = 0, var = 0.25, vary = c(0L, 0L), outcome = TRUE),
                   c(4L, 4L))
})

test_that("a chain goes on from the last state of the value before, unless it failed or escaped", {
  # the logistic map, failing at r > 4.9 and escaping at r = 4.5 from 0.5
  h <- .Call(C_rozuz_model_alloc, lua_model(parameters = '{"r", "s"}', body = c(
    "function f(r, s, x)",
    "  if r > 4.9 then error('no map here') end",
    "  return r * x * (1 - x)",
    "end")))
  r <- c(3.2, 2.5, 3.5, 5, 3.3, 4.5, 2.9)
  step <- function(r, x, k) { for (i in seq_len(k)) x <- r * x * (1 - x); x }
  x <- 0.5
  want <- matrix(NA_real_, 2, length(r))
  for (i in seq_along(r)) {
    if (r[i] > 4.9) { x <- 0.5; next }
    want[1, i] <- step(r[i], x, 21)
    want[2, i] <- x <- step(r[i], want[1, i], 1)
    if (!is.finite(x)) x <- 0.5
  }
  expect_false(is.finite(want[2, 6]))
  got <- bif_call(h, r, var = 0.5, transient = 20L, n = 2L, chain = 1L)
  expect_identical(attr(got, "failed"), 4)
  expect_identical(matrix(as.vector(got), 2), want)
  # without the chain every value starts from the start point
  plain <- bif_call(h, r, var = 0.5, transient = 20L, n = 2L)
  expect_identical(matrix(as.vector(plain), 2)[, 5], c(step(3.3, 0.5, 21), step(3.3, 0.5, 22)))
})

test_that("refused arguments are R errors, raised before any work", {
  h <- .Call(C_rozuz_model_alloc, logistic2_script)
  ok_bif <- list(h, 0L, c(3, 0), 0.5, 0L, c(3.1, 3.2), 10L, 4L, integer(), 0L)
  ok_map <- list(h, c(3, 0), 0.5, 0:1, c(3.1, 3.2), 0, 10L, 4L, 1e-6, integer())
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
    list(8, NA_integer_, "'n' must not be NA"),
    list(9, 1L, "'seeds' must be an integer vector of length 0 or 2"),
    list(9, c(1, 2), "'seeds' must be an integer vector"),
    list(10, 2L, "'chain' must be 0 or 1"),
    list(10, TRUE, "'chain' must be an integer vector of length 1")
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
    list(9, 1L, "'eps' must be a double vector of length 1"),
    list(10, 1:3, "'seeds' must be an integer vector of length 0 or 2"),
    list(10, NULL, "'seeds' must be an integer vector")
  )
  for (target in list(list(entry = C_rozuz_bifurcation, ok = ok_bif, cases = bif_cases),
                    list(entry = C_rozuz_bifurcation_map, ok = ok_map, cases = map_cases))) {
    for (case in target$cases) {
      args <- target$ok
      if (is.null(case[[2]])) args[case[[1]]] <- list(NULL) else args[[case[[1]]]] <- case[[2]]
      work <- args[[if (identical(target$entry, C_rozuz_bifurcation)) 3L else 2L]]
      before <- if (is.double(work)) work + 0 else work
      expect_error(do.call(.Call, c(list(target$entry), args)), case[[3]], label = case[[3]])
      # refused before any value was swept into the working vector
      expect_identical(work, before, label = case[[3]])
    }
  }
  # a model without parameters has nothing to sweep
  none <- .Call(C_rozuz_model_alloc, lua_model())
  expect_error(.Call(C_rozuz_bifurcation, none, 0L, double(), 1, 0L, 1, 1L, 1L, integer(), 0L),
               "'vary': the model has no parameter to index")
  # and the session goes on
  expect_length(do.call(.Call, c(list(C_rozuz_bifurcation), ok_bif)), 8L)
})

# ---- bifurcation() and period_map() ----

logistic2 <- model(logistic2_script)
henon <- model(file = model_example("henon"))
henon_values <- list(a = seq(0.2, 1.4, length.out = 7), b = seq(-0.3, 0.3, length.out = 11))

test_that("period_map() counts the logistic periods with [i, j] for values1[i], values2[j]", {
  r <- c(2.8, 3.2, 3.5, 3.9)
  pm <- period_map(logistic2, var = c(x = 0.5), vary = c("r", "s"),
                   values = list(r = r, s = c(0, 1)), max_period = 16)
  expect_s3_class(pm, "rozuz_period_map")
  expect_identical(pm$periods, matrix(c(1L, 2L, 4L, 16L), 4L, 2L))
  expect_identical(pm$values, list(r = r, s = c(0, 1)))
  expect_identical(pm$parameters, c("r", "s"))
  expect_identical(pm$max_period, 16L)
  # swept the other way round, or named out of order: the same grid
  flipped <- period_map(logistic2, var = 0.5, vary = c("s", "r"),
                        values = list(c(0, 1), r), max_period = 16)
  expect_identical(flipped$periods, t(pm$periods))
  named <- period_map(logistic2, var = 0.5, vary = c("r", "s"),
                      values = list(s = c(0, 1), r = r), max_period = 16)
  expect_identical(named$periods, pm$periods)

  s <- summary(pm)
  expect_identical(s$shares$period, c(1L, 2L, 4L, 16L))
  expect_identical(s$shares$cells, rep(2L, 4))
  expect_equal(s$shares$share, rep(0.25, 4))
  expect_identical(s$shares$outcome, c("period", "period", "period", "none"))
  expect_output(print(s), "none up to 16 +2 +25.0%")
})

test_that("bifurcation() keeps one column of recorded states per value", {
  r <- c(3.2, 2.8, 3.5)
  bd <- bifurcation(logistic2, par = c(s = 5), var = 0.5, vary = "r", values = r, keep = 6)
  expect_s3_class(bd, "rozuz_bifurcation")
  expect_identical(dim(bd$states), c(6L, 3L))
  expect_identical(bd$states, matrix(bif_call(model_ptr(logistic2), r, c(0, 5), n = 6L), 6L))
  expect_equal(sort(bd$states[1:2, 1]), two_cycle(3.2), tolerance = 1e-12)
  expect_identical(bd[c("values", "parameter", "variable", "transient", "keep")],
                   list(values = r, parameter = "r", variable = "x", transient = 500L, keep = 6L))
  df <- as.data.frame(bd)
  expect_identical(df, data.frame(value = rep(r, each = 6), iteration = rep(1:6, 3),
                                  state = as.vector(bd$states)))

  # the recorded variable by name; unswept parameters by name or position
  h <- bifurcation(henon, par = c(b = 0.3), var = c(y = 0, x = 0.1), vary = "a",
                   values = c(1.4, 1), record = "y", transient = 3, keep = 2)
  expect_identical(h$states, matrix(bif_call(model_ptr(henon), c(1.4, 1), c(0, 0.3), c(0.1, 0),
                                             record = 1L, transient = 3L, n = 2L), 2L))
  expect_identical(bifurcation(henon, c(0, 0.3), c(0.1, 0), "a", c(1.4, 1), "y", 3, 2), h)

  # empty sweeps keep their shape
  expect_identical(dim(bifurcation(logistic2, var = 0.5, vary = "r", values = double(),
                                   par = c(s = 0))$states), c(100L, 0L))
  expect_identical(dim(bifurcation(logistic2, c(s = 0), 0.5, "r", r, keep = 0)$states), c(0L, 3L))
  expect_identical(dim(period_map(logistic2, var = 0.5, vary = c("r", "s"),
                                  values = list(double(), 1:3))$periods), c(0L, 3L))
})

test_that("the user's parameter vector is never modified", {
  for (p in list(c(3, 1), c(r = 3, s = 1), c(s = 1, r = 3))) {
    alias <- p
    before <- p + 0
    bifurcation(logistic2, p, 0.5, "r", c(3.1, 3.3), keep = 2)
    period_map(logistic2, p, 0.5, c("r", "s"), list(c(3.1, 3.3), c(0, 2)), max_period = 4)
    expect_identical(p, before)
    expect_identical(alias, before)
  }
})

test_that("a sweep on a 2-worker cluster equals the serial one bit for bit", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  r <- seq(2.8, 4, length.out = 61)
  serial <- bifurcation(logistic2, c(s = 0), 0.5, "r", r, transient = 100, keep = 20)
  expect_identical(bifurcation(logistic2, c(s = 0), 0.5, "r", r, transient = 100, keep = 20,
                               cl = cl), serial)
  # chunked along either side of the grid
  for (values in list(henon_values, rev(henon_values))) {
    vary <- names(values)
    pm <- period_map(henon, var = c(0, 0), vary = vary, values = values, transient = 100)
    expect_identical(period_map(henon, var = c(0, 0), vary = vary, values = values,
                                transient = 100, cl = cl), pm)
  }
  # a number of workers, and more chunks with a progress bar
  expect_identical(bifurcation(logistic2, c(s = 0), 0.5, "r", r, transient = 100, keep = 20,
                               cl = 2), serial)
  expect_identical(bifurcation(logistic2, c(s = 0), 0.5, "r", r, transient = 100, keep = 20,
                               progress = TRUE), serial)
})

# x -> x + 0.3 (h + x - x^3): its fixed points are the roots of h + x - x^3,
# two of them attracting for |h| < 2 / (3 sqrt(3)), where the branches fold.
fold_map <- model(lua_model(parameters = '{"h"}',
                            body = "function f(h, x) return x + 0.3 * (h + x - x * x * x) end"))
# x -> r x - x^3: for 1 < r < 2 the fixed points sqrt(r - 1) and -sqrt(r - 1)
# attract the orbits from their own side; f is odd, so are its orbits.
cubic <- model(lua_model(parameters = '{"r"}', body = "function f(r, x) return r * x - x * x * x end"))

test_that("continue = TRUE follows each branch to its fold, sweeping up and down", {
  up <- seq(-0.6, 0.6, by = 0.02)
  h <- c(up, rev(up))
  bd <- bifurcation(fold_map, var = -1, vary = "h", values = h, transient = 1000, keep = 3,
                    continue = TRUE)
  step <- function(h, x) x + 0.3 * (h + x - x * x * x)
  x <- -1
  want <- matrix(NA_real_, 3, length(h))
  for (i in seq_along(h)) {
    for (k in 1:1000) x <- step(h[i], x)
    for (k in 1:3) want[k, i] <- x <- step(h[i], x)
  }
  expect_identical(bd$states, want)
  expect_true(bd$continue)
  # the lower branch up to the fold at h = 0.385, the upper one down to -0.385
  fold <- 2 / (3 * sqrt(3))
  n <- length(up)
  expect_identical(bd$states[3, seq_len(n)] < 0, up < fold)
  expect_identical(bd$states[3, n + seq_len(n)] < 0, rev(up) < -fold)
  # restarted from var at every value, the orbit takes the lower branch both ways
  again <- bifurcation(fold_map, var = -1, vary = "h", values = h, transient = 1000, keep = 3)
  expect_identical(again$states[3, ] < 0, h < fold)
  expect_output(print(bd), "each value continuing from the last state")
})

test_that("a matrix var sweeps each start on its own, as a loop over the starts does", {
  r <- seq(1.2, 2.2, by = 0.1)
  starts <- rbind(c(x = 0.5), c(x = -0.5))
  step <- function(r, x, k) { for (i in seq_len(k)) x <- r * x - x * x * x; x }
  orbit <- function(r, x, chain) {
    out <- matrix(NA_real_, 4, length(r))
    for (i in seq_along(r)) {
      x0 <- if (chain && i > 1) out[4, i - 1] else x
      out[, i] <- vapply(1:4, function(k) step(r[i], x0, 300 + k), 0)
    }
    out
  }
  for (chain in c(FALSE, TRUE)) {
    bd <- bifurcation(cubic, var = starts, vary = "r", values = r, transient = 300, keep = 4,
                      continue = chain)
    want <- array(c(orbit(r, 0.5, chain), orbit(r, -0.5, chain)), c(4, length(r), 2))
    expect_identical(bd$states, want, label = paste("continue", chain))
    expect_identical(bd$failed, matrix(FALSE, length(r), 2))
    expect_identical(bd$starts, starts)
    # the first start alone is the diagram from it
    expect_identical(bd$states[, , 1], bifurcation(cubic, var = 0.5, vary = "r", values = r,
                                                   transient = 300, keep = 4,
                                                   continue = chain)$states)
  }
  # the two attractors, one from each side
  below <- r < 2
  expect_equal(bd$states[4, below, 1], sqrt(r[below] - 1), tolerance = 1e-9)
  expect_identical(bd$states[, , 2], -bd$states[, , 1])

  df <- as.data.frame(bd)
  expect_identical(names(df), c("value", "start", "iteration", "state"))
  expect_identical(df$state, as.vector(bd$states))
  expect_identical(df$start, rep(1:2, each = 4 * length(r)))
  expect_identical(df$value, rep(rep(r, each = 4), 2))
  s <- summary(bd)$ranges
  expect_identical(s$start, rep(1:2, each = length(r)))
  expect_identical(s$max, apply(bd$states, 2:3, max)[seq_len(2 * length(r))])
  expect_output(print(summary(bd)), "11 values from 2 starts")
  expect_identical(start_labels(bd$starts), c("x = 0.5", "x = -0.5"))
  named <- starts
  rownames(named) <- c("right", "left")
  expect_identical(start_labels(named), c("right", "left"))
})

test_that("several starts and chains on a cluster equal the serial sweep", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  starts <- cbind(x = c(0.5, -0.5, 0.1))
  r <- seq(1.2, 2.9, length.out = 40)
  for (chain in c(FALSE, TRUE)) {
    serial <- bifurcation(cubic, var = starts, vary = "r", values = r, transient = 50, keep = 5,
                          continue = chain, seed = 3)
    expect_identical(bifurcation(cubic, var = starts, vary = "r", values = r, transient = 50,
                                 keep = 5, continue = chain, seed = 3, cl = cl), serial)
    expect_identical(bifurcation(cubic, var = starts, vary = "r", values = r, transient = 50,
                                 keep = 5, continue = chain, seed = 3, progress = TRUE), serial)
  }
})

test_that("the plots draw small and large diagrams and maps", {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 600, 400)
  on.exit(grDevices::dev.off())
  small <- bifurcation(logistic2, c(s = 0), 0.5, "r", seq(2.8, 4, length.out = 50), keep = 20)
  large <- bifurcation(logistic2, c(s = 0), 0.5, "r", seq(2.8, 4, length.out = 1000),
                       transient = 10, keep = 200)
  for (bd in list(small, large))
    expect_identical(plot(bd), bd)
  # unsorted and repeated values, a single value, a single period
  pm <- period_map(henon, var = c(0, 0), vary = c("a", "b"), transient = 100,
                   values = list(a = c(1, 0.2, 1.4, 1), b = c(0.3, -0.3)))
  expect_identical(plot(pm), pm)
  one <- period_map(logistic2, var = 0.5, vary = c("r", "s"), values = list(2.8, 0))
  expect_identical(plot(one, legend = FALSE), one)
  # several starts, each in its colour, with a key; colours given by hand
  starts <- bifurcation(cubic, var = cbind(x = c(0.5, -0.5)), vary = "r",
                        values = seq(1.2, 2.9, length.out = 50), keep = 20)
  expect_identical(plot(starts), starts)
  expect_identical(plot(starts, col = c("red", "blue"), pch = 20), starts)
  expect_output(print(large), "1000 values in \\[2.8, 4\\]")
  expect_output(print(pm), "a x b: 4 x 2 values, max period 32")
})

test_that("refused arguments name the culprit and leave the session usable", {
  call_with <- function(fun, args, changes) {
    args[names(changes)] <- changes
    do.call(fun, args)
  }
  bif <- function(...) call_with(bifurcation, list(m = logistic2, par = c(s = 0), var = 0.5,
                                                   vary = "r", values = c(3, 3.2), keep = 2),
                                 list(...))
  pmap <- function(...) call_with(period_map, list(m = henon, var = c(0, 0), vary = c("a", "b"),
                                                   values = list(1, 0.3)), list(...))
  cases <- list(
    list(quote(bif(m = list())), "'m' must be a model"),
    list(quote(bif(vary = "q")), "'vary' names 'q', which the model does not have.*'r', 's'"),
    list(quote(bif(vary = c("r", "s"))), "'vary' must be the name of one of the model's parameters"),
    list(quote(bif(vary = 1)), "'vary' must be the name of one"),
    list(quote(bif(values = c(3, NA, Inf))), "'values' has non-finite values \\(at 2, 3\\)"),
    list(quote(bif(values = "3")), "'values' must be a numeric vector"),
    list(quote(bif(values = matrix(1:4, 2))), "'values' must be a numeric vector"),
    list(quote(bif(record = "y")), "'record' names 'y'.*'x'"),
    list(quote(bif(par = c(q = 1))), "'par' has 'q'"),
    list(quote(bif(par = NULL)), "'par' lacks a value for 's'"),
    list(quote(bif(var = c(x = NaN))), "'var' has a non-finite value for 'x'"),
    list(quote(bif(transient = -1)), "'transient' must be a whole number of at least 0"),
    list(quote(bif(keep = 1.5)), "'keep' must be a whole number"),
    list(quote(bif(cl = 0)), "'cl' must be a whole number of at least 1"),
    list(quote(bif(progress = "yes")), "'progress' must be TRUE, FALSE or NA"),
    list(quote(bif(continue = NA)), "'continue' must be TRUE or FALSE"),
    list(quote(bif(var = matrix(0.5, 0, 1))), "'var' as a matrix must be numeric, with a row"),
    list(quote(bif(var = matrix("a", 1, 1))), "'var' as a matrix must be numeric"),
    list(quote(bif(var = matrix(c(0.5, NA), 2))), "'var' has a non-finite value for 'x'"),
    list(quote(bif(var = matrix(0.5, 2, 2))), "'var' must hold 1 state values \\('x'\\), not 2"),
    list(quote(bif(var = cbind(y = c(0.1, 0.2)))), "'var' has 'y', which the model does not have"),
    list(quote(pmap(vary = "a")), "'vary' must be the names of 2 of the model's parameters"),
    list(quote(pmap(vary = c("a", "a"))), "'vary' names 'a' twice"),
    list(quote(pmap(values = list(1))), "'values' must be a list of two numeric vectors, for 'a', 'b'"),
    list(quote(pmap(values = c(1, 0.3))), "'values' must be a list"),
    list(quote(pmap(values = list(a = 1, c = 2))), "'values' must be named by the swept parameters"),
    list(quote(pmap(values = list(1, NaN))), "'values\\$b' has non-finite values"),
    list(quote(pmap(max_period = 0)), "'max_period' must be a whole number of at least 1"),
    list(quote(pmap(return_tol = -1)), "'return_tol' must be a finite number of at least 0"),
    list(quote(pmap(return_tol = NA)), "'return_tol' must be a finite"),
    list(quote(pmap(return_tol = c(1, 2))), "'return_tol' must be a finite")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = case[[2]])
  expect_identical(pmap()$periods, matrix(4L))
})

# ---- failures, escapes and flows ----

# The logistic map, refusing r above 4.9.
partial_script <- lua_model(parameters = '{"r", "s"}', body = c(
  "function f(r, s, x)",
  "  if r > 4.9 then error('no map here') end",
  "  return r * x * (1 - x)",
  "end"))

# The period and outcome of one point of the logistic map, by brute force
# in R: the least p with which each of the max_period states after the
# transient comes back within eps.
brute_period <- function(r, x = 0.5, transient = 500, max_period = 16, eps = 1e-8) {
  for (k in seq_len(transient)) x <- r * x * (1 - x)
  xs <- double(2 * max_period)
  for (k in seq_along(xs)) xs[k] <- x <- r * x * (1 - x)
  if (!all(is.finite(xs))) return(list(period = NA_integer_, outcome = "escaped"))
  kept <- seq_len(max_period)
  for (p in kept)
    if (all(abs(xs[kept + p] - xs[kept]) <= eps)) return(list(period = p, outcome = "period"))
  list(period = as.integer(max_period), outcome = "none")
}

# The warnings `expr` gives, and its value.
collect_warnings <- function(expr) {
  got <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    got <<- c(got, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = got)
}

test_that("period_map() says no period where the orbit has not settled near a doubling", {
  # just below the doubling 2 -> 4 at r = 1 + sqrt(6) = 3.449490 the 2-cycle
  # attracts so slowly that 500 iterates leave the orbit some 1e-5 away from
  # it, with as many distinct states as are examined; it returns after
  # neither 2 steps nor any other number up to 32
  r <- c(3.4415, 3.442, 3.4425, 3.443, 3.4435, 3.444, 3.4445, 3.445)
  expect_true(all(r < 1 + sqrt(6)))
  near <- period_map(logistic2, var = 0.5, vary = c("r", "s"), values = list(r, 0))
  for (i in seq_along(r)) {
    ref <- brute_period(r[i], max_period = 32)
    expect_identical(list(period = near$periods[i, 1], outcome = as.character(near$outcome[i, 1])),
                     ref, label = r[i])
  }
  expect_true(all(near$outcome == "none"))
  # a transient long enough to settle finds the 2-cycle
  long <- period_map(logistic2, var = 0.5, vary = c("r", "s"), values = list(r, 0),
                     transient = 20000)
  expect_identical(long$periods[, 1], rep(2L, length(r)))
  expect_identical(brute_period(3.4415, transient = 20000, max_period = 32)$period, 2L)

  # the Rossler return map at c = 4.115 has period 4 (between the doublings
  # 2 -> 4 at c ~ 3.84 and 4 -> 8 at c ~ 4.2): no period until it settles
  rossler <- return_map(model(file = model_example("rossler")), plane = c(x = 1),
                        direction = 1, step = 0.02)
  runs <- lapply(c(500, 5000), function(transient)
    period_map(rossler, c(a = 0.2, b = 0.2), c(y = -4, z = 0.03), vary = c("c", "a"),
               values = list(c = 4.115, a = 0.2), transient = transient))
  expect_identical(as.character(runs[[1L]]$outcome), "none")
  expect_identical(runs[[2L]]$periods, matrix(4L))
})

test_that("period_map() tells periods, no period, escaped and failed points apart", {
  m <- model(partial_script)
  r <- c(3.2, 5, 3.9, 4.5)
  run <- collect_warnings(period_map(m, var = 0.5, vary = c("r", "s"),
                                     values = list(r = r, s = c(0, 1)), max_period = 16))
  pm <- run$value
  ref <- lapply(r[-2], brute_period)
  expect_identical(vapply(ref, `[[`, "", "outcome"), c("period", "none", "escaped"))
  matches <- function(pm, label) {
    expect_identical(pm$periods[-2, 1], vapply(ref, `[[`, 1L, "period"), label = label)
    expect_identical(pm$periods[2, ], c(NA_integer_, NA_integer_), label = label)
    expect_s3_class(pm$outcome, "factor")
    expect_identical(levels(pm$outcome), c("period", "none", "escaped", "failed"), label = label)
    expect_identical(dim(pm$outcome), c(4L, 2L), label = label)
    expect_identical(as.vector(matrix(as.character(pm$outcome), 4L)),
                     rep(c("period", "failed", "none", "escaped"), 2), label = label)
  }
  matches(pm, "serial")
  # in chunks (a bar, a cluster) each pair travels as one byte, or as counts
  # and outcomes past the largest period a byte holds
  sweep <- function(...) suppressWarnings(period_map(m, var = 0.5, vary = c("r", "s"),
                                                     values = list(r = r, s = c(0, 1)), ...))
  op <- options(cli.progress_show_after = Inf)
  on.exit(options(op), add = TRUE)
  matches(sweep(max_period = 16, progress = TRUE), "bar")
  matches(sweep(max_period = 16, cl = 2), "cluster")
  wide <- sweep(max_period = 300, cl = 2)
  expect_identical(wide$periods[c(1, 4), ], pm$periods[c(1, 4), ])
  expect_identical(wide$periods[3, ], c(300L, 300L))
  expect_identical(wide$outcome, pm$outcome)
  # one warning for the sweep, naming the count and the first failure
  expect_length(run$warnings, 1L)
  expect_match(run$warnings, paste0("^2 of 8 value pairs failed and are NA; the first failure, ",
                                    "at r = 5, s = 0: [0-9]+: no map here$"))

  s <- summary(pm)$shares
  expect_identical(s$outcome, c("period", "none", "escaped", "failed"))
  expect_identical(s$period, c(2L, 16L, NA, NA))
  expect_identical(s$cells, rep(2L, 4))
  out <- capture.output(print(summary(pm)))
  expect_true(all(c("escaped", "failed") %in% trimws(substr(out, 1, 14))))
  z <- period_colour_classes(period_classes(pm), 16L)
  rows <- period_key(sort(unique(as.vector(z))), 16L)
  expect_identical(rows$labels, c("2", "> 16", "escaped", "failed"))
  # the failed and escaped classes have colours of their own
  expect_false(any(duplicated(rows$fill)))
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 600, 400)
  on.exit(grDevices::dev.off())
  expect_identical(plot(pm), pm)
})

test_that("bifurcation() leaves failed values NA, with one warning", {
  m <- model(partial_script)
  r <- c(3.2, 5, 3.9, 6)
  run <- collect_warnings(bifurcation(m, c(s = 0), 0.5, "r", r, transient = 50, keep = 4))
  bd <- run$value
  orbit <- function(r, x = 0.5) {
    for (k in 1:50) x <- r * x * (1 - x)
    vapply(1:4, function(k) x <<- r * x * (1 - x), 0)
  }
  expect_identical(bd$states[, c(1, 3)], cbind(orbit(3.2), orbit(3.9)))
  expect_identical(bd$states[, c(2, 4)], matrix(NA_real_, 4L, 2L))
  expect_identical(bd$failed, c(FALSE, TRUE, FALSE, TRUE))
  expect_length(run$warnings, 1L)
  expect_match(run$warnings, "^2 of 4 values failed and are NA; the first failure, at r = 5: .*no map here$")
  # the same on a cluster
  expect_identical(suppressWarnings(bifurcation(m, c(s = 0), 0.5, "r", r, transient = 50, keep = 4,
                                                cl = 2)), bd)
})

test_that("a sweep in which every point fails is an error with the first failure's message", {
  m <- model(partial_script)
  sweeps <- list(
    list(quote(bifurcation(m, c(s = 0), 0.5, "r", c(6, 5), keep = 2)),
         "all 2 values failed; the first failure, at r = 6: [0-9]+: no map here"),
    list(quote(bifurcation(m, c(s = 0), 0.5, "r", 5, keep = 2, continue = TRUE)),
         "the sweep failed, at r = 5: [0-9]+: no map here"),
    list(quote(bifurcation(m, c(s = 0), rbind(0.5, 0.2), "r", 5, keep = 2, cl = 2)),
         "all 2 points \\(values and starts\\) failed; the first failure, at r = 5 from start 1: [0-9]+: no map here"),
    list(quote(period_map(m, var = 0.5, vary = c("r", "s"), values = list(c(5, 6), 0:1))),
         "all 4 value pairs failed; the first failure, at r = 5, s = 0: [0-9]+: no map here"),
    list(quote(lyapunov_map(m, c(s = 0), 0.5, vary = "r", values = c(5, 6), steps = 10)),
         "all 2 grid points failed; the first failure: [0-9]+: no map here"))
  for (case in sweeps) {
    label <- deparse(case[[1L]])[1L]
    e <- tryCatch(eval(case[[1L]]), condition = identity)
    expect_s3_class(e, "rozuz_script_error")
    expect_match(conditionMessage(e), paste0("^", case[[2L]], "$"), label = label)
    expect_identical(e$script_message, "no map here", label = label)
  }
  # one point that does not fail is a result, with a warning
  expect_warning(lm <- lyapunov_map(m, c(s = 0), 0.3, vary = "r", values = c(5, 2.5),
                                    steps = 2000),
                 "^1 of 2 grid points failed and are NA; the first failure: [0-9]+: no map here$")
  # the fixed point 0.6 of r = 2.5, multiplier -0.5
  expect_equal(lm$lambda, c(NA, log(0.5)), tolerance = 1e-2)
})

test_that("bifurcation() and period_map() refuse flows", {
  lorenz <- model(file = model_example("lorenz"))
  p <- c(sigma = 10, rho = 28, beta = 8 / 3)
  expect_error(bifurcation(lorenz, p, c(1, 1, 1), "rho", 28, transient = 0, keep = 4),
               "bifurcation\\(\\) needs a map, and model 'lorenz' is a flow")
  expect_error(period_map(lorenz, p, c(1, 1, 1), c("rho", "beta"), list(28, 8 / 3)),
               "period_map\\(\\) needs a map, and model 'lorenz' is a flow")
})

test_that("sweeps give what a loop over model_f() gives: seeds, failures and all", {
  # noisy logistic steps that fail beyond 0.95: at some values in the
  # transient, at some among the states kept, at some never
  m <- model(lua_model(parameters = '{"r", "s"}', body = c(
    "function f(r, s, x)",
    "  local y = r * x * (1 - x) + s * (runif() - 0.5)",
    "  if y > 0.95 then error('beyond 0.95') end",
    "  return y",
    "end")))
  s <- 0.01
  # each point's generator is seeded with its own seed, then the orbit runs
  orbit <- function(r, seed, steps) {
    model_seed(m, seed)
    x <- 0.2
    out <- rep(NA_real_, steps)
    for (k in seq_len(steps)) {
      x <- tryCatch(unname(model_f(m, c(r = r, s = s), x)), error = function(e) NULL)
      if (is.null(x)) return(list(states = out, failed = TRUE))
      out[k] <- x
    }
    list(states = out, failed = FALSE)
  }
  values <- c(2.9, 3.8, 3.5, 3.8, 3.2, 3.81)
  seeds <- point_seeds(7L, seq_along(values) - 1)
  want <- lapply(seq_along(values), function(i) orbit(values[i], seeds[i], 20 + 30))
  failed <- vapply(want, `[[`, NA, "failed")
  # the case table holds each kind of point
  first_na <- vapply(want, function(w) match(NA, w$states), 0L)
  expect_true(all(c(TRUE, FALSE) %in% failed))
  expect_true(any(first_na <= 20, na.rm = TRUE) && any(first_na > 21, na.rm = TRUE))
  expect_warning(bd <- bifurcation(m, c(r = 0, s = s), 0.2, "r", values, transient = 20, keep = 30,
                                   seed = 7),
                 "values failed")
  kept <- vapply(want, function(w) if (w$failed) rep(NA_real_, 30) else w$states[21:50],
                 double(30))
  expect_identical(bd$states, kept)
  expect_identical(bd$failed, failed)

  # the period map: the 2 * max_period states after the transient, and the
  # least p with which each of the first max_period comes back, by hand
  grid <- list(r = c(3.2, 3.81, 2.9), s = c(0, s))
  base <- 11L
  counts <- matrix(NA_integer_, 3, 2)
  outcome <- matrix("failed", 3, 2)
  for (i in 1:3) for (j in 1:2) {
    s <- grid$s[j]
    w <- orbit(grid$r[i], point_seeds(base, (i - 1) * 2 + j - 1), 40 + 16)
    got <- w$states[41:56]
    if (anyNA(got)) next
    back <- Position(function(p) all(abs(got[1:8 + p] - got[1:8]) <= 0.01), 1:8)
    counts[i, j] <- if (is.na(back)) 8L else back
    outcome[i, j] <- if (is.na(back)) "none" else "period"
  }
  expect_true(all(c("period", "none", "failed") %in% outcome))
  expect_warning(pm <- period_map(m, c(r = 0, s = 0), 0.2, c("r", "s"), grid, transient = 40,
                                  max_period = 8, return_tol = 0.01, seed = base),
                 "value pairs failed")
  expect_identical(pm$periods, counts)
  expect_identical(matrix(as.character(pm$outcome), 3, 2), outcome)
})
