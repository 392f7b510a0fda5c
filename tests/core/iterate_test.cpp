/* The paths of a batch of map steps (one call per step, one frame, the
 * generated loop under LuaJIT; forced with ROZUZ_ITERATE_PATH at load)
 * against independent computations, and against each other. */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "model/iterate.h"
#include "support.h"

using rozuz_test::Model;

namespace {

const char *const PATHS[] = {"eval", "frame", "generated"};

Model load_on(const char *path, const std::string &script)
{
  setenv("ROZUZ_ITERATE_PATH", path, 1);
  Model m = rozuz_test::load_ok(script);
  unsetenv("ROZUZ_ITERATE_PATH");
  return m;
}

struct Outcome {
  std::vector<double> states, var;
  tarn_status st;
  int64_t done;
  std::string message;
  bool operator==(const Outcome &o) const
  {
    /* bit for bit, NaN included */
    return states.size() == o.states.size() && var.size() == o.var.size() &&
           std::memcmp(states.data(), o.states.data(), states.size() * sizeof(double)) == 0 &&
           std::memcmp(var.data(), o.var.data(), var.size() * sizeof(double)) == 0 &&
           st == o.st && done == o.done && message == o.message;
  }
};

Outcome run(tarn_model *m, std::vector<double> par, std::vector<double> var, int64_t n)
{
  Outcome o;
  o.states.assign(static_cast<size_t>(n * m->var_len), -1.0);
  m->error_message[0] = '\0';
  o.st = tarn_model_iterate(m, par.data(), var.data(), n, o.states.data(), &o.done);
  o.var = var;
  o.message = m->error_message;
  return o;
}

} // namespace

/* Every drawing function, under each path, draws what GSL draws from a
 * Tausworthe generator with the same seed, in the same order. */
TEST(Iterate, DrawsAreGslsOwnOnEveryPath)
{
  const std::string script = rozuz_test::with_info(
      "parameters = {}\n"
      "variables = {'u', 'n', 'p', 'l', 'e', 'g', 'b', 'o', 'a'}\n"
      "function f(...) return runif(), rnorm(), rpois(3.5), rlaplace(2), rexponential(1.5),\n"
      "  rlogistic(0.7), rbeta(2, 3), rlognormal(0.1, 0.5), rpareto(3, 2) end\n");
  const int n = 40;
  gsl_rng *r = gsl_rng_alloc(gsl_rng_taus);
  gsl_rng_set(r, 11);
  std::vector<double> want;
  for (int k = 0; k < n; ++k) {
    want.push_back(gsl_rng_uniform(r));
    want.push_back(gsl_ran_gaussian(r, 1.0));
    want.push_back(static_cast<double>(gsl_ran_poisson(r, 3.5)));
    want.push_back(gsl_ran_laplace(r, 2));
    want.push_back(gsl_ran_exponential(r, 1.5));
    want.push_back(gsl_ran_logistic(r, 0.7));
    want.push_back(gsl_ran_beta(r, 2, 3));
    want.push_back(gsl_ran_lognormal(r, 0.1, 0.5));
    want.push_back(gsl_ran_pareto(r, 3, 2));
  }
  gsl_rng_free(r);
  for (const char *path : PATHS) {
    Model m = load_on(path, script);
    ASSERT_TRUE(m);
    ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 11), TARN_OK);
    const Outcome o = run(m.get(), {}, std::vector<double>(9, 0.0), n);
    EXPECT_EQ(o.st, TARN_OK) << path << ": " << o.message;
    EXPECT_EQ(0, std::memcmp(o.states.data(), want.data(), want.size() * sizeof(double))) << path;
  }
}

/* A table of maps that fail, reassign f or refuse a draw: every path stops
 * at the same step with the same state, status and message. */
