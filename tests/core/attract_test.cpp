/* The recurrence-based attractor finder on maps and flows whose attractors
 * are known. */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

struct FinderFree {
  void operator()(tarn_attract *a) const { tarn_attract_free(a); }
};
using Finder = std::unique_ptr<tarn_attract, FinderFree>;

tarn_attract_settings defaults()
{
  tarn_attract_settings s{};
  s.recurrences = 50;
  s.hits = 2;
  s.escape = 10;
  s.budget = 100000;
  s.locate = 100;
  s.step_size = 0.01;
  s.sample = 10;
  s.stepper = 1; /* rk4 */
  return s;
}

Finder make(tarn_model *m, std::vector<double> lo, std::vector<double> hi,
            std::vector<int32_t> cells, const tarn_attract_settings &s, tarn_status *st,
            const double *par = nullptr)
{
  tarn_attract *a = nullptr;
  *st = tarn_attract_alloc(m, par, lo.data(), hi.data(), cells.data(), &s, &a);
  return Finder(a);
}

int32_t label_of(tarn_attract *a, std::vector<double> x, tarn_status *st = nullptr)
{
  int32_t label = -99;
  int64_t steps = 0;
  const tarn_status got = tarn_attract_label(a, x.data(), &label, &steps);
  if (st)
    *st = got;
  else
    EXPECT_EQ(got, TARN_OK);
  return label;
}

// x -> 1.5 x - 0.5 x^3: fixed points at -1 and 1 attract, 0 repels; in y a
// contraction.  Points beyond sqrt(5) run off to infinity.
const char *const BISTABLE = "parameters = {}\nvariables = {'x', 'y'}\n"
                             "function f(x, y) return 1.5 * x - 0.5 * x * x * x, 0.5 * y end\n";

} // namespace

