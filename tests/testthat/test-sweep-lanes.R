# Sweeps carry several points at once (lanes, under LuaJIT): bifurcation()
# and period_map() give what one point at a time gives, and what a loop in
# R gives, whatever the points do within a group.  ROZUZ_SWEEP_LANES, read
# at each sweep, forces the number of lanes (1: one point at a time).

with_lanes <- function(lanes, expr) {
  old <- Sys.getenv("ROZUZ_SWEEP_LANES", unset = NA)
  if (is.na(lanes)) Sys.unsetenv("ROZUZ_SWEEP_LANES")
  else Sys.setenv(ROZUZ_SWEEP_LANES = lanes)
  on.exit(if (is.na(old)) Sys.unsetenv("ROZUZ_SWEEP_LANES")
          else Sys.setenv(ROZUZ_SWEEP_LANES = old))
  expr
}

# A Henon map whose orbits settle, escape to infinity, raise an error
# (a > 1.8) or hand back a non-number (1.6 < a < 1.7) part way through.
edge_henon <- model(lua_model(
  parameters = '{"a", "b"}', variables = '{"x", "y"}',
  body = c("function f(a, b, x, y)",
           "  if a > 1.8 and x < -100 then error('far', 0) end",
           "  if a > 1.6 and a < 1.7 and x < -50 then return x, 'no' end",
           "  return 1 - a * x * x + y, b * x",
           "end")))

# The orbit of (x, y) in R: the states after each of n steps, or NULL when
# the script would fail on the way.
edge_orbit <- function(a, b, x, n) {
  out <- matrix(NA_real_, n, 2)
  for (k in seq_len(n)) {
    if (a > 1.8 && x[1] < -100) return(NULL)
    if (a > 1.6 && a < 1.7 && x[1] < -50) return(NULL)
    x <- c(1 - a * x[1] * x[1] + x[2], b * x[1])
    out[k, ] <- x
  }
  out
}

lane_settings <- c(NA, "1", "3")

test_that("a diagram in lanes is the diagram of one point at a time and of a loop in R", {
  # 23 values: no multiple of the lanes, with failures and escapes among them
  a <- seq(0.2, 2.1, length.out = 23)
  starts <- rbind(c(x = 0.1, y = 0), c(x = -0.2, y = 0.1))
  runs <- lapply(lane_settings, function(k) with_lanes(k, suppressWarnings(
    bifurcation(edge_henon, c(b = 0.3), starts, "a", a, record = "y", transient = 40,
                keep = 7, progress = FALSE))))
  for (s in 1:2) {
    want <- vapply(a, function(v) {
      o <- edge_orbit(v, 0.3, starts[s, ], 47)
      if (is.null(o)) rep(NA_real_, 7) else o[41:47, 2]
    }, double(7))
    expect_identical(runs[[1]]$states[, , s], want, label = sprintf("start %d", s))
    expect_identical(runs[[1]]$failed[, s], is.na(want[1, ]))
  }
  expect_true(any(runs[[1]]$failed) && any(is.infinite(runs[[1]]$states)))
  for (r in runs[-1]) expect_identical(r, runs[[1]])
  # the warning names the first failure, whichever lane met it
  warned <- lapply(lane_settings, function(k) with_lanes(k, tryCatch(
    bifurcation(edge_henon, c(b = 0.3), c(0.1, 0), "a", a, transient = 40, keep = 7),
    warning = conditionMessage)))
  bad <- a[runs[[1]]$failed[, 1]]
  expect_match(warned[[1]], sprintf("^%d of 23 values failed .* at a = %s: non numeric",
                                    length(bad), format(bad[1])))
  for (w in warned[-1]) expect_identical(w, warned[[1]])
})

test_that("a period map in lanes is the map of one point at a time and of a loop in R", {
  values <- list(a = seq(0.2, 2, length.out = 7), b = c(0.3, 0.1, -0.3, 0))
  P <- 4L
  runs <- lapply(lane_settings, function(k) with_lanes(k, suppressWarnings(
    period_map(edge_henon, var = c(0.1, 0), vary = c("a", "b"), values = values,
               transient = 300, max_period = P, return_tol = 1e-9, progress = FALSE))))
  periods <- matrix(NA_integer_, 7, 4)
  outcome <- matrix("", 7, 4)
  for (i in 1:7) for (j in 1:4) {
    o <- edge_orbit(values$a[i], values$b[j], c(0.1, 0), 300 + 2 * P)
    if (is.null(o)) {
      outcome[i, j] <- "failed"
      next
    }
    o <- o[300 + seq_len(2 * P), , drop = FALSE]
    if (!all(is.finite(o))) {
      outcome[i, j] <- "escaped"
      next
    }
    back <- vapply(seq_len(P), function(p)
      all(abs(o[1:P, ] - o[1:P + p, ]) <= 1e-9), NA)
    periods[i, j] <- if (any(back)) which(back)[1] else P
    outcome[i, j] <- if (any(back)) "period" else "none"
  }
  expect_identical(runs[[1]]$periods, periods)
  expect_identical(runs[[1]]$outcome,
                   structure(factor(outcome, levels = c("period", "none", "escaped", "failed")),
                             dim = c(7L, 4L)))
  expect_true(all(c("period", "escaped", "failed") %in% outcome))
  for (r in runs[-1]) expect_identical(r, runs[[1]])
  # the first failed pair, in the order of a then b, and the script's message
  warned <- lapply(lane_settings, function(k) with_lanes(k, tryCatch(
    period_map(edge_henon, var = c(0.1, 0), vary = c("a", "b"), values = values,
               transient = 300, max_period = P), warning = conditionMessage)))
  first <- which(t(outcome == "failed"))[1] - 1
  i <- first %/% 4 + 1
  expect_match(warned[[1]], sprintf("at a = %s, b = %s: %s", format(values$a[i]),
                                    format(values$b[first %% 4 + 1]),
                                    if (values$a[i] > 1.8) "far" else "non numeric"))
  for (w in warned[-1]) expect_identical(w, warned[[1]])
})

