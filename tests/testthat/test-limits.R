# Memory limits and the messages of counts and steps out of range (R/utils.R).

henon <- model(file = model_example("henon"))
henon_p <- c(a = 1.4, b = 0.3)
lorenz <- model(file = model_example("lorenz"))
lorenz_p <- c(sigma = 10, rho = 28, beta = 8 / 3)
# every orbit falls onto the origin at once: results are cheap to compute
halve <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}',
                         body = "function f(a, b, x, y) return 0.5 * x, 0.5 * y end"))
# every orbit overflows to +Inf within two steps
blow_up <- model(lua_model(parameters = '{"a", "b"}', variables = '{"x", "y"}',
                           body = "function f(a, b, x, y) return 1e300 * (x + 3), 1e300 * (y + 3) end"))
half_p <- c(a = 0, b = 0)

# "1.5 GB" and the like, in bytes
parse_bytes <- function(text) {
  units <- c(bytes = 0, KB = 1, MB = 2, GB = 3, TB = 4, PB = 5, EB = 6)
  parts <- strsplit(text, " ")[[1L]]
  as.double(parts[1L]) * 1024^units[[parts[2L]]]
}

size_error <- function(expr) tryCatch({
  expr
  NULL
}, rozuz_size_error = function(e) e)

test_that("a result larger than the machine is refused before anything is allocated", {
  # the default limit (the machine's memory) against results of petabytes;
  # results of gigabytes against a limit of 4 GB, whatever the
  # machine (the refusal comes at once, where the computation would take minutes)
  cases <- list(
    list(NULL, quote(period_map(halve, half_p, c(1, 1), vary = c("a", "b"),
                                values = list(seq(0, 1, length.out = 2e5), 1:2e5)))),
    list(NULL, quote(lyapunov_map(halve, half_p, c(1, 1), vary = c("a", "b"),
                                  values = list(seq(0, 1, length.out = 2e5), 1:2e5),
                                  steps = 1))),
    list(NULL, quote(find_cycles(halve, half_p, period = 1, xlim = c(0, 1), ylim = c(0, 1),
                                 guesses = 1e7))),
    list(4e9, quote(trajectory(henon, henon_p, c(0, 0), steps = .Machine$integer.max))),
    # the sum of the two counts is past the int range
    list(4e9, quote(trajectory(henon, henon_p, c(0, 0), steps = 1.5e9, transient = 1e9))),
    list(4e9, quote(bifurcation(henon, henon_p, c(0, 0), vary = "a", values = 1, keep = 1.5e9))),
    list(4e9, quote(basin(henon, henon_p, c(-2, 2), c(-2, 2), cells = 46340))),
    # the orbit a search keeps: up to `period` points, refused before the search
    list(4e9, quote(find_cycle(henon, henon_p, c(0, 0), period = 2e9)))
  )
  # the first error of a session byte-compiles rlang's code, a cost of its own
  tryCatch(model_f(henon, henon_p, "a"), error = identity)
  for (case in cases) {
    old <- options(rozuz.memory_limit = case[[1L]])
    invisible(gc(reset = TRUE))
    before <- gc()["Vcells", "used"]
    e <- size_error(eval(case[[2L]]))
    grown <- (gc()["Vcells", "max used"] - before) * 8
    options(old)
    label <- deparse(case[[2L]])[1L]
    expect_s3_class(e, "rozuz_size_error")
    expect_match(conditionMessage(e), "would need about .* more than the limit of", label = label)
    expect_gt(e$needed, e$limit, label = label)
    # nothing the size of the result was made on the way
    expect_lt(grown, 1e7, label = label)
  }
})

