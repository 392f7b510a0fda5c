# A cluster worker whose master dies in the middle of a sweep must not go on
# computing: the kernel closes the master's end of the connection, and the
# worker stops within a second or two.

skip_if_not_installed("callr")
skip_on_os(c("windows", "mac"))

alive <- function(pid) {
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return(FALSE)
  fields <- tryCatch(strsplit(readLines(stat, warn = FALSE), ") ", fixed = TRUE)[[1L]][2L],
                     error = function(e) "X")
  !startsWith(fields, "Z") && !startsWith(fields, "X")
}

test_that("workers of a sweep end soon after their master is killed", {
  sweeps <- c(
    lyapunov_map = 'lyapunov_map(henon, hp, c(0.1, 0.1), vary = "a", values = c(1.3, 1.4),
                                 steps = 2e9, cl = cl, progress = FALSE)',
    find_cycles = 'find_cycles(henon, hp, period = 1e8, xlim = c(-1, 1), ylim = c(-1, 1),
                               guesses = 4, cl = cl, progress = FALSE)'
  )
  for (name in names(sweeps)) {
    pids <- tempfile()
    master <- callr::r_bg(function(lib, pids, sweep) {
      .libPaths(lib)
      suppressPackageStartupMessages(library(Rozuz))
      henon <- model(file = model_example("henon"))
      hp <- c(a = 1.4, b = 0.3)
      cl <- parallel::makePSOCKcluster(2)
      parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), lib)
      writeLines(as.character(unlist(parallel::clusterCall(cl, Sys.getpid))), pids)
      eval(parse(text = sweep))
    }, args = list(lib = .libPaths(), pids = pids, sweep = sweeps[[name]]))
    deadline <- Sys.time() + 60
    while (!file.exists(pids) && master$is_alive() && Sys.time() < deadline) Sys.sleep(0.1)
    workers <- as.integer(readLines(pids))
    expect_length(workers, 2L)
    Sys.sleep(2) # the sweep is under way on both
    expect_true(all(vapply(workers, alive, NA)), label = paste(name, "workers busy"))
    tools::pskill(master$get_pid(), tools::SIGKILL)
    killed <- Sys.time()
    while (any(vapply(workers, alive, NA)) && Sys.time() < killed + 10) Sys.sleep(0.1)
    lag <- as.numeric(difftime(Sys.time(), killed, units = "secs"))
    left <- workers[vapply(workers, alive, NA)]
    tools::pskill(left, tools::SIGKILL)
    expect_length(left, 0L)
    expect_lt(lag, 3, label = paste(name, "(seconds until the workers ended)"))
    unlink(pids)
  }
})
