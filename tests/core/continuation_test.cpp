/* Continuation against closed forms: folds, flips, Hopf points and branch
 * points where they are known exactly, with their normal-form
 * coefficients, and curves of folds and flips of the Henon map. */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rozuz.h"
#include "support.h"

using rozuz_test::load_ok;
using rozuz_test::Model;

namespace {

struct Point {
  std::vector<double> y, t, re, im;
  int label;
  double coef, time;
  int stable, type;
};

struct ContFree {
  void operator()(tarn_cont *c) const { tarn_cont_free(c); }
};

tarn_cont_settings settings(double lo, double hi, double step = 0.01, int direction = 1)
{
  tarn_cont_settings s{};
  s.step = step;
  s.min_step = 1e-9;
  s.max_step = 0.05;
  s.residual_tol = 1e-11;
  s.lo = lo;
  s.hi = hi;
  s.lo2 = -10;
  s.hi2 = 10;
  s.direction = direction;
  s.max_newton = 8;
  return s;
}

std::vector<Point> points_of(tarn_cont *c, int n)
{
  std::vector<Point> out;
  const int u = tarn_cont_unknowns(c);
  for (int i = 0; i < tarn_cont_size(c); ++i) {
    Point p;
    p.y.resize(u);
    p.t.resize(u);
    p.re.resize(n);
    p.im.resize(n);
    EXPECT_EQ(tarn_cont_get(c, i, p.y.data(), p.t.data(), p.re.data(), p.im.data(), &p.label,
                            &p.coef, &p.time, &p.stable, &p.type),
              TARN_OK);
    out.push_back(p);
  }
  return out;
}

/* A branch of m in parameter `vary` from y, up to `points` points. */
std::vector<Point> follow(tarn_model *m, std::vector<double> par, int vary, std::vector<double> y,
                          int period, tarn_cont_settings s, int points = 2000,
                          bool to_end = true)
{
  tarn_cont *raw = nullptr;
  EXPECT_EQ(tarn_cont_alloc(m, par.data(), vary, -1, period, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> c(raw);
  if (!c)
    return {};
  EXPECT_EQ(tarn_cont_start(c.get(), y.data()), TARN_OK) << m->error_message;
  int32_t why = 0;
  EXPECT_EQ(tarn_cont_run(c.get(), points, &why), TARN_OK) << m->error_message;
  if (to_end) {
    EXPECT_EQ(why, TARN_CONT_LEFT);
  }
  return points_of(c.get(), m->var_len);
}

std::vector<Point> labelled(const std::vector<Point> &pts, int label)
{
  std::vector<Point> out;
  for (const Point &p : pts)
    if (p.label == label)
      out.push_back(p);
  return out;
}

const char *logistic = R"lua(
name = "logistic"; description = "x -> r x (1 - x)"; type = "D"
parameters = {"r"}; variables = {"x"}
function f(r, x) return r * x * (1 - x) end
)lua";

const char *fold = R"lua(
name = "fold"; description = "x' = mu + x^2"; type = "C"
parameters = {"mu"}; variables = {"x"}
function f(mu, x) return mu + x * x end
)lua";

/* the Hopf normal form in Cartesian coordinates, with cubic coefficients
 * a (radial) and b (rotational) */
const char *hopf = R"lua(
name = "hopf"; description = "Hopf normal form"; type = "C"
parameters = {"mu", "omega", "a", "b"}; variables = {"x", "y"}
function f(mu, omega, a, b, x, y)
  local r2 = x * x + y * y
  return mu * x - omega * y + (a * x - b * y) * r2, omega * x + mu * y + (b * x + a * y) * r2
end
)lua";

const char *lorenz = R"lua(
name = "lorenz"; description = "Lorenz"; type = "C"
parameters = {"sigma", "rho", "beta"}; variables = {"x", "y", "z"}
function f(sigma, rho, beta, x, y, z)
  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z
end
)lua";