test_that("the binding derives each point's seed from the base and the point's number", {
  noisy <- model(file = model_example("noisy_logistic"))
  ptr <- model_ptr(noisy)
  par <- c(3.7, 0.05)
  # as the seeds R makes for points 11 ... 16
  derived <- .Call(C_rozuz_sweep_bifurcation, ptr, 0L, par + 0, 0.5, 0L, rep(3.7, 6), 3L, 2L,
                   17L, 11, 0L)
  given <- .Call(C_rozuz_bifurcation, ptr, 0L, par + 0, 0.5, 0L, rep(3.7, 6), 3L, 2L,
                 .Call(C_rozuz_sweep_seeds, 17L, as.double(11:16)), 0L)
  expect_identical(derived, given)
  # a map's pair (i, j) of a chunk is point (off1 + i) * N2 + off2 + j
  map <- .Call(C_rozuz_sweep_period_map, ptr, par + 0, 0.5, 0:1, c(3.6, 3.7), c(0.01, 0.02, 0.03),
               5L, 2L, 0, 17L, c(4, 2, 10), FALSE)
  index <- as.vector(t(outer((4 + 0:1) * 10, 2 + 0:2, "+")))
  old <- .Call(C_rozuz_bifurcation_map, ptr, par + 0, 0.5, 0:1, c(3.6, 3.7), c(0.01, 0.02, 0.03),
               5L, 2L, 0, .Call(C_rozuz_sweep_seeds, 17L, as.double(index)))
  expect_identical(map$periods, t(matrix(as.vector(old), 3, 2)))
  expect_identical(unclass(map$outcome)[, ], t(matrix(attr(old, "outcome"), 3, 2)))
  expect_identical(map$failed, 0)
  expect_identical(map$first, NA_real_)
})

test_that("a period map made from packed chunks refuses chunks that do not fit it", {
  unpack <- function(chunks, n1 = 3L, n2 = 2L, along = 1L)
    .Call(C_rozuz_period_unpack, chunks, n1, n2, along, 8L)
  rows <- function(idx) list(packed = as.raw(matrix(1L, length(idx), 2L)), idx = idx)
  # a whole map: periods 1, counts and outcomes in their place
  ok <- unpack(list(rows(1:2), rows(3L)))
  expect_identical(ok$periods, matrix(1L, 3L, 2L))
  expect_identical(as.vector(as.character(ok$outcome)), rep("period", 6))
  # codes past the largest period are none (max_period), escaped and failed
  codes <- unpack(list(list(packed = as.raw(c(253, 254, 255, 3, 2, 1)), idx = 1:3)))
  expect_identical(codes$periods, matrix(c(8L, NA, NA, 3L, 2L, 1L), 3L))
  expect_identical(as.character(codes$outcome), c("none", "escaped", "failed", rep("period", 3)))
  bad <- list(
    list(list(1), "is not a packed chunk"),
    list(list(rows(1:2), list(packed = raw(2), idx = 3L)), "holds an unknown code"),
    list(list(rows(c(1L, 3L)), rows(2L)), "does not fit the map"),
    list(list(rows(1:3), rows(3L)), "cover 4 of its 3 rows"),
    list(list(rows(1:2)), "cover 2 of its 3 rows"),
    list(list(rows(1:2), rows(2L)), "overlaps another"),
    list(list(list(packed = raw(3), idx = 1:2), rows(3L)), "does not fit the map"))
  for (case in bad)
    expect_error(unpack(case[[1L]]), case[[2L]], label = case[[2L]])
  # a huge side with nothing to cover is refused before anything is made
  expect_error(unpack(list(1), .Machine$integer.max, 0L), "not a packed chunk")
  expect_error(unpack(list(), .Machine$integer.max, 0L), "cover 0 of its 2147483647 rows")
})