TEST(Iterate, PathsAgreeOnFailuresAndReassignments)
{
  struct Case {
    const char *body;
    int64_t done;   /* steps that succeed, checked by hand */
  };
  const Case cases[] = {
    {"function f(x) n = (n or 0) + 1 if n == 5 then error('stop', 2) end return x + 1 end", 4},
    {"function f(x) n = (n or 0) + 1 if n == 3 then return x, nil end return x + 1 end", 2},
    {"function f(x) n = (n or 0) + 1 if n == 4 then return {} end return x / 3 end", 3},
    {"function f(x) n = (n or 0) + 1 if n == 6 then f = nil end return x * 2 end", 6},
    {"function f(x) local old = f f = function(y) f = old return y - 1 end return x * 2 end", 12},
    {"function f(x) n = (n or 0) + 1 if n == 7 then return rpois(-1) end return x + rnorm() end", 6},
    {"function f(x) n = (n or 0) + 1 if n == 2 then error(nil) end return x end", 1},
  };
  for (const Case &c : cases) {
    const std::string script =
        rozuz_test::with_info(std::string("parameters = {}\nvariables = {'x'}\n") + c.body);
    std::vector<Outcome> got;
    for (const char *path : PATHS) {
      Model m = load_on(path, script);
      ASSERT_TRUE(m);
      got.push_back(run(m.get(), {}, {1.0}, 12));
    }
    EXPECT_EQ(got[0].done, c.done) << c.body;
    EXPECT_EQ(got[0].st, c.done == 12 ? TARN_OK : TARN_E_LUA_RUNTIME) << c.body;
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == got[0]) << c.body << " on " << PATHS[i] << ": " << got[i].message
                                    << " / " << got[0].message << ", done " << got[i].done;
  }
}

/* An interrupt requested before a batch stops it at step 0 on every path. */
TEST(Iterate, AnInterruptStopsTheBatchOnEveryPath)
{
  const std::string script =
      rozuz_test::with_info("parameters = {}\nvariables = {'x'}\nfunction f(x) return x end\n");
  for (const char *path : PATHS) {
    Model m = load_on(path, script);
    ASSERT_TRUE(m);
    tarn_interrupt_begin();
    tarn_interrupt_request();
    const Outcome o = run(m.get(), {}, {1.0}, 100);
    tarn_interrupt_end();
    EXPECT_EQ(o.st, TARN_E_INTERRUPTED) << path;
    EXPECT_EQ(o.done, 0) << path;
    EXPECT_EQ(run(m.get(), {}, {1.0}, 100).st, TARN_OK) << path;
  }
}

/* The states from `skip` on, into a column-major matrix with spare rows:
 * every path writes the kept states of a hand-computed map, and, for maps
 * that fail or reassign f before or after `skip`, the same cells, count,
 * status and message, leaving every other cell alone. */
TEST(Iterate, KeepsTheStatesFromSkipInAColumnMajorMatrix)
{
  const int n = 12, ld = n + 3;
  const std::string linear = rozuz_test::with_info(
      "parameters = {'a'}\nvariables = {'x', 'y'}\n"
      "function f(a, x, y) return a * x + 1, x - y end\n");
  for (const int skip : {0, 5, 12}) {
    /* x_k = 3 x_{k-1} + 1, y_k = x_{k-1} - y_{k-1} from (1, 0): exact in doubles */
    std::vector<double> want(2 * ld, -1.0);
    double x = 1, y = 0;
    for (int k = 0; k < n; ++k) {
      const double nx = 3 * x + 1, ny = x - y;
      x = nx;
      y = ny;
      if (k >= skip) {
        want[k - skip] = x;
        want[ld + k - skip] = y;
      }
    }
    for (const char *path : PATHS) {
      Model m = load_on(path, linear);
      ASSERT_TRUE(m);
      std::vector<double> got(2 * ld, -1.0), var = {1, 0};
      const double a = 3;
      int64_t done = -1;
      EXPECT_EQ(tarn_model_iterate_into(m.get(), &a, var.data(), n, skip, got.data(), 1, ld, &done),
                TARN_OK) << path;
      EXPECT_EQ(done, n) << path;
      EXPECT_EQ(got, want) << path << ", skip " << skip;
      EXPECT_EQ(var[0], x) << path;
    }
  }
  const char *const bodies[] = {
    "function f(x) n = (n or 0) + 1 if n == 4 then error('stop', 2) end return x + 1 end",
    "function f(x) n = (n or 0) + 1 if n == 9 then return x, nil end return x + 1 end",
    "function f(x) n = (n or 0) + 1 if n == 3 or n == 8 then f = nil end return x * 2 end",
    "function f(x) local old = f f = function(y) f = old return y - 1 end return x * 2 end",
    "function f(x) n = (n or 0) + 1 if n == 7 then return rpois(-1) end return x + rnorm() end",
  };
  for (const char *body : bodies) {
    const std::string script =
        rozuz_test::with_info(std::string("parameters = {}\nvariables = {'x'}\n") + body);
    std::vector<Outcome> got;
    for (const char *path : PATHS) {
      Model m = load_on(path, script);
      ASSERT_TRUE(m);
      Outcome o;
      o.states.assign(ld, -1.0);
      o.var = {1.0};
      m->error_message[0] = '\0';
      o.st = tarn_model_iterate_into(m.get(), nullptr, o.var.data(), n, 5, o.states.data(), 1, ld,
                                     &o.done);
      o.message = m->error_message;
      got.push_back(o);
    }
    /* the kept cells are those of the good steps from step 5 on */
    for (int r = 0; r < ld; ++r)
      EXPECT_EQ(got[0].states[r] == -1.0, r >= got[0].done - 5) << body << ", row " << r;
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == got[0]) << body << " on " << PATHS[i] << ": " << got[i].message
                                    << " / " << got[0].message << ", done " << got[i].done;
  }
}

