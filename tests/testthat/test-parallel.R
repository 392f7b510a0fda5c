# Sweeps over a cluster (R/parallel.R).

test_that("contiguous chunks cover 1..n in order", {
  for (case in list(c(10, 3), c(3, 10), c(1, 1), c(7, 7)))
    expect_identical(unlist(split_chunks(case[1], case[2])), seq_len(case[1]))
  expect_identical(split_chunks(0L, 4L), list())
  expect_length(split_chunks(10L, 3L), 3L)
})

test_that("an interrupted sweep leaves the user's cluster usable", {
  skip_if_not_installed("callr")
  child <- callr::r_bg(function(lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Rozuz))
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), lib)
    m <- model(file = model_example("henon"))
    sweep <- function(n, ...)
      period_map(m, c(a = 1.4, b = 0.3), c(x = 0.1, y = 0.1), vary = c("a", "b"),
                 values = list(a = seq(0, 1.4, length.out = n), b = seq(-0.3, 0.3, length.out = n)),
                 progress = FALSE, ...)
    cat("sweeping\n")
    first <- tryCatch(sweep(800, cl = cl), interrupt = function(e) "interrupted")
    list(first = if (is.character(first)) first else "finished",
         same = identical(sweep(12, cl = cl), sweep(12)),
         ping = parallel::clusterEvalQ(cl, 1 + 1))
  }, args = list(lib = .libPaths()))
  on.exit(child$kill())
  deadline <- Sys.time() + 60
  while (!grepl("sweeping", child$read_output()) && Sys.time() < deadline) Sys.sleep(0.1)
  Sys.sleep(2)
  child$interrupt()
  child$wait(120000)
  res <- child$get_result()
  expect_identical(res$first, "interrupted")
  expect_true(res$same)
  expect_identical(res$ping, list(2, 2))
})
