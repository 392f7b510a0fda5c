# The Rossler orbit diagram over c (a = b = 0.2): the y of the crossings of
# x = 0 (x increasing) after a transient, for each of 400 values of c.
# Ours: bifurcation() of the Poincare map (rk4, step 0.02).  The reference
# is what a user would write in R: deSolve's lsoda with an R derivative and
# its root finding (a root function, events that do not stop the
# integration), keeping the crossings in the same direction.
rossler_diagram_setup <- function(n = 400L) {
  list(m = model(file = model_example("rossler")), c = seq(2.5, 6, length.out = n),
       transient = 50L, keep = 100L) # keep: bifurcation()'s default
}

rossler_ours <- function(s) {
  rm <- return_map(s$m, plane = c(x = 1), direction = 1, step = 0.02)
  bifurcation(rm, c(a = 0.2, b = 0.2, c = s$c[1]), c(y = -4, z = 0.03), "c", s$c,
              record = "y", transient = s$transient, progress = FALSE)
}

rossler_desolve <- function(s) {
  derivs <- function(t, u, p) list(c(-u[2] - u[3], u[1] + 0.2 * u[2], 0.2 + u[3] * (u[1] - p)))
  root <- function(t, u, p) u[1]
  span <- 6.5 * (s$transient + s$keep + 5)
  lapply(s$c, function(cc) {
    out <- deSolve::lsoda(c(x = 0, y = -4, z = 0.03), c(0, span), derivs, cc, rootfunc = root,
                          events = list(func = function(t, u, p) u, root = TRUE, maxroot = 10000),
                          rtol = 1e-8, atol = 1e-8)
    roots <- attr(out, "troot")
    at <- attr(out, "valroot")
    if (is.null(at)) return(double())
    up <- -at[2, ] - at[3, ] > 0
    y <- at[2, up]
    y[seq.int(s$transient + 1L, length.out = s$keep)]
  })
}

# deSolve takes about a second a value: it is timed on every tenth value of
# c and its time multiplied by ten.
ratio_rossler_diagram <- function(env) {
  s <- rossler_diagram_setup()
  tenth <- s
  tenth$c <- s$c[seq(1L, length(s$c), by = 10L)]
  med <- interleaved(ours = rossler_ours(s), reference = rossler_desolve(tenth), rounds = 3)
  c(ours = med[["ours"]], reference = 10 * med[["reference"]])
}
