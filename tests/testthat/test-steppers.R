# The explicit steppers of trajectory() against the same arithmetic written
# in R: each stage and each sum in the order of GSL's steppers, so the states
# must agree to the last bit, whichever back end runs the steps.

rk_step <- function(f, y, h, a2, b, c) {
  # stage 2 takes (a2 h) k1; later stages y + h (b1 k1 + b2 k2 + ...)
  combine <- function(w, ks) {
    terms <- Map(function(wi, k) if (wi == 0) NULL else wi * k, w, ks)
    Reduce(`+`, Filter(Negate(is.null), terms))
  }
  ks <- list(f(y))
  ks[[2]] <- f(y + (a2 * h) * ks[[1]])
  for (s in seq_along(b)) ks[[s + 2]] <- f(y + h * combine(b[[s]], ks))
  y + h * combine(c, ks)
}

r_steppers <- list(
  rk2 = function(f, y, h) {
    a <- f(y)
    b <- f(y + (0.5 * h) * a)
    k3 <- f(y + h * (-a + 2 * b))
    y + h * ((a + 4 * b + k3) / 6)
  },
  rk4 = function(f, y, h) {
    classical <- function(y, a, h) {
      out <- y + (h / 6) * a
      k <- f(y + (0.5 * h) * a)
      out <- out + (h / 3) * k
      k <- f(y + (0.5 * h) * k)
      out <- out + (h / 3) * k
      k <- f(y + h * k)
      out + (h / 6) * k
    }
    a <- f(y)
    classical(y, a, h) # the full step, which only estimates the error
    mid <- classical(y, a, h / 2)
    classical(mid, f(mid), h / 2)
  },
  rkf45 = function(f, y, h)
    rk_step(f, y, h, 1 / 4,
            list(c(3 / 32, 9 / 32), c(1932 / 2197, -7200 / 2197, 7296 / 2197),
                 c(439 / 216, -8, 3680 / 513, -845 / 4104),
                 c(-8 / 27, 2, -3544 / 2565, 1859 / 4104, -11 / 40)),
            c(16 / 135, 0, 6656 / 12825, 28561 / 56430, -9 / 50, 2 / 55)),
  rkck = function(f, y, h)
    rk_step(f, y, h, 1 / 5,
            list(c(3 / 40, 9 / 40), c(3 / 10, -9 / 10, 6 / 5),
                 c(-11 / 54, 5 / 2, -70 / 27, 35 / 27),
                 c(1631 / 55296, 175 / 512, 575 / 13824, 44275 / 110592, 253 / 4096)),
            c(37 / 378, 0, 250 / 621, 125 / 594, 0, 512 / 1771)),
  # Prince and Dormand's RK8(7)13M, the published rationals
  rk8pd = function(f, y, h)
    rk_step(f, y, h, 1 / 18,
            list(c(1 / 48, 1 / 16),
                 c(1 / 32, 0, 3 / 32),
                 c(5 / 16, 0, -75 / 64, 75 / 64),
                 c(3 / 80, 0, 0, 3 / 16, 3 / 20),
                 c(29443841 / 614563906, 0, 0, 77736538 / 692538347, -28693883 / 1125000000, 23124283 / 1800000000),
                 c(16016141 / 946692911, 0, 0, 61564180 / 158732637, 22789713 / 633445777, 545815736 / 2771057229, -180193667 / 1043307555),
                 c(39632708 / 573591083, 0, 0, -433636366 / 683701615, -421739975 / 2616292301, 100302831 / 723423059, 790204164 / 839813087, 800635310 / 3783071287),
                 c(246121993 / 1340847787, 0, 0, -37695042795 / 15268766246, -309121744 / 1061227803, -12992083 / 490766935, 6005943493 / 2108947869, 393006217 / 1396673457, 123872331 / 1001029789),
                 c(-1028468189 / 846180014, 0, 0, 8478235783 / 508512852, 1311729495 / 1432422823, -10304129995 / 1701304382, -48777925059 / 3047939560, 15336726248 / 1032824649, -45442868181 / 3398467696, 3065993473 / 597172653),
                 c(185892177 / 718116043, 0, 0, -3185094517 / 667107341, -477755414 / 1098053517, -703635378 / 230739211, 5731566787 / 1027545527, 5232866602 / 850066563, -4093664535 / 808688257, 3962137247 / 1805957418, 65686358 / 487910083),
                 c(403863854 / 491063109, 0, 0, -5068492393 / 434740067, -411421997 / 543043805, 652783627 / 914296604, 11173962825 / 925320556, -13158990841 / 6184727034, 3936647629 / 1978049680, -160528059 / 685178525, 248638103 / 1413531060, 0)),
            c(14005451 / 335480064, 0, 0, 0, 0, -59238493 / 1068277825, 181606767 / 758867731, 561292985 / 797845732, -1041891430 / 1371343529, 760417239 / 1151165299, 118820643 / 751138087, -528747749 / 2220607170, 1 / 4))
)

