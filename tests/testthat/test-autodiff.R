# Jacobians by dual numbers, and the analyses that take them when a script
# has no Jf.

without_jf <- function(name) {
  lines <- readLines(model_example(name))
  model(paste(lines[seq_len(grep("^function Jf", lines) - 1L)], collapse = "\n"))
}

# |a - b| relative to the largest entry of b
rel_error <- function(a, b) max(abs(a - b)) / max(abs(b), 1e-300)

test_that("the automatic Jacobian is every shipped model's Jf to rounding", {
  cases <- list(
    logistic = list(par = c(r = 3.7), var = list(0.1, 0.5, 0.73, -2)),
    henon = list(par = c(a = 1.4, b = 0.3), var = list(c(0.1, 0.2), c(-1.2, 0.35), c(0, 0))),
    duffing = list(par = c(a = 1.8, b = 0.2), var = list(c(0.7, 0.77), c(3, -2.5))),
    lorenz = list(par = c(sigma = 10, rho = 28, beta = 8 / 3),
                  var = list(c(1, 1, 1), c(-8.5, -7.9, 27.3))),
    rossler = list(par = c(a = 0.2, b = 0.2, c = 5.7), var = list(c(1, 1, 1), c(9.2, -3, 14))))
  # (a forced model's functions take the clock first: it has no automatic one)
  with_jf <- Filter(function(name) {
    m <- model(file = model_example(name))
    m$has_Jf && !m$forced
  }, model_example())
  expect_setequal(names(cases), with_jf)
  for (name in names(cases)) {
    m <- model(file = model_example(name))
    for (v in cases[[name]]$var) {
      auto <- model_jacobian(m, cases[[name]]$par, v, method = "auto")
      expect_lte(rel_error(auto, model_jacobian(m, cases[[name]]$par, v)), 1e-14)
      expect_identical(dimnames(auto), list(m$variables, m$variables))
    }
  }
  expect_error(model_jacobian(model(file = model_example("forced_duffing")),
                              c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.3, omega = 1),
                              c(0.1, 0.2), method = "auto"),
               "this one is forced", class = "rozuz_error")
})

test_that("the automatic Jacobian follows math functions, powers, branches and loops", {
  # f(c, x) = body, and its derivative in x written here
  cases <- list(
    list(top = "local sin, exp = math.sin, math.exp", body = "return sin(x) * exp(c * x)",
         d = function(c, x) cos(x) * exp(c * x) + c * sin(x) * exp(c * x)),
    list(top = "", body = "return x ^ 3 + x ^ 1.5 + c ^ x + math.sqrt(x) / math.log(x)",
         d = function(c, x) 3 * x^2 + 1.5 * x^0.5 + c^x * log(c) +
           (0.5 / sqrt(x) * log(x) - sqrt(x) / x) / log(x)^2),
    list(top = "local function h(u) return u * u end",
         body = "local y = 0 for k = 1, 3 do y = y + k * h(x) end return math.atan2(y, c)",
         d = function(c, x) c / (36 * x^4 + c^2) * 12 * x),
    list(top = "", body = "return math.max(x, c) + math.abs(x - 2 * c) + math.floor(4 * x)",
         d = function(c, x) (x > c) + sign(x - 2 * c)))
  for (case in cases) {
    m <- model(lua_model(parameters = '{"c"}',
                         body = c(case$top, paste("function f(c, x)", case$body, "end"))))
    for (pt in list(c(1.3, 0.7), c(0.4, 1.9))) {
      got <- model_jacobian(m, pt[1], pt[2], method = "auto")
      expect_equal(c(got), case$d(pt[1], pt[2]), tolerance = 1e-14, label = case$body)
    }
  }
})

