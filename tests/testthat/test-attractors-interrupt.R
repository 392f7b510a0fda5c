# Ctrl-C during a long search for attractors: the call, run in a child R
# process that gets SIGINT while it is under way, ends within 2 s with R's
# interrupt, and the child's model computes again.

skip_if_not_installed("callr")
skip_on_os("windows")

test_that("one long orbit of a map, of a flow, and a script's own loop stop at Ctrl-C", {
  setup <- '
    rot <- model("name = \'rot\' description = \'rotation\' type = \'D\'
      parameters = {} variables = {\'x\', \'y\'}
      function f(x, y) local c, s = math.cos(1), math.sin(1) return c * x - s * y, s * x + c * y end")
    hang <- model("name = \'hang\' description = \'loops\' type = \'D\'
      parameters = {} variables = {\'x\', \'y\'}
      function f(x, y) if x > 0 then while true do end end return x / 2, y / 2 end")
    lorenz <- model(file = model_example("lorenz"))
    lp <- c(sigma = 10, rho = 28, beta = 8 / 3)'
  after <- "list(model_f(rot, numeric(), c(0, 0)), model_f(lorenz, lp, c(1, 1, 1)))"
  expected <- list(c(x = 0, y = 0), c(x = 0, y = 26, z = 1 - 8 / 3))
  calls <- c(
    map = 'basin_fractions(rot, numeric(), list(x = c(-1, 1), y = c(-1, 1)), samples = 1,
                           cells = 1e6, control = list(budget = 1e12, recurrences = 1e9))',
    flow = 'attractors(lorenz, lp, list(x = c(-30, 30), y = c(-30, 30), z = c(0, 60)),
                       samples = 1, cells = 1e6, step = 0.01,
                       control = list(budget = 1e12, recurrences = 1e9))',
    script = 'basin(hang, numeric(), c(0, 1), c(0, 1), cells = 2, method = "recurrences")')
  for (name in names(calls)) {
    res <- interrupt_child(setup, calls[[name]], after)
    expect_identical(res$outcome, "interrupt", label = name)
    expect_lt(res$lag, 2, label = name)
    expect_equal(res$after, expected, label = name)
  }
})
