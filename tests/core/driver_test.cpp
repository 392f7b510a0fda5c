/* The fixed-step flow driver on forced models: the clock each evaluation
 * sees, in every back end, and the stroboscopic map that runs on it. */
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_odeiv.h>

#include "../../src/traj/traj.h"
#include "support.h"

namespace {

using rozuz_test::load_ok;
using rozuz_test::Model;

#if defined(LUAJIT_VERSION_NUM) || defined(LUA_JITLIBNAME)
constexpr bool GENERATED = true;
#else
constexpr bool GENERATED = false;
#endif

/* A forced oscillator whose every component reads the clock nonlinearly,
 * so that a stage evaluated at a time off by one bit shows in the state. */
const char *const FORCED =
    "name = 'forced'\ndescription = 'forced'\ntype = 'C'\nforced = true\n"
    "parameters = {'k', 'w'}\nvariables = {'x', 'y'}\n"
    "function f(t, k, w, x, y)\n"
    "  return y + math.sin(t * t), -k * x - 0.1 * y + math.cos(w * t) * (1 + t)\nend\n";

struct Hand {
  tarn_model *m;
  const double *par;
};

int hand_field(double t, const double y[], double dydt[], void *params)
{
  auto *h = static_cast<Hand *>(params);
  h->m->clock = t;
  return tarn_model_f(h->m, h->par, y, dydt) == TARN_OK ? 0 : 5;
}

/* GSL's stepper driven by hand from step k0 at origin + k * h, one step a
 * call, with the model's f: the reference for every back end. */
std::vector<double> by_hand(tarn_model *m, const double *par, std::vector<double> y, double h,
                            double origin, int64_t k0, int n, int index)
{
  const size_t nv = y.size();
  gsl_odeiv_step *s = gsl_odeiv_step_alloc(tarn_traj_stepper_type(index), nv);
  Hand hand{m, par};
  gsl_odeiv_system sys = {hand_field, nullptr, nv, &hand};
  std::vector<double> err(nv), out;
  for (int k = 0; k < n; ++k) {
    const double t = origin + static_cast<double>(k0 + k) * h;
    EXPECT_EQ(gsl_odeiv_step_apply(s, t, h, y.data(), err.data(), nullptr, nullptr, &sys), 0);
    out.insert(out.end(), y.begin(), y.end());
  }
  gsl_odeiv_step_free(s);
  return out;
}

TEST(FlowDriver, ForcedModelsSeeGslsClockInEveryBackEnd)
{
  Model m = load_ok(FORCED);
  ASSERT_TRUE(m);
  const double par[] = {2.0, 1.3}, start[] = {0.4, -0.2};
  const double h = 0.0123;
  for (int index = 0; index <= 4; ++index) {
    SCOPED_TRACE(tarn_traj_steppers[index].name);
    Model ref = load_ok(FORCED);
    /* three batches: the first two long enough for the generated stepper,
     * the last a few steps on GSL's; the clock goes on across them */
    const std::vector<double> want =
        by_hand(ref.get(), par, {start[0], start[1]}, h, 0.75, 7, 40 + 40 + 5, index);
    tarn_traj_ctrajectory *raw = nullptr;
    ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), par, start, h, tarn_traj_stepper_type(index),
                                          &raw),
              TARN_OK);
    std::unique_ptr<tarn_traj_ctrajectory, void (*)(tarn_traj_ctrajectory *)> t(
        raw, tarn_traj_ctrajectory_free);
    t->origin = 0.75;
    t->steps = 7;
    EXPECT_EQ(t->lua_method >= 0, GENERATED && index <= 1);
    std::vector<double> got(want.size(), -7);
    int64_t at = 0;
    for (int64_t n : {40, 40, 5}) {
      int64_t done = 0;
      ASSERT_EQ(tarn_traj_ctrajectory_run(t.get(), n, got.data() + at * 2, &done), 0);
      ASSERT_EQ(done, n);
      at += n;
    }
    EXPECT_EQ(t->steps, 7 + at);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(double)));
  }
}

/* x' = 1, y' = cos t from (t0, 0): y = sin t - sin t0 and x = t - t0, the
 * closed form that says the clock is the time and not a step count. */
TEST(FlowDriver, ForcedTrajectoryFollowsTheClosedForm)
{
  Model m = load_ok("name = 'c'\ndescription = 'c'\ntype = 'C'\nforced = true\n"
                    "parameters = {}\nvariables = {'x', 'y'}\n"
                    "function f(t, x, y) return 1, math.cos(t) end\n");
  ASSERT_TRUE(m);
  const double start[] = {0, 0}, h = 0.01, t0 = 1.25;
  tarn_traj_ctrajectory *raw = nullptr;
  ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), nullptr, start, h, tarn_traj_stepper_type(1),
                                        &raw),
            TARN_OK);
  std::unique_ptr<tarn_traj_ctrajectory, void (*)(tarn_traj_ctrajectory *)> t(
      raw, tarn_traj_ctrajectory_free);
  t->origin = t0;
  int64_t done = 0;
  ASSERT_EQ(tarn_traj_ctrajectory_run(t.get(), 500, nullptr, &done), 0);
  EXPECT_NEAR(t->var[0], 5.0, 1e-12);
  EXPECT_NEAR(t->var[1], std::sin(t0 + 5.0) - std::sin(t0), 1e-10);
}

Model strobe(const tarn_model *flow, double period, double phase, int64_t steps, int stepper)
{
  tarn_model *m = nullptr;
  EXPECT_EQ(tarn_model_stroboscopic_map(flow, period, phase, steps, stepper, &m), TARN_OK);
  return Model(m);
}