test_that("with a low limit, moderate calls are refused with both figures and small ones pass", {
  old <- options(rozuz.memory_limit = 1e6)
  on.exit(options(old))
  # each call with the bytes of the result it would return
  cases <- list(
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 3e5)), (3e5 + 1) * 2 * 8),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 3000, step = 0.01)),
         (3e5 + 1) * 3 * 8),
    list(quote(bifurcation(halve, half_p, c(1, 1), vary = "a", values = 1:10, keep = 1e5,
                           transient = 0)), 10 * 1e5 * 8),
    list(quote(period_map(halve, half_p, c(1, 1), vary = c("a", "b"),
                          values = list(1:1000, 1:1000), transient = 0, max_period = 1)),
         1e6 * 4),
    list(quote(basin(halve, half_p, c(-1, 1), c(-1, 1), cells = 1000, settle = 1,
                     attractor_span = 1)), 1e6 * 4),
    list(quote(basin(halve, half_p, c(-1, 1), c(-1, 1), cells = 1000, method = "slow",
                     tries = 10, seed = 1, settle = 1, attractor_span = 1)), 1e6 * 4),
    list(quote(lyapunov_map(halve, half_p, c(1, 1), vary = c("a", "b"),
                            values = list(1:300, 1:300), steps = 1)), 9e4 * 8),
    list(quote(find_cycles(halve, half_p, period = 1, xlim = c(0, 1), ylim = c(0, 1),
                           guesses = 200)), 4e4 * 2 * 8),
    # the frame and Jacobian of 200 variables: 200 x 200 doubles at least
    list(quote(lyapunov(big, rep(0.1, 200), rep(0, 200), steps = 1)), 200^2 * 8)
  )
  big <- model(big_model_script(npar = 200L, nvar = 200L))
  for (case in cases) {
    e <- size_error(eval(case[[1L]]))
    label <- deparse(case[[1L]])[1L]
    expect_s3_class(e, "rozuz_size_error")
    if (is.null(e)) next
    msg <- conditionMessage(e)
    need <- parse_bytes(regmatches(msg, regexec("about ([0-9.]+ [A-Za-z]+)", msg))[[1L]][2L])
    limit <- parse_bytes(regmatches(msg, regexec("limit of ([0-9.]+ [A-Za-z]+)", msg))[[1L]][2L])
    expect_equal(limit, 1e6, tolerance = 0.05, label = label)
    # at least the result itself, and no wild guess beyond it
    expect_gte(need, case[[2L]] * 0.999, label = label)
    expect_lt(need, case[[2L]] * 20, label = label)
    # the message rounds to one decimal
    expect_equal(need, e$needed, tolerance = 0.05, label = label)
  }
  # small calls pass and compute what they should
  tr <- trajectory(henon, henon_p, c(0.1, 0.2), steps = 20)
  x <- c(0.1, 0.2)
  for (k in 1:20) x <- c(1 - 1.4 * x[1]^2 + x[2], 0.3 * x[1])
  expect_equal(unname(tr$states[21, ]), x, tolerance = 1e-10)
  expect_identical(dim(basin(halve, half_p, c(-1, 1), c(-1, 1), cells = 50)$cells), c(50L, 50L))
  # no limit at all
  options(rozuz.memory_limit = Inf)
  expect_identical(nrow(trajectory(henon, henon_p, c(0, 0), steps = 3e5)$states), 300001L)
})

test_that("a limit option that is not a positive number is refused", {
  for (bad in list("1e9", -1, 0, NA_real_, c(1, 2))) {
    old <- options(rozuz.memory_limit = bad)
    expect_error(trajectory(henon, henon_p, c(0, 0), steps = 10),
                 "option 'rozuz.memory_limit' must be a positive number", label = deparse(bad))
    options(old)
  }
})

test_that("counts past the int range say the range, huge step counts say why", {
  top <- "at most 2147483647"
  cases <- list(
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 3e9)),
         "'steps' must be a whole number of at least 0 and at most 2147483647"),
    list(quote(trajectory(henon, henon_p, c(0, 0), steps = 10, transient = 2^31)),
         paste("'transient' must be a whole number of at least 0 and", top)),
    list(quote(lyapunov(henon, henon_p, c(0, 0), steps = 3e9)),
         paste("'steps' must be a whole number of at least 1 and", top)),
    list(quote(find_cycle(henon, henon_p, c(0, 0), period = 3e9)),
         paste("'period' must be a whole number of at least 1 and", top)),
    list(quote(basin(henon, henon_p, c(-2, 2), c(-2, 2), cells = 10, attractor_span = 3e9)),
         paste("'attractor_span' must be a whole number of at least 1 and", top)),
    list(quote(period_map(henon, henon_p, c(0, 0), vary = c("a", "b"), values = list(1, 1),
                          max_period = 3e9)),
         paste("'max_period' must be a whole number of at least 1 and", top)),
    # a step so small that the number of steps is not even finite
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 1, step = 1e-320)),
         "'time' covers too many steps of .* to count; at most 2147483647 are possible"),
    list(quote(trajectory(lorenz, lorenz_p, c(1, 1, 1), time = 0, transient = 1, step = 1e-320)),
         "'transient' covers too many steps")
  )
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]])[1L])
})

test_that("the slow basin takes counts whose sum is past the int range", {
  # every orbit overflows at once, so the long counts cost nothing
  b <- basin(blow_up, half_p, c(-1, 1), c(-1, 1), cells = 3, method = "slow", tries = 2,
             seed = 1, settle = 1.5e9, attractor_span = 1e9)
  expect_identical(b$cells, matrix(1L, 3, 3))
})

