/* Poincare sections and the Poincare map behind a model's f. */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "model/iterate.h"

namespace {

using rozuz_test::load_ok;
using rozuz_test::Model;

#if defined(LUAJIT_VERSION_NUM) || defined(LUA_JITLIBNAME)
constexpr bool GENERATED = true;
#else
constexpr bool GENERATED = false;
#endif

/* x' = y, y' = -x: circles about the origin, period 2 pi; `extra` runs
 * first in f. */
std::string oscillator(const std::string &extra = "")
{
  return "name = 'oscillator'\ndescription = 'harmonic oscillator'\ntype = 'C'\n"
         "parameters = {}\nvariables = {'x', 'y'}\ncalls = 0\n"
         "function f(x, y)\n  calls = calls + 1\n" + extra + "  return y, -x\nend\n";
}

struct PoincareFree {
  void operator()(tarn_traj_poincare *p) const { tarn_traj_poincare_free(p); }
};
using Poincare = std::unique_ptr<tarn_traj_poincare, PoincareFree>;

Poincare section(const tarn_model *m, const double *var, double h, int stepper,
                 const double *normal, double offset, int direction)
{
  tarn_traj_poincare *p = nullptr;
  EXPECT_EQ(tarn_traj_poincare_alloc(m, nullptr, var, h, tarn_traj_stepper_type(stepper), normal,
                                     offset, direction, &p),
            TARN_OK);
  return Poincare(p);
}

const double two_pi = 2 * M_PI;

/* The plane y = 0 crossed downwards meets the circle of radius 1 at (1, 0),
 * once a period; with a step of 0.1 the nearest step is up to 0.05 off in
 * phase, so only a located crossing is within 1e-9. */
TEST(Poincare, ClosedOrbitCrossesTheSectionAtOnePoint)
{
  Model m = load_ok(oscillator());
  const double start[] = {0, 1}, normal[] = {0, 1};
  for (int stepper : {1, 4}) { /* rk4 with 0.01, rk8pd with 0.1 */
    const double h = stepper == 1 ? 0.01 : 0.1;
    Poincare p = section(m.get(), start, h, stepper, normal, 0, -1);
    std::vector<double> times(5), states(10);
    int64_t found = 0, done = 0;
    ASSERT_EQ(tarn_traj_poincare_run(p.get(), 100000, 5, times.data(), states.data(), &found,
                                     &done),
              0);
    ASSERT_EQ(found, 5);
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(states[2 * k], 1.0, 1e-9) << "stepper " << stepper << " crossing " << k;
      EXPECT_NEAR(states[2 * k + 1], 0.0, 1e-12);
      /* (0, 1) reaches (1, 0) after a quarter period */
      EXPECT_NEAR(times[k], two_pi * (k + 0.25), 1e-8);
    }
    /* the run stopped at the step of the fifth crossing */
    EXPECT_EQ(done, static_cast<int64_t>(std::ceil(times[4] / h)));
  }
}

TEST(Poincare, DirectionsAndBatchesGiveTheSameCrossings)
{
  Model m = load_ok(oscillator());
  const double start[] = {0.5, 0}, normal[] = {0, 2};
  /* both ways: (-0.5, 0) and (0.5, 0) in turn, starting from the plane,
   * which is not a crossing */
  Poincare both = section(m.get(), start, 0.01, 1, normal, 0, 0);
  std::vector<double> t(6), s(12);
  int64_t found = 0, done = 0;
  ASSERT_EQ(tarn_traj_poincare_run(both.get(), 100000, 6, t.data(), s.data(), &found, &done), 0);
  ASSERT_EQ(found, 6);
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(s[2 * k], k % 2 == 0 ? -0.5 : 0.5, 1e-9);
    EXPECT_NEAR(t[k], M_PI * (k + 1), 1e-8);
  }
  /* one crossing per call, and runs of a few steps, find the same bits */
  Poincare piece = section(m.get(), start, 0.01, 1, normal, 0, 0);
  std::vector<double> t2, s2;
  while (static_cast<int>(t2.size()) < 6) {
    double tt = 0, ss[2];
    int64_t f1 = 0, d1 = 0;
    ASSERT_EQ(tarn_traj_poincare_run(piece.get(), 37, 1, &tt, ss, &f1, &d1), 0);
    if (f1) {
      t2.push_back(tt);
      s2.insert(s2.end(), ss, ss + 2);
    }
  }
  EXPECT_EQ(t2, t);
  EXPECT_EQ(s2, s);
}

