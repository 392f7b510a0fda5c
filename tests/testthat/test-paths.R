# Every way a batch of map steps can run gives the same states, statuses,
# messages, steps done and evaluations of f.  ROZUZ_ITERATE_PATH, read when a
# model loads, forces one: "eval" (one protected call per step), "frame" (one
# protected C frame for the batch) or "generated" (LuaJIT's generated loop;
# the frame under Lua 5.1).

paths <- c("eval", "frame", "generated")

# A script whose f counts its evaluations in the global `calls`; g reports
# that count in every component.
counted_model <- function(body, parameters = "{}", variables = '{"x"}') {
  lua_model(parameters = parameters, variables = variables, body = c(
    "calls = 0",
    body,
    "function g(...) local out = {} for i = 1, #variables do out[i] = calls end",
    "  return unpack(out) end"))
}

# Runs the batches (a vector of step counts) on a fresh trajectory of the
# script loaded with `path` forced.
run_path <- function(script, path, par, var, batches, seed = 7L) {
  old <- Sys.getenv("ROZUZ_ITERATE_PATH", unset = NA)
  Sys.setenv(ROZUZ_ITERATE_PATH = path)
  on.exit(if (is.na(old)) Sys.unsetenv("ROZUZ_ITERATE_PATH")
          else Sys.setenv(ROZUZ_ITERATE_PATH = old))
  h <- .Call(C_rozuz_model_alloc, script)
  tr <- .Call(C_rozuz_dtrajectory_alloc, h, par, var)
  clone <- .Call(C_rozuz_dtrajectory_getModel, tr)
  .Call(C_rozuz_model_setGslRngSeed, clone, seed)
  runs <- lapply(batches, function(n) {
    rows <- .Call(C_rozuz_dtrajectory_run, tr, as.integer(n))
    list(states = unclass(rows)[seq_len(length(rows))], done = nrow(rows),
         status = attr(rows, "status"), message = attr(rows, "message"),
         var = .Call(C_rozuz_dtrajectory_getValue, tr))
  })
  calls <- tryCatch(.Call(C_rozuz_model_g, clone, par, var)[1], error = function(e) NA)
  list(runs = runs, calls = calls)
}

logistic_body <- "function f(r, x) calls = calls + 1 return r * x * (1 - x) end"
r_logistic <- function(r, x, n) { out <- numeric(n); for (k in seq_len(n)) { x <- r * x * (1 - x); out[k] <- x }; out }

cases <- list(
  logistic = list(script = counted_model(logistic_body, parameters = '{"r"}'),
                  par = 3.7, var = 0.3, batches = c(5, 1, 40)),
  powers = list(
    script = counted_model(parameters = '{"a"}', variables = '{"x", "y"}', body = c(
      "function f(a, x, y) calls = calls + 1",
      "  return 1 - a * x^2 + y + 1e-3 * math.sin(y) + 1e-3 * math.abs(x)^2.5,",
      "         0.3 * x + 1e-3 * math.exp(-x * x) + 1e-4 * math.sqrt(math.abs(y)) end")),
    par = 1.4, var = c(0.1, 0.1), batches = c(3, 60)),
  noisy = list(
    script = counted_model(parameters = '{"r", "s"}', body = c(
      "function f(r, s, x) calls = calls + 1",
      "  local y = r * x * (1 - x) + s * rnorm() + s * (runif() - 0.5)",
      "    + 1e-6 * rpois(2) + 1e-6 * rexponential(1) + 1e-6 * rbeta(2, 3)",
      "    + 1e-6 * rlognormal(0, 1) + 1e-6 * rlaplace(1) + 1e-6 * rlogistic(1)",
      "    + 1e-6 * rpareto(3, 1)",
      "  if y < 0 then y = -y end if y > 1 then y = 2 - y end return y end")),
    par = c(3.7, 0.01), var = 0.3, batches = c(4, 50)),
  # a draw the domain refuses, with a missing argument, at step 6
  bad_draw = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 6 then return rbeta(1) end return x + rnorm() end")),
    par = numeric(0), var = 0, batches = 20),
  bad_parameter = list(
    script = counted_model(parameters = '{"r"}', body = c(
      "function f(r, x) calls = calls + 1",
      "  if r > 3.9 then error('r must stay below 3.9') end return r * x * (1 - x) end")),
    par = 3.95, var = 0.3, batches = 10),
  level2_at_step = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 5 then error('bad step', 2) end return x + 1 end")),
    par = numeric(0), var = 0, batches = c(3, 10)),
  error_object = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 4 then error({}) end return x + 1 end")),
    par = numeric(0), var = 0, batches = 10),
  runtime_error = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 9 then return x + nothing end return x * 2 end")),
    par = numeric(0), var = 1, batches = c(4, 4, 4)),
  too_many = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 4 then return x, nil end return x + 1 end")),
    par = numeric(0), var = 0, batches = 10),
  none = list(
    script = counted_model(c("function f(x) calls = calls + 1",
                             "  if calls == 3 then return end return x + 1 end")),
    par = numeric(0), var = 0, batches = 10),
  # partial writes: the last result is read first
  non_number = list(
    script = counted_model(variables = '{"x", "y"}', body = c(
      "function f(x, y) calls = calls + 1",
      "  if calls == 3 then return 'no', 7 end",
      "  if calls == 2 then return '0.5', '0x10' end return x + 1, y - 1 end")),
    par = numeric(0), var = c(0, 0), batches = 10),
  reassign = list(
    script = counted_model(c(
      "function f(x) calls = calls + 1",
      "  local old = f",
      "  f = function(x) calls = calls + 1 f = old return x + 0.5 end",
      "  return 2 * x end")),
    par = numeric(0), var = 1, batches = c(3, 9)),
  nil_then_table = list(
    script = counted_model(c(
      "function f(x) calls = calls + 1",
      "  if calls == 3 then f = setmetatable({}, {__call = function(self, x)",
      "    calls = calls + 1 if calls == 6 then f = nil end return x / 2 end}) end",
      "  return x + 1 end")),
    par = numeric(0), var = 1, batches = c(2, 10)),
  globals = list(
    script = counted_model(c(
      "step, type, select, tonumber = 0.1, 'D', nil, nil",
      "setmetatable(_G, {__index = function(t, k) if k == 'shift' then return 0.25 end end})",
      "function f(x) calls = calls + 1 step = step * 1.5 return x * 0.5 + step + shift end")),
    par = numeric(0), var = 1, batches = c(6, 6)),
  nan = list(
    script = counted_model("function f(x) calls = calls + 1 return x / 0 - x end"),
    par = numeric(0), var = 1, batches = 5),
  big = list(script = big_model_script(150L, 60L), par = seq(0.01, 1.5, by = 0.01),
             var = seq(0, 0.59, by = 0.01), batches = c(2, 3))
)

