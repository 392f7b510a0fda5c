/* Discrete and continuous trajectories on their own model clones. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>

#include "model/iterate.h"
#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;

namespace {

// The deleters free a trajectory even when an ASSERT leaves the test early. unique_ptr does not
// call them for null, so a failed allocation can be wrapped as well.
struct TrajFree {
  void operator()(tarn_traj_trajectory *t) const { tarn_traj_trajectory_free(t); }
};
struct CTrajFree {
  void operator()(tarn_traj_ctrajectory *t) const { tarn_traj_ctrajectory_free(t); }
};
using Traj = std::unique_ptr<tarn_traj_trajectory, TrajFree>;
using CTraj = std::unique_ptr<tarn_traj_ctrajectory, CTrajFree>;

std::string script(const char *type, const char *parameters, const char *variables,
                   const std::string &body)
{
  return std::string("name = 'test'\ndescription = 'a test model'\ntype = '") + type +
         "'\nparameters = " + parameters + "\nvariables = " + variables + "\n" + body;
}

// The parameters come before the variables in the arguments of f, and b * x uses the old x, since
// both results are computed before either is stored.
const std::string HENON = script("D", "{'a', 'b'}", "{'x', 'y'}",
                                 "function f(a, b, x, y) return 1 - a * x * x + y, b * x end\n");

// Counts its own evaluations in the Lua state it runs in.
const std::string COUNTER = script("D", "{}", "{'x'}",
                                   "count = 0\n"
                                   "function f(x) count = count + 1 return count end\n");

// x' = y, y' = -x: from (1, 0) the solution is (cos t, -sin t).  With a
// global `budget` set, only that many more evaluations succeed.
const std::string ROTATION = script("C", "{}", "{'x', 'y'}",
                                    "function f(x, y)\n"
                                    "  if budget then\n"
                                    "    budget = budget - 1\n"
                                    "    if budget < 0 then error('out of budget') end\n"
                                    "  end\n"
                                    "  return y, -x\n"
                                    "end\n");

// Pops what it pushed, so the stack height of the model's state is unchanged. lua_tonumber gives 0
// for anything that is not a number, so an unset global also reads as 0.
double lua_number(tarn_model *m, const char *global)
{
  lua_getglobal(m->L, global);
  const double v = lua_tonumber(m->L, -1);
  lua_pop(m->L, 1);
  return v;
}

// A negative budget stores nil, which removes the global and switches the counting off. With 0 the
// next evaluation already fails, as 0 - 1 is negative; with 1 the first passes and leaves 0, and
// the second fails.
void set_budget(tarn_model *m, int budget)
{
  if (budget < 0)
    lua_pushnil(m->L);
  else
    lua_pushnumber(m->L, budget);
  lua_setglobal(m->L, "budget");
}

Traj make_traj(const tarn_model *m, const double *par, const double *var)
{
  // t stays null if the allocation fails without writing it. EXPECT only records the failure, so
  // callers assert on the handle before using it.
  tarn_traj_trajectory *t = nullptr;
  EXPECT_EQ(tarn_traj_trajectory_alloc(m, par, var, &t), TARN_OK);
  return Traj(t);
}

CTraj make_ctraj(const tarn_model *m, const double *var, double h, int index)
{
  // Passes null for the parameters, so this helper suits only models that declare none; tests with
  // parameters call the allocator themselves.
  tarn_traj_ctrajectory *t = nullptr;
  EXPECT_EQ(tarn_traj_ctrajectory_alloc(m, nullptr, var, h, tarn_traj_stepper_type(index), &t),
            TARN_OK);
  return CTraj(t);
}

TEST(DTrajectory, StepsAreIteratesOfTheMapOnCopiedArguments)
{
  Model m = load_ok(HENON);
  ASSERT_TRUE(m);
  double par[2] = {1.4, 0.3}, var[2] = {0.1, 0.2};
  Traj t = make_traj(m.get(), par, var);
  ASSERT_TRUE(t);
  EXPECT_NE(t->model, m.get());
  EXPECT_EQ(t->step, 0);
  EXPECT_EQ(std::vector<double>(t->var, t->var + 2), (std::vector<double>{0.1, 0.2}));
  // the caller's arrays are copied, not kept
  par[0] = 0;
  // If the arrays were still in use, the first x would come out as 1 - 0 * 25 + 0.2 = 1.2 instead
  // of 1 - 1.4 * 0.01 + 0.2 = 1.186.
  var[0] = 5;
  double x = 0.1, y = 0.2;
  for (int k = 1; k <= 50; ++k) {
    ASSERT_EQ(tarn_traj_trajectory_step(t.get()), TARN_OK);
    // Both new values are computed from the old x before either is assigned. The operations follow
    // the order in the Lua function, so the states are compared exactly, not within a tolerance.
    const double nx = 1 - 1.4 * x * x + y, ny = 0.3 * x;
    x = nx;
    y = ny;
    EXPECT_EQ(t->step, k);
    ASSERT_EQ(t->var[0], x) << "step " << k;
    ASSERT_EQ(t->var[1], y) << "step " << k;
  }
}

TEST(DTrajectory, RunsInItsOwnLuaState)
{
  // This f ignores its argument and returns its own call count, so the state of a trajectory shows
  // how many evaluations its Lua state has seen.
  Model m = load_ok(COUNTER);
  ASSERT_TRUE(m);
  const double x = 0;
  Traj t = make_traj(m.get(), nullptr, &x);
  Traj twin = make_traj(m.get(), nullptr, &x);
  ASSERT_TRUE(t && twin);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(tarn_traj_trajectory_step(t.get()), TARN_OK);
    EXPECT_EQ(t->var[0], k);
  }
  // Three steps on the first trajectory leave the source's counter at 0. The twin and then the
  // source itself each start counting from 1, so none of the three shares a Lua state with
  // another.
  EXPECT_EQ(lua_number(m.get(), "count"), 0);
  ASSERT_EQ(tarn_traj_trajectory_step(twin.get()), TARN_OK);
  EXPECT_EQ(twin->var[0], 1);
  double out = 0;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 1);
}

TEST(DTrajectory, FailedStepCountsAndReturnsTheModelStatus)
{
  Model m = load_ok(script("D", "{}", "{'x'}",
                           "function f(x)\n"
                           "  if x >= 3 then error('too big') end\n"
                           "  return x + 1\n"
                           "end\n"));
  ASSERT_TRUE(m);
  const double x = 0;
  Traj t = make_traj(m.get(), nullptr, &x);
  ASSERT_TRUE(t);
  // These steps take x from 0 to 3. The next one calls f with x = 3, which meets the condition x
  // >= 3 and raises the error.
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(tarn_traj_trajectory_step(t.get()), TARN_OK);
  EXPECT_EQ(tarn_traj_trajectory_step(t.get()), TARN_E_LUA_RUNTIME);
  // The step counter includes the failed step, while the state remains that of the last good one.
  // Continuous trajectories differ: their count does not move on a failure.
  EXPECT_EQ(t->step, 4);
  EXPECT_EQ(t->var[0], 3);
  EXPECT_STREQ(t->model->error_message, "7: too big");
  EXPECT_STREQ(m->error_message, "");
  // still usable: the same failure again, counted again
  EXPECT_EQ(tarn_traj_trajectory_step(t.get()), TARN_E_LUA_RUNTIME);
  EXPECT_EQ(t->step, 5);
}

TEST(Iterate, WritesEveryStateAndStopsAtTheFirstFailure)
{
  Model m = load_ok(script("D", "{'c'}", "{'x', 'y'}",
                           "function f(c, x, y)\n"
                           "  if x >= 4 then error('stop') end\n"
                           "  return x + 1, y * c\n"
                           "end\n"));
  ASSERT_TRUE(m);
  const double c = 2;
  double var[2] = {0, 1};
  // The -1 filling shows how far the block was written: three states of two variables take the
  // first six entries, and the seventh must still be -1.
  std::vector<double> states(20, -1);
  int64_t done = -1;
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 3, states.data(), &done), TARN_OK);
  EXPECT_EQ(done, 3);
  // Each iteration adds 1 to x and doubles y, giving (1, 2), (2, 4) and (3, 8). The starting state
  // (0, 1) is not part of the output.
  EXPECT_EQ(std::vector<double>(states.begin(), states.begin() + 7),
            (std::vector<double>{1, 2, 2, 4, 3, 8, -1}));
  // from (3, 8): one good step to (4, 16), then the failure
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 10, states.data(), &done), TARN_E_LUA_RUNTIME);
  // Only completed iterations are counted. The third entry checked below is the 2 left by the
  // previous call, which shows that the failed iteration wrote nothing there.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(std::vector<double>(states.begin(), states.begin() + 3),
            (std::vector<double>{4, 16, 2}));
  // The caller's array is advanced in place and holds the last good state after a failure, which
  // is also how the second call could carry on from (3, 8).
  EXPECT_EQ(var[0], 4);
  // no block to write into, and n = 0
  var[0] = 0;
  // With a null block the iteration still advances var and reports its count: x goes from 0 to 2.
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 2, nullptr, &done), TARN_OK);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(var[0], 2);
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 0, states.data(), &done), TARN_OK);
  EXPECT_EQ(done, 0);
}

TEST(Steppers, CatalogueNamesTheNineGslTypesInOrder)
{
  // The position in this list is the stepper index used by the other tests: 1 is rk4 and 8 is
  // gear2. Changing the order would silently select other methods there.
  const char *const names[] = {"rk2",    "rk4",    "rkf45", "rkck", "rk8pd",
                               "rk2imp", "rk4imp", "gear1", "gear2"};
  // The last entry is tarn_traj_step_gear2 and not the gear2 type of GSL, though both the
  // catalogue and the type carry the name "gear2".
  const gsl_odeiv_step_type *const types[] = {
      gsl_odeiv_step_rk2,    gsl_odeiv_step_rk4,    gsl_odeiv_step_rkf45,
      gsl_odeiv_step_rkck,   gsl_odeiv_step_rk8pd,  gsl_odeiv_step_rk2imp,
      gsl_odeiv_step_rk4imp, gsl_odeiv_step_gear1,  tarn_traj_step_gear2};
  ASSERT_EQ(tarn_traj_n_steppers, 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(tarn_traj_steppers[i].name, names[i]);
    EXPECT_EQ(tarn_traj_stepper_type(i), types[i]) << names[i];
    EXPECT_STREQ(tarn_traj_stepper_type(i)->name, names[i]);
  }
  // One below the first index and one past the last: both give null instead of reading outside the
  // table.
  EXPECT_EQ(tarn_traj_stepper_type(-1), nullptr);
  EXPECT_EQ(tarn_traj_stepper_type(9), nullptr);
}

TEST(CTrajectory, RefusesAMapWithoutAllocating)
{
  Model m = load_ok(HENON);
  ASSERT_TRUE(m);
  const double par[2] = {1.4, 0.3}, var[2] = {0, 0};
  // The address of an unrelated object, used only for comparison. Finding it unchanged proves that
  // the refusal did not touch the output pointer, not even to clear it.
  tarn_traj_ctrajectory *sentinel = reinterpret_cast<tarn_traj_ctrajectory *>(&m);
  tarn_traj_ctrajectory *t = sentinel;
  EXPECT_EQ(tarn_traj_ctrajectory_alloc(m.get(), par, var, 0.1, gsl_odeiv_step_rk4, &t),
            TARN_E_ALGORITHM);
  EXPECT_EQ(t, sentinel);
}

// Global error at t = T against the exact rotation, with n steps of T / n.
double rotation_error(const tarn_model *m, int index, double T, int n)
{
  const double start[2] = {1, 0};
  CTraj t = make_ctraj(m, start, T / n, index);
  if (!t)
    return NAN;
  for (int k = 0; k < n; ++k)
    if (tarn_traj_ctrajectory_step(t.get()) != 0)
      return NAN;
  // The exact point is (cos T, -sin T), so the error of the second component is a sum. The NAN
  // returned on failure makes the caller's order NAN as well, and its comparisons then fail.
  return std::hypot(t->var[0] - std::cos(T), t->var[1] + std::sin(T));
}

TEST(CTrajectory, EveryStepperConvergesAtItsOrder)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  // declared: what the stepper reports; observed: the global order measured
  // here.  rk2 advances with the third-order member of its pair.
  struct Case {
    int index;
    unsigned declared;
    double observed;
    double T;
    int n;
  };
  // The rk8pd row takes steps of 8 / 16 = 0.5 where the others take 2 / 20 = 0.1. At its high
  // order an error at the smaller step would come close to rounding, and the measured ratio would
  // mean little.
  const Case cases[] = {
      {0, 2, 3, 2, 20}, {1, 4, 4, 2, 20}, {2, 5, 5, 2, 20}, {3, 5, 5, 2, 20},
      {4, 8, 9, 8, 16}, {5, 2, 2, 2, 20}, {6, 4, 4, 2, 20}, {7, 1, 1, 2, 20},
      {8, 2, 2, 2, 20},
  };
  for (const Case &c : cases) {
    const char *name = tarn_traj_steppers[c.index].name;
    SCOPED_TRACE(name);
    const double start[2] = {1, 0};
    // Built only to read the order and name from the stepper; the errors below come from fresh
    // trajectories, so each starts at t = 0 with no history.
    CTraj probe = make_ctraj(m.get(), start, 0.1, c.index);
    ASSERT_TRUE(probe);
    EXPECT_EQ(gsl_odeiv_step_order(probe->stepper), c.declared);
    EXPECT_STREQ(gsl_odeiv_step_name(probe->stepper), name);
    const double coarse = rotation_error(m.get(), c.index, c.T, c.n);
    const double fine = rotation_error(m.get(), c.index, c.T, 2 * c.n);
    // Halving the step divides the error of a method of order p by about 2^p, so the base-2
    // logarithm of the ratio recovers p: a ratio of 16 gives order 4.
    const double order = std::log2(coarse / fine);
    EXPECT_NEAR(order, c.observed, 0.2) << "errors " << coarse << ", " << fine;
    // A separate lower bound, so that a stepper may do better than it reports, as rk2 does with 3
    // against 2, but not worse.
    EXPECT_GE(order, c.declared - 0.2);
  }
}

TEST(CTrajectory, ZeroFieldKeepsTheStartPointWithEveryStepper)
{
  Model m = load_ok(script("C", "{'k'}", "{'x', 'y', 'z'}",
                           "function f(k, x, y, z) return 0, 0, 0 end\n"));
  ASSERT_TRUE(m);
  // The components have different sizes and signs, so a drift hidden at one scale can show at
  // another. With zero derivatives the increments are zero, and exact equality is required after
  // 100 steps.
  const double k = 3, start[3] = {0.5, -2, 1e6};
  for (int i = 0; i < tarn_traj_n_steppers; ++i) {
    SCOPED_TRACE(tarn_traj_steppers[i].name);
    tarn_traj_ctrajectory *raw = nullptr;
    ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), &k, start, 0.25, tarn_traj_stepper_type(i), &raw),
              TARN_OK);
    CTraj t(raw);
    for (int s = 0; s < 100; ++s)
      ASSERT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
    EXPECT_EQ(std::vector<double>(t->var, t->var + 3), std::vector<double>(start, start + 3));
  }
}

TEST(CTrajectory, TwinsAgreeStepByStepAndShareNothing)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  double start[2] = {1, 0};
  for (int i = 0; i < tarn_traj_n_steppers; ++i) {
    SCOPED_TRACE(tarn_traj_steppers[i].name);
    CTraj a = make_ctraj(m.get(), start, 0.1, i);
    start[0] = 1;
    CTraj b = make_ctraj(m.get(), start, 0.1, i);
    ASSERT_TRUE(a && b);
    // Spoiled only after both twins exist; the same array must be back at 1 before the next
    // stepper's pair is created.
    start[0] = 99; // copied at creation
    EXPECT_NE(a->model, b->model);
    EXPECT_NE(a->var, b->var);
    EXPECT_NE(a->stepper, b->stepper);
    // The system points back at the trajectory that contains it, so moving or copying the struct
    // to another address would leave this pointer aimed at the old one.
    EXPECT_EQ(a->system.params, a.get());
    for (int s = 0; s < 30; ++s) {
      ASSERT_EQ(tarn_traj_ctrajectory_step(a.get()), 0);
      ASSERT_EQ(tarn_traj_ctrajectory_step(b.get()), 0);
      ASSERT_EQ(a->var[0], b->var[0]);
      ASSERT_EQ(a->var[1], b->var[1]);
    }
    start[0] = 1;
  }
}

TEST(CTrajectory, FailedEvaluationReturns5AndKeepsTheState)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  const double start[2] = {1, 0};
  // the failure comes on the first evaluation of a step, and inside one
  for (int budget : {0, 1}) {
    for (int i = 0; i < tarn_traj_n_steppers; ++i) {
      SCOPED_TRACE(std::string(tarn_traj_steppers[i].name) + ", budget " +
                   std::to_string(budget));
      CTraj t = make_ctraj(m.get(), start, 0.1, i);
      ASSERT_TRUE(t);
      // One good step comes first, so the failure hits a trajectory that already has a past; for
      // gear2 this means the failing step is a BDF2 step and not its rk4imp start.
      ASSERT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
      const double x = t->var[0], y = t->var[1];
      // The budget is set on the trajectory's own model, since a global changed in the source
      // after the clone was made would not reach it. A budget of 1 works for all nine steppers
      // only because each evaluates f at least twice in this step.
      set_budget(t->model, budget);
      EXPECT_EQ(tarn_traj_ctrajectory_step(t.get()), 5);
      EXPECT_EQ(t->var[0], x);
      EXPECT_EQ(t->var[1], y);
      EXPECT_NE(std::strstr(t->model->error_message, "out of budget"), nullptr);
      // usable again once the model is
      set_budget(t->model, -1);
      EXPECT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
      // A zero status alone could come from a step that does nothing; the changed x shows that the
      // trajectory moves again.
      EXPECT_NE(t->var[0], x);
    }
  }
}

} // namespace

namespace {

// x' = -x and the rotation, as GSL systems; y' = cos t + 0 y, whose field
// depends on t, checks that the stepper evaluates it at the right times.
int decay(double, const double y[], double dydt[], void *)
{
  dydt[0] = -y[0];
  return GSL_SUCCESS;
}
int rotation(double, const double y[], double dydt[], void *)
{
  dydt[0] = y[1];
  dydt[1] = -y[0];
  return GSL_SUCCESS;
}
int rotation_jac(double, const double[], double *dfdy, double dfdt[], void *)
{
  // GSL stores the matrix row by row: entry 1 is the derivative of the first equation by y[1],
  // which is 1, and entry 2 that of the second by y[0], which is -1. The field does not depend on
  // t, so dfdt is zero.
  dfdy[0] = 0, dfdy[1] = 1, dfdy[2] = -1, dfdy[3] = 0;
  dfdt[0] = dfdt[1] = 0;
  return GSL_SUCCESS;
}
// a deliberately wrong Jacobian: the iteration must still reach the root
int rotation_bad_jac(double, const double[], double *dfdy, double dfdt[], void *)
{
  dfdy[0] = 5, dfdy[1] = -3, dfdy[2] = 40, dfdy[3] = 7;
  dfdt[0] = dfdt[1] = 0;
  return GSL_SUCCESS;
}
int forced(double t, const double y[], double dydt[], void *)
{
  dydt[0] = std::cos(t) - y[0] + std::sin(t);  // x = sin t from x(0) = 0
  return GSL_SUCCESS;
}

struct StepFree {
  void operator()(gsl_odeiv_step *s) const { gsl_odeiv_step_free(s); }
};
using Step = std::unique_ptr<gsl_odeiv_step, StepFree>;

// The BDF2 recursion written out for y' = lambda y, after one rk4imp step.
std::vector<double> bdf2_linear(double lambda, double h, int n)
{
  // The first step integrates decay whatever lambda is, so the returned values belong to one
  // equation only for lambda = -1, the value the callers pass.
  gsl_odeiv_system sys = {decay, nullptr, 1, nullptr};
  Step primer(gsl_odeiv_step_alloc(gsl_odeiv_step_rk4imp, 1));
  std::vector<double> y = {1};
  double v = 1, err = 0;
  gsl_odeiv_step_apply(primer.get(), 0, h, &v, &err, nullptr, nullptr, &sys);
  y.push_back(v);
  // BDF2 reads y[k] = (4 y[k-1] - y[k-2]) / 3 + (2 h / 3) lambda y[k]. Being linear it can be
  // solved for y[k], hence the division by 1 - 2 h lambda / 3, which is 1.0667 for h = 0.1 and
  // lambda = -1.
  for (int k = 2; k <= n; ++k)
    y.push_back((4 * y[k - 1] - y[k - 2]) / 3 / (1 - 2 * h * lambda / 3));
  return y;
}

} // namespace

TEST(Gear2, IsBdf2StartedByOneRk4impStep)
{
  // x' = -x: each step after the first is the closed-form solution of the
  // linear BDF2 equation; the first is rk4imp's
  const double h = 0.1;
  const std::vector<double> want = bdf2_linear(-1, h, 30);
  gsl_odeiv_system sys = {decay, nullptr, 1, nullptr};
  Step s(gsl_odeiv_step_alloc(tarn_traj_step_gear2, 1));
  ASSERT_TRUE(s);
  EXPECT_STREQ(gsl_odeiv_step_name(s.get()), "gear2");
  EXPECT_EQ(gsl_odeiv_step_order(s.get()), 2u);
  double y = 1, err = 0;
  // The times are products, so they do not always equal the previous time plus h: 5 * h + h and 6
  // * h differ in the last bit. The stepper must still see them as following on, because a restart
  // there would give rk4imp's value and miss the tolerance.
  for (int k = 1; k <= 30; ++k) {
    ASSERT_EQ(gsl_odeiv_step_apply(s.get(), (k - 1) * h, h, &y, &err, nullptr, nullptr, &sys), 0);
    EXPECT_NEAR(y, want[k], 4e-16) << "step " << k;
  }
  // the BDF2 values are not those of exp(-t) to rk4imp's accuracy
  EXPECT_GT(std::fabs(y - std::exp(-3.0)), 1e-4);
}

TEST(Gear2, ObservedOrderTwoAgainstClosedForms)
{
  // error at T with n and 2n steps, with the step's true t
  auto error = [](gsl_odeiv_system sys, int n, double T) -> double {
    const size_t dim = sys.dimension;
    Step s(gsl_odeiv_step_alloc(tarn_traj_step_gear2, dim));
    std::vector<double> y(dim), err(dim);
    // The forced solution is sin t and starts at 0; the others start at 1. The vector is
    // zero-filled, so the rotation begins at (1, 0).
    y[0] = sys.function == forced ? 0 : 1;
    const double h = T / n;
    for (int k = 0; k < n; ++k)
      if (gsl_odeiv_step_apply(s.get(), k * h, h, y.data(), err.data(), nullptr, nullptr, &sys))
        return NAN;
    // The exact solution is chosen by comparing function pointers, and what matches neither is
    // taken for the rotation. A new system needs its own branch here, and perhaps its own start
    // value above.
    if (sys.function == decay)
      return std::fabs(y[0] - std::exp(-T));
    if (sys.function == forced)
      return std::fabs(y[0] - std::sin(T));
    return std::hypot(y[0] - std::cos(T), y[1] + std::sin(T));
  };
  struct Case {
    const char *what;
    gsl_odeiv_system sys;
  };
  const Case cases[] = {
      {"x' = -x", {decay, nullptr, 1, nullptr}},
      {"rotation, numeric Jacobian", {rotation, nullptr, 2, nullptr}},
      {"rotation, its Jacobian", {rotation, rotation_jac, 2, nullptr}},
      {"rotation, a wrong Jacobian", {rotation, rotation_bad_jac, 2, nullptr}},
      {"field depending on t", {forced, nullptr, 1, nullptr}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // For a second-order method each halving of the step should divide the error by 4. The second
    // ratio has the tighter bound because the higher-order terms fade as h shrinks.
    const double e1 = error(c.sys, 100, 2), e2 = error(c.sys, 200, 2), e3 = error(c.sys, 400, 2);
    EXPECT_NEAR(e1 / e2, 4, 0.2) << e1 << ", " << e2;
    EXPECT_NEAR(e2 / e3, 4, 0.1) << e2 << ", " << e3;
  }
  // the rotation's error constant: BDF2's global phase error is h^2 T / 3
  const double e = error({rotation, nullptr, 2, nullptr}, 1000, 1);
  // With h = 1/1000 and T = 1 the predicted error is 1e-6 / 3, about 3.3e-7. The orbit has radius
  // 1, so a small phase error equals the distance between the points, and the two must agree
  // within one percent.
  EXPECT_NEAR(e / (1e-6 / 3), 1, 0.01);
}

TEST(Gear2, RestartsOnResetAJumpOrANewStepSize)
{
  gsl_odeiv_system sys = {decay, nullptr, 1, nullptr};
  const double h = 0.1;
  const std::vector<double> want = bdf2_linear(-1, h, 2);
  Step s(gsl_odeiv_step_alloc(tarn_traj_step_gear2, 1));
  // A second, independent stepper supplies the reference values, so computing them cannot disturb
  // the history held by the one under test.
  Step rk(gsl_odeiv_step_alloc(gsl_odeiv_step_rk4imp, 1));
  double err = 0;
  // a primer step (rk4imp's value) wherever the steps do not follow on
  auto primer = [&](double t, double step, double from) {
    double v = from;
    gsl_odeiv_step_apply(rk.get(), t, step, &v, &err, nullptr, nullptr, &sys);
    return v;
  };
  double y = 1;
  ASSERT_EQ(gsl_odeiv_step_apply(s.get(), 0, h, &y, &err, nullptr, nullptr, &sys), 0);
  ASSERT_EQ(gsl_odeiv_step_apply(s.get(), h, h, &y, &err, nullptr, nullptr, &sys), 0);
  // Confirms that the second step was a BDF2 step, so there is a history to discard in the cases
  // below.
  EXPECT_NEAR(y, want[2], 1e-16);
  double end = 2 * h; // where the last step ended
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how == 0 ? "reset" : how == 1 ? "jump in t" : "new step size");
    // Each case changes one thing only. After the reset both time and step size still follow on,
    // the jump keeps the step size, and the new size starts exactly where the last step ended.
    double t = end, step = h;
    if (how == 0)
      gsl_odeiv_step_reset(s.get());
    else if (how == 1)
      t = end + 1;
    else
      step = h / 2;
    // Saved before the call because the stepper overwrites y in place, and the reference step must
    // start from the same value.
    const double from = y;
    ASSERT_EQ(gsl_odeiv_step_apply(s.get(), t, step, &y, &err, nullptr, nullptr, &sys), 0);
    // Exact equality is asked for: a restart has to be the same rk4imp step, not merely one close
    // to it.
    EXPECT_EQ(y, primer(t, step, from));
    // and the next step that follows on is BDF2 again
    const double prev = from, cur = y;
    // The older value used here is the point the restart began from. A stepper that still held
    // values from before the restart would give a different result.
    ASSERT_EQ(gsl_odeiv_step_apply(s.get(), t + step, step, &y, &err, nullptr, nullptr, &sys), 0);
    EXPECT_NEAR(y, (4 * cur - prev) / 3 / (1 + 2 * step / 3), 1e-15);
    // Two steps were taken since t, so this is where the next case must begin for its step to
    // follow on.
    end = t + 2 * step;
  }
}

TEST(CTrajectory, Gear2UsesTheModelsJacobianAndSaysWhenItsEquationIsUnsolved)
{
  // x' = x^2 from 1 blows up at t = 1: with h = 0.5 the first (rk4imp) step
  // is fine and the second's equation z - z^2 / 3 = (4 y1 - 1) / 3 has no
  // real root
  for (const char *jf : {"", "function Jf(x) return 2 * x end\n"}) {
    SCOPED_TRACE(*jf ? "with Jf" : "without Jf");
    Model m = load_ok(script("C", "{}", "{'x'}", std::string("function f(x) return x * x end\n") + jf));
    ASSERT_TRUE(m);
    const double start = 1;
    CTraj t = make_ctraj(m.get(), &start, 0.5, 8);
    ASSERT_TRUE(t);
    // without Jf the model gives the automatic Jacobian
    EXPECT_TRUE(t->system.jacobian != nullptr);
    ASSERT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
    EXPECT_EQ(t->steps, 1);
    // The exact solution is 1 / (1 - t), which is 2 at t = 0.5. The computed value is kept because
    // the failing steps must leave it unchanged bit for bit.
    const double x = t->var[0];
    EXPECT_NEAR(x, 2, 0.05);
    // With c = (4 x - 1) / 3 the equation becomes z^2 - 3 z + 3 c = 0, whose discriminant has the
    // sign of 1 - 4 c / 3. For x = 2, c is 7/3 and the expression about -2.1, so no real root
    // exists.
    ASSERT_LT(1 - 4.0 / 3 * (4 * x - 1) / 3, 0);
    // The second attempt starts from the same state and time and must fail in the same way, with
    // the message still naming t = 0.5 and the step count still 1.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(tarn_traj_ctrajectory_step(t.get()), GSL_EMAXITER);
      EXPECT_EQ(t->var[0], x);
      EXPECT_EQ(t->steps, 1);
      EXPECT_NE(std::strstr(t->model->error_message, "implicit equation of the step at t = 0.5 was "
                                                     "not solved"),
                nullptr)
          << t->model->error_message;
    }
  }
}

/* The explicit steppers run batches as Lua code under LuaJIT, and as GSL's
 * stepper inside one protected frame otherwise; here each is run side by
 * side with the same trajectory with the generated code switched off (the
 * frame) and with single steps (one protected call per evaluation) over
 * flows that succeed, fail and misbehave, and every state, error estimate,
 * code, message, step count and number of calls of f must be the same bits.
 * Generated rk4 keeps GSL's two half steps without the full step that only
 * feeds its error estimate: its reference is those half steps driven by
 * hand, and GSL's states where f is pure. */
