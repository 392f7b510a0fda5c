/* Error-controlled integration of flows, and the clock of forced models. */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/iterate.h"
#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;

namespace {

struct AdaptiveFree {
  void operator()(tarn_traj_adaptive *a) const { tarn_traj_adaptive_free(a); }
};
using Adaptive = std::unique_ptr<tarn_traj_adaptive, AdaptiveFree>;

// Assembles the Lua source of a model. The parameters and variables are pasted in as Lua text, so
// they must be table constructors such as "{'k'}", and the body must define f.
std::string script(const char *type, const char *parameters, const char *variables,
                   const std::string &body)
{
  return std::string("name = 'test'\ndescription = 'a test model'\ntype = '") + type +
         "'\nparameters = " + parameters + "\nvariables = " + variables + "\n" + body;
}

// x' = y, y' = -x: from (1, 0) at t0 the solution is (cos(t - t0), -sin(t - t0)).
// With a global `budget`, only that many more evaluations succeed.
const std::string ROTATION = script("C", "{}", "{'x', 'y'}",
                                    "function f(x, y)\n"
                                    "  if budget then\n"
                                    "    budget = budget - 1\n"
                                    "    if budget < 0 then error('out of budget') end\n"
                                    "  end\n"
                                    "  return y, -x\n"
                                    "end\n");

// x' = -k (x - cos t), forced: x = (k^2 cos t + k sin t) / (1 + k^2) + c e^(-k t)
const std::string FORCED_RELAX = script("C", "{'k'}", "{'x'}",
                                        "forced = true\n"
                                        "function f(t, k, x) return -k * (x - math.cos(t)) end\n");

// Closed solution for a start at x0 at time 0 only: c is x0 less the steady part at 0. For k = 3
// and x0 = 0.5 that part is 9/10, so c = -0.4, and the two add up to 0.5 again at t = 0.
double relax_exact(double k, double x0, double t)
{
  const double steady = [&](double s) { return (k * k * std::cos(s) + k * std::sin(s)) / (1 + k * k); }(t);
  const double c = x0 - k * k / (1 + k * k);
  return steady + c * std::exp(-k * t);
}

// Finds a method by name, so that the tests do not depend on the order of the table. An unknown
// name gives -1, an index that the allocation refuses.
int method_index(const char *name)
{
  for (int i = 0; i < tarn_traj_n_adaptive_methods; ++i)
    if (std::string(tarn_traj_adaptive_methods[i].name) == name)
      return i;
  return -1;
}

// Uses tol for both tolerances. A failed allocation is only recorded here and does not end the
// test, so a caller should check the result before using it.
Adaptive make(const tarn_model *m, const double *par, const double *var, double t0, int method,
              double tol)
{
  tarn_traj_adaptive *a = nullptr;
  EXPECT_EQ(tarn_traj_adaptive_alloc(m, par, var, t0, method, tol, tol, &a), TARN_OK);
  return Adaptive(a);
}

} // namespace

TEST(Adaptive, EveryMethodLandsOnTheOutputTimesAndConverges)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  // A start time other than 0 shows up a method that measures time from 0: the exact solution
  // depends on t1 - t0, which is 0.25 at the first output.
  const double t0 = 0.25, times[] = {0.5, 1.0, 2.5, 4.0};
  for (int k = 0; k < tarn_traj_n_adaptive_methods; ++k) {
    double errs[2];
    const double tols[2] = {1e-5, 1e-8};
    for (int j = 0; j < 2; ++j) {
      Adaptive a = make(m.get(), nullptr, var, t0, k, tols[j]);
      ASSERT_TRUE(a);
      double err = 0;
      // One integrator is carried through all four times, so each output starts from the state
      // reached at the one before.
      for (double t1 : times) {
        ASSERT_EQ(tarn_traj_adaptive_apply(a.get(), t1, 1000000), 0)
            << tarn_traj_adaptive_methods[k].name;
        EXPECT_EQ(a->t, t1); // exactly: the last step is cut to land there
        err = std::fmax(err, std::fabs(a->var[0] - std::cos(t1 - t0)));
        // The exact second component is -sin(t1 - t0), hence the plus sign. err keeps the largest
        // error over both components and all outputs.
        err = std::fmax(err, std::fabs(a->var[1] + std::sin(t1 - t0)));
      }
      EXPECT_GT(a->accepted, 0);
      // Each accepted step needs at least one call of f, and rejected ones can only add to the
      // count.
      EXPECT_GE(a->evaluations, a->accepted);
      // The Jacobian must be used by the implicit methods and by no other.
      EXPECT_EQ(a->jacobians > 0, tarn_traj_adaptive_methods[k].implicit)
          << tarn_traj_adaptive_methods[k].name;
      // Kept for the comparison of the two tolerances: an error of 1e-5 at the loose one must fall
      // below 4e-7 at the tight one. A loose error already under 1e-12 passes regardless, as
      // rounding then hides the gain.
      errs[j] = err;
    }
    // a tolerance 1000 times smaller gives an error at least 25 times smaller
    EXPECT_TRUE(errs[1] < errs[0] / 25 || errs[0] < 1e-12)
        << tarn_traj_adaptive_methods[k].name << ": " << errs[0] << ", " << errs[1];
  }
}

