# A sweep cut by its values and merged is the sweep of all the values
# (merge_sweeps(), R/parallel.R).

# Contiguous blocks of 1..n of the given lengths.
blocks <- function(sizes) split(seq_len(sum(sizes)), rep(seq_along(sizes), sizes))

test_that("a diagram merged from parts is the diagram of all the values", {
  logistic <- model(file = model_example("logistic"))
  r <- seq(2.8, 4, length.out = 23)
  diagram <- function(k, ...) bifurcation(logistic, var = c(x = 0.5), vary = "r", values = r[k],
                                          transient = 50, keep = 6, progress = FALSE, ...)
  merged <- merge_sweeps(lapply(blocks(c(5, 1, 17)), diagram))
  expect_identical(merged, diagram(seq_along(r)))
  # the orbits iterated here
  brute <- vapply(r, function(r) {
    x <- 0.5
    for (i in 1:50) x <- r * x * (1 - x)
    vapply(1:6, function(j) x <<- r * x * (1 - x), 0)
  }, numeric(6))
  expect_identical(merged$states, brute)
  # several starts, a list of parts, a part of one value
  cubic <- model(lua_model(parameters = '{"r"}', body = "function f(r, x) return r * x - x^3 end"))
  starts <- rbind(c(x = 0.5), c(x = -0.5), c(x = 0.1))
  several <- function(k) bifurcation(cubic, var = starts, vary = "r",
                                     values = seq(1.2, 2.2, length.out = 9)[k],
                                     transient = 20, keep = 3, progress = FALSE)
  expect_identical(merge_sweeps(lapply(blocks(c(4, 1, 4)), several)), several(1:9))
})

test_that("failed values stay failed in the merged diagram", {
  # f fails for r above 3.5
  picky <- model(lua_model(parameters = '{"r"}', body = c(
    "function f(r, x)", "  if r > 3.5 then error('too steep') end",
    "  return r * x * (1 - x)", "end")))
  r <- seq(3, 4, length.out = 11)
  diagram <- function(k) suppressWarnings(
    bifurcation(picky, var = 0.5, vary = "r", values = r[k], keep = 4, progress = FALSE))
  merged <- merge_sweeps(diagram(1:4), diagram(5:11))
  expect_identical(merged, diagram(1:11))
  expect_identical(merged$failed, r > 3.5)
})

test_that("grids merged from parts along either parameter are the whole grid", {
  henon <- model(file = model_example("henon"))
  # escapes (a large), cycles and chaos
  a <- seq(0, 1.6, length.out = 17)
  b <- seq(-0.3, 0.3, length.out = 9)
  pm <- function(ka, kb) period_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
                                    values = list(a = a[ka], b = b[kb]), transient = 100,
                                    progress = FALSE)
  whole <- pm(seq_along(a), seq_along(b))
  expect_true(all(c("period", "none", "escaped") %in% whole$outcome))
  expect_identical(merge_sweeps(lapply(blocks(c(8, 2, 7)), pm, kb = seq_along(b))), whole)
  expect_identical(merge_sweeps(lapply(blocks(c(3, 6)), function(k) pm(seq_along(a), k))),
                   whole)
  lm <- function(ka, kb) lyapunov_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
                                      values = list(a = a[ka], b = b[kb]), steps = 100,
                                      transient = 20, progress = FALSE)
  expect_identical(merge_sweeps(lapply(blocks(c(10, 7)), lm, kb = seq_along(b))),
                   lm(seq_along(a), seq_along(b)))
  one <- function(k) lyapunov_map(henon, c(b = 0.3), c(x = 0.1, y = 0.1), vary = "a",
                                  values = a[k], steps = 100, progress = FALSE)
  expect_identical(merge_sweeps(lapply(blocks(c(5, 12)), one)), one(seq_along(a)))
})

test_that("parts of different sweeps are refused, naming what differs", {
  henon <- model(file = model_example("henon"))
  logistic <- model(file = model_example("logistic"))
  pm <- function(a, b = c(0.1, 0.2), transient = 100)
    period_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
               values = list(a = a, b = b), transient = transient, progress = FALSE)
  bd <- function(r, ...) bifurcation(logistic, var = 0.5, vary = "r", values = r, keep = 2,
                                     progress = FALSE, ...)
  cases <- list(
    list(list(pm(1), pm(1.1, transient = 50)), "part 2 is not a part of the same sweep .*'transient'"),
    list(list(pm(1), pm(1.1, b = 0.3)), "share the values of one parameter .* differ in both"),
    list(list(pm(1), bd(3)), "all of one kind"),
    list(list(), "one or more results"),
    list(list(bd(3), bd(3.5, transient = 10)), "differs in 'transient'"),
    list(list(bd(3, continue = TRUE), bd(3.5, continue = TRUE)), "continue = TRUE do not merge"))
  for (case in cases)
    expect_error(merge_sweeps(case[[1]]), case[[2]], class = "rozuz_argument_error")
})