r_trajectory <- function(method, f, y, h, n) {
  out <- matrix(0, n + 1, length(y))
  out[1, ] <- y
  for (k in seq_len(n)) {
    y <- r_steppers[[method]](f, y, h)
    out[k + 1, ] <- y
  }
  out
}

flows <- list(
  lorenz = list(
    m = model(file = model_example("lorenz")), p = c(sigma = 10, rho = 28, beta = 8 / 3),
    y = c(1, 1, 1), h = 0.01,
    f = function(v) c(10 * (v[2] - v[1]), v[1] * (28 - v[3]) - v[2], v[1] * v[2] - 8 / 3 * v[3])),
  rossler = list(
    m = model(file = model_example("rossler")), p = c(a = 0.2, b = 0.2, c = 5.7),
    y = c(1, 0, 0), h = 0.05,
    f = function(v) c(-v[2] - v[3], v[1] + 0.2 * v[2], 0.2 + v[3] * (v[1] - 5.7))),
  linear = list(
    m = model(lua_model(type = '"C"', variables = '{"x", "y"}',
                        body = "function f(x, y) return -0.1 * x + 2 * y, -2 * x - 0.1 * y end")),
    p = numeric(), y = c(1, 0), h = 0.1,
    f = function(v) c(-0.1 * v[1] + 2 * v[2], -2 * v[1] - 0.1 * v[2]))
)

test_that("the explicit steppers give the states of their arithmetic bit for bit", {
  for (name in names(flows)) for (method in names(r_steppers)) {
    fl <- flows[[name]]
    n <- 300
    tr <- trajectory(fl$m, fl$p, fl$y, time = n * fl$h, step = fl$h, method = method,
                     progress = FALSE)
    want <- r_trajectory(method, fl$f, fl$y, fl$h, n)
    expect_identical(unname(tr$states), want, label = paste(name, method))
  }
})

luajit <- function() {
  probe <- model(lua_model(body = "function f(x) return jit and 1 or 0 end"))
  identical(model_f(probe, var = 0), c(x = 1))
}

# evaluations of f per step, as GSL's steppers make them; under LuaJIT a run
# of 32 steps or more is generated code, whose rk4 leaves out the full step
# that only estimates the error (the states are the same)
calls_per_step <- c(rk2 = 3, rk4 = if (luajit()) 8 else 11, rkf45 = 6, rkck = 6, rk8pd = 13)