const char *henon = R"lua(
name = "henon"; description = "Henon"; type = "D"
parameters = {"a", "b"}; variables = {"x", "y"}
function f(a, b, x, y) return 1 - a * x * x + y, b * x end
)lua";

} // namespace

TEST(Continuation, LogisticFlipsAndTranscritical)
{
  Model m = load_ok(logistic);
  ASSERT_TRUE(m);
  /* the nontrivial fixed point 1 - 1/r from r = 0.8 */
  std::vector<Point> pts = follow(m.get(), {0.8}, 0, {-0.25, 0.8}, 1, settings(0.5, 3.5));
  std::vector<Point> pd = labelled(pts, TARN_CONT_PD);
  ASSERT_EQ(pd.size(), 1u);
  EXPECT_NEAR(pd[0].y[1], 3.0, 1e-9);
  EXPECT_NEAR(pd[0].y[0], 2.0 / 3, 1e-9);
  /* x -> -x + a x^2 + b x^3 about the point: c = a^2 + b with a = f''/2 = -r, b = 0 */
  EXPECT_NEAR(pd[0].coef, 9.0, 1e-4);
  /* the exchange of stability with x = 0 at r = 1 */
  std::vector<Point> bp = labelled(pts, TARN_CONT_BP);
  ASSERT_EQ(bp.size(), 1u);
  EXPECT_NEAR(bp[0].y[1], 1.0, 1e-9);
  EXPECT_NEAR(bp[0].y[0], 0.0, 1e-9);
  for (const Point &p : pts) {
    if (p.label != TARN_CONT_NONE)
      continue;
    EXPECT_NEAR(p.y[0], 1 - 1 / p.y[1], 1e-9);
    EXPECT_EQ(p.stable, p.y[1] > 1 && p.y[1] < 3) << p.y[1];
  }
}

