# The pictures: every plot method on a bitmap and a vector device, and the
# numbers behind the pictures that are not plain results.

# The logistic map, failing for r > 4.9 and escaping for 4 < r <= 4.9.
plots_partial <- lua_model(parameters = '{"r", "s"}', body = c(
  "function f(r, s, x)",
  "  if r > 4.9 then error('no map here') end",
  "  return r * x * (1 - x)",
  "end"))

plot_fixtures <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    henon <- model(file = model_example("henon"))
    logistic <- model(file = model_example("logistic"))
    duffing <- model(file = model_example("duffing"))
    lorenz <- model(file = model_example("lorenz"))
    partial <- model(plots_partial)
    # the van der Pol oscillator and its return to y = 0 going down
    vdp <- model(lua_model(parameters = '{"mu"}', variables = '{"x", "y"}', type = '"C"',
                           body = "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end"))
    vdp_map <- return_map(vdp, plane = c(y = 1), direction = -1, step = 0.01)
    hp <- c(a = 1.4, b = 0.3)
    cache <<- list(
      "basin, two fixed points" = basin(duffing, c(a = 1.8, b = 0.2), xlim = c(-2, 2),
                                        ylim = c(-2, 2), cells = 60, seed = 1),
      "basin, chaotic attractor" = basin(henon, hp, xlim = c(-2, 2), ylim = c(-2, 2),
                                         cells = 80, seed = 1),
      "bifurcation" = bifurcation(logistic, var = 0.5, vary = "r",
                                  values = seq(2.8, 4, length.out = 150), transient = 100,
                                  keep = 60, seed = 1),
      "period map, every outcome" = suppressWarnings(
        period_map(partial, var = 0.5, vary = c("r", "s"),
                   values = list(r = c(3.2, 3.5, 3.9, 4.5, 5), s = c(0, 1)), max_period = 16,
                   seed = 1)),
      "period map, Henon" = period_map(henon, var = c(0, 0), vary = c("a", "b"),
                                       values = list(a = seq(0, 1.4, length.out = 20),
                                                     b = seq(-0.3, 0.3, length.out = 12)),
                                       seed = 1),
      "exponent map, NA and escaped" = suppressWarnings(
        lyapunov_map(partial, var = 0.4, vary = c("r", "s"),
                     values = list(r = c(2.5, 3.2, 3.9, 4.5, 5), s = c(0, 1)),
                     steps = 200, transient = 50, seed = 1)),
      "exponent curve" = lyapunov_map(logistic, var = 0.4, vary = "r",
                                      values = seq(2.8, 4, length.out = 60), steps = 300,
                                      transient = 100, seed = 1),
      "flow, stacked" = trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(1, 1, 1),
                                   time = 5, step = 0.01, seed = 1),
      "map, stacked" = trajectory(henon, hp, c(0, 0), steps = 200, seed = 1),
      "cycles of a plane map" = find_cycles(henon, hp, period = 4, xlim = c(-2, 2),
                                            ylim = c(-2, 2), guesses = 12),
      "cycles of a line map" = find_cycles(logistic, c(r = 3.2), period = 2, xlim = c(0, 1)),
      "one cycle of a plane map" = find_cycle(henon, hp, var = c(x = -0.5, y = 0.3), period = 2),
      "one cycle of a line map" = find_cycle(logistic, c(r = 3.2), var = 0.8, period = 2),
      "a search that stopped short" = find_cycle(logistic, c(r = 3.2), var = 0.1, period = 4,
                                                 max_iter = 0),
      "cobweb" = cobweb(logistic, c(r = 3.83), 0.1, steps = 50),
      "spectrum of a plane map" = lyapunov(henon, hp, c(0.1, 0.1), steps = 2000,
                                           transient = 100),
      "spectrum of a flow" = lyapunov(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3), c(1, 1, 1),
                                      time = 5, step = 0.01, transient = 1),
      "spectrum with a collapsed direction" = lyapunov(henon, c(a = 1.4, b = 0), c(0.1, 0),
                                                       steps = 500, transient = 10),
      "section of a flow in space" = poincare(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
                                              c(1, 1, 1), plane = c(z = 1), offset = 27,
                                              direction = -1, time = 20, step = 0.01, seed = 1),
      "section of a planar flow" = poincare(vdp, c(mu = 1), c(x = 2, y = 0), plane = c(y = 1),
                                            crossings = 5, step = 0.01, seed = 1),
      "flow at output times" = trajectory(lorenz, c(sigma = 10, rho = 28, beta = 8 / 3),
                                          c(1, 1, 1), times = seq(0, 5, by = 0.01),
                                          rtol = 1e-8, atol = 1e-8, seed = 1),
      "return map, trajectory" = trajectory(vdp_map, c(mu = 1), c(x = 2), steps = 20, seed = 1),
      "return map, bifurcation" = bifurcation(vdp_map, var = c(x = 2), vary = "mu",
                                              values = seq(0.5, 2, length.out = 8),
                                              transient = 2, keep = 4, seed = 1)
    )
    cache
  }
})