namespace {

struct FlowCase {
  const char *label;
  std::string script;
  std::vector<double> par, var;
  double h;
  bool pure = false; /* f's results do not depend on its calls */
};

/* GSL's rk4 state after one step, its two half steps, with their arithmetic
 * operation for operation and their eight calls of f through tarn_model_f.
 * Returns the status of the first failed call, y left as it was. */
int rk4_half_steps_by_hand(tarn_model *m, const double *par, double h, std::vector<double> &y)
{
  const size_t nv = y.size();
  const double q = h / 2.0, q6 = q / 6.0, q3 = q / 3.0, q2 = 0.5 * q;
  std::vector<double> k(nv), t(nv), w(nv), r(nv);
  auto half = [&](const std::vector<double> &from, std::vector<double> &to) {
    const double weight[] = {q3, q3, q6}, next[] = {q2, q, 0};
    int st = tarn_model_f(m, par, from.data(), k.data());
    if (st != TARN_OK)
      return st;
    for (size_t i = 0; i < nv; ++i) {
      to[i] = from[i] + q6 * k[i];
      t[i] = from[i] + q2 * k[i];
    }
    for (int s = 0; s < 3; ++s) {
      if ((st = tarn_model_f(m, par, t.data(), k.data())) != TARN_OK)
        return st;
      for (size_t i = 0; i < nv; ++i) {
        to[i] = to[i] + weight[s] * k[i];
        t[i] = from[i] + next[s] * k[i];
      }
    }
    return static_cast<int>(TARN_OK);
  };
  int st = half(y, w);
  if (st == TARN_OK && (st = half(w, r)) == TARN_OK)
    y = r;
  return st;
}

std::string flow(const char *parameters, const char *variables, const std::string &body)
{
  // Each script starts its global counter at 0 and its f adds to it, which lets the tests compare
  // how often f ran as well as what it returned.
  return script("C", parameters, variables, "calls = 0\n" + body);
}

#ifdef LUAJIT_VERSION_NUM
// Affects only the final check on which method ran; the comparisons between the three trajectories
// are made under either setting.
constexpr bool GENERATED = true;
#else
constexpr bool GENERATED = false;
#endif

std::vector<FlowCase> flow_cases()
{
  const char *lorenz = "function f(s, r, b, x, y, z) calls = calls + 1\n"
                       "  return s * (y - x), x * (r - z) - y, x * y - b * z end\n";
  // a chain of twelve: x1' = -x1, xi' = x(i-1) - xi
  std::string vars = "{", field = "function f(";
  std::string ret = "  return -x1";
  for (int i = 1; i <= 12; ++i) {
    vars += (i > 1 ? ", 'x" : "'x") + std::to_string(i) + "'";
    field += (i > 1 ? ", x" : "x") + std::to_string(i);
    if (i > 1)
      ret += ", x" + std::to_string(i - 1) + " - x" + std::to_string(i);
  }
  vars += "}";
  field += ") calls = calls + 1\n" + ret + " end\n";
  return {
      {"twelve variables", flow("{}", vars.c_str(), field), {},
       std::vector<double>(12, 1.0), 0.1, true},
      {"Lorenz", flow("{'s', 'r', 'b'}", "{'x', 'y', 'z'}", lorenz), {10, 28, 8.0 / 3},
       {1, 1, 1}, 0.01, true},
      {"Rossler",
       flow("{'a', 'b', 'c'}", "{'x', 'y', 'z'}",
            "function f(a, b, c, x, y, z) calls = calls + 1\n"
            "  return -y - z, x + a * y, b + z * (x - c) end\n"),
       {0.2, 0.2, 5.7}, {1, 0, 0}, 0.03, true},
      {"linear, no parameters",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1 return -0.1 * x + 2 * y, -2 * x - 0.1 * y end\n"),
       {}, {1, 0}, 0.05, true},
      {"math library and powers",
       flow("{'k'}", "{'x'}",
            "function f(k, x) calls = calls + 1 return math.sin(x) ^ 2 - k * math.exp(-x) end\n"),
       {0.5}, {0.3}, 0.1, true},
      {"random draws",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1 return y + 0.01 * rnorm(0, 1), -x end\n"),
       {}, {1, 0}, 0.01},
      {"fails at the 40th call",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1\n"
            "  if calls == 40 then error('broke at call ' .. calls) end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"level-2 error",
       flow("{}", "{'x'}",
            "function f(x) calls = calls + 1\n"
            "  if calls > 20 then error('x must stay below one', 2) end return x end\n"),
       {}, {0.5}, 0.1},
      {"too few results",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1 if calls > 25 then return x end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"a trailing nil",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1\n"
            "  if calls > 25 then return y, -x, nil end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"a non-number",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1\n"
            "  if calls > 25 then return y, {} end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"numeric strings",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1\n"
            "  if calls % 3 == 0 then return tostring(y), '-0.5' end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"f reassigned",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1\n"
            "  if calls == 17 then f = function(x, y) calls = calls + 1 return 2 * y, -x end end\n"
            "  return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"f set to nil",
       flow("{}", "{'x', 'y'}",
            "function f(x, y) calls = calls + 1 if calls == 30 then f = nil end return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"a jit.opt of the script's own",
       flow("{}", "{'x', 'y'}",
            "package.loaded['jit.opt'] = {start = function() calls = calls + 1000 end}\n"
            "function f(x, y) calls = calls + 1 return y, -x end\n"),
       {}, {1, 0}, 0.1},
      {"a callable table",
       flow("{}", "{'x', 'y'}",
            "local t = setmetatable({}, {__call = function(_, x, y) calls = calls + 1\n"
            "  return y, -x end})\n"
            "function f(x, y) calls = calls + 1 if calls == 12 then f = t end return y, -x end\n"),
       {}, {1, 0}, 0.1},
  };
}

} // namespace

TEST(CTrajectory, GeneratedSteppersGiveGslsStatesBitForBit)
{
  for (int index = 0; index <= 4; ++index) {
    for (const FlowCase &c : flow_cases()) {
      SCOPED_TRACE(std::string(tarn_traj_steppers[index].name) + ", " + c.label);
      Model m = load_ok(c.script);
      ASSERT_TRUE(m);
      const gsl_odeiv_step_type *type = tarn_traj_stepper_type(index);
      tarn_traj_ctrajectory *a = nullptr, *b = nullptr;
      ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), c.par.data(), c.var.data(), c.h, type, &a),
                TARN_OK);
      CTraj lua(a);
      ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), c.par.data(), c.var.data(), c.h, type, &b),
                TARN_OK);
      CTraj gsl(b);
      gsl->lua_method = -1;
      tarn_traj_ctrajectory *s = nullptr;
      ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), c.par.data(), c.var.data(), c.h, type, &s),
                TARN_OK);
      CTraj single(s);
      // the model the half steps by hand call, a copy like the others
      tarn_traj_ctrajectory *hs = nullptr;
      ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), c.par.data(), c.var.data(), c.h, type, &hs),
                TARN_OK);
      CTraj hand(hs);
      const bool halves = GENERATED && index == 1 && !tarn_model_may_draw(m.get());
      const int nv = m->var_len;
      const int n = 40;
      const size_t bytes = static_cast<size_t>(nv) * sizeof(double);
      std::vector<double> sa(static_cast<size_t>(n * nv), -7), sb(sa), sc(sa), sh(sa);
      std::vector<double> yh(c.var);
      int64_t hand_steps = 0;
      // batches one after another, the later ones after any failure
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int64_t da = -1, db = -2, dc = 0, dh = 0;
        const int ca = tarn_traj_ctrajectory_run(lua.get(), n, sa.data(), &da);
        const int cb = tarn_traj_ctrajectory_run(gsl.get(), n, sb.data(), &db);
        int cc = 0, ch = 0;
        while (dc < n && (cc = tarn_traj_ctrajectory_step(single.get())) == 0)
          std::memcpy(sc.data() + dc++ * nv, single->var, bytes);
        if (halves) {
          while (dh < n && (ch = rk4_half_steps_by_hand(hand->model, hand->par, c.h, yh)) == 0)
            std::memcpy(sh.data() + dh++ * nv, yh.data(), bytes);
          hand_steps += dh;
          EXPECT_EQ(lua->steps, hand_steps);
          EXPECT_EQ(0, std::memcmp(lua->var, yh.data(), bytes));
          EXPECT_EQ(lua_number(lua->model, "calls"), lua_number(hand->model, "calls"));
          EXPECT_STREQ(lua->model->error_message, hand->model->error_message);
          EXPECT_EQ(ca, ch == TARN_OK ? 0 : 5);
          EXPECT_EQ(da, dh);
          EXPECT_EQ(0, std::memcmp(sa.data(), sh.data(), sa.size() * sizeof(double)));
        }
        // a pure f: GSL's states in every back end, whatever f's calls
        if (c.pure) {
          for (const tarn_traj_ctrajectory *other : {gsl.get(), single.get()}) {
            EXPECT_EQ(lua->steps, other->steps);
            EXPECT_EQ(0, std::memcmp(lua->var, other->var, bytes));
          }
        }
        if (c.pure && index == 1) {
          EXPECT_EQ(lua_number(lua->model, "calls"),
                    static_cast<double>((GENERATED ? 8 : 11) * lua->steps));
        }
        if (halves)
          continue;
        for (const tarn_traj_ctrajectory *other : {gsl.get(), single.get()}) {
          EXPECT_EQ(lua->steps, other->steps);
          EXPECT_EQ(0, std::memcmp(lua->var, other->var, bytes));
          EXPECT_EQ(0, std::memcmp(lua->yerr, other->yerr, bytes));
          EXPECT_EQ(lua_number(lua->model, "calls"), lua_number(other->model, "calls"));
          EXPECT_STREQ(lua->model->error_message, other->model->error_message);
        }
        EXPECT_EQ(ca, cb);
        EXPECT_EQ(ca, cc);
        EXPECT_EQ(da, db);
        EXPECT_EQ(da, dc);
        EXPECT_EQ(0, std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(sa.data(), sc.data(), sa.size() * sizeof(double)));
      }
      // rk8pd's thirteen stages of twelve values are more locals than Lua allows
      const bool too_big = index == 4 && nv == 12;
      EXPECT_EQ(lua->lua_method, GENERATED && !too_big ? (halves ? 5 : index) : -1);
    }
  }
}

