# A tour of Rozuz: a model written as a Lua script, then each analysis with
# its picture, in a few seconds of computation.  help("rozuz-scripts") tells
# how to write a script of your own.
library(Rozuz)

## ---- Models ----
# The package ships a few models, each a short Lua script.
model_example()
henon <- model(file = model_example("henon"))
henon
p <- c(a = 1.4, b = 0.3)
model_f(henon, p, c(x = 0.1, y = 0.2))            # the image of a point
model_jacobian(henon, p, c(x = 0.1, y = 0.2))     # from the script's Jf, row by row

# A script of your own: its globals, then the map and its derivative.
logistic <- model('
  name = "logistic"
  description = "the logistic map x -> r x (1 - x)"
  type = "D"
  parameters = {"r"}
  variables = {"x"}
  function f(r, x) return r * x * (1 - x) end
  function Jf(r, x) return r * (1 - 2 * x) end
')
model_f(logistic, c(r = 4), c(x = 0.25))          # 0.75

## ---- Trajectories ----
# The Henon attractor: 20000 steps of the map after a transient of 100.
tr <- trajectory(henon, p, c(x = 0, y = 0), steps = 20000, transient = 100)
tr
plot(tr, phase = c("x", "y"))

# The Lorenz butterfly: a flow, integrated in fixed steps by GSL's rk8pd.
lorenz <- model(file = model_example("lorenz"))
lp <- c(sigma = 10, rho = 28, beta = 8 / 3)
fl <- trajectory(lorenz, lp, c(x = 1, y = 1, z = 1), time = 50, step = 0.01, method = "rk8pd")
plot(fl, phase = c("x", "z"))

## ---- Basins of attraction ----
# The Duffing map's two stable fixed points +-(sqrt(0.6), sqrt(0.6)) and
# their basins, split by the stable manifold of the saddle at the origin.
duffing <- model(file = model_example("duffing"))
db <- basin(duffing, c(a = 1.8, b = 0.2), xlim = c(-2, 2), ylim = c(-2, 2), cells = 300)
summary(db)
plot(db)

## ---- Periodic cycles ----
# The Henon map's fixed point (0.6313545, 0.1894063), a saddle, and every
# cycle of period 1, 2 and 4 that a grid of searches lands on, drawn over
# the attractor.
find_cycle(henon, p, var = c(x = 0.6, y = 0.2))
cy <- find_cycles(henon, p, period = 4, xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5), guesses = 20)
cy
plot(tr, phase = c("x", "y"), col = "grey60")
points(cy)

## ---- Lyapunov exponents ----
# Published values: Henon 0.4192, -1.6232; Lorenz 0.9056, 0, -14.5723.
l <- lyapunov(henon, p, c(x = 0.1, y = 0.1), steps = 1e5, transient = 1000)
l
ky_dimension(l)
lyapunov(lorenz, lp, c(x = 1, y = 1, z = 1), time = 100, step = 0.01, transient = 10)

# The largest exponent of the Henon map over its (a, b) plane.
lm <- lyapunov_map(henon, var = c(x = 0.1, y = 0.1), vary = c("a", "b"),
                   values = list(a = seq(0.9, 1.42, length.out = 80),
                                 b = seq(0, 0.32, length.out = 50)),
                   steps = 500, transient = 200)
plot(lm)

## ---- Bifurcation diagrams and period maps ----
# The logistic map's period-doubling cascade into chaos.
bd <- bifurcation(logistic, var = c(x = 0.5), vary = "r",
                  values = seq(2.8, 4, length.out = 800), keep = 200)
plot(bd)

# The periods of the Henon map's attractor over its two parameters.
pm <- period_map(henon, var = c(x = 0, y = 0), vary = c("a", "b"),
                 values = list(a = seq(0, 1.4, length.out = 160),
                               b = seq(-0.3, 0.3, length.out = 100)),
                 max_period = 32)
summary(pm)
plot(pm)

## ---- Flows through their return maps ----
# The Lorenz flow's crossings of the plane z = 27, going down: two sheets.
sec <- poincare(lorenz, lp, c(x = 1, y = 1, z = 1), plane = c(z = 1), offset = 27,
                direction = -1, time = 200, transient = 10, step = 0.01)
sec
plot(sec)

# The Rossler period-doubling cascade into chaos: the orbit diagram over c of
# its Poincare map on the plane x = 0, crossed with x increasing.
rossler <- model(file = model_example("rossler"))
rmap <- return_map(rossler, plane = c(x = 1), direction = 1, step = 0.05)
rd <- bifurcation(rmap, c(a = 0.2, b = 0.2, c = 2), c(y = -4, z = 0.03), vary = "c",
                  values = seq(2, 6, length.out = 150), record = "y", transient = 50,
                  keep = 40)
plot(rd)

