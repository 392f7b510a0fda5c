# rk4 calls f eight times a step for a script that never draws and eleven
# for one that may: the states must not tell the two apart, in runs short
# enough for GSL's stepper and long enough for the generated one, and they
# are the two half steps of GSL's step doubling, written here in R.

rk4_half_steps <- function(f, t, y, h) {
  q <- h / 2
  q6 <- q / 6
  q3 <- q / 3
  q2 <- 0.5 * q
  half <- function(t0, from) {
    k <- f(t0, from)
    to <- from + q6 * k
    k <- f(t0 + q2, from + q2 * k)
    to <- to + q3 * k
    k <- f(t0 + q2, from + q2 * k)
    to <- to + q3 * k
    k <- f(t0 + q, from + q * k)
    to + q6 * k
  }
  half(t + q, half(t, y))
}

test_that("rk4 gives the same states for a script that may draw and one that never does", {
  lorenz <- paste(
    "function f(s, r, b, x, y, z) return s * (y - x), x * (r - z) - y, x * y - b * z end")
  forced <- "function f(t, x, v) return v, -x + 0.1 * t - 0.01 * v * t end"
  cases <- list(
    lorenz = list(body = lorenz, forced = FALSE, par = c(s = 10, r = 28, b = 8 / 3),
                  var = c(x = 1, y = 1, z = 1), h = 0.01, vars = '{"x", "y", "z"}',
                  pars = '{"s", "r", "b"}',
                  f = function(t, v) c(10 * (v[2] - v[1]), v[1] * (28 - v[3]) - v[2],
                                       v[1] * v[2] - 8 / 3 * v[3])),
    forced = list(body = forced, forced = TRUE, par = numeric(), var = c(x = 1, v = 0),
                  h = 0.05, vars = '{"x", "v"}', pars = "{}",
                  f = function(t, v) c(v[2], -v[1] + 0.1 * t - 0.01 * v[2] * t))
  )
  # a draw that is never reached still makes the script one that may draw
  unreached <- "local function never() return runif() end"
  for (name in names(cases)) {
    cs <- cases[[name]]
    make <- function(extra) model(lua_model(
      type = '"C"', parameters = cs$pars, variables = cs$vars,
      body = c(if (cs$forced) "forced = true", extra, cs$body)))
    lean <- make(NULL)
    full <- make(unreached)
    for (n in c(5, 31, 32, 400, 5000)) {
      lab <- paste(name, n, "steps")
      a <- trajectory(lean, cs$par, cs$var, time = n * cs$h, step = cs$h, progress = FALSE)
      b <- trajectory(full, cs$par, cs$var, time = n * cs$h, step = cs$h, progress = FALSE)
      expect_identical(a$states, b$states, label = lab)
      want <- matrix(0, n + 1, length(cs$var))
      y <- unname(cs$var)
      want[1, ] <- y
      for (k in seq_len(n)) {
        y <- rk4_half_steps(cs$f, (k - 1) * cs$h, y, cs$h)
        want[k + 1, ] <- y
      }
      expect_identical(unname(a$states), want, label = lab)
    }
  }
})