TEST(FlowDriver, StroboscopicMapIsItsFlowStepByStepFromThePhase)
{
  Model flow = load_ok(FORCED);
  ASSERT_TRUE(flow);
  /* the map's parameters are the flow's */
  const double par[] = {2.0, 1.3}, x[] = {0.4, -0.2};
  const double period = 2 * M_PI / 1.3, phase = 0.6;
  for (int index : {0, 1, 2, 6}) {
    for (int64_t steps : {10, 300, 700}) {
      SCOPED_TRACE(std::string(tarn_traj_steppers[index].name) + ", " + std::to_string(steps));
      Model m = strobe(flow.get(), period, phase, steps, index);
      ASSERT_TRUE(m);
      Model ref = load_ok(FORCED);
      double want[2];
      if (index == 6) {
        /* implicit: the trajectory's stepping, checked, is the reference */
        tarn_traj_ctrajectory *raw = nullptr;
        ASSERT_EQ(tarn_traj_ctrajectory_alloc(ref.get(), par, x, period / steps,
                                              tarn_traj_stepper_type(index), &raw),
                  TARN_OK);
        raw->origin = phase;
        int64_t done = 0;
        EXPECT_EQ(tarn_traj_ctrajectory_run(raw, steps, nullptr, &done), 0);
        std::memcpy(want, raw->var, sizeof want);
        tarn_traj_ctrajectory_free(raw);
      } else {
        const std::vector<double> all = by_hand(ref.get(), par, {x[0], x[1]},
                                                period / static_cast<double>(steps), phase, 0,
                                                static_cast<int>(steps), index);
        std::memcpy(want, all.data() + all.size() - 2, sizeof want);
      }
      for (int twice = 0; twice < 2; ++twice) {
        double out[2] = {NAN, NAN};
        ASSERT_EQ(tarn_model_f(m.get(), par, x, out), TARN_OK);
        EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
        EXPECT_EQ(tarn_model_flow_time(m.get()), period);
      }
    }
  }
}

/* A state beyond double ends the map as an escape, even where the field
 * would fail at the steps after it, which the map never takes: f here fails
 * a step's worth of calls after it first sees a state that is not finite. */
TEST(FlowDriver, StroboscopicMapEscapesBeforeTheFieldFails)
{
  Model flow = load_ok("name = 'b'\ndescription = 'b'\ntype = 'C'\nforced = true\n"
                       "parameters = {}\nvariables = {'x'}\ncalls = 0\n"
                       "function f(t, x)\n  calls = calls + 1\n"
                       "  if not (x > -math.huge and x < math.huge) then bad = bad or calls end\n"
                       "  if bad and calls >= bad + 11 then error('past the escape') end\n"
                       "  return x * x * (1 + t)\nend\n");
  ASSERT_TRUE(flow);
  for (int64_t steps : {20, 400}) {
    Model m = strobe(flow.get(), 10.0, 0.0, steps, 1);
    ASSERT_TRUE(m);
    const double x = 5.0;
    double out = 0;
    ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK) << m->error_message;
    EXPECT_EQ(out, INFINITY);
    EXPECT_EQ(tarn_model_flow_time(m.get()), INFINITY);
  }
}

} // namespace

namespace {

/* The checks of implicit steps hold for a stroboscopic map's flow too: an
 * iteration that runs away is a step left unsolved, not an escape or a
 * state of no meaning.  van der Pol, mu = 1000, from (2, 0) with h = 0.01:
 * h |Jf| is 30. */
TEST(FlowDriver, StroboscopicMapReportsAnImplicitStepThatRunsAway)
{
  Model flow = load_ok("name = 'vdp'\ndescription = 'vdp'\ntype = 'C'\n"
                       "parameters = {'mu'}\nvariables = {'x', 'y'}\n"
                       "function f(mu, x, y) return y, mu * (1 - x * x) * y - x end\n");
  ASSERT_TRUE(flow);
  const double mu = 1000, x[2] = {2, 0};
  for (int index = 5; index < tarn_traj_n_steppers; ++index) {
    SCOPED_TRACE(tarn_traj_steppers[index].name);
    Model m = strobe(flow.get(), 1.0, 0.0, 100, index);
    ASSERT_TRUE(m);
    double out[2] = {0, 0};
    EXPECT_EQ(tarn_model_f(m.get(), &mu, x, out), TARN_E_ALGORITHM);
    EXPECT_NE(std::strstr(m->error_message, "was not solved (its iteration diverged)"), nullptr)
        << m->error_message;
  }
}

TEST(FlowDriver, TheModelsInterruptFlagEndsARunInEveryBackEnd)
{
  // runs short enough for GSL's stepper step by step, and long ones for a
  // frame or the generated stepper: each stops before its first step on the
  // flag, which the library's long loops raise on their models
  Model m = load_ok("name = 'spin'\ndescription = 'x\\' = y, y\\' = -x'\ntype = 'C'\n"
                    "parameters = {}\nvariables = {'x', 'y'}\n"
                    "function f(x, y) return y, -x end\n");
  ASSERT_TRUE(m);
  const double start[2] = {1, 0};
  for (int64_t n : {2, 10, 5000}) {
    SCOPED_TRACE(n);
    tarn_traj_ctrajectory *t = nullptr;
    ASSERT_EQ(tarn_traj_ctrajectory_alloc(m.get(), nullptr, start, 0.01, tarn_traj_stepper_type(1),
                                          &t),
              TARN_OK);
    t->model->interrupt = 1;
    int64_t done = -1;
    EXPECT_EQ(tarn_traj_ctrajectory_run(t, n, nullptr, &done), 5);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(t->var[0], 1.0);
    t->model->interrupt = 0;
    EXPECT_EQ(tarn_traj_ctrajectory_run(t, n, nullptr, &done), 0);
    EXPECT_EQ(done, n);
    tarn_traj_ctrajectory_free(t);
  }
}

} // namespace
