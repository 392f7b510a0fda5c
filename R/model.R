#' Load a model script
#'
#' A model is a dynamical system written as a short Lua script: a discrete map
#' or the vector field of a continuous flow. The script defines the globals
#' `name`, `description` and `type` (strings; a type beginning with `"C"` marks
#' a continuous-time flow), the tables `parameters` and `variables` (their
#' names, in order) and the function `f`, and optionally the inverse map `g`
#' and the Jacobians `Jf` and `Jg`. Every function receives the parameter
#' values followed by the state values and returns the components of its
#' result (a Jacobian: its entries row by row, row `r` holding the derivatives
#' of component `r`). A function that returns more or fewer values than that
#' (one per variable; \eqn{n^2} for a Jacobian) is an error that gives both
#' counts. Every name stands for one value: a name given twice, or both as a
#' parameter and as a variable, is refused at load with that name. Each of
#' `f`, `g`, `Jf` and `Jg` that the script defines must take the arguments it
#' is called with, one per parameter and variable (and the clock first in a
#' forced model): one that takes another number, which would read them
#' shifted, is refused at load with both counts. A vararg function
#' (`function f(...)`) takes any number beyond the ones it names.
#'
#' Scripts run with Lua's standard libraries and may draw random numbers from
#' a generator of the model's own through the globals `runif()`, `rnorm()`,
#' `rpois(mu)`, `rlaplace(a)`, `rexponential(mu)`, `rbeta(a, b)`,
#' `rlognormal(zeta, sigma)`, `rlogistic(a)` and `rpareto(a, b)`, seeded with
#' `setSeed(s)` or [model_seed()].
#'
#' An argument outside a distribution's domain (not finite, a negative
#' scale, a shape or Pareto exponent that is not positive, a Poisson mean
#' above 4e9) is an error of the script that names the function and the
#' argument.
#'
#' A script that fails to load is reported with the reason: the script's own
#' error message and line, or the global that is missing or of the wrong type.
#' A `text` that is the path of an existing file, and fails to load as a
#' script, is an error that says to give it as `file`.
#'
#' `os.exit()` would end R with the script: in a script it is an error of
#' the script, raised where it is called (the rest of Lua's standard
#' libraries is the script's to use).
#' A script whose recursion through C functions (such as `string.gsub` with a
#' function, or coroutines) overflows the C stack gets an error; under LuaJIT,
#' which has no limit of its own there, the model is then refused and must be
#' loaded again.
#'
#' A model object keeps its script: one restored with [readRDS()] or received
#' by another R process reloads itself on first use (with a freshly seeded
#' generator). Trajectories and basins run on a copy made by running the
#' script again, so a script must define the same model each time it runs:
#' a copy or a reload whose type, parameters or variables differ from the
#' original's (a top level that reads a file, the environment or the clock)
#' is refused with an error that shows both, and a script that fails as it
#' runs again gives its own error message. A script that can change nothing
#' from one call to the next (it never draws random numbers, its functions
#' change no global, upvalue or table, and it uses neither `io` nor
#' `os`) has the copy of one call kept for the next, which then starts at
#' once, as a fresh copy would.
#'
#' @section Interrupts:
#' Ctrl-C stops every call of the package within about a second, including
#' one whose script is caught in a loop of its own (such as `while true do
#' end` in `f`): the call raises R's interrupt condition and returns nothing,
#' and the model stays usable. A script's loop is stopped by a Lua hook,
#' which raises the Lua error "interrupted" inside the script (a script that
#' catches errors with `pcall` is stopped all the same); the model keeps its
#' Lua globals and its generator's position from where the script was
#' stopped. Under LuaJIT a loop that has been compiled to machine code calls
#' no hook; after a third of a second the call is then abandoned and the
#' model's Lua state dropped: on its next use the model reloads its script,
#' so its Lua globals and its generator start afresh, as in a copy (the
#' dropped state's memory is not reclaimed). Step-wise computations
#' (trajectories, basins, sweeps) are dropped with the interrupted call;
#' what earlier batches computed is not returned.
#'
#' @param text The script, a character string (a character vector is joined
#'   with newlines, as [readLines()] gives it).
#' @param file The path of a script file, instead of `text`.
#' @return An object of class `rozuz_model`.
#' @seealso [rozuz-scripts] for how to write a script, [model_example()] for
#'   the shipped models, [model_f()] to evaluate.
#' @examples
#' m <- model(file = model_example("henon"))
#' m
#' logistic <- model('
#'   name = "logistic"
#'   description = "the logistic map x -> r x (1 - x)"
#'   type = "D"
#'   parameters = {"r"}
#'   variables = {"x"}
#'   function f(r, x) return r * x * (1 - x) end
#' ')
#' model_f(logistic, par = c(r = 4), var = c(x = 0.25))
#' @export
model <- function(text, file) {
  if (missing(text) == missing(file))
    stopf("give the script either as 'text' or as 'file'")
  if (!missing(file)) {
    check_string(file, "file")
    if (!file.exists(file)) stopf("cannot find the model file '%s'", file)
    text <- readChar(file, file.info(file)$size, useBytes = TRUE)
  } else {
    if (!is.character(text) || length(text) < 1L || anyNA(text))
      stopf("'text' must be a character string holding a model script")
    text <- paste(text, collapse = "\n")
  }
  new_model(text, path_given = missing(file))
}

