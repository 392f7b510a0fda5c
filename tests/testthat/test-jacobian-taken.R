# Every analysis that takes Jacobians says which: the script's, the
# automatic one, or differences where the duals could not follow the script.

# r x (1 - x) three ways: with Jf, without, and turning x into text on the way
logistic_scripts <- list(
  script = "function f(r, x) return r * x * (1 - x) end\nfunction Jf(r, x) return r * (1 - 2 * x) end",
  auto = "function f(r, x) return r * x * (1 - x) end",
  numeric = "function f(r, x) local s = tostring(x) return r * x * (1 - x) end")
logistic_kinds <- lapply(logistic_scripts, function(body) model(lua_model(body, parameters = '{"r"}')))

# x' = -k x, y' = x - y (stiff for large k), the same three ways
linear_scripts <- list(
  script = c("function f(k, x, y) return -k * x, x - y end",
             "function Jf(k, x, y) return -k, 0, 1, -1 end"),
  auto = "function f(k, x, y) return -k * x, x - y end",
  numeric = "function f(k, x, y) local s = tostring(y) return -k * x, x - y end")
linear_kinds <- lapply(linear_scripts, function(body) {
  model(lua_model(body, parameters = '{"k"}', variables = '{"x", "y"}', type = '"C"'))
})
# the solution from (1, 0) at time t
linear_exact <- function(t, k) cbind(x = exp(-k * t), y = (exp(-t) - exp(-k * t)) / (k - 1))

# The value of expr, and the warnings it gave.
with_warnings <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

# How many warnings a kind should give: one for the fallback, none otherwise.
expect_fallback_warnings <- function(said, kind) {
  if (kind == "numeric") {
    expect_length(said, 1L)
    expect_match(said, "automatic Jacobian was refused .*into text.*forward differences")
  } else {
    expect_length(said, 0L)
  }
}

test_that("find_cycles() says which Jacobian its searches took", {
  r <- 3.2
  # the 2-cycle of r x (1 - x) and its multiplier
  x2 <- (r + 1 + c(-1, 1) * sqrt((r + 1) * (r - 3))) / (2 * r)
  for (kind in names(logistic_kinds)) {
    got <- with_warnings(find_cycles(logistic_kinds[[kind]], r, period = 2, xlim = c(0.05, 0.95),
                                     guesses = 8))
    cy <- got$value
    expect_identical(attr(cy, "search")$jacobian, kind, label = kind)
    expect_fallback_warnings(got$warnings, kind)
    two <- cy[cy$period == 2, ]
    expect_equal(nrow(two), 1L, label = kind)
    expect_equal(two$x, x2[1L], tolerance = 1e-9, label = kind)
    expect_equal(two$modulus1, abs(prod(r * (1 - 2 * x2))), tolerance = 1e-6, label = kind)
  }
})

test_that("lyapunov_map() says which Jacobian its points took, the same serial and on a cluster", {
  skip_on_os("windows")
  # a fixed point at r = 2.5 (lambda = log|2 - r|), a 2-cycle at r = 3.2
  r <- c(2.5, 3.2)
  x2 <- (3.2 + 1 + c(-1, 1) * sqrt((3.2 + 1) * (3.2 - 3))) / (2 * 3.2)
  exact <- c(log(0.5), log(abs(prod(3.2 * (1 - 2 * x2)))) / 2)
  for (kind in names(logistic_kinds)) {
    m <- logistic_kinds[[kind]]
    serial <- with_warnings(lyapunov_map(m, NULL, 0.3, vary = "r", values = r, steps = 2000,
                                         transient = 500))
    parallel <- with_warnings(lyapunov_map(m, NULL, 0.3, vary = "r", values = r, steps = 2000,
                                           transient = 500, cl = 2))
    expect_identical(serial$value$jacobian, kind, label = kind)
    expect_identical(parallel$value$jacobian, kind, label = kind)
    expect_fallback_warnings(serial$warnings, kind)
    expect_fallback_warnings(parallel$warnings, kind)
    expect_identical(parallel$value$lambda, serial$value$lambda, label = kind)
    expect_equal(serial$value$lambda, exact, tolerance = 1e-2, label = kind)
  }
})

test_that("trajectories with implicit steppers say which Jacobian solved their equations", {
  k <- 50
  t <- seq(0, 1, by = 0.05)
  runs <- list(
    gear2 = function(m) trajectory(m, k, c(1, 0), time = 1, step = 0.001, method = "gear2"),
    gear2_at_times = function(m) trajectory(m, k, c(1, 0), times = t, step = 0.001, method = "gear2"),
    msbdf = function(m) trajectory(m, k, c(1, 0), times = t, method = "msbdf", rtol = 1e-8, atol = 1e-10),
    bsimp = function(m) trajectory(m, k, c(1, 0), times = t, method = "bsimp", rtol = 1e-8, atol = 1e-10))
  for (kind in names(linear_kinds)) {
    for (run in names(runs)) {
      got <- with_warnings(runs[[run]](linear_kinds[[kind]]))
      tr <- got$value
      what <- paste(kind, run)
      expect_identical(tr$jacobian, kind, label = what)
      expect_fallback_warnings(got$warnings, kind)
      # BDF2 at step 1e-3 has a global error of about 1e-4 here
      expect_lt(max(abs(tr$states - linear_exact(tr$time, k))), 1e-3, label = what)
    }
  }
  # no Jacobian for explicit steppers, maps, or GSL's fixed-step implicit ones
  m <- linear_kinds$numeric
  for (method in c("rk4", "rk2imp", "rk4imp", "gear1"))
    expect_null(trajectory(m, k, c(1, 0), time = 0.1, step = 0.001, method = method)$jacobian)
  explicit <- trajectory(m, k, c(1, 0), times = t, method = "rk8pd")
  expect_null(explicit$jacobian)
  expect_false("jacobian" %in% names(trajectory(logistic_kinds$auto, 3.2, 0.3, steps = 5)))
})

test_that("maps made from flows take the variational equations and say so, without a warning", {
  # on x = 0 going right, the harmonic oscillator x' = y, y' = -x returns to where it left
  osc <- model(lua_model("function f(x, y) return y, -x end", variables = '{"x", "y"}',
                         type = '"C"'))
  rm <- return_map(osc, plane = c(x = 1), direction = 1, step = 0.01)
  got <- with_warnings(find_cycle(rm, NULL, c(y = 1), period = 1))
  expect_length(got$warnings, 0L)
  expect_identical(got$value$jacobian, "variational")
  expect_equal(unname(got$value$point), 1, tolerance = 1e-6)
})