# The forced Duffing oscillator x'' + 0.15 x' - x + x^3 = 0.1 cos t, seen once
# a forcing period: its stroboscopic map has four stable fixed points, a
# small and a large response in each well, whose basins wind around each other.
fduffing <- model(file = model_example("forced_duffing"))
fp <- c(delta = 0.15, alpha = -1, beta = 1, gamma = 0.1, omega = 1)
sm <- stroboscopic_map(fduffing, forcing_period = 2 * pi, step = 2 * pi / 50)
find_cycle(sm, fp, var = c(x = 1, v = 0))      # the small response in the right well
fb <- basin(sm, fp, xlim = c(-2, 2), ylim = c(-2, 2), cells = 80)
summary(fb)
plot(fb)

## ---- Continuation ----
# The logistic map's fixed point and the cycles it doubles into, followed
# through r: the doublings at 3, 1 + sqrt(6) and 3.5441, unstable parts dashed.
cfp <- continuation(logistic, c(r = 2.5), c(x = 0.6), "r", c(2.5, 3.6))
ctwo <- switch_branch(cfp, "PD")
cfour <- switch_branch(ctwo, "PD")
cfour
plot(cfp, ylim = c(0.3, 1), main = "logistic: the cascade by continuation")
plot(ctwo, add = TRUE, col = "blue")
plot(cfour, add = TRUE, col = "red")

# The Lorenz pitchfork at rho = 1 and the subcritical Hopf point of the
# symmetric pair at 24.74.
czero <- continuation(lorenz, c(sigma = 10, rho = 0.5, beta = 8 / 3), c(x = 0, y = 0, z = 0),
                      "rho", c(0, 30))
cpair <- switch_branch(czero, "BP")
cpair
plot(cpair, y = "x", ylim = c(-9, 9), main = "Lorenz equilibria")
plot(switch_branch(czero, "BP", direction = -1), y = "x", add = TRUE)
plot(czero, y = "x", add = TRUE)

# The Henon fixed point's curves of period doubling and of folds in (a, b),
# over the period map: the doubling curve bounds the region of period 1.
chenon <- continuation(henon, c(a = 0.2, b = 0.3), c(x = 0.9, y = 0.27), "a", c(-1, 1.4))
cflip <- continuation_curve(chenon, "PD", "b", c(-0.3, 0.3))
plot(pm)
plot(cflip, add = TRUE, col = "white", lwd = 3)

# The van der Pol oscillator's phase plane: the nullclines y = 0 and
# y = x / (mu (1 - x^2)), the unstable focus at the origin and trajectories
# from inside and outside winding onto the limit cycle.
vdp <- model("
  name = 'van der Pol'; description = 'the van der Pol oscillator'; type = 'C'
  parameters = {'mu'}; variables = {'x', 'y'}
  function f(mu, x, y) return y, mu * (1 - x * x) * y - x end
")
pp <- phase_plane(vdp, c(mu = 1), xlim = c(-4, 4), ylim = c(-4, 4),
                  var = rbind(c(0.1, 0), c(3, 3), c(-3, -3)), time = 20, step = 0.01)
plot(pp)
equilibria(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), xlim = c(-10, 10),
           ylim = c(-10, 10), box = list(z = c(0, 40)), guesses = 4)

## ---- Attractors in any dimension ----
# The Lorenz-84 model: a fixed point, a limit cycle and a chaotic attractor
# side by side, found from the recurrences of orbits on a grid.
l84 <- model('name = "lorenz84"; description = "Lorenz-84"; type = "C"
parameters = {"F", "G", "a", "b"}; variables = {"x", "y", "z"}
function f(F, G, a, b, x, y, z)
  return -y * y - z * z - a * x + a * F, x * y - b * x * z - y + G, b * x * y + x * z - z
end')
p84 <- c(F = 6.886, G = 1.347, a = 0.255, b = 4)
box84 <- list(x = c(-1, 3), y = c(-2, 3), z = c(-3, 3))
a84 <- attractors(l84, p84, box84, samples = 60, cells = 200, step = 0.01, sample = 0.1)
summary(a84)
plot(a84)
f84 <- basin_fractions(l84, p84, box84, samples = 300, cells = 200, step = 0.01, sample = 0.1)
plot(f84)

# The forced Duffing oscillator's basins again, each cell by its own orbit,
# and how entangled their boundaries are.
fd <- basin(sm, fp, xlim = c(-2, 2), ylim = c(-2, 2), cells = 80, method = "recurrences",
            box = list(x = c(-3, 3), v = c(-3, 3)), control = list(cells = 100))
plot(fd)
basin_entropy(fd)
plot(uncertainty_exponent(fd))

# A tilted bistable map: as mu grows its lower fixed point dies in a
# saddle-node and its basin tips to the upper one.
tilted <- model('name = "tilted"; description = "a tilted bistable map"; type = "D"
parameters = {"mu"}; variables = {"x"}
function f(mu, x) return 1.5 * x - 0.5 * x^3 + mu end')
ac <- attractor_continuation(tilted, c(mu = 0), "mu", seq(0, 0.3, by = 0.01),
                             box = list(x = c(-2, 2)), samples = 300)
summary(ac)
plot(ac)
plot(ac, type = "attractors")
