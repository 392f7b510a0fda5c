# The tour of demo("rozuz") runs from start to end, without a warning, in a
# fresh session (it leaves its objects in the global environment).

test_that("demo('rozuz') runs to its end and draws its pictures", {
  skip_if_not_installed("callr")
  res <- callr::r(function(lib) {
    .libPaths(lib)
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    warnings <- character()
    out <- withCallingHandlers(
      utils::capture.output(demo("rozuz", package = "Rozuz", ask = FALSE, echo = FALSE)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    pages <- grDevices::dev.off()
    list(warnings = warnings, pages = length(grep("/Type\\s*/Page\\b",
                                                  readLines(file, warn = FALSE))),
         last = exists("fb", globalenv()))
  }, args = list(lib = .libPaths()))
  expect_identical(res$warnings, character())
  expect_true(res$last)
  expect_gte(res$pages, 7L)
})