namespace {

/* Every point of a sweep, going on after each failure as the sweeps of
 * the package do: the kept states, and each point's status and message. */
struct SweepRun {
  std::vector<double> states;
  std::vector<tarn_status> status;
  std::vector<std::string> message;
  std::vector<double> par;
};

SweepRun sweep_all(tarn_model *m, tarn_sweep s, int64_t points, size_t cells)
{
  SweepRun r;
  r.states.assign(cells, -1.0);
  r.status.assign(static_cast<size_t>(points), TARN_OK);
  r.message.assign(static_cast<size_t>(points), "");
  r.par.assign(s.par, s.par + m->par_len);
  s.par = r.par.data();
  s.states = r.states.data();
  for (int64_t at = 0; at < points;) {
    int64_t done = -1;
    const tarn_status st = tarn_model_sweep(m, &s, at, points - at, &done);
    at += done;
    if (st == TARN_OK)
      break;
    r.status[at] = st;
    r.message[at] = m->error_message;
    ++at;
  }
  return r;
}

/* Runs `body` with ROZUZ_SWEEP_LANES set to `lanes` (null: unset). */
template <class F> auto with_lanes(const char *lanes, F body)
{
  if (lanes)
    setenv("ROZUZ_SWEEP_LANES", lanes, 1);
  auto out = body();
  unsetenv("ROZUZ_SWEEP_LANES");
  return out;
}

} // namespace

/* A Henon map with a third parameter, swept over a grid in which orbits
 * settle, escape to infinity, fail with a Lua error or hand back a
 * non-number part way through: the lanes give what one point at a time and
 * a loop written here give, bit for bit, for all components kept in place
 * and for one component, over a number of points no multiple of the lanes. */
