# The shared library reaches R through registration alone: of its own
# functions it exports only the two R looks up by name.

test_that("the shared library exports only what R looks up by name", {
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- getLoadedDLLs()[["Rozuz"]][["path"]]
  expect_true(file.exists(so))
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE,
                                  stderr = FALSE))
  skip_if(!is.null(attr(out, "status")), "nm -D cannot read the library")
  # "address type name"
  names <- sub("^[[:xdigit:]]* *[[:alpha:]] +", "", trimws(out[nzchar(trimws(out))]))
  expect_true(all(c("R_init_Rozuz", "R_unload_Rozuz") %in% names))
  # besides the symbols the linker itself defines in every library
  extra <- setdiff(names, c("R_init_Rozuz", "R_unload_Rozuz",
                            "_init", "_fini", "_edata", "_end", "__bss_start"))
  expect(length(extra) == 0L,
         sprintf("%d more symbols exported: %s", length(extra),
                 paste(utils::head(extra, 20L), collapse = " ")))
})
