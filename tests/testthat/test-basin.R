# Basins of attraction: the .Call entry points of src/r/basin.cpp and basin().

# Two attracting fixed points (-1, 0) and (1, 0), basins split at x = 0 ...
left_right <- lua_model(variables = '{"x", "y"}', body = c(
  "function f(x, y)",
  "  local s = x < 0 and -1 or 1",
  "  return s + 0.5 * (x - s), 0.5 * y",
  "end"))
# ... and the same turned a quarter: (0, -1) and (0, 1), split at y = 0.
top_bottom <- lua_model(variables = '{"x", "y"}', body = c(
  "function f(x, y)",
  "  local s = y < 0 and -1 or 1",
  "  return 0.5 * x, s + 0.5 * (y - s)",
  "end"))

fast_alloc <- function(h, par = double(), lim = c(-2, 2), res = c(6L, 5L), transient = 10L,
                       span = 10L)
  .Call(C_rozuz_basin_alloc, h, par, lim[1], lim[2], res[1], lim[1], lim[2], res[2],
        transient, span)

slow_alloc <- function(h, par = double(), lim = c(-2, 2), res = c(6L, 5L), transient = 10L,
                       span = 10L, tries = 20L)
  .Call(C_rozuz_basin_slow_alloc, h, par, lim[1], lim[2], res[1], lim[1], lim[2], res[2],
        transient, span, tries)

run_to_end <- function(b, slow = FALSE) {
  run <- if (slow) C_rozuz_basin_slow_run else C_rozuz_basin_run
  while (!.Call(run, b, 1000L)) NULL
  .Call(if (slow) C_rozuz_basin_slow_getData else C_rozuz_basin_getData, b)
}

test_that("getData holds the top row first, basin() the bottom row first", {
  # the scan starts in the top left cell, so the left and the upper basins
  # get codes 2 and 3, the other ones 4 and 5
  # the fixed points are cell centres, away from the cell edges
  for (case in list(list(script = left_right, res = c(6L, 5L), first = "left"),
                    list(script = top_bottom, res = c(5L, 6L), first = "top"))) {
    h <- .Call(C_rozuz_model_alloc, case$script)
    for (slow in c(FALSE, TRUE)) {
      b <- if (slow) slow_alloc(h, res = case$res) else fast_alloc(h, res = case$res)
      if (slow) .Call(C_rozuz_basin_slow_setGslRngSeed, b, 3L)
      raw <- run_to_end(b, slow)
      expect_identical(dim(raw), case$res)
      nx <- case$res[1]
      ny <- case$res[2]
      # one basin per half
      halves <- if (case$first == "left") list(raw[1:(nx / 2), ], raw[(nx / 2 + 1):nx, ])
                else list(raw[, 1:(ny / 2)], raw[, (ny / 2 + 1):ny])
      codes <- lapply(halves, function(v) unique(as.vector(v) - as.vector(v) %% 2L))
      expect_length(codes[[1]], 1L)
      expect_length(codes[[2]], 1L)
      expect_false(codes[[1]] == codes[[2]])
      if (!slow) {
        expect_identical(c(codes[[1]], codes[[2]]), c(2L, 4L))
        fast <- raw
      }
    }
    m <- model(case$script)
    cells <- basin(m, double(), c(-2, 2), c(-2, 2), cells = case$res, settle = 10,
                   attractor_span = 10)$cells
    if (case$first == "left") {
      expect_true(all(cells[1:(nx / 2), ] %in% 2:3))
      expect_true(all(cells[(nx / 2 + 1):nx, ] %in% 4:5))
    } else {
      expect_true(all(cells[, 1:(ny / 2)] %in% 4:5))   # bottom
      expect_true(all(cells[, (ny / 2 + 1):ny] %in% 2:3))
      expect_identical(cells, fast[, ny:1])
    }
  }
})

