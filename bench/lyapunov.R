# Lyapunov spectra from R: the Henon map over 10^6 iterations through
# lyapunov() beside a native Gram-Schmidt (bench/henon_gs.c, compiled here);
# the Lorenz flow over T = 1000 with h = 0.01; and lyapunov_map() over a
# 50 x 50 grid on a 2-worker cluster beside the serial run.
# Run with the package installed: Rscript bench/lyapunov.R
library(Rozuz)
lua <- Sys.getenv("ROZUZ_BENCH_LUA", "?")
here <- if (file.exists("bench/henon_gs.c")) "bench" else "."
median_s <- function(res) as.numeric(stats::median(res$time[[1L]]))

# the native reference, built with R's own compiler settings
dir <- tempfile("henon_gs")
dir.create(dir)
invisible(file.copy(file.path(here, "henon_gs.c"), dir))
so <- file.path(dir, paste0("henon_gs", .Platform$dynlib.ext))
out <- system2(file.path(R.home("bin"), "R"),
               c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "henon_gs.c"))),
               stdout = TRUE, stderr = TRUE)
if (!file.exists(so)) stop("cannot build the native reference:\n", paste(out, collapse = "\n"))
dll <- dyn.load(so)
native <- function(par, var, n)
  .C("henon_gs", as.double(par), as.double(var), lexp = double(2), as.integer(n), PACKAGE = "henon_gs")$lexp

henon <- model(file = model_example("henon"))
p <- c(a = 1.4, b = 0.3)
n <- 1e6
res <- bench::mark(lyapunov = lyapunov(henon, p, c(0.1, 0.1), steps = n),
                   native = native(p, c(0.1, 0.1), n),
                   check = FALSE, iterations = 5, filter_gc = FALSE)
t_lyap <- median_s(res[1, ])
t_native <- median_s(res[2, ])
l <- lyapunov(henon, p, c(0.1, 0.1), steps = n)
cat(sprintf("\n[%s] Henon, 10^6 iterations: lyapunov() %.3f s, native Gram-Schmidt %.4f s, ratio %.1f\n",
            lua, t_lyap, t_native, t_lyap / t_native))
cat(sprintf("[%s]   exponents %.5f %.5f (native %.5f %.5f)\n", lua, l[1], l[2],
            native(p, c(0.1, 0.1), n)[1], native(p, c(0.1, 0.1), n)[2]))

lorenz <- model(file = model_example("lorenz"))
q <- c(sigma = 10, rho = 28, beta = 8 / 3)
res <- bench::mark(lyapunov(lorenz, q, c(1, 1, 1), time = 1000, step = 0.01),
                   iterations = 3, filter_gc = FALSE)
l <- lyapunov(lorenz, q, c(1, 1, 1), time = 1000, step = 0.01)
cat(sprintf("[%s] Lorenz, T = 1000, h = 0.01: lyapunov() %.3f s; exponents %s\n", lua,
            median_s(res), paste(sprintf("%.4f", l), collapse = " ")))
cat(sprintf("[%s]   (the share of that time in model evaluations: lexp_bench, from the core)\n", lua))

# the sweep: serial, on a running 2-worker cluster, and with cl = 2 (the
# cluster started and stopped inside the call)
args <- list(henon, var = c(0.1, 0.1), vary = c("a", "b"),
             values = list(a = seq(1, 1.4, length.out = 50), b = seq(0.1, 0.3, length.out = 50)),
             steps = 2000, transient = 500, progress = FALSE)
cl <- parallel::makePSOCKcluster(2)
libs <- .libPaths()
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), libs))
time_of <- function(expr) system.time(expr)[["elapsed"]]
serial <- NULL
t_serial <- median(replicate(3, time_of(serial <<- do.call(lyapunov_map, args))))
par2 <- NULL
t_cluster <- median(replicate(3, time_of(par2 <<- do.call(lyapunov_map, c(args, list(cl = cl))))))
t_own <- median(replicate(3, time_of(do.call(lyapunov_map, c(args, list(cl = 2))))))
parallel::stopCluster(cl)
cat(sprintf("[%s] lyapunov_map() 50 x 50 (2500 iterations a point): serial %.2f s, 2 workers %.2f s (speed-up %.2f), cl = 2 with start-up %.2f s (speed-up %.2f); identical: %s\n",
            lua, t_serial, t_cluster, t_serial / t_cluster, t_own, t_serial / t_own,
            identical(serial, par2)))