TEST(Adaptive, StepBudgetResumesWhereItStopped)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  const int rk8pd = method_index("rk8pd");
  // Two integrators with the same start, method and tolerance: one goes to 30 in a single call,
  // the other is interrupted again and again.
  Adaptive whole = make(m.get(), nullptr, var, 0, rk8pd, 1e-9);
  Adaptive parts = make(m.get(), nullptr, var, 0, rk8pd, 1e-9);
  ASSERT_EQ(tarn_traj_adaptive_apply(whole.get(), 30.0, 1000000), 0);
  int calls = 0, code;
  // Only the budget code repeats the call. Success or a real failure ends the loop, and the next
  // check tells them apart.
  while ((code = tarn_traj_adaptive_apply(parts.get(), 30.0, 3)) == TARN_ADAPTIVE_BUDGET)
    ++calls;
  ASSERT_EQ(code, 0);
  // At least four calls must have run out of steps, or the test would hardly exercise resuming.
  EXPECT_GT(calls, 3);
  // the same steps, taken three at a time
  EXPECT_EQ(parts->accepted, whole->accepted);
  // Compared exactly, not within a tolerance: an interruption must not alter the size of any later
  // step, which would change the last bits.
  EXPECT_EQ(parts->var[0], whole->var[0]);
  EXPECT_EQ(parts->var[1], whole->var[1]);
  // nothing to do at the current time; a time behind it is refused
  EXPECT_EQ(tarn_traj_adaptive_apply(parts.get(), 30.0, 10), 0);
  // The integrator stands at 30 by now, so 29 would mean going backwards.
  EXPECT_NE(tarn_traj_adaptive_apply(parts.get(), 29.0, 10), 0);
}

TEST(Adaptive, FailingFieldKeepsTheLastGoodStateAndTheMessage)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  Adaptive a = make(m.get(), nullptr, var, 0, method_index("rkf45"), 1e-8);
  // The global budget is still nil here, which Lua takes as false, so this first stretch runs
  // without a limit.
  ASSERT_EQ(tarn_traj_adaptive_apply(a.get(), 1.0, 1000), 0);
  const double t = a->t, x = a->var[0], y = a->var[1];
  // Set in the Lua state of the integrator's own model. Three evaluations bring the budget to 2, 1
  // and 0 and succeed; the fourth makes it -1 and raises the error.
  lua_pushnumber(a->model->L, 3);
  lua_setglobal(a->model->L, "budget");
  EXPECT_EQ(tarn_traj_adaptive_apply(a.get(), 2.0, 1000), TARN_ADAPTIVE_FAILED);
  EXPECT_NE(std::string(a->model->error_message).find("out of budget"), std::string::npos);
  // rkf45 takes six evaluations a step: none of the next one is kept
  EXPECT_EQ(a->t, t);
  // Exact equality with the values saved before the failure: a partly computed step must not leak
  // into the state.
  EXPECT_EQ(a->var[0], x);
  EXPECT_EQ(a->var[1], y);
}