TEST(Poincare, AFailingFlowKeepsTheCrossingsBeforeIt)
{
  /* rk4 evaluates f eleven times a step in GSL's stepper (its error
   * estimate halves the step), eight in the generated one, which leaves the
   * estimate out: the script fails by step 951, between t = 9 and 10
   * (locating the crossings calls it too), after the crossings at pi / 2
   * and 5 pi / 2 */
  const int calls = (GENERATED ? 8 : 11) * 950;
  Model m = load_ok(
      oscillator("  if calls > " + std::to_string(calls) + " then error('worn out') end\n"));
  const double start[] = {0, 1}, normal[] = {0, 1};
  Poincare p = section(m.get(), start, 0.01, 1, normal, 0, -1);
  std::vector<double> t(5), s(10);
  int64_t found = 0, done = 0;
  EXPECT_EQ(tarn_traj_poincare_run(p.get(), 100000, 5, t.data(), s.data(), &found, &done), 5);
  EXPECT_EQ(found, 2);
  EXPECT_LT(done, 1001);
  EXPECT_NE(std::string(p->traj->model->error_message).find("worn out"), std::string::npos);
}

/* A section other than a plane on the oscillator from (0, 1): x = sin t,
 * y = cos t, the clock starting at start_step steps of h. */
Poincare any_section(const tarn_model *m, int kind, const char *function, int variable,
                     int direction, double h, int64_t start_step, tarn_status want = TARN_OK)
{
  tarn_traj_section sec = {};
  sec.kind = kind;
  sec.function = function;
  sec.variable = variable;
  sec.direction = direction;
  const double start[] = {0, 1};
  tarn_traj_poincare *p = nullptr;
  EXPECT_EQ(tarn_traj_poincare_alloc_section(m, nullptr, start, h, tarn_traj_stepper_type(4),
                                             &sec, start_step, &p),
            want);
  return Poincare(p);
}

/* The zero of a function of the script and a variable's turning points,
 * against the circle's closed form: x^2 - 1/2 rises through 0 at
 * pi / 4 + k pi, and x = sin t has its maxima 1 at pi / 2 + 2 k pi.  A clock
 * that starts 100 steps below 0 shifts every time by as much. */
TEST(Poincare, FunctionsOfTheScriptAndTurningPointsAreSections)
{
  Model m = load_ok(oscillator() + "function s(x, y) return x * x - 0.5 end\n");
  const double h = 0.1;
  struct Case {
    int kind, variable, direction;
    double first, period, value; /* x at the crossings, up to sign */
  } cases[] = {{TARN_SECTION_FUNCTION, 0, 1, M_PI / 4, M_PI, std::sqrt(0.5)},
               {TARN_SECTION_RATE, 0, -1, M_PI / 2, two_pi, 1.0}};
  for (const Case &c : cases) {
    for (int64_t start : {0, -100}) {
      Poincare p = any_section(m.get(), c.kind, "s", c.variable, c.direction, h, start);
      ASSERT_TRUE(p);
      EXPECT_DOUBLE_EQ(tarn_traj_poincare_time(p.get()), start * h);
      std::vector<double> t(4), s(8);
      int64_t found = 0, done = 0;
      ASSERT_EQ(tarn_traj_poincare_run(p.get(), 100000, 4, t.data(), s.data(), &found, &done),
                0);
      ASSERT_EQ(found, 4);
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(t[k], c.first + k * c.period + start * h, 1e-9) << "kind " << c.kind;
        EXPECT_NEAR(std::fabs(s[2 * k]), c.value, 1e-9);
      }
    }
  }
}

