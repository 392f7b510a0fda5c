/* The paths of a batch of map steps (one call per step, one frame, the
 * generated loop under LuaJIT; forced with ROZUZ_ITERATE_PATH at load)
 * against independent computations, and against each other. */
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