test_that("model_jacobian() takes its method by name and keeps numeric = TRUE", {
  m <- model(file = model_example("henon"))
  p <- c(a = 1.4, b = 0.3)
  expect_equal(model_jacobian(m, p, c(0.1, 0.2), numeric = TRUE),
               model_jacobian(m, p, c(0.1, 0.2), method = "numeric"))
  expect_error(model_jacobian(m, p, c(0.1, 0.2), method = "exact"), "'method' must be one of")
  expect_error(model_jacobian(m, p, c(0.1, 0.2), method = "auto", numeric = TRUE),
               "not both")
  noisy <- model(file = model_example("noisy_logistic"))
  expect_error(model_jacobian(noisy, c(r = 3, sigma = 0), 0.5, method = "script"), 'method = "auto"')
})

test_that("model_jacobian() by default takes what the analyses take", {
  # without Jf: the automatic Jacobian, r (1 - 2 x) for the logistic map
  logistic <- model(lua_model(parameters = '{"r"}', body = "function f(r, x) return r * x * (1 - x) end"))
  for (x in c(0.25, 0.6))
    expect_equal(model_jacobian(logistic, 3, x),
                 matrix(3 * (1 - 2 * x), dimnames = list("x", "x")), tolerance = 1e-14)
  # with Jf, the script's (here deliberately not the derivative)
  m <- model(lua_model(parameters = '{"r"}', body = c("function f(r, x) return r * x * x end",
                                                      "function Jf(r, x) return 7 end")))
  expect_identical(model_jacobian(m, 2, 3), matrix(7, dimnames = list("x", "x")))
  # where the duals cannot follow, differences with the analyses' warning
  text <- model(lua_model(parameters = '{"r"}',
                          body = "function f(r, x) local s = tostring(x) return r * x * x end"))
  expect_warning(j <- model_jacobian(text, 2, 3), "automatic Jacobian was refused .*into text")
  expect_equal(c(j), 12, tolerance = 1e-6)
  # a forced model: differences, as print() says, without a warning
  forced <- model(lua_model(c("forced = true", "function f(n, x) return x * x + n end")))
  expect_no_warning(j <- model_jacobian(forced, numeric(), 3))
  expect_equal(c(j), 6, tolerance = 1e-6)
})

test_that("quantities that do not depend on a variable have exact zero derivatives along it", {
  # f = (expr, y); the first row of the Jacobian, worked out by hand
  cases <- list(
    list(expr = "x ^ y", at = c(-2, 2), row = c(-4, NaN)),
    list(expr = "x ^ y", at = c(-2, 3), row = c(12, NaN)),
    list(expr = "math.sqrt(x) + y", at = c(0, 3), row = c(Inf, 1)),
    list(expr = "0 * math.sqrt(x) + y", at = c(0, 3), row = c(0, 1)),
    list(expr = "math.acos(x) * y", at = c(1, 2), row = c(-Inf, 0)))
  for (case in cases) {
    m <- model(lua_model(variables = '{"x", "y"}',
                         body = sprintf("function f(x, y) return %s, y end", case$expr)))
    j <- model_jacobian(m, numeric(), case$at, method = "auto")
    expect_identical(unname(j[1, ]), case$row, label = case$expr)
    expect_identical(unname(j[2, ]), c(0, 1), label = case$expr)
  }
})

test_that("tonumber() passes a variable through, as it does a number", {
  m <- model(lua_model(parameters = '{"r"}', body = c(
    "local num = tonumber",
    "function f(r, x) return r * tonumber(x) * (1 - num(x, 10)) end")))
  for (x in c(0.2, 0.7))
    expect_equal(model_jacobian(m, 3, x, method = "auto"),
                 matrix(3 * (1 - 2 * x), dimnames = list("x", "x")), tolerance = 1e-14)
})