# `path_given`: the script came as `text`, which may be a file's path given
# by mistake; that is said when the load fails.
new_model <- function(script, path_given = FALSE) {
  ptr <- rz(tryCatch(.Call(C_rozuz_model_alloc, script), rozuz_failure = function(f) {
    if (path_given && is_file_path(script))
      stopf("'text' is the path of a file, not a script: to load it, use model(file = \"%s\")",
            script)
    report_failure(f, explain_load_error(f))
  }))
  handle <- new.env(parent = emptyenv())
  handle$ptr <- ptr
  infos <- rz(.Call(C_rozuz_model_getInfos, ptr))
  structure(
    list(
      name = infos[[1L]][1L],
      description = infos[[1L]][2L],
      type = infos[[1L]][3L],
      has_g = infos[[2L]][1L] == 1L,
      has_Jf = infos[[2L]][2L] == 1L,
      forced = .Call(C_rozuz_model_isForced, ptr),
      parameters = infos[[4L]],
      variables = infos[[5L]],
      script = script,
      handle = handle
    ),
    class = "rozuz_model"
  )
}

# One line naming a file (not a folder) that exists.
is_file_path <- function(text) {
  !grepl("\n", text, fixed = TRUE) && nzchar(trimws(text)) &&
    isTRUE(file.exists(text)) && !isTRUE(dir.exists(text))
}

# The binding's failure names the status, then (when the core knows it) what
# the script did wrong: its own error message or the global at fault.  Gives
# the text R shows.
explain_load_error <- function(f) {
  detail <- f$said
  if (identical(f$status, "inconsistent state")) {
    paste0(f$status, "\nThe script raised an error while it ran for the first time",
           if (nzchar(detail)) paste0(": ", detail) else ".")
  } else if (identical(f$status, "malformed model")) {
    paste0(f$status, "\n", if (nzchar(detail)) paste0(detail, ". ") else "",
           "A model script must define the tables 'parameters' and 'variables' (sequences of ",
           "names), the function 'f' and the strings 'name', 'description' and 'type'.")
  } else {
    f$text
  }
}

# The live handle of a model, reloaded from the script when the object came
# back from a saved session (its external pointer is then NULL).  Fields are
# read with .subset2(): `$` on a classed list first looks for a method.
model_ptr <- function(m) {
  check_model(m)
  h <- .subset2(m, "handle")
  if (!.Call(C_rozuz_handle_isValid, h$ptr)) {
    ptr <- rz(fresh_model_ptr(m))
    check_same_model(m, rz(.Call(C_rozuz_model_getInfos, ptr)))
    h$ptr <- ptr
  }
  h$ptr
}

# A script whose top level reads a file, the environment or the clock can
# define another model when it runs again; the object's names would then
# not fit the values the model reads and writes.
check_same_model <- function(m, infos) {
  fields <- list(type = infos[[1L]][3L], parameters = infos[[4L]], variables = infos[[5L]])
  for (what in names(fields)) {
    had <- .subset2(m, what)
    has <- fields[[what]]
    if (!identical(has, had)) {
      show <- function(x) if (what == "type") sprintf('"%s"', x) else sprintf("(%s)", paste(x, collapse = ", "))
      stopf(paste("the model's script defined another model when it ran again to reload it:",
                  "%s %s instead of %s (its top level must not depend on files, the environment",
                  "or the time)"), what, show(has), show(had))
    }
  }
}