test_that("a fast basin starts empty, runs in batches and then stays finished", {
  h <- .Call(C_rozuz_model_alloc, left_right)
  b <- fast_alloc(h)
  expect_identical(.Call(C_rozuz_basin_getData, b), matrix(0L, 6, 5))
  expect_identical(.Call(C_rozuz_basin_finished, b), 0L)
  expect_identical(.Call(C_rozuz_basin_run, b, 0L), FALSE)
  expect_identical(.Call(C_rozuz_basin_getData, b), matrix(0L, 6, 5))

  # single steps and batches give the same picture
  stepped <- fast_alloc(h)
  steps <- 0L
  while (.Call(C_rozuz_basin_finished, stepped) == 0L) {
    expect_null(.Call(C_rozuz_basin_step, stepped))
    steps <- steps + 1L
  }
  expect_identical(.Call(C_rozuz_basin_run, b, steps - 1L), FALSE)
  expect_identical(.Call(C_rozuz_basin_progress, b), 29L)
  expect_identical(.Call(C_rozuz_basin_run, b, 1L), TRUE)
  pic <- .Call(C_rozuz_basin_getData, b)
  expect_identical(pic, .Call(C_rozuz_basin_getData, stepped))
  expect_false(any(pic == 0L))

  .Call(C_rozuz_basin_step, b)
  expect_identical(.Call(C_rozuz_basin_run, b, 100L), TRUE)
  expect_identical(.Call(C_rozuz_basin_getData, b), pic)
})

test_that("the slow search runs in the first step and a seed fixes the picture", {
  duffing <- example_handle("duffing")
  p <- c(1.8, 0.2)
  b <- slow_alloc(duffing, p, res = c(30L, 30L), tries = 10L)
  .Call(C_rozuz_basin_slow_setGslRngSeed, b, 5L)
  .Call(C_rozuz_basin_slow_step, b)
  searched <- .Call(C_rozuz_basin_slow_getData, b)
  expect_true(all(searched == 0L | (searched >= 2L & searched %% 2L == 0L)))
  expect_true(any(searched > 0L))
  expect_identical(.Call(C_rozuz_basin_slow_progress, b), 0L)
  expect_identical(.Call(C_rozuz_basin_slow_finished, b), 0L)

  # seed 7 finds the two attractors in the other order
  pictures <- lapply(c(5L, 5L, 7L), function(seed) {
    b <- slow_alloc(duffing, p, res = c(30L, 30L), tries = 10L)
    .Call(C_rozuz_basin_slow_setGslRngSeed, b, seed)
    run_to_end(b, slow = TRUE)
  })
  expect_identical(pictures[[1]], pictures[[2]])
  expect_false(identical(pictures[[1]], pictures[[3]]))
  expect_false(any(pictures[[1]] == 0L))

  # no tries, no attractors: every cell is undecided
  b <- slow_alloc(duffing, p, tries = 0L)
  expect_identical(run_to_end(b, slow = TRUE), matrix(1L, 6, 5))
})

test_that("a basin owns its model clone and parameters", {
  h <- .Call(C_rozuz_model_alloc, lua_model(variables = '{"x", "y"}', parameters = '{"a"}',
                                            body = "function f(a, x, y) return a * x, a * y end"))
  p <- 0.5
  b <- fast_alloc(h, p, res = c(3L, 3L))
  p[1] <- 5
  .Call(C_rozuz_model_free, h)
  gc()
  expect_identical(sort(unique(as.vector(run_to_end(b)))), 2:3)
})