TEST(Sweep, LanesMatchOnePointAtATimeAndAHandLoop)
{
  const std::string script = rozuz_test::with_info(
      "parameters = {'a', 'c', 'b'}\nvariables = {'x', 'y'}\n"
      "function f(a, c, b, x, y)\n"
      "  if a > 1.8 and x < -100 then error('far at ' .. a, 0) end\n"
      "  if b == 0.25 and a > 1.6 and x < -50 then return x, 'no' end\n"
      "  return c - a * x * x + y, b * x\n"
      "end\n");
  Model m = rozuz_test::load_ok(script);
  ASSERT_TRUE(m);
  const int skip = 30, keep = 9;
  std::vector<double> values;
  const double as[] = {0.2, 1.0, 1.4, 1.5, 1.7, 1.9, 2.1, 0.9, 1.65, 1.3, 2.0};
  for (double a : as)
    for (double b : {0.3, 0.25})
      values.insert(values.end(), {a, b});
  const int64_t points = static_cast<int64_t>(values.size() / 2);
  const double start[] = {0.1, 0.0};
  double par[] = {0, 1, 0};
  const int32_t all[] = {0, 1}, second[] = {1};
  for (const int32_t ncomp : {2, 1}) {
    tarn_sweep s{};
    s.par = par;
    s.start = start;
    s.nswept = 2;
    s.swept[0] = 0;
    s.swept[1] = 2;
    s.values = values.data();
    s.skip = skip;
    s.keep = keep;
    s.ncomp = ncomp;
    s.comps = ncomp == 2 ? all : second;
    /* the kept rows of a point, components down a column of their own */
    s.point_stride = 2 * keep * ncomp;
    s.row_stride = 1;
    s.col_stride = keep;
    const size_t cells = static_cast<size_t>(points * s.point_stride) + 5;
    std::vector<SweepRun> runs;
    for (const char *lanes : {static_cast<const char *>(nullptr), "1", "2", "3"})
      runs.push_back(with_lanes(lanes, [&] { return sweep_all(m.get(), s, points, cells); }));
#if defined(LUAJIT_VERSION)
    EXPECT_GT(tarn_model_sweep_lanes(m.get(), 2), 1);
#endif

    std::vector<double> want(cells, -1.0);
    std::vector<tarn_status> want_status(static_cast<size_t>(points), TARN_OK);
    int failures = 0, escapes = 0;
    for (int64_t i = 0; i < points; ++i) {
      const double a = values[2 * i], b = values[2 * i + 1];
      double x = start[0], y = start[1];
      for (int k = 0; k < skip + keep; ++k) {
        if ((a > 1.8 && x < -100) || (b == 0.25 && a > 1.6 && x < -50)) {
          want_status[i] = TARN_E_LUA_RUNTIME;
          break;
        }
        const double nx = 1 - a * x * x + y;
        y = b * x;
        x = nx;
        if (k >= skip) {
          double *row = want.data() + i * s.point_stride + (k - skip);
          if (ncomp == 2) {
            row[0] = x;
            row[keep] = y;
          } else {
            row[0] = y;
          }
        }
      }
      if (want_status[i] != TARN_OK) {
        ++failures;
        /* a failed point's cells are its own business */
        for (int64_t c = 0; c < s.point_stride; ++c)
          want[i * s.point_stride + c] = runs[0].states[i * s.point_stride + c];
      } else if (!std::isfinite(x)) {
        ++escapes;
      }
    }
    EXPECT_GE(failures, 4);
    EXPECT_GE(escapes, 2);
    for (size_t r = 0; r < runs.size(); ++r) {
      EXPECT_EQ(0, std::memcmp(runs[r].states.data(), want.data(), cells * sizeof(double)))
          << "run " << r << ", " << ncomp << " kept";
      EXPECT_EQ(runs[r].status, want_status) << "run " << r;
      EXPECT_EQ(runs[r].message, runs[1].message) << "run " << r;
      EXPECT_EQ(runs[r].par, (std::vector<double>{values[2 * points - 2], 1, values[2 * points - 1]}))
          << "run " << r;
    }
    EXPECT_NE(runs[0].message[10].find("far at 1.9"), std::string::npos) << runs[0].message[10];
  }
}

/* A model that draws, or whose f is no script function, runs one point at
 * a time; an interrupt stops a sweep in lanes at its first group. */