check_model <- function(m) {
  if (!inherits(m, "rozuz_model")) stopf("'m' must be a model made by model()")
}

is_flow <- function(m) startsWith(.subset2(m, "type"), "C")

#' @export
print.rozuz_model <- function(x, ...) {
  cat("<rozuz model> ", x$name, "\n", sep = "")
  if (nzchar(x$description))
    cat(strwrap(x$description, indent = 2L, exdent = 2L), sep = "\n")
  cat("  type:       ", if (is_flow(x)) "flow" else "map",
      " (\"", x$type, "\")\n", sep = "")
  cat("  parameters: ", if (length(x$parameters)) paste(x$parameters, collapse = ", ") else "none",
      "\n", sep = "")
  cat("  variables:  ", if (length(x$variables)) paste(x$variables, collapse = ", ") else "none",
      "\n", sep = "")
  fns <- c("f", if (x$has_g) "g", if (x$has_Jf) "Jf")
  how <- tryCatch(jacobian_default(x), rozuz_error = function(e) "")
  cat("  functions:  ", paste(fns, collapse = ", "),
      switch(how, auto = "  (Jacobian by automatic differentiation)",
             numeric = "  (Jacobian by finite differences)"), "\n", sep = "")
  if (isTRUE(x$forced))
    cat("  forced:     its functions take the ", if (is_flow(x)) "time" else "step number",
        " first\n", sep = "")
  invisible(x)
}

#' Example model scripts
#'
#' The package ships a few model scripts to start from: `logistic` (the
#' logistic map), `henon` (the Hénon map), `lorenz` and `rossler` (the Lorenz
#' and Rössler flows), `noisy_logistic` (a logistic map with Gaussian noise
#' drawn from the model's generator), `duffing` (a two-variable map with two
#' coexisting stable fixed points) and `forced_duffing` (the forced Duffing
#' oscillator, a flow whose field depends on time; see the Forced systems
#' section of [rozuz-scripts]).
#'
#' @param name The name of a model, or missing to list them.
#' @return The path of the script file, or the names of all shipped models.
#' @examples
#' model_example()
#' m <- model(file = model_example("lorenz"))
#' m
#' cat(readLines(model_example("henon")), sep = "\n")
#' @export
model_example <- function(name) {
  dir <- system.file("models", package = "Rozuz")
  all <- sub("\\.lua$", "", list.files(dir, pattern = "\\.lua$"))
  if (missing(name)) return(all)
  check_string(name, "name")
  if (!name %in% all)
    stopf("no example model '%s'; the examples are %s", name, quote_names(all))
  file.path(dir, paste0(name, ".lua"))
}

