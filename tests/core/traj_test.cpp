/* Discrete and continuous trajectories on their own model clones. */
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

double lua_number(tarn_model *m, const char *global)
{
  lua_getglobal(m->L, global);
  const double v = lua_tonumber(m->L, -1);
  lua_pop(m->L, 1);
  return v;
}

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
  tarn_traj_trajectory *t = nullptr;
  EXPECT_EQ(tarn_traj_trajectory_alloc(m, par, var, &t), TARN_OK);
  return Traj(t);
}

CTraj make_ctraj(const tarn_model *m, const double *var, double h, int index)
{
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
  var[0] = 5;
  double x = 0.1, y = 0.2;
  for (int k = 1; k <= 50; ++k) {
    ASSERT_EQ(tarn_traj_trajectory_step(t.get()), TARN_OK);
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
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(tarn_traj_trajectory_step(t.get()), TARN_OK);
  EXPECT_EQ(tarn_traj_trajectory_step(t.get()), TARN_E_LUA_RUNTIME);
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
  std::vector<double> states(20, -1);
  int64_t done = -1;
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 3, states.data(), &done), TARN_OK);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(std::vector<double>(states.begin(), states.begin() + 7),
            (std::vector<double>{1, 2, 2, 4, 3, 8, -1}));
  // from (3, 8): one good step to (4, 16), then the failure
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 10, states.data(), &done), TARN_E_LUA_RUNTIME);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(std::vector<double>(states.begin(), states.begin() + 3),
            (std::vector<double>{4, 16, 2}));
  EXPECT_EQ(var[0], 4);
  // no block to write into, and n = 0
  var[0] = 0;
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 2, nullptr, &done), TARN_OK);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(var[0], 2);
  EXPECT_EQ(tarn_model_iterate(m.get(), &c, var, 0, states.data(), &done), TARN_OK);
  EXPECT_EQ(done, 0);
}

TEST(Steppers, CatalogueNamesTheNineGslTypesInOrder)
{
  const char *const names[] = {"rk2",    "rk4",    "rkf45", "rkck", "rk8pd",
                               "rk2imp", "rk4imp", "gear1", "gear2"};
  const gsl_odeiv_step_type *const types[] = {
      gsl_odeiv_step_rk2,    gsl_odeiv_step_rk4,    gsl_odeiv_step_rkf45,
      gsl_odeiv_step_rkck,   gsl_odeiv_step_rk8pd,  gsl_odeiv_step_rk2imp,
      gsl_odeiv_step_rk4imp, gsl_odeiv_step_gear1,  gsl_odeiv_step_gear2};
  ASSERT_EQ(tarn_traj_n_steppers, 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(tarn_traj_steppers[i].name, names[i]);
    EXPECT_EQ(tarn_traj_stepper_type(i), types[i]) << names[i];
    EXPECT_STREQ(tarn_traj_stepper_type(i)->name, names[i]);
  }
  EXPECT_EQ(tarn_traj_stepper_type(-1), nullptr);
  EXPECT_EQ(tarn_traj_stepper_type(9), nullptr);
}

TEST(CTrajectory, RefusesAMapWithoutAllocating)
{
  Model m = load_ok(HENON);
  ASSERT_TRUE(m);
  const double par[2] = {1.4, 0.3}, var[2] = {0, 0};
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
  return std::hypot(t->var[0] - std::cos(T), t->var[1] + std::sin(T));
}

TEST(CTrajectory, EveryStepperConvergesAtItsOrder)
{
  Model m = load_ok(ROTATION);
  ASSERT_TRUE(m);
  // declared: what GSL reports; observed: the global order measured here.
  // rk2 advances with the third-order member of its pair; gear2 restarts
  // from its primer (rk4imp) on every step, because each step starts at t = 0.
  struct Case {
    int index;
    unsigned declared;
    double observed;
    double T;
    int n;
  };
  const Case cases[] = {
      {0, 2, 3, 2, 20}, {1, 4, 4, 2, 20}, {2, 5, 5, 2, 20}, {3, 5, 5, 2, 20},
      {4, 8, 9, 8, 16}, {5, 2, 2, 2, 20}, {6, 4, 4, 2, 20}, {7, 1, 1, 2, 20},
      {8, 3, 4, 2, 20},
  };
  for (const Case &c : cases) {
    const char *name = tarn_traj_steppers[c.index].name;
    SCOPED_TRACE(name);
    const double start[2] = {1, 0};
    CTraj probe = make_ctraj(m.get(), start, 0.1, c.index);
    ASSERT_TRUE(probe);
    EXPECT_EQ(gsl_odeiv_step_order(probe->stepper), c.declared);
    EXPECT_STREQ(gsl_odeiv_step_name(probe->stepper), name);
    const double coarse = rotation_error(m.get(), c.index, c.T, c.n);
    const double fine = rotation_error(m.get(), c.index, c.T, 2 * c.n);
    const double order = std::log2(coarse / fine);
    EXPECT_NEAR(order, c.observed, 0.2) << "errors " << coarse << ", " << fine;
    EXPECT_GE(order, c.declared - 0.2);
  }
}

TEST(CTrajectory, ZeroFieldKeepsTheStartPointWithEveryStepper)
{
  Model m = load_ok(script("C", "{'k'}", "{'x', 'y', 'z'}",
                           "function f(k, x, y, z) return 0, 0, 0 end\n"));
  ASSERT_TRUE(m);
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
    start[0] = 99; // copied at creation
    EXPECT_NE(a->model, b->model);
    EXPECT_NE(a->var, b->var);
    EXPECT_NE(a->stepper, b->stepper);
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
      ASSERT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
      const double x = t->var[0], y = t->var[1];
      set_budget(t->model, budget);
      EXPECT_EQ(tarn_traj_ctrajectory_step(t.get()), 5);
      EXPECT_EQ(t->var[0], x);
      EXPECT_EQ(t->var[1], y);
      EXPECT_NE(std::strstr(t->model->error_message, "out of budget"), nullptr);
      // usable again once the model is
      set_budget(t->model, -1);
      EXPECT_EQ(tarn_traj_ctrajectory_step(t.get()), 0);
      EXPECT_NE(t->var[0], x);
    }
  }
}

} // namespace
