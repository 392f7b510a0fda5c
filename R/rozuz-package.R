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
#' a script becomes an R error of the form
#' `"[tarnlib error: lua runtime error] 7: message"`, the number being the
#' line of the script.
#'
#' Ctrl-C stops any call within about a second, a script caught in a loop of
#' its own included, and leaves the session and the model usable; the
#' Interrupts section of [model()] says what an interrupted call leaves
#' behind.
#'
#' @section Memory:
#' Before it allocates anything, every call whose result grows with the
#' counts it is given ([trajectory()], [basin()], [bifurcation()],
#' [period_map()], [lyapunov()], [lyapunov_map()], [find_cycles()]) estimates
#' the memory it will need at its peak and refuses, with an error of class
#' `rozuz_size_error` that gives the estimate and the limit, when that
#' exceeds the limit: by default 80% of the memory the system has available
#' (on Linux `MemAvailable` in `/proc/meminfo`, on macOS the physical memory;
#' no limit where neither is known). Set the limit in bytes with
#' `options(rozuz.memory_limit = 8e9)`, or lift it with `Inf`.
#'
#' @keywords internal
"_PACKAGE"