test_that("a failure keeps the good states, the step and the script's message", {
  failing <- function(ret)
    model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
      "calls = 0",
      "function f(x, y)",
      "  calls = calls + 1",
      sprintf("  if calls > 400 then %s end", ret),
      "  return y, -x",
      "end")))
  cases <- list(
    # the script's own position stays; a level-2 error names no position of ours
    error = list(ret = "error('stop here')", why = "9: stop here"),
    level2 = list(ret = "error('x must stay below one', 2)", why = "below one"),
    count = list(ret = "return x",
                 why = "f returned 1 value, not 2 (one per variable)"),
    nil_after = list(ret = "return x, y, nil",
                     why = "f returned 3 values, not 2 (one per variable)"),
    non_number = list(ret = "return x, {}", why = "non numeric function result"),
    f_nil = list(ret = "f = nil return y, -x", why = "a nil value")
  )
  for (label in names(cases)) for (method in names(calls_per_step)) {
    cs <- cases[[label]]
    # the nil f fails at the call after the one that drops it
    first_bad <- 401 + (label == "f_nil")
    good <- (first_bad - 1) %/% calls_per_step[[method]]
    err <- tryCatch(trajectory(failing(cs$ret), numeric(), c(1, 0), time = 100, step = 0.1,
                               method = method, progress = FALSE),
                    rozuz_trajectory_error = function(e) e)
    lab <- paste(label, method)
    expect_s3_class(err, "rozuz_trajectory_error")
    expect_identical(err$step, good + 1, label = lab)
    msg <- conditionMessage(err)
    expect_true(startsWith(msg, sprintf("step %d failed: ", good + 1)), label = lab)
    expect_true(endsWith(msg, cs$why), label = lab)
    expect_false(grepl("stepper", msg), label = lab)
    want <- r_trajectory(method, function(v) c(v[2], -v[1]), c(1, 0), 0.1, good)
    expect_identical(unname(err$states), want, label = lab)
  }
})

test_that("a script that reassigns f or calls through a table is followed call by call", {
  m <- model(lua_model(type = '"C"', variables = '{"x"}', body = c(
    "calls = 0",
    "local half = setmetatable({}, {__call = function(_, x) calls = calls + 1 return -x / 2 end})",
    "function f(x)",
    "  calls = calls + 1",
    "  if calls == 50 then f = half end",
    "  return -x",
    "end")))
  for (method in names(calls_per_step)) {
    n <- 20
    tr <- trajectory(m, numeric(), 1, time = n * 0.1, step = 0.1, method = method,
                     progress = FALSE)
    calls <- 0
    g <- function(v) {
      calls <<- calls + 1
      if (calls <= 50) -v else -v / 2
    }
    expect_identical(unname(tr$states), r_trajectory(method, g, 1, 0.1, n), label = method)
  }
})

test_that("a failure after a transient and several batches keeps the states since the transient", {
  # rk4 evaluates f `per` times a step (as above); a transient of 100 steps
  per <- calls_per_step[["rk4"]]
  failing <- function(calls)
    model(lua_model(type = '"C"', variables = '{"x", "y"}', body = c(
      "calls = 0",
      "function f(x, y)",
      "  calls = calls + 1",
      sprintf("  if calls > %d then error('stop here') end", calls),
      "  return y, -x",
      "end")))
  rot <- function(v) c(v[2], -v[1])
  # in the transient: step 46 fails, nothing is kept
  err <- tryCatch(trajectory(failing(45 * per + 5), numeric(), c(1, 0), time = 500, step = 0.1,
                             transient = 10, progress = FALSE),
                  rozuz_trajectory_error = function(e) e)
  expect_identical(conditionMessage(err), "step 46 of the transient failed: 9: stop here")
  expect_identical(err$step, NA_real_)
  expect_null(err$states)
  # after batches of 1000, 2000 and part of 4000 steps: step 3501 overall fails
  err <- tryCatch(trajectory(failing(3500 * per), numeric(), c(1, 0), time = 500, step = 0.1,
                             transient = 10, progress = FALSE),
                  rozuz_trajectory_error = function(e) e)
  expect_identical(conditionMessage(err), "step 3401 failed: 9: stop here")
  expect_identical(err$step, 3401)
  want <- r_trajectory("rk4", rot, c(1, 0), 0.1, 3500)[101:3501, ]
  expect_identical(unname(err$states), want)
  expect_identical(colnames(err$states), c("x", "y"))
})