test_that("bad arguments to the basin bindings are R errors", {
  h <- .Call(C_rozuz_model_alloc, left_right)
  henon <- example_handle("henon")
  one_var <- .Call(C_rozuz_model_alloc, lua_model())
  good <- list(h, double(), -2, 2, 6L, -2, 2, 5L, 10L, 10L)
  cases <- list(
    list(1, one_var, "exactly two state variables, not 1"),
    list(1, "model", "'model' must be a model handle"),
    list(2, 1.4, "'par' must hold 0 parameter values, not 1"),
    list(3, 1L, "'xmin' must be a double vector of length 1"),
    list(3, c(-2, 0), "'xmin' must be a double vector of length 1"),
    list(4, NA_real_, "'xmax' must be finite"),
    list(4, Inf, "'xmax' must be finite"),
    list(4, -2, "'xmax' \\(-2\\) must be greater than 'xmin'"),
    list(7, -3, "'ymax' \\(-3\\) must be greater than 'ymin'"),
    list(5, 0L, "'xres' must be at least 1, not 0"),
    list(5, 6, "'xres' must be an integer vector of length 1"),
    list(8, NA_integer_, "'yres' must not be NA"),
    list(9, -1L, "'transient' must not be negative, not -1"),
    list(10, 0L, "'attractor_span' must be at least 1, not 0")
  )
  for (case in cases) {
    args <- good
    args[[case[[1]]]] <- case[[2]]
    expect_error(do.call(.Call, c(list(C_rozuz_basin_alloc), args)), case[[3]])
  }
  big <- good
  big[5:8] <- list(65536L, -2, 2, 65536L)
  expect_error(do.call(.Call, c(list(C_rozuz_basin_alloc), big)), "more cells than")
  wide <- good
  wide[3:4] <- list(-1e308, 1e308)
  expect_error(do.call(.Call, c(list(C_rozuz_basin_alloc), wide)), "finite width")

  slow_cases <- list(
    list(c(0L, 0L, 5L), "'transient' \\+ 'attractor_span' must be at least 1"),
    list(c(5L, 5L, -1L), "'tries' must not be negative, not -1"),
    list(c(5L, -1L, 5L), "'attractor_span' must not be negative, not -1"))
  for (case in slow_cases)
    expect_error(slow_alloc(h, transient = case[[1]][1], span = case[[1]][2],
                            tries = case[[1]][3]), case[[2]])
  expect_error(slow_alloc(henon, c(1.4, 0.3), tries = 2.5), "'tries' must be an integer")

  b <- fast_alloc(h)
  s <- slow_alloc(h)
  expect_error(.Call(C_rozuz_basin_run, b, -1L), "'max_steps' must not be negative")
  expect_error(.Call(C_rozuz_basin_run, b, "10"), "'max_steps' must be an integer")
  expect_error(.Call(C_rozuz_basin_slow_setGslRngSeed, s, 1.5), "'seed' must be an integer")
  expect_error(.Call(C_rozuz_basin_step, s), "'basin' is a slow basin handle, not a basin handle")
  expect_error(.Call(C_rozuz_basin_slow_getData, b), "is a basin handle, not a slow basin")
  expect_error(.Call(C_rozuz_basin_finished, h), "is a model handle")
  expect_error(.Call(C_rozuz_basin_getData, 1L), "must be a basin handle")

  # released and restored handles
  restored <- unserialize(serialize(b, NULL))
  expect_error(.Call(C_rozuz_basin_step, restored), "released basin handle")
  .Call(C_rozuz_basin_free, b)
  expect_null(.Call(C_rozuz_basin_free, b))
  .Call(C_rozuz_basin_slow_free, s)
  for (call in list(function() .Call(C_rozuz_basin_run, b, 1L),
                    function() .Call(C_rozuz_basin_getData, b),
                    function() .Call(C_rozuz_basin_slow_step, s)))
    expect_error(call(), "released")
  gc()
  # the session goes on
  expect_identical(dim(run_to_end(fast_alloc(h))), c(6L, 5L))
})

test_that("the bounded share of the Henon basin agrees with iterating every cell", {
  m <- model(file = model_example("henon"))
  n <- 120
  b <- basin(m, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), cells = n)
  expect_identical(b$x, b$y)
  expect_equal(b$x, -2 + (seq_len(n) - 0.5) * 4 / n)
  x <- rep(b$x, times = n)
  y <- rep(b$y, each = n)
  for (i in 1:200) {
    x1 <- 1 - 1.4 * x^2 + y
    y <- 0.3 * x
    x <- x1
  }
  bounded <- is.finite(x) & abs(x) < 2 & abs(y) < 2
  expect_equal(mean(b$cells != 1L), mean(bounded), tolerance = 0.01)
  # the cells disagree only along the edge of the basin
  expect_lt(mean((as.vector(b$cells) != 1L) != bounded), 0.02)
  expect_identical(b$attractors, 1L)
  expect_equal(summary(b)$escaping, mean(b$cells == 1L))
})

