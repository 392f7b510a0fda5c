/* The stroboscopic map behind a model's f. */
#include <cmath>
#include <cstring>
#include <string>

#include "support.h"

namespace {

using rozuz_test::load_ok;
using rozuz_test::Model;

/* x' = -x + cos t: the periodic response (cos t + sin t) / 2 attracts at
 * the rate e^-t; f fails beyond x = 100. */
const char *const RELAXING =
    "name = 'relaxing'\ndescription = 'forced relaxation'\ntype = 'C'\nforced = true\n"
    "parameters = {}\nvariables = {'x'}\n"
    "function f(t, x)\n  if x > 100 then error('too far') end\n  return -x + math.cos(t)\nend\n";

// The equation is linear, so over a time T the distance to the response shrinks by exp(-T). The
// response is taken at t0 alone, which is right only when T is a whole number of 2 pi periods. For
// x = 1.5, t0 = 0, T = 2 pi the response is 0.5 and the result 0.5 + 0.00187.
double exact_map(double x, double t0, double T)
{
  const double response = (std::cos(t0) + std::sin(t0)) / 2;
  return response + std::exp(-T) * (x - response);
}

Model strobe(const tarn_model *flow, double period, double phase, int64_t steps, int stepper)
{
  // A failure is recorded but does not end the test, so a caller that dereferences the handle must
  // check it first.
  tarn_model *m = nullptr;
  EXPECT_EQ(tarn_model_stroboscopic_map(flow, period, phase, steps, stepper, &m), TARN_OK);
  return Model(m);
}

TEST(StroboscopicMap, IsTheFlowOverOnePeriodFromThePhase)
{
  Model flow = load_ok(RELAXING);
  const double T = 2 * M_PI;
  for (double phase : {0.0, 1.0, -2.5}) {
    Model m = strobe(flow.get(), T, phase, 400, 1 /* rk4 */);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->forced, 0);
    EXPECT_STREQ(m->type, "stroboscopic map");
    for (double x : {0.0, 1.5, -3.0}) {
      // Starting from NAN makes a call that reports success without writing its output fail the
      // comparison below.
      double out = NAN;
      ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
      EXPECT_NEAR(out, exact_map(x, phase, T), 1e-10) << "phase " << phase << ", x " << x;
      EXPECT_EQ(tarn_model_flow_time(m.get()), T);
    }
    /* a copy (what trajectories and basins run on) gives the same bits */
    tarn_model *copy = nullptr;
    ASSERT_EQ(tarn_model_copy(m.get(), &copy), TARN_OK);
    // Ownership is taken before the next assertion, which may leave the test early; copy stays
    // usable as a plain alias.
    Model owned(copy);
    double x = 0.7, a = 0, b = 0;
    ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &a), TARN_OK);
    ASSERT_EQ(tarn_model_f(copy, nullptr, &x, &b), TARN_OK);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  }
}

/* The map of x' = -x + cos t has the slope e^-T, and so has its numerical
 * map (every step is affine in x); the Jacobian from the variational
 * equations is that slope with the script's Jf and with differences of the
 * forced field (which the duals cannot take), for an explicit and an
 * implicit stepper. */
TEST(StroboscopicMap, JacobianIsTheDerivativeOfTheIntegration)
{
  const std::string with_jf = std::string(RELAXING) + "function Jf(t, x) return -1 end\n";
  const double T = 2 * M_PI;
  for (const std::string &script : {std::string(RELAXING), with_jf})
    for (int stepper : {1, 8}) {
      Model flow = load_ok(script);
      Model m = strobe(flow.get(), T, 0.5, stepper == 1 ? 200 : 20000, stepper);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->has_Jf, 1);
      const double x0 = 0.8, x1 = -2.0;
      double p0 = 0, p1 = 0, jac = 0;
      ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x0, &p0), TARN_OK);
      ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x1, &p1), TARN_OK);
      ASSERT_EQ(tarn_model_Jf(m.get(), nullptr, &x0, &jac), TARN_OK) << m->error_message;
      EXPECT_NEAR(jac, (p1 - p0) / (x1 - x0), 1e-12) << script << stepper;
      EXPECT_NEAR(jac, std::exp(-T), (stepper == 1 ? 1e-8 : 1e-6) * std::exp(-T)) << stepper;
      EXPECT_EQ(tarn_model_flow_time(m.get()), T);
    }
  /* a failing field fails the Jacobian with its message */
  Model flow = load_ok(RELAXING);
  Model m = strobe(flow.get(), 1, 0, 10, 1);
  double x = 200, jac = 0;
  EXPECT_EQ(tarn_model_Jf(m.get(), nullptr, &x, &jac), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(m->error_message).find("too far"), std::string::npos) << m->error_message;
}

TEST(StroboscopicMap, FailuresAndRefusals)
{
  Model flow = load_ok(RELAXING);
  Model m = strobe(flow.get(), 1, 0, 10, 1);
  // 200 is already beyond the limit of 100, so the very first evaluation of f raises the error.
  double x = 200, out = 0;
  EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(m->error_message).find("too far"), std::string::npos) << m->error_message;
  double g = 0;
  EXPECT_EQ(tarn_model_g(m.get(), nullptr, &x, &g), TARN_E_ALGORITHM);

  Model map = load_ok("name = 'm'\ndescription = 'm'\ntype = 'D'\nparameters = {}\n"
                      "variables = {'x'}\nfunction f(x) return x end\n");
  struct Case {
    const tarn_model *model;
    double period, phase;
    int64_t steps;
    int stepper;
  };
  // Each row spoils one argument of the call that succeeded above (flow, 1, 0, 10, 1): a discrete
  // model, a zero, NaN or infinite period, a NaN phase, zero or negative steps, and an unknown
  // stepper index.
  const Case bad[] = {{map.get(), 1, 0, 10, 1},     {flow.get(), 0, 0, 10, 1},
                      {flow.get(), NAN, 0, 10, 1},  {flow.get(), INFINITY, 0, 10, 1},
                      {flow.get(), 1, NAN, 10, 1},  {flow.get(), 1, 0, 0, 1},
                      {flow.get(), 1, 0, 10, 99},   {flow.get(), 1, 0, -3, 1}};
  for (const Case &c : bad) {
    // A non-null address that is never dereferenced: the null check after the call then proves
    // that a refusal clears the output.
    tarn_model *out_map = reinterpret_cast<tarn_model *>(&x);
    EXPECT_EQ(tarn_model_stroboscopic_map(c.model, c.period, c.phase, c.steps, c.stepper,
                                          &out_map),
              TARN_E_ALGORITHM)
        << c.period << " " << c.phase << " " << c.steps << " " << c.stepper;
    EXPECT_EQ(out_map, nullptr);
  }

  /* a forced flow's return to a plane is no map of the plane */
  Model forced2 = load_ok("name = 'f2'\ndescription = 'f2'\ntype = 'C'\nforced = true\n"
                          "parameters = {}\nvariables = {'x', 'y'}\n"
                          "function f(t, x, y) return y, -x + math.cos(t) end\n");
  const double normal[] = {1, 0};
  tarn_model *pm = nullptr;
  EXPECT_EQ(tarn_model_poincare_map(forced2.get(), normal, 0, 1, 0.01, 1, 100, &pm),
            TARN_E_ALGORITHM);
  EXPECT_EQ(pm, nullptr);
}

} // namespace
