#' Rozuz: dynamical systems written as Lua scripts
#'
#' Write a discrete map or a continuous flow as a short Lua script and study
#' it from R. Load a script with [model()] (or start from one of
#' [model_example()]), evaluate it with [model_f()], [model_g()] and
#' [model_jacobian()], and seed its random numbers with [model_seed()].
#'
#' Scripts run in LuaJIT 2.1 when the package was built against it, otherwise
#' in Lua 5.1; both give the same results and error messages. A failure inside
#' a script becomes an R error of the form
#' `"[tarnlib error: lua runtime error] 7: message"`, the number being the
#' line of the script.
#'
#' @keywords internal
"_PACKAGE"
