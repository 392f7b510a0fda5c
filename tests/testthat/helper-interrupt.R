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

# An interactive R session in a tmux pseudo-terminal, as a user meets one,
# with the package loaded: type() a line, screen() what it shows,
# wait_for() a pattern on it, ctrl_c() at it.  The session ends when the
# calling test does; the test is skipped without tmux.
tmux_r_session <- function(prefix, wait = 30) {
  tmux <- Sys.which("tmux")
  testthat::skip_if(!nzchar(tmux), "tmux is not installed")
  session <- sprintf("%s-%d", prefix, Sys.getpid())
  run <- function(...) system2(tmux, c(...), stdout = TRUE, stderr = TRUE)
  r <- file.path(R.home("bin"), "R")
  run("new-session", "-d", "-s", session, "-x", "200", "-y", "50",
      shQuote(sprintf("%s --vanilla --quiet --interactive", r)))
  screen <- function() paste(run("capture-pane", "-p", "-t", session, "-S", "-200"),
                             collapse = "\n")
  s <- list(
    type = function(line) {
      run("send-keys", "-t", session, "-l", shQuote(line))
      run("send-keys", "-t", session, "Enter")
    },
    screen = screen,
    wait_for = function(pattern, secs = wait) {
      deadline <- Sys.time() + secs
      while (Sys.time() < deadline) {
        if (grepl(pattern, screen())) return(TRUE)
        Sys.sleep(0.05)
      }
      FALSE
    },
    ctrl_c = function() run("send-keys", "-t", session, "C-c"))
  kill <- function() run("kill-session", "-t", session)
  do.call(base::on.exit, list(substitute(kill(), list(kill = kill)), add = TRUE),
          envir = parent.frame())
  s$type(sprintf(".libPaths(c(%s, .libPaths())); library(Rozuz)",
                 paste(shQuote(.libPaths()), collapse = ",")))
  s
}