/* GSL's implicit steppers are checked after each step with f at the new
 * state, which is the evaluation the next step starts with: the script is
 * called in the order GSL's stepper alone calls it, so a field that counts
 * its calls gives the same bits as the stepper driven by hand, and one call
 * more at the end. */
namespace {

int counted_calls = 0;

int counted_field(double, const double y[], double dydt[], void *)
{
  ++counted_calls;
  dydt[0] = y[1] + 1e-3 * (counted_calls % 7);
  dydt[1] = -y[0];
  return GSL_SUCCESS;
}

} // namespace

TEST(CTrajectory, ImplicitChecksCallTheFieldInTheSteppersOwnOrder)
{
  Model m = load_ok(script("C", "{}", "{'x', 'y'}",
                           "calls = 0\n"
                           "function f(x, y)\n"
                           "  calls = calls + 1\n"
                           "  return y + 1e-3 * (calls % 7), -x\n"
                           "end\n"));
  ASSERT_TRUE(m);
  for (const char *name : {"rk2imp", "rk4imp", "gear1"}) {
    SCOPED_TRACE(name);
    int index = 0;
    while (std::string(tarn_traj_steppers[index].name) != name)
      ++index;
    const double start[2] = {1, 0}, h = 0.05;
    CTraj t = make_ctraj(m.get(), start, h, index);
    ASSERT_TRUE(t);
    std::unique_ptr<gsl_odeiv_step, void (*)(gsl_odeiv_step *)> s(
        gsl_odeiv_step_alloc(tarn_traj_stepper_type(index), 2), gsl_odeiv_step_free);
    gsl_odeiv_system sys = {counted_field, nullptr, 2, nullptr};
    double y[2] = {1, 0}, err[2];
    counted_calls = 0;
    const int n = 40;
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(gsl_odeiv_step_apply(s.get(), k * h, h, y, err, nullptr, nullptr, &sys), 0);
      ASSERT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
      ASSERT_EQ(t->var[0], y[0]) << "step " << k + 1;
      ASSERT_EQ(t->var[1], y[1]) << "step " << k + 1;
    }
    // gear1 takes no start derivative, so it is checked for finite states only
    const int extra = std::string(name) == "gear1" ? 0 : 1;
    EXPECT_EQ(lua_number(t->model, "calls"), counted_calls + extra);
  }
}

