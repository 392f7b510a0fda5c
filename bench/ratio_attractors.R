# The recurrence-based finder: its cost per start beside the fast basin's
# per cell (Henon), and on a 3-D flow beside one trajectory as long as its
# orbits (Lorenz).

attract_henon <- function() {
  list(m = model(file = model_example("henon")), par = c(a = 1.4, b = 0.3), cells = 200L)
}

# Seconds per start of basin(method = "recurrences") and per cell of the
# fast basin(), on the same 200 x 200 picture.
ratio_attract_henon <- function(env) {
  s <- attract_henon()
  n <- s$cells^2
  t <- interleaved(
    ours = basin(s$m, s$par, c(-2, 2), c(-2, 2), cells = s$cells, method = "recurrences",
                 progress = FALSE),
    reference = basin(s$m, s$par, c(-2, 2), c(-2, 2), cells = s$cells, progress = FALSE),
    rounds = 5)
  t / n
}

# Seconds per start of basin_fractions() on the Lorenz flow (rk4, step
# 0.01, a state every 10 steps), against trajectory() over as many steps as
# its orbits took on average.
ratio_attract_lorenz <- function(env) {
  m <- model(file = model_example("lorenz"))
  par <- c(sigma = 10, rho = 28, beta = 8 / 3)
  box <- list(x = c(-25, 25), y = c(-30, 30), z = c(0, 55))
  n <- 40L
  set.seed(1)
  f <- basin_fractions(m, par, box, samples = n, cells = 50, step = 0.01, progress = FALSE)
  steps <- round(mean(f$steps) * 10)
  t <- interleaved(
    ours = {
      set.seed(1)
      basin_fractions(m, par, box, samples = n, cells = 50, step = 0.01, progress = FALSE)
    },
    reference = trajectory(m, par, c(x = 1, y = 1, z = 20), time = steps * 0.01, step = 0.01,
                           progress = FALSE),
    rounds = 5)
  c(ours = t[["ours"]] / n, reference = t[["reference"]])
}