test_that("summary and as.data.frame describe the same picture", {
  m <- model(file = model_example("duffing"))
  b <- basin(m, c(a = 1.8, b = 0.2), c(-2, 2), c(-2, 2), cells = c(40, 30))
  expect_identical(dim(b$cells), c(40L, 30L))
  expect_identical(b$attractors, 2L)
  s <- summary(b)
  expect_identical(s$attractors$code, c(2L, 4L))
  expect_equal(sum(s$attractors$share) + s$escaping + s$unclassified, 1)
  expect_gt(min(s$attractors$share), 0.3)   # the symmetry splits the bounded part in two
  d <- as.data.frame(b)
  expect_identical(nrow(d), 1200L)
  expect_identical(d$code, as.vector(b$cells))
  # cells[i, j] sits at (x[i], y[j])
  k <- which(d$x == b$x[7] & d$y == b$y[21])
  expect_identical(d$code[k], b$cells[7, 21])
  expect_identical(table(d$kind[d$attractor %in% 1L]),
                   table(factor(c(rep("attractor", s$attractors$attractor_cells[1]),
                                  rep("basin", sum(b$cells == 3L))),
                                levels = levels(d$kind))))
  expect_true(all(is.na(d$attractor[d$kind == "escaping"])))
  expect_output(print(b), "2 *\n")
  expect_output(print(s), "escaping: ")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(b), b)
  expect_identical(plot(b, col = c("red", "blue"), legend = FALSE), b)
  expect_error(plot(b, col = "red"), "a colour for each of the 2 attractors")
})

test_that("the slow method reproduces its picture from a seed", {
  m <- model(file = model_example("duffing"))
  p <- c(a = 1.8, b = 0.2)
  run <- function(..., tries = 10) basin(m, p, c(-2, 2), c(-2, 2), cells = 30, method = "slow",
                                         tries = tries, ...)
  a <- run(seed = 11)
  expect_identical(run(seed = 11)$cells, a$cells)
  expect_identical(a$seed, 11L)
  set.seed(4)
  c1 <- run()$cells
  set.seed(4)
  expect_identical(run()$cells, c1)
  expect_identical(unique(as.vector(run(tries = 0)$cells)), 1L)
  expect_output(print(summary(a)), "escaping or undecided")
})

test_that("basin() refuses bad arguments with errors that name them", {
  henon <- model(file = model_example("henon"))
  p <- c(a = 1.4, b = 0.3)
  cases <- list(
    list(list(m = model(file = model_example("logistic")), par = c(r = 3)), "two variables; model 'logistic' has 1"),
    list(list(m = model(file = model_example("lorenz")), par = c(sigma = 10, rho = 28, beta = 8 / 3)), "needs a map"),
    list(list(m = "henon"), "'m' must be a model"),
    list(list(par = c(a = 1.4)), "'par' lacks a value for 'b'"),
    list(list(xlim = c(2, -2)), "'xlim' must be two finite numbers"),
    list(list(ylim = c(0, Inf)), "'ylim' must be two finite numbers"),
    list(list(xlim = 1), "'xlim' must be two finite numbers"),
    list(list(cells = 0), "'cells' must be one or two whole numbers"),
    list(list(cells = c(10, 10, 10)), "'cells' must be one or two"),
    list(list(cells = 2.5), "'cells' must be one or two"),
    list(list(cells = c(1e5, 1e5)), "more than an R integer matrix holds"),
    list(list(settle = -1), "'settle' must be a whole number of at least 0"),
    list(list(attractor_span = 0), "'attractor_span' must be a whole number of at least 1"),
    list(list(method = "medium"), "'method' must be \"fast\", \"slow\" or \"recurrences\""),
    list(list(method = "slow", tries = -1), "'tries' must be a whole number"),
    list(list(method = "slow", settle = 0, attractor_span = 0), "at least 1 for the slow method"),
    list(list(method = "slow", seed = "a"), "'seed' must be NULL or a whole number"),
    list(list(progress = "yes"), "'progress' must be TRUE, FALSE or NA")
  )
  for (case in cases) {
    args <- modifyList(list(m = henon, par = p, xlim = c(-2, 2), ylim = c(-2, 2), cells = 5),
                       case[[1]])
    expect_error(do.call(basin, args), case[[2]])
  }
  expect_s3_class(basin(henon, p, c(-2, 2), c(-2, 2), cells = 5), "rozuz_basin")
})