TEST(CTrajectory, ImplicitStepWhoseIterationRunsAwayFailsAndKeepsTheState)
{
  // van der Pol, mu = 1000, from (2, 0): with h = 0.01, h |Jf| is 30, so
  // the fixed-point iterations (and the rk4imp start of gear2) run away
  Model m = load_ok(script("C", "{'mu'}", "{'x', 'y'}",
                           "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end\n"));
  ASSERT_TRUE(m);
  const double mu = 1000, start[2] = {2, 0};
  for (int index = 5; index < tarn_traj_n_steppers; ++index) {
    SCOPED_TRACE(tarn_traj_steppers[index].name);
    tarn_traj_ctrajectory *raw = nullptr;
    ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), &mu, start, 0.01,
                                          tarn_traj_stepper_type(index), &raw),
              TARN_OK);
    CTraj t(raw);
    int code = 0, k = 0;
    for (; k < 100 && code == 0; ++k) {
      const double x = t->var[0], y = t->var[1];
      code = tarn_traj_ctrajectory_step(t.get());
      if (code != 0) {
        // the state of the failing step stays, and so does the step count
        EXPECT_EQ(t->var[0], x);
        EXPECT_EQ(t->var[1], y);
      }
      EXPECT_TRUE(std::isfinite(t->var[0]) && std::isfinite(t->var[1]));
    }
    ASSERT_EQ(code, GSL_EMAXITER);
    EXPECT_EQ(t->steps, k - 1);
    char want[96];
    std::snprintf(want, sizeof want, "implicit equation of the step at t = %g was not solved "
                  "(its iteration diverged)", 0.01 * (k - 1));
    EXPECT_NE(std::strstr(t->model->error_message, want), nullptr) << t->model->error_message;
  }
}