#' Evaluate a model
#'
#' `model_f()` evaluates the map or vector field `f` of a model, `model_g()`
#' its inverse map `g`, and `model_jacobian()` the Jacobian matrix of `f`:
#' by default the one the analyses take (see below), or from the script's
#' `Jf` (`method = "script"`), by automatic differentiation (`"auto"`) or by
#' forward differences (`"numeric"`).
#' `model_seed()` seeds the random-number generator that the script draws
#' from, so that stochastic models can be rerun. It is the generator of `m`
#' itself, used by the functions that evaluate `m` directly ([model_f()],
#' [model_jacobian()], [find_cycle()], [lyapunov()]); [trajectory()],
#' [basin()] and the sweeps compute on copies of the model whose generators
#' they seed from their own `seed` argument.
#'
#' Parameters and state values are numeric vectors matched by name to the
#' model's names; an unnamed vector is taken in the model's order.
#'
#' An error that the script raises while it is evaluated becomes an R error
#' whose message is the script's own, after the line where it was raised when
#' Lua gives one (`"7: x must stay below one"`); a message raised with no
#' position, such as `error(msg, 0)`, `error(msg, 2)` in `f` itself, or a call
#' of a function the script has set to `nil`, comes whole.
#'
#' Forward differences use the step \eqn{h = 2^{-26}} for a component below 1
#' and \eqn{h = x \cdot 2^{-26}} otherwise; they keep about half the digits.
#'
#' A map made from a flow ([return_map()], [stroboscopic_map()]) has a
#' Jacobian of its own, which the default `method` gives and every analysis
#' takes (its `jacobian` is then `"variational"`): the derivative of the
#' integration, from the flow's variational equations integrated with the
#' map's own steps and, for a return map, corrected for the crossing time,
#' which moves with the start. It is exact to the integration. `"numeric"`
#' gives central differences of the map instead; `"auto"` is refused, the
#' map having no script of its own to differentiate.
#'
#' @section Automatic Jacobians: `method = "auto"` evaluates `f` once on dual
#'   numbers, each carrying a value and its derivatives with respect to every
#'   variable, so the Jacobian is exact to rounding, at about the cost of a
#'   few evaluations. The arithmetic operators, comparisons (on the values,
#'   so branches follow the plain map) and the `math` library (`sin`, `exp`,
#'   `log`, `sqrt`, `pow`, `^`, `abs`, `floor`, `min`, `max`, `atan2`,
#'   `fmod`, ...) know the derivatives; `floor()` and `ceil()` give plain
#'   numbers (derivative 0) and `abs()` takes the right derivative at 0. The
#'   script's top level runs twice more for this, in an environment of its
#'   own whose `math` is that library, so functions bound at load
#'   (`local sin = math.sin`) see it too; its globals are its own. Random
#'   draws inside `f` are plain numbers, the same ones one evaluation of `f`
#'   draws: the derivative is that of one realisation, and the generator is
#'   left where one evaluation leaves it.
#'
#'   Where the duals cannot follow the script the call is an error that says
#'   why: a variable handed to a library function that has no derivative rule
#'   (`string.rep(s, x)`), turned into text (`tostring`, `string.format`,
#'   `..`), used as a table key, a result that is not a number, or values
#'   that differ from those of `f` (a test `x == c`, which under Lua 5.1
#'   never holds for a dual number). Under Lua 5.1 a variable also cannot be
#'   compared with a plain number (`x < 1`); under LuaJIT it can.
#'   `tonumber()` gives a variable back as it is, and `type()` calls it a
#'   number.
#'
#'   Along a variable that a quantity does not depend on, its derivative is
#'   an exact 0, even where what is applied to it has an infinite or
#'   undefined slope: `sqrt(x) + y` at `x = 0` has the derivative 1 along
#'   `y` (and `Inf` along `x`). A negative base with a variable exponent
#'   differentiates as a power in its base (`x^y` at `(-2, 2)`: -4 along
#'   `x`) and has no derivative along its exponent (`NaN`). Under LuaJIT the
#'   duals take at most 200 variables.
#'
#'   One rule decides the Jacobian that `model_jacobian()` gives by default,
#'   that [lyapunov()], [lyapunov_map()], [find_cycle()], [find_cycles()]
#'   and the implicit stepper `"gear2"` of [trajectory()] take, and that
#'   `print()` of the model names: the script's `Jf` when it has one; else
#'   forward differences for a forced model, a map made from a flow and a
#'   model of more variables than the duals take; else the automatic
#'   Jacobian, and forward differences at a state where the duals cannot
#'   follow the script (with one warning that says why).
#'
#' @param m A model made by [model()].
#' @param par The parameter values.
#' @param var The state.
#' @param method `NULL` (the default) for the Jacobian the analyses take
#'   (see Automatic Jacobians), `"script"` for the script's `Jf`, `"auto"`
#'   for automatic differentiation, `"numeric"` for forward differences; the
#'   last two need no `Jf`.
#' @param numeric The older way to ask for forward differences: `TRUE` is
#'   `method = "numeric"`, `FALSE` `method = "script"`.
#' @param seed A whole number (negative numbers wrap modulo \eqn{2^{32}}).
#' @return `model_f()` and `model_g()`: the image, named by the variables.
#'   `model_jacobian()`: an n x n matrix whose row `r` holds the derivatives of
#'   component `r`. `model_seed()`: `m`, invisibly.
#' @examples
#' m <- model(file = model_example("henon"))
#' p <- c(a = 1.4, b = 0.3)
#' model_f(m, p, c(x = 0.1, y = 0.2))
#' model_jacobian(m, p, c(x = 0.1, y = 0.2))
#' model_jacobian(m, p, c(x = 0.1, y = 0.2), method = "auto")
#' model_jacobian(m, p, c(x = 0.1, y = 0.2), method = "numeric")
#'
#' noisy <- model(file = model_example("noisy_logistic"))
#' model_seed(noisy, 42)
#' model_f(noisy, c(r = 3.7, sigma = 0.01), 0.5)
#' @export
model_f <- function(m, par, var) {
  if (missing(par) || missing(var)) return(model_f_checked(m, par, var))
  out <- .Call(C_rozuz_model_evaluate, m, par, var, 0L)
  if (is.double(out)) out else if (is.null(out)) model_f_checked(m, par, var)
  else report_failure(out)
}