TEST(Sweep, DrawingModelsRunOnePointAndInterruptsStop)
{
  Model noisy = rozuz_test::load_ok(rozuz_test::with_info(
      "parameters = {'r'}\nvariables = {'x'}\nfunction f(r, x) return r * x + runif() end\n"));
  ASSERT_TRUE(noisy);
  EXPECT_EQ(tarn_model_sweep_lanes(noisy.get(), 1), 1);

  Model plain = rozuz_test::load_ok(rozuz_test::with_info(
      "parameters = {'r'}\nvariables = {'x'}\nfunction f(r, x) return r * x * (1 - x) end\n"));
  ASSERT_TRUE(plain);
  std::vector<double> values(40, 3.7), states(40 * 3, -1.0);
  double par = 0;
  const double start = 0.5;
  const int32_t comp = 0;
  tarn_sweep s{&par, &start, 1, {0, 0}, values.data(), nullptr, 10, 3, 1, &comp,
               states.data(), 3, 1, 1};
  tarn_interrupt_begin();
  tarn_interrupt_request();
  int64_t done = -1;
  const tarn_status st = tarn_model_sweep(plain.get(), &s, 0, 40, &done);
  tarn_interrupt_end();
  EXPECT_EQ(st, TARN_E_INTERRUPTED);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(tarn_model_sweep(plain.get(), &s, 0, 40, &done), TARN_OK);
  EXPECT_EQ(done, 40);
  double x = 0.5;
  for (int k = 0; k < 13; ++k)
    x = 3.7 * x * (1 - x);
  EXPECT_EQ(states[39 * 3 + 2], x);
}

/* The sweep loop compiles for every shape it is built for: no variables,
 * every parameter swept, one component kept of several, and the most lanes
 * a forced setting allows on a large map. */
TEST(Sweep, EveryLoopShapeCompiles)
{
  struct Shape {
    int npar, nvar, lanes;
    std::vector<int> swept, comps;
  };
  const Shape shapes[] = {
    {1, 1, 6, {0}, {0}},
    {3, 2, 5, {0, 2}, {1}},
    {2, 2, 2, {1, 0}, {0, 1}},
    {2, 0, 4, {0, 1}, {}},
    {1, 3, 3, {0}, {2, 0}},
    {2, 14, 8, {1}, {0, 5, 13}},
  };
  for (const Shape &s : shapes) {
    const std::string src = tarn_detail::iterate_lanes_source(
        s.npar, s.nvar, s.lanes, s.swept.data(), static_cast<int>(s.swept.size()), s.comps.data(),
        static_cast<int>(s.comps.size()));
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    const int rc = luaL_loadbuffer(L, src.data(), src.size(), "=lanes");
    EXPECT_EQ(rc, 0) << s.npar << " " << s.nvar << " " << s.lanes << ": "
                     << (rc ? lua_tostring(L, -1) : "") << "\n" << src;
    lua_close(L);
  }
}

/* f counts its evaluations: a sweep in which nothing fails evaluates f
 * once per step of each point, and one in which every point fails part way
 * runs each point in lanes at most once before it runs alone. */
TEST(Sweep, EvaluatesEachPointInLanesAtMostOnce)
{
  Model m = rozuz_test::load_ok(rozuz_test::with_info(
      "parameters = {'r'}\nvariables = {'x'}\ncalls = 0\n"
      "function f(r, x) calls = calls + 1 if r > 0.5 and x >= 50 then error('late') end\n"
      "  return x + 1 end\n"
      "function count(r, x) return calls end\n"));
  ASSERT_TRUE(m);
  const int64_t points = 37, steps = 100;
  std::vector<double> states(points * 10);
  double par = 0, calls = 0;
  const double start = 0;
  const int32_t comp = 0;
  for (const double r : {0.0, 1.0}) {
    std::vector<double> values(points, r);
    tarn_sweep s{&par, &start, 1, {0, 0}, values.data(), nullptr, steps - 10, 10, 1, &comp,
                 states.data(), 10, 1, 1};
    const double before = calls;
    const SweepRun run = sweep_all(m.get(), s, points, states.size());
    ASSERT_EQ(tarn_model_call(m.get(), "count", &par, &start, &calls, 1), TARN_OK);
    if (r == 0) {
      EXPECT_EQ(calls - before, static_cast<double>(points * steps));
      EXPECT_EQ(run.states[points * 10 - 1], 100.0);
    } else {
      /* alone, each point evaluates f 51 times */
      EXPECT_LE(calls - before, 2.0 * points * 51);
      for (const tarn_status st : run.status)
        EXPECT_EQ(st, TARN_E_LUA_RUNTIME);
    }
  }
}