test_that("an interrupt stops basin() between batches and leaves the session usable", {
  skip_if_not_installed("callr")
  p <- callr::r_bg(function() {
    library(Rozuz)
    m <- model(file = model_example("henon"))
    cat("started\n")
    r <- tryCatch(basin(m, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), cells = 3000, progress = FALSE),
                  interrupt = function(e) "interrupted")
    gc()
    b <- basin(m, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), cells = 50, progress = FALSE)
    list(first = if (is.character(r)) r else "finished", then = b$attractors)
  }, libpath = .libPaths(), stdout = "|")
  on.exit(p$kill())
  out <- ""
  deadline <- Sys.time() + 30
  while (!grepl("started", out) && Sys.time() < deadline) {
    out <- paste0(out, p$read_output())
    Sys.sleep(0.05)
  }
  Sys.sleep(0.3)
  p$interrupt()
  p$wait(30000)
  expect_identical(p$get_result(), list(first = "interrupted", then = 1L))
})

test_that("a box holds its low edges and nothing left of or below them", {
  # The Duffing map is odd, f(-x, -y) = -f(x, y), so the box [-0.77, 2] x
  # [-2, 2] and its mirror image [-2, 0.77] x [-2, 2] have mirrored cell
  # centres and mirrored orbits.  Each holds one of the fixed points
  # +-(sqrt(0.6), sqrt(0.6)) = +-0.7746; the other one lies a fraction of a
  # cell outside, and the orbits that settle there escape.
  m <- model(file = model_example("duffing"))
  n <- 100
  fp <- sqrt(0.6)
  brute <- function(xlim) {
    x <- rep(xlim[1] + (seq_len(n) - 0.5) * diff(xlim) / n, times = n)
    y <- rep(-2 + (seq_len(n) - 0.5) * 4 / n, each = n)
    for (i in 1:300) {
      x1 <- y
      y <- -0.2 * x + 1.8 * y - y^3
      x <- x1
    }
    inside <- function(s) s * fp >= xlim[1] && s * fp < xlim[2]
    settled <- function(s) is.finite(x) & is.finite(y) & abs(x - s * fp) < 1e-6 & abs(y - s * fp) < 1e-6
    matrix((settled(1) & inside(1)) | (settled(-1) & inside(-1)), n, n)
  }
  right <- brute(c(-0.77, 2))
  left <- brute(c(-2, 0.77))
  expect_identical(right, left[n:1, n:1])
  for (method in c("fast", "slow")) {
    r <- basin(m, c(a = 1.8, b = 0.2), c(-0.77, 2), c(-2, 2), cells = n, method = method,
               seed = 1)
    l <- basin(m, c(a = 1.8, b = 0.2), c(-2, 0.77), c(-2, 2), cells = n, method = method,
               seed = 1)
    expect_identical(c(r$attractors, l$attractors), c(1L, 1L), label = method)
    expect_equal(mean(r$cells == 1L), mean(!right), tolerance = 0.02, label = method)
    expect_equal(mean(l$cells == 1L), mean(!left), tolerance = 0.02, label = method)
    # cells disagree only along the edges of the basins
    expect_lt(mean((r$cells != 1L) != right), 0.02, label = method)
    expect_lt(mean((r$cells != 1L) != (l$cells[n:1, n:1] != 1L)), 0.02, label = method)
  }
})