test_that("a Lyapunov map over repeated values plots, each value once with the mean", {
  z <- matrix(c(1, 2, 3, 4, NA, 6,
                7, 8, 9, 10, NA, NA), 3, 4)
  xs <- c(0.3, 0.1, 0.3)
  ys <- c(2, 1, 2, 5)
  g <- Rozuz:::collapse_grid(xs, ys, z)
  expect_identical(g$x, c(0.1, 0.3))
  expect_identical(g$y, c(1, 2, 5))
  # rows: x = 0.1 is row 2; x = 0.3 averages rows 1 and 3
  # cols: y = 1 is col 2; y = 2 averages cols 1 and 3; y = 5 is col 4
  expect_equal(g$z, rbind(c(NA, mean(c(2, 8)), NA),
                          c(mean(c(4, 6)), mean(c(1, 3, 7, 9)), 10)))

  lm <- lyapunov_map(henon, henon_p, c(0.1, 0.1), vary = c("a", "b"),
                     values = list(a = c(1.2, 1, 1.2, 1.1), b = c(0.3, 0.2, 0.3)),
                     steps = 200)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(lm), lm)
})

test_that("the memory estimate takes the least of what is free, the address space and cgroup limits", {
  GB <- 2^30
  # a fake /proc and /sys/fs/cgroup: files[path] = its lines
  fake <- function(files) {
    dir <- tempfile("proc")
    for (path in names(files)) {
      dir.create(dirname(file.path(dir, path)), recursive = TRUE, showWarnings = FALSE)
      writeLines(files[[path]], file.path(dir, path))
    }
    at <- function(p) file.path(dir, p)
    system_memory(meminfo = at("meminfo"), limits = at("limits"), status = at("status"),
                  cgroup = at("cgroup"), cgroup_root = at("sys"))
  }
  kb <- function(key, bytes) sprintf("%s: %.0f kB", key, bytes / 1024)
  meminfo <- c(kb("MemTotal", 16 * GB), kb("MemFree", 4 * GB), kb("MemAvailable", 8 * GB))
  space <- function(soft) sprintf("%-26s%-21s%-21s%-10s", "Max address space", soft, "unlimited",
                                  "bytes")
  limits <- c("Limit                     Soft Limit           Hard Limit           Units",
              space("unlimited"))
  job <- "sys/system.slice/job_42"
  cases <- list(
    list(name = "MemAvailable alone", files = list(meminfo = meminfo, limits = limits),
         bytes = 8 * GB, what = "memory available"),
    list(name = "MemTotal without MemAvailable", files = list(meminfo = meminfo[1:2]),
         bytes = 16 * GB, what = "physical memory"),
    # a cgroup v2 limit on the job, none on its step; reclaimable cache is free
    list(name = "cgroup v2", files = setNames(list(
      meminfo, "0::/system.slice/job_42/step_0", "2147483648", "536870912",
      c("anon 268435456", "inactive_file 268435456"), "max", "100"),
      c("meminfo", "cgroup", file.path(job, "memory.max"), file.path(job, "memory.current"),
        file.path(job, "memory.stat"), file.path(job, "step_0/memory.max"),
        file.path(job, "step_0/memory.current"))),
      bytes = 2 * GB - 0.25 * GB, what = "memory left under the control group's limit"),
    # cgroup v1: the memory controller's own line; its "no limit" is a huge number
    list(name = "cgroup v1", files = setNames(list(
      meminfo, c("5:cpu,cpuacct:/", "4:memory:/slurm/uid_1/job_7", "0::/"),
      "1073741824", "214748364", "9223372036854771712"),
      c("meminfo", "cgroup", "sys/memory/slurm/uid_1/job_7/memory.limit_in_bytes",
        "sys/memory/slurm/uid_1/job_7/memory.usage_in_bytes",
        "sys/memory/memory.limit_in_bytes")),
      bytes = 1073741824 - 214748364, what = "memory left under the control group's limit"),
    list(name = "cgroup v1 without a limit", files = setNames(list(
      meminfo, "4:memory:/a", "9223372036854771712"),
      c("meminfo", "cgroup", "sys/memory/a/memory.limit_in_bytes")),
      bytes = 8 * GB, what = "memory available"),
    # a container sees its own group as the root: the path is not there
    list(name = "cgroup path outside the mount", files = setNames(list(
      meminfo, "0::/host/path/of/container", "3221225472", "1073741824"),
      c("meminfo", "cgroup", "sys/memory.max", "sys/memory.current")),
      bytes = 2 * GB, what = "memory left under the control group's limit"),
    list(name = "address space", files = list(meminfo = meminfo,
                                              limits = c(limits[1L], space(3 * GB)),
                                              status = c("Name:\tR", kb("VmSize", GB))),
         bytes = 2 * GB, what = "address space left under its limit"),
    list(name = "nothing known", files = list(other = "x"), bytes = NA_real_, what = NA_character_)
  )
  for (case in cases)
    expect_identical(fake(case$files), list(bytes = case$bytes, what = case$what),
                     label = case$name)
})