test_that("under LuaJIT a model of more than 200 variables takes differences, and says so", {
  n <- 201L
  script <- lua_model(variables = paste0("{", paste0('"x', seq_len(n), '"', collapse = ", "), "}"),
                      body = c("function f(...)", "  local a = {...}",
                               "  for i = 1, #a do a[i] = a[i] * a[i] end", "  return unpack(a)",
                               "end"))
  m <- model(script)
  x <- seq_len(n) / 4
  probe <- model(lua_model(body = "function f(x) return jit and 1 or 0 end"))
  if (identical(model_f(probe, var = 0), c(x = 1))) {
    expect_output(print(m), "Jacobian by finite differences")
    expect_warning(j <- model_jacobian(m, numeric(), x),
                   "201 variables are too many for the automatic Jacobian, which takes at most 200")
    expect_equal(unname(diag(j)), 2 * x, tolerance = 1e-6)
    expect_error(model_jacobian(m, numeric(), x, method = "auto"), "too many")
  } else {
    expect_output(print(m), "Jacobian by automatic differentiation")
    expect_identical(unname(diag(model_jacobian(m, numeric(), x))), 2 * x)
  }
})

test_that("flows without Jf have Lyapunov exponents, the same as with it", {
  runs <- list(lorenz = list(par = c(sigma = 10, rho = 28, beta = 8 / 3), var = c(1, 1, 1)),
               rossler = list(par = c(a = 0.2, b = 0.2, c = 5.7), var = c(1, 1, 1)))
  for (name in names(runs)) {
    r <- runs[[name]]
    for (method in c("rk4", "rk2")) {
      with <- lyapunov(model(file = model_example(name)), r$par, r$var, time = 10, step = 0.01,
                       transient = 1, method = method)
      without <- lyapunov(without_jf(name), r$par, r$var, time = 10, step = 0.01,
                          transient = 1, method = method)
      expect_equal(c(without), c(with), tolerance = 1e-12, label = paste(name, method))
      expect_identical(attr(with, "jacobian"), "script")
      expect_identical(attr(without, "jacobian"), "auto")
    }
  }
})

test_that("Henon cycles of period 10 without Jf have moduli whose product is b^10", {
  m <- without_jf("henon")
  p <- c(a = 1.4, b = 0.3)
  found <- 0
  for (g in seq(-1, 1, by = 0.125)) {
    cy <- find_cycle(m, p, c(g, 0.3 * g), period = 10, residual_tol = 1e-12, max_iter = 200)
    if (!cy$converged) next
    found <- found + 1
    expect_identical(cy$jacobian, "auto")
    expect_lt(abs(prod(cy$moduli) / 0.3^10 - 1), 1e-10)
  }
  expect_gte(found, 3)
})

test_that("a script the duals cannot follow falls back to differences, with one warning", {
  # the logistic map, with a variable turned into text on the way
  m <- model(lua_model(parameters = '{"r"}',
                       body = "function f(r, x) local s = tostring(x) return r * x * (1 - x) end"))
  expect_error(model_jacobian(m, 3.2, 0.3, method = "auto"), "into text")
  # period 2 of r x (1 - x): x = (r + 1 -+ sqrt((r + 1)(r - 3))) / (2 r)
  r <- 3.2
  x <- (r + 1 + c(-1, 1) * sqrt((r + 1) * (r - 3))) / (2 * r)
  multiplier <- abs(prod(r * (1 - 2 * x)))
  said <- character()
  cy <- withCallingHandlers(find_cycle(m, r, 0.5, period = 2), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(said, 1L)
  expect_match(said, "automatic Jacobian was refused .*into text.*forward differences")
  expect_identical(cy$jacobian, "numeric")
  expect_equal(cy$moduli, multiplier, tolerance = 1e-6)
  expect_warning(l <- lyapunov(m, r, x[1], steps = 100), "into text")
  expect_identical(attr(l, "jacobian"), "numeric")
  expect_equal(unname(c(l)), log(multiplier) / 2, tolerance = 1e-6)
  expect_equal(model_jacobian(m, r, 0.3, method = "numeric"), matrix(r * 0.4, dimnames = list("x", "x")),
               tolerance = 1e-6)
})
