# Runs the testthat suite against the installed package and ends with a
# "N passed, N failed" line; the exit status is non-zero on any failure.
label <- commandArgs(trailingOnly = TRUE)[1L]
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", package = "Rozuz", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("testthat (%s): %d passed, %d failed, %d skipped\n", label, passed, failed,
            sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
