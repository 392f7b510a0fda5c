# Ctrl-C in a child R process, for the interrupt tests of every analysis.

# Starts `call` in a child (after `setup`), interrupts it `delay` seconds
# after the child says it has begun, and returns what the child saw: how
# the call ended, how long after the signal, and the value of `after`.
interrupt_child <- function(setup, call, after, delay = 1.5) {
  started <- tempfile()
  p <- callr::r_bg(function(setup, call, after, started, lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    env <- new.env()
    eval(parse(text = setup), env)
    file.create(started)
    outcome <- tryCatch({
      eval(parse(text = call), env)
      "finished"
    }, interrupt = function(c) "interrupt",
    error = function(e) paste("error:", conditionMessage(e)))
    ended <- Sys.time()
    list(outcome = outcome, ended = ended, after = eval(parse(text = after), env))
  }, args = list(setup = setup, call = call, after = after, started = started,
                 lib = .libPaths()))
  on.exit(p$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (!file.exists(started) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(delay)
  signalled <- Sys.time()
  p$interrupt()
  p$wait(20000)
  if (p$is_alive()) return(list(outcome = "still running 20 s after the interrupt"))
  res <- p$get_result()
  unlink(started)
  res$lag <- as.numeric(difftime(res$ended, signalled, units = "secs"))
  res
}