TEST(Adaptive, RefusesWhatGslWouldReject)
{
  Model flow = load_ok(ROTATION);
  // A valid model, but of type D, so that only its type can be the reason for the refusal.
  Model map = load_ok(script("D", "{}", "{'x'}", "function f(x) return x end\n"));
  ASSERT_TRUE(flow && map);
  const double var[2] = {1, 0};
  tarn_traj_adaptive *a = nullptr;
  EXPECT_EQ(tarn_traj_adaptive_alloc(map.get(), nullptr, var, 0, 0, 1e-6, 1e-6, &a),
            TARN_E_ALGORITHM);
  // Zero, negative, NaN and infinite values go in as the first of the two tolerances, while the
  // second stays valid.
  for (double tol : {0.0, -1.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(tarn_traj_adaptive_alloc(flow.get(), nullptr, var, 0, 0, tol, 1e-6, &a),
              TARN_E_ALGORITHM);
  // The indices just outside the table are tried at both ends: -1 here, and the number of methods
  // next.
  EXPECT_EQ(tarn_traj_adaptive_alloc(flow.get(), nullptr, var, 0, -1, 1e-6, 1e-6, &a),
            TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_traj_adaptive_alloc(flow.get(), nullptr, var, 0, tarn_traj_n_adaptive_methods,
                                     1e-6, 1e-6, &a),
            TARN_E_ALGORITHM);
  // The pointer started as null, and no refusal may have written to it.
  EXPECT_EQ(a, nullptr);
}

TEST(Forced, FlowSeesTheTimeInEveryMethod)
{
  Model m = load_ok(FORCED_RELAX);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->forced, 1);
  const double k = 3, x0 = 0.5;
  for (int i = 0; i < tarn_traj_n_adaptive_methods; ++i) {
    if (std::string(tarn_traj_adaptive_methods[i].name) == "rk1imp")
      continue; // first order: too many steps for a tight tolerance
    Adaptive a = make(m.get(), &k, &x0, 0, i, 1e-10);
    // The same integrator goes on from one output to the next, so the last check at t = 7 includes
    // the error built up since 0.
    for (double t1 : {0.5, 2.0, 7.0}) {
      // The step budget is generous so that the tolerance of 1e-10, not the budget, decides the
      // outcome. The check allows 1e-6 because errors add up over the steps.
      ASSERT_EQ(tarn_traj_adaptive_apply(a.get(), t1, 10000000), 0);
      EXPECT_NEAR(a->var[0], relax_exact(k, x0, t1), 1e-6) << tarn_traj_adaptive_methods[i].name;
    }
  }
}

TEST(Forced, MapCountsItsStepsAndOthersAreUnchanged)
{
  // x_{n+1} = x_n + n: from 0 the sum 0 + 1 + ... + (n - 1)
  Model m = load_ok(script("D", "{}", "{'x'}",
                           "forced = true\nfunction f(n, x) return x + n end\n"));
  // false leaves the model autonomous
  Model plain = load_ok(script("D", "{}", "{'x'}",
                               "forced = false\nfunction f(x, ...) return x + (... or 100) end\n"));
  ASSERT_TRUE(m && plain);
  EXPECT_EQ(plain->forced, 0);
  double x = 0, states[10];
  int64_t done = 0;
  ASSERT_EQ(tarn_model_iterate(m.get(), nullptr, &x, 10, states, &done), TARN_OK);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(states[i], (i + 1) * i / 2.0);
  EXPECT_EQ(m->clock, 10);
  double y = 1, out = 0;
  ASSERT_EQ(tarn_model_f(plain.get(), nullptr, &y, &out), TARN_OK);
  EXPECT_EQ(out, 101);
}

TEST(Adaptive, NonFiniteStepsAreRejectedAndAWallOfNaNStopsTheRun)
{
  // Robertson's kinetics: rk8pd's first steps overshoot into NaN, which the
  // standard control alone would take; at t = 40, x + y + z stays 1 and the
  // values are those of Hairer and Wanner (II, IV.10) to about 1e-3
  Model rob = load_ok(script("C", "{}", "{'x', 'y', 'z'}",
                             "function f(x, y, z)\n"
                             "  return -0.04 * x + 1e4 * y * z, 0.04 * x - 3e7 * y * y - 1e4 * y * z,"
                             " 3e7 * y * y\n"
                             "end\n"));
  ASSERT_TRUE(rob);
  const double start[3] = {1, 0, 0};
  Adaptive a = make(rob.get(), nullptr, start, 0, method_index("rk8pd"), 1e-6);
  ASSERT_EQ(tarn_traj_adaptive_apply(a.get(), 40.0, 10000000), 0);
  EXPECT_NEAR(a->var[0] + a->var[1] + a->var[2], 1, 1e-5);
  EXPECT_NEAR(a->var[0], 0.7158271, 1e-3);
  EXPECT_NEAR(a->var[2], 0.2841637, 1e-3);
  EXPECT_GT(a->rejected, 0);

  // x' = 1, y' = NaN once x > 1: from x = 0 no step past t = 1 is finite
  Model wall = load_ok(script("C", "{}", "{'x', 'y'}",
                              "function f(x, y) if x > 1 then return 1, 0 / 0 end return 1, 0 end\n"));
  ASSERT_TRUE(wall);
  const double zero[2] = {0, 0};
  for (const char *method : {"rk8pd", "rkf45", "msadams", "msbdf"}) {
    SCOPED_TRACE(method);
    Adaptive w = make(wall.get(), nullptr, zero, 0, method_index(method), 1e-8);
    const int code = tarn_traj_adaptive_apply(w.get(), 2.0, 1000000);
    // the multistep methods' own iterations see the NaN first and fail as
    // for a tolerance
    if (std::string(method).rfind("ms", 0) == 0)
      EXPECT_NE(code, 0);
    else
      EXPECT_EQ(code, TARN_ADAPTIVE_NONFINITE);
    EXPECT_NEAR(w->t, 1, 1e-3);
    EXPECT_LE(w->var[0], 1);
    EXPECT_NEAR(w->var[0], w->t, 1e-9);
    EXPECT_EQ(w->var[1], 0);
    EXPECT_NE(std::strstr(w->model->error_message, code == TARN_ADAPTIVE_NONFINITE
                                                       ? "keeps the state finite"
                                                       : "meets the tolerance"),
              nullptr)
        << w->model->error_message;
  }
}

TEST(Adaptive, ToleranceBelowTheRoundingOfTheStateIsRefused)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  tarn_traj_adaptive *raw = nullptr;
  ASSERT_EQ(tarn_traj_adaptive_alloc(m.get(), nullptr, var, 0, method_index("rk8pd"), 1e-300,
                                     1e-300, &raw),
            TARN_OK);
  Adaptive a(raw);
  EXPECT_EQ(tarn_traj_adaptive_apply(a.get(), 1.0, 1000), TARN_ADAPTIVE_TOLERANCE);
  EXPECT_EQ(a->accepted, 0);
  EXPECT_EQ(a->t, 0);
  EXPECT_NE(std::strstr(a->model->error_message, "ask for less error than double precision holds "
                                                 "in x = 1"),
            nullptr)
      << a->model->error_message;
  // a relative tolerance of one rounding unit is within reach
  Adaptive b = make(m.get(), nullptr, var, 0, method_index("rk8pd"), DBL_EPSILON);
  EXPECT_EQ(tarn_traj_adaptive_apply(b.get(), 0.01, 1000000), 0);
  EXPECT_NEAR(b->var[0], std::cos(0.01), 1e-14);
}

