#' Writing model scripts
#'
#' A model is a short Lua script that defines a few globals: what the system
#' is called, the names of its parameters and state variables, and the
#' function `f` that gives the map's next state or the flow's velocity.
#' [model()] runs the script once in a Lua state of the model's own (with
#' Lua's standard libraries and the random-number functions below) and reads
#' the globals back; every evaluation then calls the script's functions.
#' Scripts run in LuaJIT 2.1 when the package was built against it,
#' otherwise in Lua 5.1, with the same results and messages (but see Squares
#' below for the last bit of `x^2`).
#'
#' @section The globals:
#' \describe{
#'   \item{`name`, `description`, `type`}{strings. `name` is what results and
#'     messages call the model; `type` says what `f` is (see Maps and flows).}
#'   \item{`parameters`, `variables`}{tables listing the names of the
#'     parameters and of the state variables, in order, as a Lua sequence:
#'     `parameters = {"a", "b"}`. Either may be empty (`{}`). Every name
#'     stands for one value: a name given twice, or both as a parameter and
#'     as a variable, is refused.}
#'   \item{`f`}{the function: the map, or the flow's vector field. Required.}
#'   \item{`g`}{optional: the inverse of a map, used by [model_g()].}
#'   \item{`Jf`}{optional: the Jacobian of `f` (see Jacobian layout), used
#'     by [model_jacobian()], [lyapunov()], [lyapunov_map()], the cycle
#'     finders and the stepper `"gear2"`. Without it they take the
#'     automatic Jacobian (dual numbers, exact to rounding), or forward
#'     differences where that cannot follow the script and for a forced
#'     model: component \eqn{i}
#'     of the state is moved by \eqn{h = 2^{-26}}{h = 2^-26} when it is below
#'     1 and by \eqn{x_i 2^{-26}}{x_i 2^-26} otherwise. The Automatic
#'     Jacobians section of [model_jacobian()] has the details; `print()` of
#'     the model says which it takes.}
#'   \item{`Jg`}{optional: the Jacobian of `g`, in the same layout; the R
#'     functions of the package do not call it.}
#' }
#' The script may set any other globals and define helper functions; the
#' functions' own globals keep their values from one evaluation to the next.
#' The script runs again for every copy of the model (the one each
#' [trajectory()], [basin()] and sweep computes on, and the reload of a model
#' restored with [readRDS()] or sent to a cluster worker), so it must define
#' the same model each time: a copy whose type, parameters or variables
#' differ is refused.
#'
#' @section Arguments and results:
#' Every function receives the parameter values first, then the state
#' values, each group in the order of its table, as separate Lua numbers:
#' for `parameters = {"a", "b"}` and `variables = {"x", "y"}`, `f(a, b, x,
#' y)`. It returns the components of its result as separate values (`return
#' x1, y1`, not a table), numbers or strings that convert to numbers. `f` and
#' `g` return one value per variable; a function that returns more or fewer
#' is an error that gives both counts, and a value that is not a number is
#' the error "non numeric function result". A function that takes another
#' number of arguments than it is given (`function f(a, x, y)` for the
#' model above) is refused at load with both counts; a vararg function
#' (`function f(...)`) may take any number.
#'
#' @section Squares:
#' Under LuaJIT, `x^2` (and `math.pow(x, 2)`, and `x^k` with a variable `k`
#' that is 2) is C's `pow(x, 2)` while LuaJIT interprets the code, and
#' `x * x` once LuaJIT has compiled it to machine code, which it does after
#' a few dozen calls of a function or turns of a loop (after two steps in
#' the batches of a flow's [trajectory()]). The two differ in the
#' last bit for about one `x` in a thousand: 79 of 99,000 values drawn
#' from \[0.5, 2.5\] under LuaJIT 2.1. Lua 5.1 never compiles, and always
#' calls `pow`. Other powers (`x^3`, `x^4`, `x^-2`, `x^0.5` were measured)
#' call `pow` in both cases. So a model that squares with `^` can give
#' results that differ in the last bit between the two back ends, and under
#' LuaJIT between its first evaluations and later ones (single calls of
#' [model_f()] as well as the steps of a [trajectory()]); a chaotic orbit
#' magnifies that difference until the orbits part (the logistic map
#' written `r * (x - x^2)` at `r = 3.9` from 0.3 parts from the same map
#' written with `x * x` after 977 steps under Lua 5.1). Write `x * x` where
#' results must agree bit for bit.
#'
#' @section Jacobian layout:
#' `Jf` (and `Jg`) return the \eqn{n^2} entries of the \eqn{n \times n}{n x n}
#' Jacobian row by row: first the derivatives of the first component of `f`
#' with respect to each variable in order, then those of the second
#' component, and so on, so that value \eqn{(r - 1) n + c} is \eqn{\partial
#' f_r / \partial x_c}{d f_r / d x_c}. For the Hénon map \eqn{(x, y) \to (1 -
#' a x^2 + y, b x)}{(x, y) -> (1 - a x^2 + y, b x)}:
#'
#' ```
#' function Jf(a, b, x, y)
#'   return -2 * a * x, 1,   -- d f1 / dx, d f1 / dy
#'          b,          0    -- d f2 / dx, d f2 / dy
#' end
#' ```
#'
#' [model_jacobian()] gives it as that matrix; comparing it with
#' `model_jacobian(m, par, var, numeric = TRUE)` checks a hand-written `Jf`.
#'
#' @section Maps and flows:
#' A `type` that begins with `"C"` (such as `"C"` or `"Continuous"`) marks a
#' continuous-time flow: `f` returns the time derivative \eqn{dx/dt} of each
#' variable. Any other type (by convention `"D"`) marks a discrete map: `f`
#' returns the next state. The two are used differently:
#' \itemize{
#'   \item maps: [trajectory()] with `steps`, [basin()] (maps of two
#'     variables), [find_cycle()], [find_cycles()], [lyapunov()] with
#'     `steps`, [bifurcation()], [period_map()], [lyapunov_map()];
#'   \item flows: [trajectory()] with `time`, `step` and one of the steppers
#'     of [ode_methods()], and [lyapunov()] and [lyapunov_map()] with `time`
#'     and `step`. The analyses of maps refuse a flow.
#' }
#'
#' @section Random numbers:
#' Every model has a random-number generator of its own (GSL's Tausworthe
#' generator `taus`), which the script draws from with these globals:
#'
#' | function | draws | arguments must be |
#' |:---|:---|:---|
#' | `runif()` | uniform on \[0, 1) | (none) |
#' | `rnorm()` | standard normal | (none) |
#' | `rpois(mu)` | Poisson with mean `mu` | `0 <= mu <= 4e9` |
#' | `rlaplace(a)` | Laplace with width `a` | `a >= 0` |
#' | `rexponential(mu)` | exponential with mean `mu` | `mu >= 0` |
#' | `rbeta(a, b)` | beta with shapes `a` and `b` | `a > 0`, `b > 0` |
#' | `rlognormal(zeta, sigma)` | log-normal: its log is normal with mean `zeta` and sd `sigma` | `sigma >= 0` |
#' | `rlogistic(a)` | logistic with scale `a` | `a >= 0` |
#' | `rpareto(a, b)` | Pareto with exponent `a` and scale `b` (never below `b`) | `a > 0`, `b >= 0` |
#' | `setSeed(s)` | nothing: seeds the generator with `s` truncated to an integer | a number |
#'
#' The distributions' arguments must also be finite. An argument that is
#' missing or not a number reads as 0 (so `rpois()` always gives 0, and
#' `rbeta()` is an error); further arguments are ignored (`rnorm(5)` is a
#' standard normal). An argument outside its range is an error of the
#' script that names the function and the argument, such as "rbeta: 'a'
#' must be a finite number above 0, not -1".
#'
#' From R, [model_seed()] seeds a model's generator. [trajectory()],
#' [basin()] and the sweeps compute on copies of the model whose generators
#' are seeded from their `seed` argument or, without one, from R's
#' generator, so that [set.seed()] makes them reproducible; every point of a
#' sweep has its own stream. Lua's `math.random` is a separate generator
#' that none of this seeds: use the functions above for reproducible
#' results.
#'
#' @section Errors:
#' A script that fails to load gives an R error with the reason: Lua's
#' syntax error and its line, a global that is missing or of the wrong type,
#' a name given twice, or a function that takes another number of
#' arguments than it is given. `os.exit()`, which would end R, is an error
#' of the script where it is called. An error raised while a function runs (by Lua, by
#' a random-number function, or by the script's own `error()`) becomes an R
#' error with the script's line and message, as does a result of the wrong
#' count or type. The model stays usable after any of them. In a
#' [trajectory()] the error says at which step it happened and is a
#' condition of class `rozuz_trajectory_error`, whose `states` hold the
#' states computed before it; the sweeps mark the points at which the script
#' failed and warn once (see their help pages). These errors are of class
#' `rozuz_script_error`, with the script's message and line as the fields
#' `script_message` and `line` (see the Errors section of [Rozuz-package]).
#'
#' @section Interrupts:
#' Ctrl-C stops any call within about a second, a script caught in a loop of
#' its own (such as `while true do end` in `f`) included: the call raises
#' R's interrupt condition and returns nothing, and the model stays usable.
#' The model keeps the Lua globals and the generator's position the script
#' had reached, except under LuaJIT when a loop compiled to machine code had
#' to be abandoned: the model then reloads its script on its next use, with
#' fresh globals and a freshly seeded generator. What a step-wise call
#' (trajectory, basin, sweep) had computed is dropped. The Interrupts
#' section of [model()] gives the details.
#'
#' @section Forced systems:
#' A non-autonomous system, whose field depends on time, declares itself with
#' the global `forced = true` (a boolean: `false`, or no `forced`, leaves
#' the model autonomous; any other value is refused at load). Every function
#' of the script (`f`, `Jf`, `g`, `Jg`) then receives the clock as its first
#' argument, before the parameters: the time `t` for a flow, the step number
#' `n` for a map (whose `f` maps the state at step `n` to the one at step
#' `n + 1`). The forced Duffing oscillator
#' \eqn{x'' + \delta x' + \alpha x + \beta x^3 = \gamma \cos(\omega t)}{x'' + delta x' + alpha x + beta x^3 = gamma cos(omega t)},
#' shipped as `model_example("forced_duffing")`, reads
#' \preformatted{
#' name = "forced_duffing"
#' description = "forced Duffing oscillator"
#' type = "C"
#' forced = true
#' parameters = {"delta", "alpha", "beta", "gamma", "omega"}
#' variables = {"x", "v"}
#' function f(t, delta, alpha, beta, gamma, omega, x, v)
#'   return v, -delta * v - alpha * x - beta * x * x * x + gamma * math.cos(omega * t)
#' end
#' function Jf(t, delta, alpha, beta, gamma, omega, x, v)
#'   return 0,                         1,
#'          -alpha - 3 * beta * x * x, -delta
#' end
#' }
#' The clock is the one of the result's `time`: in [trajectory()] the first
#' state kept is at time 0 (step 0), or at `times[1]` with error-controlled
#' steps, and a `transient` runs over the times before it, so the start
#' point `var` is the state at `-transient` (`times[1] - transient`).
#' [model_f()] and [model_jacobian()] evaluate a forced model at time 0. A
#' forced model takes the ordinary path of one evaluation per call from C
#' (the compiled batch loops of LuaJIT pass no time); an autonomous one pays
#' nothing for the feature. The analyses of autonomous systems ([basin()],
#' [find_cycle()], [find_cycles()], [lyapunov()], [lyapunov_map()],
#' [bifurcation()], [period_map()], [cobweb()]) refuse a forced model.
#'
#' @name rozuz-scripts
#' @aliases model-scripts
#' @seealso [model()], [model_f()], [model_jacobian()], [model_seed()],
#'   [model_example()] for the shipped scripts (their files are a good start:
#'   `file.show(model_example("henon"))`).
#' @examples
#' # A map with its Jacobian: the Henon map
#' henon <- model('
#'   name = "henon"
#'   description = "Henon map (x, y) -> (1 - a x^2 + y, b x)"
#'   type = "D"
#'   parameters = {"a", "b"}
#'   variables = {"x", "y"}
#'   function f(a, b, x, y) return 1 - a * x * x + y, b * x end
#'   function Jf(a, b, x, y)
#'     return -2 * a * x, 1,
#'            b,          0
#'   end
#' ')
#' p <- c(a = 1.4, b = 0.3)
#' model_f(henon, p, c(x = 0.5, y = 0.1))
#' model_jacobian(henon, p, c(x = 0.5, y = 0.1))                  # row by row
#' model_jacobian(henon, p, c(x = 0.5, y = 0.1), numeric = TRUE)  # agrees
#'
#' # A flow: the harmonic oscillator x' = y, y' = -w^2 x, of period 2 at w = pi
#' osc <- model('
#'   name = "oscillator"
#'   description = "harmonic oscillator"
#'   type = "C"
#'   parameters = {"w"}
#'   variables = {"x", "y"}
#'   function f(w, x, y) return y, -w * w * x end
#'   function Jf(w, x, y) return 0, 1, -w * w, 0 end
#' ')
#' tr <- trajectory(osc, c(w = pi), c(x = 1, y = 0), time = 2, step = 0.01)
#' tail(tr$states, 1)          # back at (1, 0) after one period
#'
#' # Random numbers from the model's own generator
#' walk <- model('
#'   name = "walk"
#'   description = "a Gaussian random walk"
#'   type = "D"
#'   parameters = {"sigma"}
#'   variables = {"x"}
#'   function f(sigma, x) return x + sigma * rnorm() end
#' ')
#' model_seed(walk, 1); a <- model_f(walk, 0.1, 0)
#' model_seed(walk, 1); b <- model_f(walk, 0.1, 0)
#' identical(a, b)
#' trajectory(walk, c(sigma = 0.1), c(x = 0), steps = 5, seed = 42)$states
#'
#' # What errors look like
#' bad <- model('
#'   name = "bad"
#'   description = "fails above 1"
#'   type = "D"
#'   parameters = {"r"}
#'   variables = {"x"}
#'   function f(r, x)
#'     if x > 1 then error("x has left [0, 1]") end
#'     return r * x
#'   end
#' ')
#' tryCatch(model_f(bad, 2, 3), error = conditionMessage)
#' e <- tryCatch(trajectory(bad, 2, 0.1, steps = 10), error = identity)
#' conditionMessage(e)
#' e$states                    # the states before the failing step
#' model_f(bad, 2, 0.25)       # the model is still usable
#' tryCatch(model('name = "x" description = "" type = "D"
#'   parameters = {} variables = {"x"} function f(x) return x +  end'),
#'   error = conditionMessage)
#'
#' # A forced system: the chaotic Duffing oscillator, sampled once a period
#' duffing <- model(file = model_example("forced_duffing"))
#' p <- c(delta = 0.3, alpha = -1, beta = 1, gamma = 0.5, omega = 1.2)
#' period <- 2 * pi / 1.2
#' st <- trajectory(duffing, p, c(x = 1, v = 0), times = period * 0:200,
#'                  rtol = 1e-8, atol = 1e-8)
#' plot(st, phase = c("x", "v"), type = "p", pch = 16, cex = 0.5)
NULL