test_that("the slow method finds the chaotic Henon attractor as one", {
  # at the default grid, where a try paints a smaller part of the attractor
  henon <- model(file = model_example("henon"))
  n <- 200
  x <- rep(-2 + (seq_len(n) - 0.5) * 4 / n, times = n)
  y <- rep(-2 + (seq_len(n) - 0.5) * 4 / n, each = n)
  for (i in 1:200) {
    x1 <- 1 - 1.4 * x^2 + y
    y <- 0.3 * x
    x <- x1
  }
  bounded <- is.finite(x) & abs(x) < 2 & abs(y) < 2
  duffing <- model(file = model_example("duffing"))
  for (seed in 1:5) {
    b <- basin(henon, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), method = "slow", seed = seed)
    expect_identical(b$attractors, 1L, label = paste("seed", seed))
    expect_lt(mean((as.vector(b$cells) != 1L) != bounded), 0.02)
    # two attractors stay two
    d <- basin(duffing, c(a = 1.8, b = 0.2), c(-2, 2), c(-2, 2), cells = 40, method = "slow",
               seed = seed)
    expect_identical(d$attractors, 2L, label = paste("seed", seed))
  }
})

test_that("a failing f ends the basin with the script's message and the cell", {
  always <- model(lua_model(variables = '{"x", "y"}',
                            body = 'function f(x, y) error("no image here") end'))
  left <- model(lua_model(variables = '{"x", "y"}', body = c(
    "function f(x, y)",
    '  if x < 0 then error("no image here") end',
    "  return x / 2, y / 2",
    "end")))
  for (m in list(always, left)) {
    for (method in c("fast", "slow")) {
      msg <- error_message(basin(m, double(), c(-1, 1), c(-1, 1), cells = 4, method = method,
                                 seed = 2))
      expect_match(msg, "no image here", label = method)
      expect_match(msg, "f failed on the orbit from the cell centred at", label = method)
    }
    # the scan starts top left, at x < 0
    expect_match(error_message(basin(m, double(), c(-1, 1), c(-1, 1), cells = 4)),
                 "(-0.75, 0.75), cells[1, 4]", fixed = TRUE)
  }
  # the model and the session go on
  expect_identical(basin(left, double(), c(0, 1), c(0, 1), cells = 4)$attractors, 1L)
})

test_that("basin() needs the memory of its picture and little more", {
  # R's own count of its vector heap, in 8-byte cells; a picture of n cells
  # takes n / 2 of them
  m <- model(file = model_example("henon"))
  n <- 600^2
  for (method in c("fast", "slow")) {
    invisible(gc(reset = TRUE))
    before <- gc()[2, "used"]
    b <- basin(m, c(a = 1.4, b = 0.3), c(-2, 2), c(-2, 2), cells = 600, method = method,
               seed = 1, tries = 10)
    s <- summary(b)
    capture.output(print(b))
    expect_lt((gc()[2, "max used"] - before) / (n / 2), 1.5, label = method)
    expect_equal(s$escaping, mean(b$cells == 1L))
  }

  # taking the picture from a handle turns it to basin()'s orientation and
  # releases the handle
  h <- .Call(C_rozuz_model_alloc, left_right)
  for (slow in c(FALSE, TRUE)) {
    b <- if (slow) slow_alloc(h) else fast_alloc(h)
    raw <- run_to_end(b, slow)
    taken <- .Call(if (slow) C_rozuz_basin_slow_takeCells else C_rozuz_basin_takeCells, b)
    expect_identical(taken, raw[, 5:1])
    expect_error(.Call(if (slow) C_rozuz_basin_slow_getData else C_rozuz_basin_getData, b),
                 "released")
  }
  gc()
})
