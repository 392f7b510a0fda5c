#' Rozuz: dynamical systems written as Lua scripts
#'
#' Write a discrete map or a continuous flow as a short Lua script and study
#' it from R. Load a script with [model()] (or start from one of
#' [model_example()]), evaluate it with [model_f()], [model_g()] and
#' [model_jacobian()], and seed its random numbers with [model_seed()].
#' Then study it: [trajectory()] iterates a map or integrates a flow with one
#' of the nine steppers of [ode_methods()]; [basin()] computes the basins of
#' attraction of a two-variable map; [find_cycle()] and [find_cycles()] find
#' periodic cycles and their stability; [lyapunov()] and [lyapunov_map()]
#' estimate Lyapunov exponents; [bifurcation()] and [period_map()] sweep one or
#' two parameters. Sweeps run on a `parallel` cluster with `cl =`.
#' [equilibria()] finds a flow's equilibria and a map's fixed points with
#' their eigenvalues and stability types; [phase_plane()] draws a planar
#' flow's nullclines, direction field, equilibria and trajectories.
#'
#' [rozuz-scripts] tells how to write a model script: its globals, the
#' order of the arguments, the layout of a Jacobian, the random-number
#' functions, maps and flows, and what errors look like.
#' `demo("rozuz", package = "Rozuz")` is a tour of the analyses.
#'
#' Random numbers follow R's conventions. [trajectory()], [basin()] and the
#' sweeps ([bifurcation()], [period_map()], [lyapunov_map()]) compute on
#' copies of the model, and take a `seed`: given, the result is
#' reproducible; without one, the copy is seeded from R's generator, so that
#' [set.seed()] makes a session reproducible and two calls give two
#' realisations. Every point of a sweep has its own stream, derived from that
#' one seed and the point's place, so that serial and cluster runs agree.
#' Deterministic models give the same results whatever the seed.
#'
#' Scripts run in LuaJIT 2.1 when the package was built against it, otherwise
#' in Lua 5.1; both give the same results and error messages. A failure inside
#' a script becomes an R error whose message is Lua's, such as
#' `"7: attempt to call global 'prnt' (a nil value)"`, the number being the
#' line of the script (see Errors below).
#'
#' Ctrl-C stops any call within about a second, a script caught in a loop of
#' its own included, and leaves the session and the model usable; the
#' Interrupts section of [model()] says what an interrupted call leaves
#' behind.
#'
#' @section Errors:
#' Every error the package raises is a condition (made with
#' [rlang::abort()]) of class `rozuz_error` and one of these subclasses, so
#' that `tryCatch(..., rozuz_script_error = function(e) ...)` catches one
#' kind; the condition's call is the call of the package's function that you
#' made.
#' * `rozuz_argument_error`: an argument the function cannot use.
#' * `rozuz_script_error`: the model's script failed (it does not compile, it
#'   breaks the script contract, or it raised an error while it ran). Fields:
#'   `script_message`, what the script or Lua said; `line`, the line of the
#'   script it names (`NA` when it names none); `kind`, the core's name for
#'   the failure (`"lua syntax error"`, `"lua runtime error"`, `"malformed
#'   model"` or `"inconsistent state"`).
#' * `rozuz_trajectory_error`: a step of [trajectory()] failed. Fields:
#'   `states`, the states computed before it, and `step` (`NA` in the
#'   transient). When the script failed it is also a `rozuz_script_error`
#'   with `script_message` and `line`; a stepper that cannot go on (an
#'   implicit equation left unsolved) is not.
#' * `rozuz_size_error`: the result would not fit in memory (see Memory).
#'   Fields: `needed` and `limit`, in bytes (`NA` when the core ran out of
#'   memory without an estimate).
#' * `rozuz_cluster_error`: the cluster given as `cl` cannot run the sweep,
#'   for instance because its workers lack the package. Field: `workers`,
#'   their numbers, where known. A script error on a worker is raised as a
#'   script error.
#'
#' Other failures of the core (a method that cannot go on) are of class
#' `rozuz_error` alone, with `kind` `"algorithm failed"`. Messages are shown
#' as they are, so that a script's message reaches R unchanged. Ctrl-C is R's
#' own `interrupt` condition, never an error.
#'
#' @section Memory:
#' Before it allocates anything, every call whose result grows with the
#' counts it is given ([trajectory()], [basin()], [bifurcation()],
#' [period_map()], [lyapunov()], [lyapunov_map()], [find_cycles()]) estimates
#' the memory it will need at its peak and refuses, with an error of class
#' `rozuz_size_error` that gives the estimate and the limit, when that
#' exceeds the limit: by default 80% of the memory the process can get, the
#' least of the memory the system has available (on Linux `MemAvailable` in
#' `/proc/meminfo`, on macOS the physical memory), what is left under the
#' address-space limit (`ulimit -v`, "Max address space" in
#' `/proc/self/limits`) and what is left under the memory limit of the
#' process's control group or of a group above it (`memory.max` of cgroup
#' v2, `memory.limit_in_bytes` of v1), as under a Slurm job or in a
#' container; no limit where none is known. Set the limit in bytes with
#' `options(rozuz.memory_limit = 8e9)`, or lift it with `Inf`.
#'
#' @section Argument names:
#' One name means one thing in every function that takes it.
#' * `m`, `par`: the model made by [model()] and its parameter values, matched
#'   by name (an unnamed vector in model order); every function.
#' * `var`: the start state, matched by name like `par`: [model_f()],
#'   [model_g()], [model_jacobian()] (the state evaluated at),
#'   [trajectory()], [cobweb()], [find_cycle()] (the start of the search),
#'   [lyapunov()], [lyapunov_map()], [bifurcation()], [period_map()].
#' * `steps`: a map's number of steps kept, drawn or averaged over:
#'   [trajectory()], [cobweb()], [lyapunov()], [lyapunov_map()].
#' * `time`, `step`: a flow's length of time and its fixed step size:
#'   [trajectory()], [lyapunov()], [lyapunov_map()].
#' * `times`: a flow's output times, at which [trajectory()] reports the
#'   states exactly (with error-controlled steps, or fixed ones with `step`).
#' * `rtol`, `atol`: the relative and absolute bounds on each error-controlled
#'   step's local error estimate: [trajectory()] with `times`.
#' * `transient`: steps (maps) or time (flows) run first and discarded; what
#'   is kept or measured starts from the state it reaches: [trajectory()],
#'   [cobweb()], [lyapunov()], [lyapunov_map()], [bifurcation()],
#'   [period_map()].
#' * The time origin: the times of a result count from the end of the
#'   `transient`, the state it reaches being at \eqn{t = 0} (with `times`,
#'   at `times[1]`), and a forced model's clock reads the same, its transient
#'   running before 0: [trajectory()], [poincare()] (its crossing times).
#' * `settle`: [basin()]'s iterations an orbit is given to settle (it may
#'   leave the rectangle during them, and a new attractor is traced after
#'   them). It is not a transient: nothing is run first and discarded.
#' * `keep`: the states kept at each parameter value of [bifurcation()].
#' * `cells`: the grid cells per side of [basin()], one number or two.
#' * `guesses`: the start guesses per side of [find_cycles()]'s grid.
#' * `residual_tol`: the bound on the residual \eqn{|F^k(x) - x|} (summed
#'   over the components) at which a cycle search has converged:
#'   [find_cycle()], [find_cycles()].
#' * `same_tol`: the distance below which two points are the same cycle
#'   point: [find_cycles()].
#' * `return_tol`: the distance within which a state counts as returned to an
#'   earlier one: [period_map()].
#' * `period`: a cycle's period, in steps of a map: [find_cycle()],
#'   [find_cycles()]. `forcing_period` is a time: the period over which
#'   [stroboscopic_map()] advances a forced flow.
#' * `plane`, `offset`, `direction`: a section \eqn{a \cdot x = c}{a.x = c}
#'   of a flow (coefficients named by variable, the offset c) and the
#'   direction of the crossings counted: [poincare()], [return_map()].
#' * `crossings`: the number of crossings of the section kept: [poincare()].
#' * `max_iter` (the root finder's iterations: [find_cycle()],
#'   [find_cycles()]), `max_period` ([period_map()]), `attractor_span` and
#'   `tries` ([basin()]).
#' * `method`: a flow's stepper, one of [ode_methods()] ([trajectory()],
#'   [poincare()], [return_map()], [stroboscopic_map()]; with `times`, one of
#'   [adaptive_methods()];
#'   [lyapunov()] and [lyapunov_map()] take the explicit ones); for [basin()]
#'   the algorithm, `"fast"` or `"slow"`.
#' * `vary`, `values`: the swept parameters and their values: [bifurcation()],
#'   [period_map()], [lyapunov_map()].
#' * `vary`, `range`: the parameter a branch is followed in and the interval
#'   it is followed over: [continuation()], [continuation_curve()] (the
#'   second parameter of a curve); `points`: the most points of a branch.
#' * `seed`: `NULL` or a whole number seeding the random numbers a script
#'   draws in the copy of the model a call computes on (every point of a sweep
#'   its own stream derived from it): [trajectory()], [basin()],
#'   [bifurcation()], [period_map()], [lyapunov_map()], [poincare()]; [model_seed()] seeds
#'   the model itself.
#' * `progress`: `TRUE` or `FALSE` to show a progress bar or not, `NA` for
#'   one in interactive sessions: [trajectory()], [basin()], [lyapunov()] (over
#'   a map's steps and a flow's time), [lyapunov_map()], [bifurcation()], [period_map()],
#'   [find_cycles()], [poincare()].
#' * `cl`: `NULL` to run here, a cluster from [parallel::makeCluster()], a
#'   number of local workers, `"future"` (the current `future::plan()`) or
#'   `"mirai"` (the daemons of `mirai::daemons()`), over which independent pieces of work are
#'   spread with a result identical to the serial one ([rozuz-clusters]): the
#'   parameter values of [bifurcation()], [period_map()] and
#'   [lyapunov_map()], the guesses of [find_cycles()]. [lyapunov()] has no
#'   `cl`: one orbit is one sequence of steps, with no independent parts.
#'   [basin()] has none either: the fast method labels cells with the labels
#'   of the cells earlier orbits met, and the slow one labels the cells
#'   of an orbit's track, so cut into tiles the picture would differ from the
#'   one computed whole; the picture has no parameter values to sweep.
#' * `xlim`, `ylim`, `box`: the ranges of the start guesses of [equilibria()]
#'   (`box` a list of them named by variable, for more variables) and of the
#'   picture of [phase_plane()].
#' * `boundary_tol`: the relative distance from the stability boundary (the
#'   imaginary axis, the unit circle) within which an eigenvalue is on it and
#'   its point degenerate: [equilibria()].
#' * `arrows`: the arrows per side of [phase_plane()]'s direction field.
#' * [equilibria()] takes `guesses`, `residual_tol` (for a flow the residual
#'   is \eqn{|f(x)|}, summed), `max_iter`, `same_tol`, `period`, `progress`
#'   and `cl` as [find_cycles()] does; [phase_plane()] takes `var` (a matrix
#'   of starts, one per row), `time`, `step` and `method` as [trajectory()]
#'   does, `guesses` for its equilibria, and `cells`, the grid cells per side
#'   over which it traces the nullclines.
#' * `box`, `samples`, `sampler`, `control`: a region of state space (a named
#'   list of ranges of every variable), the number of random starts in it, a
#'   function giving the starts instead, and the counts of the recurrence
#'   finder: [attractors()], [basin_fractions()], [attractor_continuation()],
#'   and [basin()] with `method = "recurrences"`, which takes `cl` too (each
#'   cell there is labelled by its own centre's orbit).
#'
#' @keywords internal
"_PACKAGE"