TEST(Poincare, SectionsThatFailSayWhy)
{
  Model m = load_ok(oscillator() + "function s(x, y) if x > 0.5 then error('no s here') end "
                                   "return x end\nfunction two(x, y) return x, y end\n");
  struct Case {
    const char *function;
    const char *said;
  } cases[] = {{"s", "no s here"},
               {"two", "two returned 2 values, not 1"},
               {"absent", "the script has no function 'absent' (the global is nil)"}};
  for (const Case &c : cases) {
    Poincare p = any_section(m.get(), TARN_SECTION_FUNCTION, c.function, 0, 1, 0.01, 0);
    std::vector<double> t(2), s(4);
    int64_t found = 0, done = 0;
    EXPECT_EQ(tarn_traj_poincare_run(p.get(), 100000, 2, t.data(), s.data(), &found, &done),
              TARN_TRAJ_POINCARE_SECTION_FAILED);
    EXPECT_EQ(found, 0);
    EXPECT_NE(std::string(p->traj->model->error_message).find(c.said), std::string::npos)
        << p->traj->model->error_message;
  }
  /* refused before anything is made: no name, no such variable, a bad kind */
  any_section(m.get(), TARN_SECTION_FUNCTION, nullptr, 0, 1, 0.01, 0, TARN_E_ALGORITHM);
  any_section(m.get(), TARN_SECTION_FUNCTION, "", 0, 1, 0.01, 0, TARN_E_ALGORITHM);
  any_section(m.get(), TARN_SECTION_RATE, nullptr, 2, 1, 0.01, 0, TARN_E_ALGORITHM);
  any_section(m.get(), 7, "s", 0, 1, 0.01, 0, TARN_E_ALGORITHM);
}

Model poincare_map(const tarn_model *flow, const double *normal, double offset, int direction,
                   double h, int stepper, double max_time, tarn_status want = TARN_OK)
{
  tarn_model *out = nullptr;
  EXPECT_EQ(tarn_model_poincare_map(flow, normal, offset, direction, h, stepper, max_time, &out),
            want);
  return Model(out);
}

TEST(PoincareMap, IsAMapOfTheOtherVariables)
{
  Model flow = load_ok(oscillator());
  const double normal[] = {0, 1};
  Model map = poincare_map(flow.get(), normal, 0, -1, 0.01, 4, 100);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->var_len, 1);
  EXPECT_STREQ(map->var_names[0], "x");
  EXPECT_NE(map->type[0], 'C');
  /* every point (x, 0), x > 0, comes back after one period */
  for (double x0 : {0.3, 1.0, 2.5}) {
    double x = x0;
    ASSERT_EQ(tarn_model_f(map.get(), nullptr, &x, &x), TARN_OK);
    EXPECT_NEAR(x, x0, 1e-9 * x0);
    EXPECT_NEAR(tarn_model_flow_time(map.get()), two_pi, 1e-9);
  }
  /* the identity's Jacobian, by either entry; the iterate loop and copies
   * run the same map */
  double x = 1.5, jac = 0, base = 0, w1 = 0, w2 = 0;
  ASSERT_EQ(tarn_model_Jf(map.get(), nullptr, &x, &jac), TARN_OK);
  EXPECT_NEAR(jac, 1.0, 1e-7);
  ASSERT_EQ(tarn_model_NumJf(map.get(), nullptr, &x, &jac, &base, &w1, &w2), TARN_OK);
  EXPECT_NEAR(jac, 1.0, 1e-7);
  EXPECT_NEAR(base, 1.5, 1e-9);
  std::vector<double> states(3);
  double y = 1.5;
  int64_t done = 0;
  ASSERT_EQ(tarn_model_iterate(map.get(), nullptr, &y, 3, states.data(), &done), TARN_OK);
  EXPECT_EQ(done, 3);
  tarn_model *copy = nullptr;
  ASSERT_EQ(tarn_model_copy(map.get(), &copy), TARN_OK);
  Model owned(copy);
  double z = 1.5;
  ASSERT_EQ(tarn_model_f(copy, nullptr, &z, &z), TARN_OK);
  double once = 1.5;
  ASSERT_EQ(tarn_model_f(map.get(), nullptr, &once, &once), TARN_OK);
  EXPECT_EQ(z, once);
  EXPECT_EQ(states[0], once);
  EXPECT_STREQ(copy->var_names[0], "x");
  EXPECT_EQ(tarn_model_g(map.get(), nullptr, &x, &w1), TARN_E_ALGORITHM);
}

/* x' = a x - w y, y' = w x + a y turns at the rate w and shrinks at the
 * rate a: from (x, 0), x > 0, it returns to that ray after 2 pi / w at
 * x e^(2 pi a / w), and with the plane crossed either way it reaches the
 * opposite ray after half of that.  The numerical map is linear too (every
 * step and the location of the crossing scale with x), so its Jacobian is
 * its slope; the one from the variational equations has to be that slope to
 * rounding, whatever the stepper, and the exact one to the stepper's error. */