TEST(Attract, BistableMapLabelsBothSidesAndEscapes)
{
  Model m = load_ok(with_info(BISTABLE));
  ASSERT_TRUE(m);
  tarn_status st;
  Finder a = make(m.get(), {-3, -1}, {3, 1}, {60, 20}, defaults(), &st);
  ASSERT_EQ(st, TARN_OK);
  EXPECT_EQ(label_of(a.get(), {0.3, 0.5}), 1);
  EXPECT_EQ(label_of(a.get(), {-0.2, -0.5}), 2);
  EXPECT_EQ(label_of(a.get(), {1.7, 0.1}), 1);
  EXPECT_EQ(label_of(a.get(), {2.5, 0}), TARN_ATTRACT_ESCAPING);
  ASSERT_EQ(tarn_attract_count(a.get()), 2);
  for (int k = 1; k <= 2; ++k) {
    int64_t n = 0;
    const double *p = tarn_attract_points(a.get(), k, &n);
    ASSERT_EQ(n, 100);
    EXPECT_NEAR(p[2 * (n - 1)], k == 1 ? 1.0 : -1.0, 1e-12);
    int32_t period = -1;
    EXPECT_EQ(tarn_attract_kind(a.get(), k, &period), TARN_ATTRACT_FIXED_POINT);
    EXPECT_EQ(period, 1);
    EXPECT_EQ(tarn_attract_cells(a.get(), k), 1);
  }
  EXPECT_EQ(tarn_attract_cells(a.get(), 0), 2);
  int64_t n = 5;
  EXPECT_EQ(tarn_attract_points(a.get(), 3, &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(Attract, CyclesAreFoundWithTheirPeriod)
{
  // the logistic map at r = 3.2: an attracting 2-cycle; at r = 3.5 a 4-cycle
  for (const auto &c : std::vector<std::pair<double, int>>{{3.2, 2}, {3.5, 4}}) {
    Model m = load_ok(with_info("parameters = {'r'}\nvariables = {'x'}\n"
                                "function f(r, x) return r * x * (1 - x) end\n"));
    ASSERT_TRUE(m);
    tarn_status st;
    const double r = c.first;
    Finder a = make(m.get(), {0}, {1}, {1000}, defaults(), &st, &r);
    ASSERT_EQ(st, TARN_OK);
    EXPECT_EQ(label_of(a.get(), {0.3}), 1);
    EXPECT_EQ(label_of(a.get(), {0.6}), 1);
    int32_t period = 0;
    EXPECT_EQ(tarn_attract_kind(a.get(), 1, &period), TARN_ATTRACT_CYCLE);
    EXPECT_EQ(period, c.second);
    EXPECT_EQ(tarn_attract_cells(a.get(), 1), c.second);
  }
}

TEST(Attract, BudgetLeavesAnOrbitUndecided)
{
  // an irrational rotation never revisits a fine grid's cells in a row
  Model m = load_ok(with_info("parameters = {}\nvariables = {'x', 'y'}\n"
                              "function f(x, y) local c, s = math.cos(1), math.sin(1)\n"
                              "return c * x - s * y, s * x + c * y end\n"));
  ASSERT_TRUE(m);
  tarn_attract_settings s = defaults();
  s.budget = 300;
  tarn_status st;
  Finder a = make(m.get(), {-1, -1}, {1, 1}, {2000, 2000}, s, &st);
  ASSERT_EQ(st, TARN_OK);
  int32_t label = -99;
  int64_t steps = 0;
  const std::vector<double> x{0.5, 0.1};
  ASSERT_EQ(tarn_attract_label(a.get(), x.data(), &label, &steps), TARN_OK);
  EXPECT_EQ(label, TARN_ATTRACT_UNDECIDED);
  EXPECT_EQ(steps, 300);
  EXPECT_EQ(tarn_attract_count(a.get()), 0);
}

TEST(Attract, FlowSampledOnTheDriver)
{
  // x' = -x, y' = -2 y: one fixed point at the origin
  Model m = load_ok("name = 'decay'\ndescription = 'linear decay'\ntype = 'C'\n"
                    "parameters = {}\nvariables = {'x', 'y'}\n"
                    "function f(x, y) return -x, -2 * y end\n");
  ASSERT_TRUE(m);
  tarn_status st;
  Finder a = make(m.get(), {-1, -1}, {1, 1}, {21, 21}, defaults(), &st);
  ASSERT_EQ(st, TARN_OK);
  EXPECT_EQ(label_of(a.get(), {0.9, -0.8}), 1);
  EXPECT_EQ(label_of(a.get(), {-0.9, 0.8}), 1);
  int64_t n = 0;
  const double *p = tarn_attract_points(a.get(), 1, &n);
  ASSERT_GT(n, 0);
  // every kept state is the exact solution's at its time within rk4's error,
  // so the last is near the origin
  EXPECT_LT(std::fabs(p[2 * (n - 1)]), 0.05);
  int32_t period = 0;
  EXPECT_EQ(tarn_attract_kind(a.get(), 1, &period), TARN_ATTRACT_FIXED_POINT);
}

TEST(Attract, FailuresAndRefusals)
{
  Model m = load_ok(with_info("parameters = {}\nvariables = {'x'}\n"
                              "function f(x) if x > 0.5 then error('too far') end "
                              "return x + 0.1 end\n"));
  ASSERT_TRUE(m);
  tarn_status st;
  Finder a = make(m.get(), {0}, {1}, {10}, defaults(), &st);
  ASSERT_EQ(st, TARN_OK);
  int32_t label = 7;
  int64_t steps = 0;
  const double x = 0.1;
  EXPECT_EQ(tarn_attract_label(a.get(), &x, &label, &steps), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(tarn_attract_model(a.get())->error_message).find("too far"),
            std::string::npos);
  EXPECT_EQ(tarn_attract_count(a.get()), 0);
  // a grid past 64-bit indices, a reversed box, counts of 0
  tarn_attract_settings s = defaults();
  Model six = load_ok(with_info("parameters = {}\nvariables = {'a','b','c','d','e','f'}\n"
                                "function f(a,b,c,d,e,f) return a,b,c,d,e,f end\n"));
  ASSERT_TRUE(six);
  std::vector<double> lo(6, 0), hi(6, 1);
  make(six.get(), lo, hi, std::vector<int32_t>(6, 2000000), s, &st);
  EXPECT_EQ(st, TARN_E_ALGORITHM);
  EXPECT_FALSE(make(six.get(), lo, hi, std::vector<int32_t>(6, 1000), s, &st) == nullptr);
  EXPECT_EQ(st, TARN_OK);
  make(m.get(), {1}, {0}, {10}, s, &st);
  EXPECT_EQ(st, TARN_E_ALGORITHM);
  s.recurrences = 0;
  make(m.get(), {0}, {1}, {10}, s, &st);
  EXPECT_EQ(st, TARN_E_ALGORITHM);
}