test_that("every path of a batch gives the same states, statuses, messages, counts and calls", {
  for (name in names(cases)) {
    cs <- cases[[name]]
    got <- lapply(paths, function(p) run_path(cs$script, p, cs$par, cs$var, cs$batches))
    for (i in 2:3)
      expect_identical(got[[i]], got[[1]], info = paste(name, paths[i]))
  }
})

test_that("the batches are the closed forms and messages of each case", {
  for (p in paths) {
    lg <- run_path(cases$logistic$script, p, 3.7, 0.3, c(5, 1, 40))
    expect_identical(unlist(lapply(lg$runs, `[[`, "states")), r_logistic(3.7, 0.3, 46), info = p)
    expect_identical(lg$calls, 46)

    l2 <- run_path(cases$level2_at_step$script, p, numeric(0), 0, c(3, 10))
    expect_identical(l2$runs[[2]][c("states", "done", "status", "message", "var")],
                     list(states = 4, done = 1L, status = 3L, message = "bad step", var = 4))
    expect_identical(l2$calls, 5)

    many <- run_path(cases$too_many$script, p, numeric(0), 0, 10)$runs[[1]]
    expect_identical(many[c("states", "message")],
                     list(states = c(1, 2, 3), message = "f returned 2 values, not 1 (one per variable)"))

    nn <- run_path(cases$non_number$script, p, numeric(0), c(0, 0), 10)
    # step 2 converts the strings 0.5 and 0x10; step 3 writes y = 7 and stops at 'no'
    expect_identical(nn$runs[[1]][c("states", "done", "message", "var")],
                     list(states = c(1, 0.5, -1, 16), done = 2L,
                          message = "non numeric function result", var = c(0.5, 7)))

    re <- run_path(cases$reassign$script, p, numeric(0), 1, c(3, 9))
    x <- 1; want <- numeric(12)
    for (k in 1:12) { x <- if (k %% 2 == 1) 2 * x else x + 0.5; want[k] <- x }
    expect_identical(c(re$runs[[1]]$states, re$runs[[2]]$states), want)
    expect_identical(re$calls, 12)

    nt <- run_path(cases$nil_then_table$script, p, numeric(0), 1, c(2, 10))$runs[[2]]
    expect_identical(nt[c("states", "done")], list(states = c(4, 2, 1, 0.5), done = 4L))
    expect_match(nt$message, "a nil value$")

    gl <- run_path(cases$globals$script, p, numeric(0), 1, c(6, 6))
    x <- 1; s <- 0.1; want <- numeric(12)
    for (k in 1:12) { s <- s * 1.5; x <- x * 0.5 + s + 0.25; want[k] <- x }
    expect_identical(c(gl$runs[[1]]$states, gl$runs[[2]]$states), want)

    bd <- run_path(cases$bad_draw$script, p, numeric(0), 0, 20)$runs[[1]]
    expect_identical(bd$done, 5L)
    expect_match(bd$message, "rbeta: 'b' must be a finite number above 0, not no value", fixed = TRUE)
  }
})