TEST(PoincareMap, JacobianIsTheDerivativeOfTheIntegration)
{
  const double a = -0.15, w = 1.7;
  Model focus = load_ok("name = 'focus'\ndescription = ''\ntype = 'C'\n"
                        "parameters = {'a', 'w'}\nvariables = {'x', 'y'}\n"
                        "function f(a, w, x, y) return a * x - w * y, w * x + a * y end\n");
  const double par[] = {a, w}, normal[] = {0, 1};
  struct Case {
    int stepper;
    double h;
    int direction;
    double exact_tol; /* the stepper's error over one return */
  };
  const Case cases[] = {{1, 0.01, 1, 1e-9},  {4, 0.1, 1, 1e-9},  {2, 0.02, 0, 1e-9},
                        {8, 0.001, 1, 1e-5}, {6, 0.005, -1, 1e-7}};
  for (const Case &c : cases) {
    Model map = poincare_map(focus.get(), normal, 0, c.direction, c.h, c.stepper, 100);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->has_Jf, 1);
    const double turn = c.direction == 0 ? M_PI / w : 2 * M_PI / w;
    const double exact = (c.direction == 0 ? -1 : 1) * std::exp(a * turn);
    /* downwards the plane is first crossed on the opposite ray */
    const double x0 = c.direction < 0 ? -1.3 : 1.3;
    double image = 0, jac = 0;
    ASSERT_EQ(tarn_model_f(map.get(), par, &x0, &image), TARN_OK);
    ASSERT_EQ(tarn_model_Jf(map.get(), par, &x0, &jac), TARN_OK) << map->error_message;
    EXPECT_NEAR(jac, image / x0, 1e-12) << "stepper " << c.stepper;
    EXPECT_NEAR(jac, exact, c.exact_tol * std::fabs(exact)) << "stepper " << c.stepper;
    EXPECT_NEAR(tarn_model_flow_time(map.get()), turn, c.exact_tol * turn);
  }
}

TEST(PoincareMap, FailuresAreStatusesWithMessages)
{
  /* x' = 1 leaves the plane x = 0 and never comes back */
  Model drift = load_ok("name = 'drift'\ndescription = ''\ntype = 'C'\nparameters = {'v'}\n"
                        "variables = {'x', 'y'}\nfunction f(v, x, y) return v, 0 end\n");
  const double normal[] = {1, 0};
  Model map = poincare_map(drift.get(), normal, 0, 1, 0.1, 1, 50);
  ASSERT_TRUE(map);
  double v = 1, y = 0.5, out = 7;
  EXPECT_EQ(tarn_model_f(map.get(), &v, &y, &out), TARN_E_ALGORITHM);
  EXPECT_EQ(out, 7);
  EXPECT_NE(std::string(map->error_message).find("did not cross"), std::string::npos);

  /* the flow's own error comes through with its message */
  Model bad = load_ok(oscillator("  if x < -0.5 then error('too far left') end\n"));
  const double ny[] = {0, 1};
  Model bmap = poincare_map(bad.get(), ny, 0, -1, 0.01, 1, 100);
  double x = 1;
  EXPECT_EQ(tarn_model_f(bmap.get(), nullptr, &x, &x), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(bmap->error_message).find("too far left"), std::string::npos);

  /* refused: a map, a plane of zeros, a bad direction or step */
  Model logistic = load_ok(rozuz_test::with_info(
      "parameters = {}\nvariables = {'x', 'y'}\nfunction f(x, y) return x, y end\n"));
  const double zero[] = {0, 0};
  poincare_map(logistic.get(), ny, 0, 1, 0.1, 1, 10, TARN_E_ALGORITHM);
  poincare_map(bad.get(), zero, 0, 1, 0.1, 1, 10, TARN_E_ALGORITHM);
  poincare_map(bad.get(), ny, 0, 2, 0.1, 1, 10, TARN_E_ALGORITHM);
  poincare_map(bad.get(), ny, 0, 1, 0, 1, 10, TARN_E_ALGORITHM);
  poincare_map(bad.get(), ny, 0, 1, 0.1, 9, 10, TARN_E_ALGORITHM);
}

} // namespace
