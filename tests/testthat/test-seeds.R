# Random streams of stochastic models: the copies that trajectory(), basin()
# and the sweeps compute on, seeded from `seed` or from R's generator.

noisy <- model(file = model_example("noisy_logistic"))
noisy_par <- c(r = 3.7, sigma = 0.05)

# A Hénon map with additive noise in x.
noisy_henon <- model(lua_model(
  parameters = '{"a", "b", "sigma"}', variables = '{"x", "y"}',
  body = "function f(a, b, sigma, x, y) return 1 - a * x * x + y + sigma * rnorm(), b * x end"))
noisy_henon_par <- c(a = 1.4, b = 0.3, sigma = 0.01)

# Runs `expr` with R's generator set by set.seed(s), leaving the caller's
# stream as it was.
with_r_seed <- function(s, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(s)
  expr
}

test_that("every point of a sweep has its own stream, whatever the workers or chunks", {
  sweep <- function(...) bifurcation(noisy, noisy_par, 0.5, "r", rep(3.7, 32), transient = 0,
                                     keep = 3, ...)
  on_cluster <- with_r_seed(1, sweep(cl = 2))
  # 32 columns of the same parameter value: only the noise tells them apart
  expect_false(anyDuplicated(t(on_cluster$states)) > 0)
  expect_false(any(duplicated(as.vector(on_cluster$states))))
  expect_identical(with_r_seed(1, sweep()), on_cluster)
  expect_identical(with_r_seed(1, sweep(progress = TRUE)), on_cluster)
  # another number of workers: R CMD check --as-cran allows at most two
  limited <- !tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_")) %in% c("", "false")
  expect_identical(with_r_seed(1, sweep(cl = if (limited) 1 else 3)), on_cluster)
  # a point's stream is its own: the first 8 points of a longer sweep are
  # those of a sweep of 8
  short <- bifurcation(noisy, noisy_par, 0.5, "r", rep(3.7, 8), transient = 0, keep = 3, seed = 9)
  expect_identical(sweep(seed = 9)$states[, 1:8], short$states)
  expect_false(identical(sweep(seed = 10)$states, sweep(seed = 9)$states))

  # the grids of the other sweeps
  values <- list(r = c(3.6, 3.7, 3.8), sigma = c(0.01, 0.02, 0.05, 0.1))
  pm <- function(...) period_map(noisy, var = 0.5, vary = c("r", "sigma"), values = values,
                                 transient = 20, max_period = 4, return_tol = 0, seed = 3, ...)
  expect_identical(pm(cl = 2), pm())
  # (under Lua 5.1 the duals cannot follow this script's comparison with a
  # number: each sweep warns that it took differences)
  lm <- function(...) suppressWarnings(
    lyapunov_map(noisy, var = 0.5, vary = c("r", "sigma"), values = values, steps = 50, seed = 3,
                 ...))
  expect_identical(lm(cl = 2), lm())
  expect_identical(lm(progress = TRUE), lm())
})

test_that("a sweep leaves the model's own generator where model_seed() put it", {
  model_seed(noisy, 5)
  first <- model_f(noisy, noisy_par, 0.5)
  model_seed(noisy, 5)
  bifurcation(noisy, noisy_par, 0.5, "r", c(3.6, 3.7), keep = 5)
  period_map(noisy, var = 0.5, vary = c("r", "sigma"), values = list(3.7, 0.05), max_period = 4)
  expect_identical(model_f(noisy, noisy_par, 0.5), first)
})

test_that("without a seed each call draws a new realisation, and set.seed() repeats it", {
  last <- function(...) trajectory(noisy, noisy_par, 0.5, steps = 50, ...)$states[51, ]
  expect_length(unique(replicate(5, last())), 5L)
  expect_identical(with_r_seed(1, replicate(3, last())), with_r_seed(1, replicate(3, last())))
  expect_identical(last(seed = 4), last(seed = 4))
  expect_false(identical(last(seed = 4), last(seed = 5)))
  # a given seed does not depend on R's stream
  expect_identical(with_r_seed(1, last(seed = 4)), with_r_seed(2, last(seed = 4)))

  for (method in c("fast", "slow")) {
    b <- function(...) basin(noisy_henon, noisy_henon_par, c(-2, 2), c(-2, 2), cells = 20,
                             method = method, tries = 5, ...)$cells
    expect_identical(with_r_seed(1, b()), with_r_seed(1, b()), label = method)
    expect_identical(b(seed = 1), b(seed = 1), label = method)
    expect_false(identical(b(seed = 1), b(seed = 2)), label = method)
  }
  expect_identical(basin(noisy_henon, noisy_henon_par, c(-2, 2), c(-2, 2), cells = 4,
                         seed = 8)$seed, 8L)
  expect_error(trajectory(noisy, noisy_par, 0.5, steps = 5, seed = 1.5),
               "'seed' must be NULL or a whole number")
  expect_error(bifurcation(noisy, noisy_par, 0.5, "r", 3.7, seed = NA),
               "'seed' must be NULL or a whole number")
})

test_that("a call without a seed takes from R's stream what sample.int() takes", {
  # user code may count on the draws: the seed is the one
  # sample.int(.Machine$integer.max, 1L) gives, and the stream goes on as after it
  old_kind <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])))
  last <- function(...) trajectory(noisy, noisy_par, 0.5, steps = 20, ...)$states[21, ]
  kinds <- list(c("Mersenne-Twister", "Rejection"), c("Mersenne-Twister", "Rounding"),
                c("L'Ecuyer-CMRG", "Rejection"), c("Knuth-TAOCP-2002", "Rejection"))
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind[1L], sample.kind = kind[2L]))
    label <- paste(kind, collapse = "/")
    for (s in c(1, 77)) {
      ours <- with_r_seed(s, list(last(), stats::runif(3)))
      theirs <- with_r_seed(s, {
        seed <- sample.int(.Machine$integer.max, 1L)
        list(last(seed = seed), stats::runif(3))
      })
      expect_identical(ours, theirs, label = label)
    }
  }
})

test_that("deterministic models give the same results whatever the seed", {
  henon <- model(file = model_example("henon"))
  p <- c(a = 1.4, b = 0.3)
  x <- c(0.1, 0)
  orbit <- matrix(NA_real_, 21, 2)
  orbit[1, ] <- x
  for (k in 2:21) orbit[k, ] <- x <- c(1 - 1.4 * x[1] * x[1] + x[2], 0.3 * x[1])
  for (seed in list(NULL, 1L, -7L)) {
    tr <- trajectory(henon, p, c(0.1, 0), steps = 20, seed = seed)
    expect_identical(unname(tr$states), orbit)
  }
  bd <- function(seed) bifurcation(henon, p, c(0.1, 0), "a", c(1, 1.4), keep = 5, seed = seed)$states
  expect_identical(bd(1), bd(2))
})