TEST(Adaptive, BoundBetweenOutputTimesIsABudgetOfItsOwn)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  Adaptive a = make(m.get(), nullptr, var, 0, method_index("rk8pd"), 1e-10);
  a->max_between = 3;
  EXPECT_EQ(tarn_traj_adaptive_apply(a.get(), 20.0, 1000), TARN_ADAPTIVE_EXHAUSTED);
  EXPECT_EQ(a->accepted, 3);
  EXPECT_EQ(std::string(a->model->error_message).rfind("3 steps from t = 0 reached t = ", 0), 0u)
      << a->model->error_message;
  // where it stopped is a state of the solution, and a larger bound goes on
  EXPECT_NEAR(a->var[0], std::cos(a->t), 1e-9);
  a->max_between = 0;
  EXPECT_EQ(tarn_traj_adaptive_apply(a.get(), 20.0, 100000), 0);
  EXPECT_NEAR(a->var[0], std::cos(20.0), 1e-8);
}

TEST(Adaptive, DenseOutputTakesTheStepsOfTheLastOutputTimeAlone)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double var[2] = {1, 0};
  for (const char *name : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "rk4imp", "bsimp"}) {
    const int method = method_index(name);
    std::vector<double> times(401), block(2 * 401);
    for (int i = 0; i <= 400; ++i)
      times[i] = i * 0.025;
    Adaptive few = make(m.get(), nullptr, var, 0, method, 1e-9);
    const double ends[2] = {0, 10};
    double two[4];
    int rows = 0;
    ASSERT_EQ(tarn_traj_adaptive_dense(few.get(), ends, 2, 0, 1000000, two, 2, &rows), 0) << name;
    EXPECT_EQ(rows, 2);
    Adaptive many = make(m.get(), nullptr, var, 0, method, 1e-9);
    ASSERT_EQ(tarn_traj_adaptive_dense(many.get(), times.data(), 401, 0, 1000000, block.data(),
                                       401, &rows),
              0)
        << name;
    EXPECT_EQ(rows, 401) << name;
    EXPECT_EQ(many->accepted, few->accepted) << name;
    EXPECT_EQ(block[2 * 400], two[2]) << name;
    double worst = 0;
    for (int i = 0; i <= 400; ++i)
      worst = std::fmax(worst, std::fabs(block[2 * i] - std::cos(times[i])) +
                                   std::fabs(block[2 * i + 1] + std::sin(times[i])));
    EXPECT_LT(worst, 1e-6) << name;
  }
}