# model_f() and its kin first try C_rozuz_model_evaluate, which matches the
# names itself and gives NULL unless all is in order (and the failure record
# of an evaluation that failed, raised here: no handler around the fast way); the *_checked
# functions are their longer way, which reloads a restored model and gives
# every error.
model_f_checked <- function(m, par, var) {
  out <- call_model(m, C_rozuz_model_f, par, var)
  names(out) <- .subset2(m, "variables")
  out
}

# f at `var`, or NULL where the script fails: for loops that mark the points
# that fail instead of raising an error, each of which would cost far more
# than the evaluation.
model_f_or_null <- function(m, par, var) {
  out <- .Call(C_rozuz_model_evaluate, m, par, var, 0L)
  if (is.double(out)) out
  else if (is.null(out)) tryCatch(model_f_checked(m, par, var), error = function(e) NULL)
}

#' @rdname model_f
#' @export
model_g <- function(m, par, var) {
  if (missing(par) || missing(var)) return(model_g_checked(m, par, var))
  out <- .Call(C_rozuz_model_evaluate, m, par, var, 1L)
  if (is.double(out)) out else if (is.null(out)) model_g_checked(m, par, var)
  else report_failure(out)
}

model_g_checked <- function(m, par, var) {
  check_model(m)
  if (!.subset2(m, "has_g")) stopf("model '%s' defines no inverse map 'g'", m$name)
  out <- call_model(m, C_rozuz_model_g, par, var)
  names(out) <- .subset2(m, "variables")
  out
}

#' @rdname model_f
#' @export
model_jacobian <- function(m, par, var, method = NULL, numeric = NULL) {
  method <- jacobian_method(method, numeric)
  if (is.null(method)) {
    check_model(m)
    if (!.subset2(m, "has_Jf")) return(model_jacobian_default(m, par, var))
    method <- "script"
  }
  kind <- if (method == "script") 2L else if (method == "numeric") 3L
  if (is.null(kind) || missing(par) || missing(var))
    return(model_jacobian_checked(m, par, var, method))
  out <- .Call(C_rozuz_model_evaluate, m, par, var, kind)
  if (is.double(out)) out else if (is.null(out)) model_jacobian_checked(m, par, var, method)
  else report_failure(out)
}

jacobian_methods <- c("script", "auto", "numeric")

# The method asked for, or NULL for the model's own choice.
jacobian_method <- function(method, numeric) {
  if (!is.null(numeric)) {
    check_flag(numeric, "numeric")
    if (!is.null(method)) stopf("give 'method' or 'numeric', not both")
    return(if (numeric) "numeric" else "script")
  }
  if (is.null(method)) return(NULL)
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !method %in% jacobian_methods)
    stopf("'method' must be one of %s", quote_names(jacobian_methods))
  method
}

# `method` "model": the model's own choice, as the analyses take it.
model_jacobian_checked <- function(m, par, var, method) {
  check_model(m)
  if (method == "script" && !.subset2(m, "has_Jf"))
    stopf("model '%s' defines no Jacobian 'Jf'; use method = \"auto\" or \"numeric\"", m$name)
  entry <- switch(method, script = , model = C_rozuz_model_Jf, auto = C_rozuz_model_AutoJf,
                  numeric = C_rozuz_model_NumJf)
  v <- call_model(m, entry, par, var)
  vars <- .subset2(m, "variables")
  matrix(v, length(vars), length(vars), byrow = TRUE, dimnames = list(vars, vars))
}

