# What `make demo` runs: demo("rozuz") with its pictures drawn into PNG
# files, build/demo/rozuz-01.png and on (or under $ROZUZ_DEMO_DIR), instead
# of on a screen.
out_dir <- Sys.getenv("ROZUZ_DEMO_DIR", file.path("build", "demo"))
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
unlink(Sys.glob(file.path(out_dir, "rozuz-*.png")))
grDevices::png(file.path(out_dir, "rozuz-%02d.png"), width = 900, height = 760, res = 110)
took <- system.time(demo("rozuz", package = "Rozuz", ask = FALSE, echo = TRUE))[["elapsed"]]
invisible(grDevices::dev.off())
pictures <- Sys.glob(file.path(out_dir, "rozuz-*.png"))
cat(sprintf("\nThe tour took %.1f s; its %d pictures are %s\n", took, length(pictures),
            file.path(normalizePath(out_dir), "rozuz-*.png")))