TEST(Continuation, FlipSwitchOntoTheDoubledCycle)
{
  Model m = load_ok(logistic);
  ASSERT_TRUE(m);
  std::vector<Point> pts = follow(m.get(), {2.5}, 0, {0.6, 2.5}, 1, settings(2.5, 3.2));
  std::vector<Point> pd = labelled(pts, TARN_CONT_PD);
  ASSERT_EQ(pd.size(), 1u);
  tarn_cont_settings s = settings(2.9, 3.6, 0.01, 1);
  tarn_cont *raw = nullptr;
  std::vector<double> par = {3.0};
  ASSERT_EQ(tarn_cont_alloc(m.get(), par.data(), 0, -1, 2, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> c(raw);
  ASSERT_EQ(tarn_cont_start_switch(c.get(), pd[0].y.data(), pd[0].t.data(), TARN_CONT_PD),
            TARN_OK)
      << m->error_message;
  int32_t why = 0;
  ASSERT_EQ(tarn_cont_run(c.get(), 3000, &why), TARN_OK) << m->error_message;
  std::vector<Point> two = points_of(c.get(), 1);
  /* the 2-cycle's points solve r^2 x^2 - r (r + 1) x + r + 1 = 0 */
  int on_cycle = 0;
  for (const Point &p : two) {
    const double r = p.y[1], x = p.y[0];
    if (p.label != TARN_CONT_NONE || r < 3.001)
      continue;
    EXPECT_NEAR(r * r * x * x - r * (r + 1) * x + r + 1, 0, 1e-8) << r;
    ++on_cycle;
  }
  EXPECT_GT(on_cycle, 10);
  /* the first point is the flip it started from */
  EXPECT_EQ(two[0].label, TARN_CONT_PD);
  std::vector<Point> pd2 = labelled(std::vector<Point>(two.begin() + 1, two.end()), TARN_CONT_PD);
  ASSERT_EQ(pd2.size(), 1u);
  EXPECT_NEAR(pd2[0].y[1], 1 + std::sqrt(6.0), 1e-8);
}

TEST(Continuation, ThreeCycleFold)
{
  Model m = load_ok(logistic);
  ASSERT_TRUE(m);
  /* a point of the stable 3-cycle at r = 3.835 */
  double x = 0.5;
  std::vector<double> par = {3.835};
  for (int i = 0; i < 3000; ++i)
    x = 3.835 * x * (1 - x);
  std::vector<Point> pts =
      follow(m.get(), par, 0, {x, 3.835}, 3, settings(3.82, 3.86, 0.001, -1), 3000);
  std::vector<Point> lp = labelled(pts, TARN_CONT_LP);
  ASSERT_GE(lp.size(), 1u);
  EXPECT_NEAR(lp[0].y[1], 1 + std::sqrt(8.0), 1e-9);
}

TEST(Continuation, FoldNormalForm)
{
  Model m = load_ok(fold);
  ASSERT_TRUE(m);
  /* x' = mu + x^2: the equilibria x = -sqrt(-mu) (stable) and sqrt(-mu) meet at 0 */
  std::vector<Point> pts = follow(m.get(), {-1.0}, 0, {-1.0, -1.0}, 1, settings(-1, 0.5, 0.01, 1));
  std::vector<Point> lp = labelled(pts, TARN_CONT_LP);
  ASSERT_EQ(lp.size(), 1u);
  EXPECT_NEAR(lp[0].y[1], 0, 1e-10);
  EXPECT_NEAR(lp[0].y[0], 0, 1e-6);
  /* a = <p, B(q, q)> / 2 = f''/2 = 1 */
  EXPECT_NEAR(lp[0].coef, 1, 1e-6);
  for (const Point &p : pts)
    if (p.label == TARN_CONT_NONE) {
      EXPECT_NEAR(p.y[0] * p.y[0], -p.y[1], 1e-9);
      EXPECT_EQ(p.stable, p.y[0] < 0);
    }
}

TEST(Continuation, HopfNormalFormCoefficient)
{
  Model m = load_ok(hopf);
  ASSERT_TRUE(m);
  /* l1 = 2 a / omega when <q, q> = 1 (z = sqrt(2) w, w' = i omega w + 2 a w |w|^2);
   * supercritical for a < 0, subcritical for a > 0 */
  struct Case {
    double omega, a, b;
  } cases[] = {{1, -1, 0}, {2, -0.5, 0.7}, {1.5, 0.3, -1}};
  for (const Case &k : cases) {
    std::vector<Point> pts = follow(m.get(), {-0.5, k.omega, k.a, k.b}, 0, {0, 0, -0.5}, 1,
                                    settings(-0.5, 0.5, 0.01, 1));
    std::vector<Point> h = labelled(pts, TARN_CONT_H);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NEAR(h[0].y[2], 0, 1e-10);
    EXPECT_NEAR(h[0].coef, 2 * k.a / k.omega, 1e-5) << k.omega << " " << k.a << " " << k.b;
  }
}

TEST(Continuation, LorenzPitchforkAndSubcriticalHopf)
{
  Model m = load_ok(lorenz);
  ASSERT_TRUE(m);
  const double sigma = 10, beta = 8.0 / 3;
  std::vector<Point> zero =
      follow(m.get(), {sigma, 0.5, beta}, 1, {0, 0, 0, 0.5}, 1, settings(0, 2, 0.05, 1));
  std::vector<Point> bp = labelled(zero, TARN_CONT_BP);
  ASSERT_EQ(bp.size(), 1u);
  EXPECT_NEAR(bp[0].y[3], 1, 1e-9);

  /* onto the symmetric pair x = y = sqrt(beta (rho - 1)), z = rho - 1 */
  tarn_cont_settings s = settings(0, 30, 0.05, 1);
  s.max_step = 0.5;
  tarn_cont *raw = nullptr;
  std::vector<double> par = {sigma, 1, beta};
  ASSERT_EQ(tarn_cont_alloc(m.get(), par.data(), 1, -1, 1, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> c(raw);
  ASSERT_EQ(tarn_cont_start_switch(c.get(), bp[0].y.data(), bp[0].t.data(), TARN_CONT_BP), TARN_OK)
      << m->error_message;
  int32_t why = 0;
  ASSERT_EQ(tarn_cont_run(c.get(), 3000, &why), TARN_OK) << m->error_message;
  EXPECT_EQ(why, TARN_CONT_LEFT);
  std::vector<Point> pair = points_of(c.get(), 3);
  for (const Point &p : pair)
    if (p.label == TARN_CONT_NONE) {
      const double rho = p.y[3];
      EXPECT_NEAR(p.y[2], rho - 1, 1e-8);
      EXPECT_NEAR(p.y[0] * p.y[0], beta * (rho - 1), 1e-8);
    }
  std::vector<Point> h = labelled(pair, TARN_CONT_H);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_NEAR(h[0].y[3], sigma * (sigma + beta + 3) / (sigma - beta - 1), 1e-8);
  EXPECT_GT(h[0].coef, 0);
}

TEST(Continuation, HenonFoldAndFlipCurves)
{
  Model m = load_ok(henon);
  ASSERT_TRUE(m);
  const double b = 0.3;
  /* the fixed points solve a x^2 + (1 - b) x - 1 = 0, y = b x */
  const double a0 = 0.2, x0 = (-(1 - b) + std::sqrt((1 - b) * (1 - b) + 4 * a0)) / (2 * a0);
  std::vector<Point> pts =
      follow(m.get(), {a0, b}, 0, {x0, b * x0, a0}, 1, settings(-1, 1.2, 0.01, -1), 400, false);
  std::vector<Point> lp = labelled(pts, TARN_CONT_LP);
  ASSERT_EQ(lp.size(), 1u);
  EXPECT_NEAR(lp[0].y[2], -(1 - b) * (1 - b) / 4, 1e-9);
  std::vector<Point> fwd = follow(m.get(), {a0, b}, 0, {x0, b * x0, a0}, 1, settings(-1, 1.2));
  std::vector<Point> pd = labelled(fwd, TARN_CONT_PD);
  ASSERT_EQ(pd.size(), 1u);
  EXPECT_NEAR(pd[0].y[2], 3 * (1 - b) * (1 - b) / 4, 1e-9);

  struct Case {
    int label;
    Point at;
  } cases[] = {{TARN_CONT_LP, lp[0]}, {TARN_CONT_PD, pd[0]}};
  for (const Case &k : cases) {
    for (int dir : {1, -1}) {
      tarn_cont_settings s = settings(-2, 2, 0.01, dir);
      s.lo2 = -0.9;
      s.hi2 = 0.9;
      tarn_cont *raw = nullptr;
      std::vector<double> par = {k.at.y[2], b};
      ASSERT_EQ(tarn_cont_alloc(m.get(), par.data(), 0, 1, 1, k.label, &s, &raw), TARN_OK);
      std::unique_ptr<tarn_cont, ContFree> c(raw);
      std::vector<double> y = {k.at.y[0], k.at.y[1], k.at.y[2], b};
      ASSERT_EQ(tarn_cont_start(c.get(), y.data()), TARN_OK) << m->error_message;
      int32_t why = 0;
      ASSERT_EQ(tarn_cont_run(c.get(), 2000, &why), TARN_OK) << m->error_message;
      EXPECT_EQ(why, TARN_CONT_LEFT);
      std::vector<Point> curve = points_of(c.get(), 2);
      EXPECT_GT(curve.size(), 20u);
      for (const Point &p : curve) {
        const double a = p.y[2], bb = p.y[3];
        if (k.label == TARN_CONT_LP)
          EXPECT_NEAR((1 - bb) * (1 - bb) + 4 * a, 0, 1e-8) << bb;
        else
          EXPECT_NEAR(a, 3 * (1 - bb) * (1 - bb) / 4, 1e-8) << bb;
      }
    }
  }
}

TEST(Continuation, RefusesWhatItCannotFollow)
{
  Model map = load_ok(logistic), flow = load_ok(fold);
  ASSERT_TRUE(map && flow);
  const double par[4] = {2, 1, 1, 1};
  struct Case {
    tarn_model *m;
    int vary, vary2, period, curve;
    double step, lo, hi;
  } cases[] = {
      {map.get(), 1, -1, 1, TARN_CONT_NONE, 0.01, 0, 1},        /* no such parameter */
      {map.get(), 0, -1, 0, TARN_CONT_NONE, 0.01, 0, 1},        /* a map's period below 1 */
      {map.get(), 0, -1, 1, TARN_CONT_NONE, 0, 0, 1},           /* no step */
      {map.get(), 0, -1, 1, TARN_CONT_NONE, 0.01, 1, 0},        /* an empty range */
      {map.get(), 0, -1, 1, TARN_CONT_LP, 0.01, 0, 1},          /* a curve with one parameter */
      {flow.get(), 0, -1, 1, TARN_CONT_PD, 0.01, 0, 1},         /* flows have no flips */
  };
  for (const Case &k : cases) {
    tarn_cont_settings s = settings(k.lo, k.hi, k.step);
    tarn_cont *c = nullptr;
    EXPECT_EQ(tarn_cont_alloc(k.m, par, k.vary, k.vary2, k.period, k.curve, &s, &c),
              TARN_E_ALGORITHM);
    EXPECT_EQ(c, nullptr);
  }
  /* a switch onto the doubled cycle needs a branch of even period */
  tarn_cont_settings s = settings(2, 4);
  tarn_cont *raw = nullptr;
  ASSERT_EQ(tarn_cont_alloc(map.get(), par, 0, -1, 3, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> c(raw);
  const double y[2] = {2.0 / 3, 3}, t[2] = {0, 1};
  EXPECT_EQ(tarn_cont_start_switch(c.get(), y, t, TARN_CONT_PD), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_size(c.get()), 0);
}

TEST(Continuation, ResumedRunsFollowTheSameBranch)
{
  Model m = load_ok(logistic);
  ASSERT_TRUE(m);
  std::vector<double> par = {2.5};
  tarn_cont_settings s = settings(2.5, 3.5, 0.01);
  std::vector<Point> whole = follow(m.get(), par, 0, {0.6, 2.5}, 1, s, 40, false);
  /* 10 points, then the rest from the state the first run ended in */
  tarn_cont *raw = nullptr;
  ASSERT_EQ(tarn_cont_alloc(m.get(), par.data(), 0, -1, 1, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> a(raw);
  std::vector<double> y0 = {0.6, 2.5};
  ASSERT_EQ(tarn_cont_start(a.get(), y0.data()), TARN_OK);
  int32_t why = 0;
  ASSERT_EQ(tarn_cont_run(a.get(), 10, &why), TARN_OK);
  std::vector<Point> first = points_of(a.get(), 1);
  std::vector<double> y(2), t(2);
  double h = 0;
  tarn_cont_state(a.get(), y.data(), t.data(), &h);
  ASSERT_EQ(tarn_cont_alloc(m.get(), par.data(), 0, -1, 1, TARN_CONT_NONE, &s, &raw), TARN_OK);
  std::unique_ptr<tarn_cont, ContFree> b(raw);
  ASSERT_EQ(tarn_cont_resume(b.get(), y.data(), t.data(), h), TARN_OK);
  ASSERT_EQ(tarn_cont_run(b.get(), 30, &why), TARN_OK);
  std::vector<Point> rest = points_of(b.get(), 1);
  first.insert(first.end(), rest.begin(), rest.end());
  ASSERT_EQ(first.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(first[i].y, whole[i].y) << i;
    EXPECT_EQ(first[i].label, whole[i].label) << i;
  }
}