# A model without Jf: the automatic Jacobian, or differences (where the
# duals cannot follow the script, with the analyses' warning).
model_jacobian_default <- function(m, par, var) {
  ptr <- model_ptr(m)
  jacobian_begin(m, ptr)
  out <- model_jacobian_checked(m, par, var, "model")
  jacobian_taken(m, ptr)
  out
}

# The Jacobian the model's evaluations and analyses take: "script", "auto"
# or "numeric".
jacobian_default <- function(m) {
  if (.subset2(m, "has_Jf")) return("script")
  rz(.Call(C_rozuz_model_jacobianUsage, model_ptr(m), 0L))[[3L]]
}

# Which Jacobian an analysis on the model took, for its result: "script",
# "auto" or "numeric" (when the duals could not follow the script, with one
# warning that says why).  jacobian_begin() before the analysis.
jacobian_begin <- function(m, ptr) {
  if (!.subset2(m, "has_Jf")) .Call(C_rozuz_model_jacobianUsage, ptr, 1L)
  invisible()
}

jacobian_taken <- function(m, ptr) jacobian_verdict(m, list(jacobian_usage(m, ptr)))

# What the model at `ptr` took since jacobian_begin(): the counts and the
# reason of a refusal, which a chunk of a sweep returns with its results
# (NULL for a model with Jf).
jacobian_usage <- function(m, ptr) {
  if (.subset2(m, "has_Jf")) return(NULL)
  .Call(C_rozuz_model_jacobianUsage, ptr, 0L)
}

# The Jacobian the work of one or more copies of a model took, from their
# usages: "numeric" when any copy fell back (one warning, with the first
# reason), else "auto".  A map made from a flow takes the variational
# equations of the flow; a forced model takes differences, by design,
# without a warning.
jacobian_verdict <- function(m, usages) {
  if (is_flowmap(m)) return("variational")
  if (.subset2(m, "has_Jf")) return("script")
  if (isTRUE(.subset2(m, "forced"))) return("numeric")
  fell <- Filter(function(u) !is.null(u) && u[[1L]][2L] > 0, usages)
  if (!length(fell)) return("auto")
  warning(sprintf("model '%s': the automatic Jacobian was refused (%s); forward differences were used instead",
                  .subset2(m, "name"), fell[[1L]][[2L]]), call. = FALSE)
  "numeric"
}

#' @rdname model_f
#' @export
model_seed <- function(m, seed) {
  ptr <- model_ptr(m)
  rz(.Call(C_rozuz_model_setGslRngSeed, ptr, check_seed(seed)))
  invisible(m)
}

# One evaluation entry point with the parameters and state matched to the model.
call_model <- function(m, entry, par, var) {
  ptr <- model_ptr(m)
  p <- model_par(m, par)
  v <- model_var(m, var)
  # each routine named where it is called, as the registration check wants
  switch(entry$name,
         rozuz_model_f = rz(.Call(C_rozuz_model_f, ptr, p, v)),
         rozuz_model_g = rz(.Call(C_rozuz_model_g, ptr, p, v)),
         rozuz_model_Jf = rz(.Call(C_rozuz_model_Jf, ptr, p, v)),
         rozuz_model_AutoJf = rz(.Call(C_rozuz_model_AutoJf, ptr, p, v)),
         rozuz_model_NumJf = rz(.Call(C_rozuz_model_NumJf, ptr, p, v)))
}

model_par <- function(m, par) {
  if (missing(par)) {
    if (length(m$parameters))
      stopf("'par' is missing: the model has parameters %s", quote_names(m$parameters))
    return(double())
  }
  match_values(par, .subset2(m, "parameters"), "par", "parameter values")
}

model_var <- function(m, var) {
  if (missing(var)) {
    vars <- .subset2(m, "variables")
    if (!length(vars)) stopf("'var' is missing; the model has no variables, so give var = numeric()")
    stopf("'var' is missing: the model's variables are %s", quote_names(vars))
  }
  match_values(var, .subset2(m, "variables"), "var", "state values")
}

#' Version of the numerical core
#'
#' @return A named integer vector: `major`, `minor`, `micro`.
#' @examples
#' rozuz_version()
#' @export
rozuz_version <- function() rz(.Call(C_rozuz_version))