# Draws `draw()` on a device opened by `open(path)`; the warnings it gave.
draw_on <- function(open, ext, draw) {
  path <- tempfile(fileext = ext)
  open(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  got <- character()
  withCallingHandlers(draw(), warning = function(w) {
    got <<- c(got, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  got
}

test_that("every plot method draws on png() and pdf(), large and narrow, without warnings", {
  fx <- plot_fixtures()
  draws <- c(
    lapply(fx, function(x) function() plot(x)),
    list(
      "flow, phase portrait" = function() plot(fx[["flow, stacked"]], "x", "z"),
      "map, phase portrait" = function() plot(fx[["map, stacked"]], "x", "y"),
      "map, one variable" = function() plot(fx[["map, stacked"]], vars = "x"),
      "cycles over a basin" = function() {
        plot(fx[["basin, chaotic attractor"]])
        points(fx[["cycles of a plane map"]])
      },
      "one cycle over a trajectory" = function() {
        plot(fx[["map, stacked"]], "x", "y")
        points(fx[["one cycle of a plane map"]])
      },
      "one cycle, y against x" = function() plot(fx[["one cycle of a plane map"]], vars = c("y", "x")),
      "bifurcation, points" = function() plot(fx[["bifurcation"]], pch = 20),
      "basin, no key, traced cells" = function() plot(fx[["basin, two fixed points"]], legend = FALSE,
                                                      orbit = 0)
    ))
  devices <- list(
    "png 7 in" = list(function(p) grDevices::png(p, 7, 7, units = "in", res = 72), ".png"),
    "png 3.5 in" = list(function(p) grDevices::png(p, 3.5, 3.5, units = "in", res = 150), ".png"),
    "pdf 7 in" = list(function(p) grDevices::pdf(p, 7, 7), ".pdf"),
    "pdf 3.5 in" = list(function(p) grDevices::pdf(p, 3.5, 3.5), ".pdf")
  )
  for (case in names(draws)) for (dev in names(devices)) {
    got <- draw_on(devices[[dev]][[1L]], devices[[dev]][[2L]], draws[[case]])
    expect(length(got) == 0L,
           sprintf("%s on %s warned: %s", case, dev, paste(got, collapse = "; ")))
  }
})

# The sides of the axes `draw()` draws, from a trace of graphics::axis,
# through which plot.default(), image() and the methods' own axes all go
# (plot.default() calls it with xaxt = "n" too, which draws nothing).
axis_sides <- function(draw) {
  seen <- new.env()
  seen$sides <- integer()
  tracer <- substitute({
    type <- if (side %% 2 == 1) "xaxt" else "yaxt"
    given <- list(...)[[type]]
    if (!identical(if (is.null(given)) graphics::par(type) else given, "n"))
      assign("sides", c(E$sides, side), envir = E)
  }, list(E = seen))
  suppressMessages(trace(graphics::axis, where = asNamespace("graphics"), print = FALSE,
                         tracer = tracer))
  on.exit(suppressMessages(untrace(graphics::axis, where = asNamespace("graphics"))))
  draw()
  seen$sides
}

test_that("every plot method takes limits, an empty title and axes off from the caller", {
  fx <- plot_fixtures()
  grDevices::pdf(NULL, 7, 7)
  on.exit(grDevices::dev.off())
  # a window inside the default one, as a caller zooms in
  zoom <- function(lim, part = c(0.25, 0.6)) lim[1L] + part * diff(lim)
  honours <- function(usr, lim) {
    # xaxs = "i" keeps the limits, "r" widens them by 4% each side
    isTRUE(all.equal(usr, lim)) || isTRUE(all.equal(usr, lim + c(-0.04, 0.04) * diff(lim)))
  }
  for (case in names(fx)) {
    x <- fx[[case]]
    plot(x)
    usr <- graphics::par("usr")
    xl <- zoom(usr[1:2])
    yl <- zoom(usr[3:4], c(0.1, 0.7))
    calls <- list(
      xlim = function() plot(x, xlim = xl),
      ylim = function() plot(x, ylim = yl),
      both = function() plot(x, xlim = xl, ylim = yl),
      "main = \"\"" = function() plot(x, main = ""),
      "axes = FALSE" = function() plot(x, axes = FALSE),
      "xaxt = \"n\"" = function() plot(x, xaxt = "n"),
      "yaxt = \"n\"" = function() plot(x, yaxt = "n"))
    sides <- list()
    for (how in names(calls)) {
      got <- tryCatch({
        sides[[how]] <- axis_sides(calls[[how]])
        ""
      }, error = conditionMessage, warning = function(w) paste("warning:", conditionMessage(w)))
      expect(!nzchar(got), sprintf("%s with %s: %s", case, how, got))
      if (nzchar(got)) next
      u <- graphics::par("usr")
      if (how %in% c("xlim", "both"))
        expect(honours(u[1:2], xl), sprintf("%s: xlim = %s gave x from %s", case,
                                            toString(signif(xl, 4)), toString(signif(u[1:2], 4))))
      if (how %in% c("ylim", "both"))
        expect(honours(u[3:4], yl), sprintf("%s: ylim = %s gave y from %s", case,
                                            toString(signif(yl, 4)), toString(signif(u[3:4], 4))))
    }
    for (how in intersect(names(sides), c("axes = FALSE", "xaxt = \"n\"", "yaxt = \"n\""))) {
      off <- switch(how, "axes = FALSE" = 1:4, "xaxt = \"n\"" = c(1L, 3L), c(2L, 4L))
      drawn <- intersect(sides[[how]], off)
      expect(!length(drawn), sprintf("%s with %s drew an axis on side %s", case, how,
                                     toString(drawn)))
      # and the other axis is still there
      if (how != "axes = FALSE")
        expect(length(setdiff(sides[[how]], off)) > 0L,
               sprintf("%s with %s drew no other axis", case, how))
    }
  }
})

test_that("cycles added to a picture keep its window; points() take their settings", {
  fx <- plot_fixtures()
  grDevices::pdf(NULL, 7, 7)
  on.exit(grDevices::dev.off())
  for (case in c("cycles of a plane map", "one cycle of a plane map")) {
    plot(fx[["map, stacked"]], "x", "y", xlim = c(-1.5, 1.5), ylim = c(-0.5, 0.5))
    usr <- graphics::par("usr")
    sides <- axis_sides(function() plot(fx[[case]], add = TRUE, main = ""))
    expect_identical(graphics::par("usr"), usr)
    expect_length(sides, 0L)
    expect_silent(points(fx[[case]], pch = 22, cex = 2))
    expect_identical(graphics::par("usr"), usr)
  }
})

test_that("basins differ in lightness as well as colour, in the colours of the period maps", {
  # CIE L* (a grey print keeps it) and the hue, which mixing with white or
  # black keeps, by R's own conversions
  lightness <- function(col) {
    grDevices::convertColor(t(grDevices::col2rgb(col) / 255), from = "sRGB", to = "Lab")[, 1L]
  }
  hue <- function(col) grDevices::rgb2hsv(grDevices::col2rgb(col))[1L, ]
  for (n in 1:7) {
    codes <- 2L * seq_len(n)
    pal <- Rozuz:::basin_palette(matrix(c(0L, 1L, codes, codes + 1L), 1L), codes)
    basins <- lightness(pal$light)
    # unclassified (code 0) and escaping (code 1) cells: neutral, apart
    # from each other and from every basin
    neutral <- lightness(pal$col[1:2])
    expect_gt(abs(diff(neutral)), 20)
    expect_equal(grDevices::rgb2hsv(grDevices::col2rgb(pal$col[1:2]))[2L, ], c(0, 0))
    expect_gt(min(abs(outer(basins, neutral, "-"))), 5)
    if (n > 1L) expect_gt(min(dist(basins)), 2.5, label = sprintf("%d attractors", n))
    # each basin and its attractor in the colour of a period class
    per <- Rozuz:::period_colours(n)[seq_len(n)]
    expect_lt(max(abs(hue(pal$light) - hue(per))), 0.01)
    expect_lt(max(abs(hue(pal$dark) - hue(per))), 0.01)
    expect_gt(min(basins - lightness(pal$dark)), 30)
  }
})

test_that("a PDF bifurcation diagram is rasterised at 200 per inch, a column per value", {
  m <- model(file = model_example("logistic"))
  bd <- bifurcation(m, var = 0.5, vary = "r", values = seq(2.8, 4, length.out = 500),
                    transient = 100, keep = 250, seed = 1)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path, 7, 7)
  plot(bd)
  pin <- graphics::par("pin")
  grDevices::dev.off()
  on.exit(unlink(path))
  # the image's dictionary is plain text among the compressed streams
  bytes <- readBin(path, "raw", file.size(path))
  bytes[bytes == as.raw(0)] <- as.raw(32)
  text <- rawToChar(bytes)
  field <- function(key) {
    hit <- regmatches(text, regexpr(paste0("/", key, " [0-9]+"), text, useBytes = TRUE))
    as.integer(sub(".* ", "", hit))
  }
  width <- field("Width")
  height <- field("Height")
  # the plot region of a 7 in page with R's default margins is 5.76 x 5.16 in
  expect_equal(pin, c(7 - 6.2 * 0.2, 7 - 9.2 * 0.2))
  expect_identical(height, as.integer(round(pin[2L] * 200)))
  expect_identical(width, 500L)
})

test_that("dense diagrams shade by density: the logistic map at r = 4 is darkest at its edges", {
  # the invariant density of x -> 4 x (1 - x) is 1 / (pi sqrt(x (1 - x))):
  # three times as high at x = 0.03 as at x = 0.5, and rising to the edges
  x <- numeric(2e5)
  x[1L] <- 0.1234
  for (k in 2:length(x)) x[k] <- 4 * x[k - 1L] * (1 - x[k - 1L])
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 400, 400)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  graphics::plot.new()
  graphics::plot.window(c(3.99, 4.01), c(0, 1), xaxs = "i", yaxs = "i")
  img <- Rozuz:::draw_density(rep(4, length(x)), x)
  column <- img[, 1L]
  expect_identical(ncol(img), 1L)
  # rows run from the top (x = 1) down; the shade is the red channel, 255 white
  red <- grDevices::col2rgb(column)[1L, ]
  h <- length(column)
  at <- function(v) h - floor(v * h)
  expect_lt(red[at(0.01)], red[at(0.1)])
  expect_lt(red[at(0.1)], red[at(0.5)])
  expect_lt(red[at(0.03)], red[at(0.5)] - 20)
  expect_lt(red[at(0.97)], red[at(0.5)] - 20)
  # without density every pixel holding a point is full black
  img2 <- Rozuz:::draw_density(rep(4, length(x)), x, density = FALSE)
  expect_setequal(unique(img2[img2 != "transparent"]), "#000000")
})

test_that("period classes bin long periods by doubling, with none, escaped and failed apart", {
  P <- 40L
  bins <- Rozuz:::period_bins(P)
  expect_identical(bins$label, c("1", "2", "3", "4", "5-8", "9-16", "17-32", "33-40"))
  # each period's bin, worked out here: 1 ... 4 alone, then (2^k, 2^(k+1)]
  expected <- vapply(seq_len(P), function(p) {
    if (p <= 4) return(as.character(p))
    hi <- 2^ceiling(log2(p))
    paste0(hi / 2 + 1, "-", min(hi, P))
  }, "")
  got <- bins$label[Rozuz:::class_of_period(seq_len(P), P)]
  expect_identical(got, expected)
  # the classes of a map with every outcome: each keyed, each its own colour
  pm <- plot_fixtures()[["period map, every outcome"]]
  z <- Rozuz:::period_colour_classes(Rozuz:::period_classes(pm), pm$max_period)
  key <- Rozuz:::period_key(sort(unique(as.vector(z))), pm$max_period)
  expect_true(all(c("escaped", "failed", "> 16") %in% key$labels))
  expect_false(anyDuplicated(key$fill) > 0)
  expect_false(anyDuplicated(Rozuz:::period_colours(10L)) > 0)
})

test_that("an exponent map has one scale symmetric around 0, escaped and failed apart", {
  lm <- plot_fixtures()[["exponent map, NA and escaped"]]
  g <- Rozuz:::exponent_grid(lm)
  # r = 4.5 leaves [0, 1] and runs off to -Inf; r = 5 makes the script fail
  expect_identical(g$escaped[, 1L], c(FALSE, FALSE, FALSE, TRUE, FALSE))
  expect_identical(g$failed[, 1L], c(FALSE, FALSE, FALSE, FALSE, TRUE))
  # the reach of the scale is the largest |lambda|, in R: the mean of log |f'|
  # (the model has no Jacobian: the automatic one)
  brute <- function(r) {
    x <- 0.4
    for (k in 1:50) x <- r * x * (1 - x)
    s <- 0
    for (k in 1:200) {
      s <- s + log(abs(r * (1 - 2 * x)))
      x <- r * x * (1 - x)
    }
    s / 200
  }
  expect_equal(g$lim, max(abs(vapply(c(2.5, 3.2, 3.9), brute, 0))), tolerance = 1e-5)
  expect_equal(g$z[1:3, 1L], vapply(c(2.5, 3.2, 3.9), brute, 0), tolerance = 1e-5)
  expect_true(all(is.na(g$z[4:5, ])))
})

test_that("cobweb() follows the map: its segments are those of an R loop", {
  m <- model(file = model_example("logistic"))
  for (case in list(list(r = 3.3, x0 = 0.1, n = 7, transient = 0),
                    list(r = 3.9, x0 = 0.4, n = 30, transient = 5))) {
    cw <- cobweb(m, c(r = case$r), case$x0, steps = case$n, transient = case$transient)
    x <- case$x0
    for (k in seq_len(case$transient)) x <- case$r * x * (1 - x)
    orbit <- x
    for (k in seq_len(case$n)) orbit <- c(orbit, case$r * orbit[k] * (1 - orbit[k]))
    expect_equal(cw$orbit, orbit, tolerance = 1e-12)
    # vertical to the graph, then across to the diagonal, step by step
    ref <- do.call(rbind, lapply(seq_len(case$n), function(k) rbind(
      c(orbit[k], orbit[k], orbit[k], orbit[k + 1L]),
      c(orbit[k], orbit[k + 1L], orbit[k + 1L], orbit[k + 1L]))))
    expect_equal(unname(as.matrix(cw$segments)), ref, tolerance = 1e-12)
    expect_identical(names(cw$segments), c("x0", "y0", "x1", "y1"))
    expect_equal(cw$curve$f, case$r * cw$curve$x * (1 - cw$curve$x), tolerance = 1e-12)
  }
  expect_output(print(cw), "logistic: 30 steps of x from")
  henon <- model(file = model_example("henon"))
  expect_error(cobweb(henon, c(a = 1.4, b = 0.3), c(0, 0), steps = 5), "one variable.*has 2")
  lorenz <- model(file = model_example("lorenz"))
  expect_error(cobweb(lorenz, c(10, 28, 8 / 3), c(1, 1, 1), steps = 5), "is a flow")
  expect_error(cobweb(m, c(r = 3), 0.2, steps = 0), "'steps'")
  expect_error(cobweb(m, c(r = 3), 0.2), "'steps' is missing")
})

test_that("lyapunov_map() over one parameter is lyapunov() at each value", {
  m <- model(file = model_example("logistic"))
  r <- c(2.9, 3.2, 3.5, 3.7, 3.83, 4)
  lm <- lyapunov_map(m, var = 0.3, vary = "r", values = r, steps = 3000,
                     transient = 200, seed = 1)
  expect_s3_class(lm, "rozuz_lyapunov_map")
  expect_identical(lm$vary, "r")
  expect_identical(lm$lambda, vapply(r, function(v) max(lyapunov(m, c(r = v), 0.3,
    steps = 3000, transient = 200)), 0))
  # and the mean of log |f'(x)| along the orbit, in R: ln 2 at r = 4
  brute <- function(v) {
    x <- 0.3
    for (k in 1:200) x <- v * x * (1 - x)
    s <- 0
    for (k in 1:3000) {
      s <- s + log(abs(v * (1 - 2 * x)))
      x <- v * x * (1 - x)
    }
    s / 3000
  }
  expect_equal(lm$lambda, vapply(r, brute, 0), tolerance = 1e-6)
  expect_equal(lm$lambda[6], log(2), tolerance = 0.02)
  # the values as a list of one, by name, are the same sweep
  expect_identical(lyapunov_map(m, var = 0.3, vary = "r", values = list(r = r),
                                steps = 3000, transient = 200, seed = 1)$lambda,
                   lm$lambda)
  expect_output(print(lm), "over 6 values of r")
  expect_error(lyapunov_map(m, var = 0.3, vary = "r", values = c(3, NA), steps = 10),
               "finite")
  expect_error(lyapunov_map(m, var = 0.3, vary = c("r", "r"), values = list(1, 2),
                            steps = 10), "one parameter or two different")
})

test_that("a basin's picture draws a long orbit on each attractor, which settles on it", {
  b <- plot_fixtures()[["basin, two fixed points"]]
  orbits <- Rozuz:::attractor_orbits(b$m, b$par, b$cells, b$x, b$y, n = 20000, seed = b$seed)
  # the Duffing map's stable fixed points at a = 1.8, b = 0.2: +-(sqrt 0.6, sqrt 0.6)
  fixed <- sqrt(0.6)
  expect_length(orbits, 2L)
  ends <- t(vapply(orbits, function(s) {
    expect_identical(dim(s), c(20001L, 2L))
    s[nrow(s), ]
  }, numeric(2)))
  expect_equal(sort(ends[, 1L]), c(-fixed, fixed), tolerance = 1e-9)
  expect_equal(ends[, 2L], ends[, 1L], tolerance = 1e-9)
  # the Henon attractor: its orbit stays on it, spread over 20000 points
  h <- plot_fixtures()[["basin, chaotic attractor"]]
  s <- Rozuz:::attractor_orbits(h$m, h$par, h$cells, h$x, h$y, seed = h$seed)[[1L]]
  expect_gt(nrow(unique(round(s, 3))), 5000L)
  expect_true(all(abs(s[, 1L]) < 1.3 & abs(s[, 2L]) < 0.4))
  expect_error(plot(h, orbit = -1), "'orbit'")
})

test_that("a spectrum's picture holds every exponent and the zero line, -Inf on the bottom edge", {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 500, 500)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  # the logistic map at r = 4: one exponent, ln 2, well above the zero line
  logistic <- model(file = model_example("logistic"))
  l <- lyapunov(logistic, c(r = 4), 0.3, steps = 5000, transient = 100)
  expect_equal(l[[1]], log(2), tolerance = 0.01)
  expect_invisible(plot(l))
  usr <- graphics::par("usr")
  expect_lt(usr[3L], 0)
  expect_gt(usr[4L], log(2))
  expect_true(usr[1L] < 1 && usr[2L] > 1)
  # the Henon map at b = 0 maps y to nothing: ln |2 a x| along the orbit of
  # x -> 1 - a x^2, and -Inf, which has no height and is drawn below the rest
  henon <- model(file = model_example("henon"))
  l <- lyapunov(henon, c(a = 1.4, b = 0), c(0.1, 0), steps = 500, transient = 10)
  x <- 0.1
  for (k in 1:10) x <- 1 - 1.4 * x^2
  s <- 0
  for (k in 1:500) {
    s <- s + log(abs(2 * 1.4 * x))
    x <- 1 - 1.4 * x^2
  }
  expect_equal(as.numeric(l), c(s / 500, -Inf), tolerance = 1e-9)
  plot(l)
  usr <- graphics::par("usr")
  expect_true(usr[1L] < 1 && usr[2L] > 2)
  expect_true(usr[3L] < min(0, s / 500) && usr[4L] > max(0, s / 500))
})

test_that("a cycle search is drawn in the variables asked for, and refuses others", {
  henon <- model(file = model_example("henon"))
  cy <- find_cycle(henon, c(a = 1.4, b = 0.3), var = c(x = -0.5, y = 0.3), period = 2)
  # the 2-cycle: x in {-0.476, 0.976}, y = 0.3 x of the other point
  x <- (0.7 + c(-1, 1) * sqrt(4 * 1.4 - 3 * 0.7^2)) / (2 * 1.4)
  y <- 0.3 * x
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 400, 400)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  plot(cy, vars = c("y", "x"))
  usr <- graphics::par("usr")
  expect_true(usr[1] < min(y) && usr[2] > max(y) && usr[2] < max(x))
  expect_true(usr[3] < min(x) && usr[4] > max(x))
  expect_error(plot(cy, vars = c("x", "z")), "'vars' names 'z', not a variable of the model")
  expect_error(points(cy, vars = "x"), "'vars' must name two of the variables 'x', 'y'")
})
