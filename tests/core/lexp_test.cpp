/* Lyapunov spectrum of a map. */
#include <cmath>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

using Vec = std::vector<double>;

const char *DIAGONAL = R"(
parameters = {}
variables = {'x', 'y'}
function f(x, y) return 0.5 * x, 2 * y end
function Jf(x, y) return 0.5, 0, 0, 2 end
)";

const char *HENON = R"(
parameters = {'a', 'b'}
variables = {'x', 'y'}
function f(a, b, x, y) return 1 - a * x * x + y, b * x end
function Jf(a, b, x, y) return -2 * a * x, 1, b, 0 end
)";

std::string without_jf(const char *script)
{
  std::string s = script;
  return s.substr(0, s.find("function Jf"));
}

TEST(Lexp, DiagonalMapGivesItsLogFactorsUnsorted)
{
  // the frame stays the unit vectors: every term is ln 0.5 or ln 2 exactly
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  for (int N : {1, 7, 100}) {
    Vec var = {3, 1e-20}, lexp(2, -1);
    ASSERT_EQ(tarn_lexp(m.get(), nullptr, var.data(), lexp.data(), N), TARN_OK);
    EXPECT_NEAR(lexp[0], std::log(0.5), 1e-14) << N;  // summation rounding only
    EXPECT_NEAR(lexp[1], std::log(2.0), 1e-14) << N;
    // var is advanced to x(N)
    EXPECT_EQ(var, (Vec{std::ldexp(3.0, -N), std::ldexp(1e-20, N)})) << N;
  }
}

TEST(Lexp, IdentityMapGivesZeros)
{
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x', 'y', 'z'}
function f(x, y, z) return x, y, z end
function Jf(x, y, z) return 1, 0, 0, 0, 1, 0, 0, 0, 1 end
)"));
  ASSERT_TRUE(m);
  Vec var = {1, 2, 3}, lexp(3, -1);
  ASSERT_EQ(tarn_lexp(m.get(), nullptr, var.data(), lexp.data(), 50), TARN_OK);
  EXPECT_EQ(lexp, Vec(3, 0.0));
  EXPECT_EQ(var, (Vec{1, 2, 3}));
}

TEST(Lexp, OneVariableMapAveragesLogDerivative)
{
  Model m = load_ok(with_info(R"(
parameters = {'r'}
variables = {'x'}
function f(r, x) return r * x * (1 - x) end
function Jf(r, x) return r * (1 - 2 * x) end
)"));
  ASSERT_TRUE(m);
  const double r = 3.9;
  const int N = 5000;
  double x = 0.3, expected = 0;
  for (int k = 0; k < N; ++k) {
    expected += std::log(std::fabs(r * (1 - 2 * x)));
    ASSERT_EQ(tarn_model_f(m.get(), &r, &x, &x), TARN_OK);
  }
  expected /= N;
  double var = 0.3, lexp = 0;
  ASSERT_EQ(tarn_lexp(m.get(), &r, &var, &lexp, N), TARN_OK);
  EXPECT_NEAR(lexp, expected, 1e-12);
  EXPECT_EQ(var, x);
}

TEST(Lexp, HenonSumsToLogBAndMatchesPublishedValues)
{
  Model m = load_ok(with_info(HENON));
  ASSERT_TRUE(m);
  const double par[2] = {1.4, 0.3};
  Vec var = {0.1, 0.1}, lexp(2);
  ASSERT_EQ(tarn_lexp(m.get(), par, var.data(), lexp.data(), 1000), TARN_OK);  // onto the attractor
  ASSERT_EQ(tarn_lexp(m.get(), par, var.data(), lexp.data(), 200000), TARN_OK);
  // rho1 rho2 = |det J| = b at every iteration
  EXPECT_NEAR(lexp[0] + lexp[1], std::log(0.3), 1e-12);
  EXPECT_NEAR(lexp[0], 0.4192, 5e-3);
  EXPECT_NEAR(lexp[1], -1.6232, 5e-3);
}

TEST(Lexp, FiniteDifferenceJacobianAgrees)
{
  const double par[2] = {1.4, 0.3};
  Model with = load_ok(with_info(HENON));
  Model without = load_ok(with_info(without_jf(HENON).c_str()));
  ASSERT_TRUE(with && without);
  ASSERT_FALSE(without->has_Jf);
  Vec v1 = {0.1, 0.1}, v2 = v1, l1(2), l2(2);
  ASSERT_EQ(tarn_lexp(with.get(), par, v1.data(), l1.data(), 500), TARN_OK);
  ASSERT_EQ(tarn_lexp(without.get(), par, v2.data(), l2.data(), 500), TARN_OK);
  EXPECT_EQ(v1, v2);  // the orbit does not depend on the Jacobian
  EXPECT_NEAR(l1[0], l2[0], 1e-6);
  EXPECT_NEAR(l1[1], l2[1], 1e-6);
}

TEST(Lexp, FailingMapStopsAtOnce)
{
  // Jf is evaluated before f, so the first iteration reaches f and fails
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x', 'y'}
function f(x, y) error('no map here') end
function Jf(x, y) return 1, 0, 0, 1 end
)"));
  ASSERT_TRUE(m);
  Vec var = {1, 2}, lexp(2, -1);
  EXPECT_EQ(tarn_lexp(m.get(), nullptr, var.data(), lexp.data(), 10), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(m->error_message).find("no map here"), std::string::npos);
  EXPECT_EQ(lexp, Vec(2, 0.0));
}

TEST(Lexp, FewerThanOneIterationIsRefused)
{
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  for (int N : {0, -3}) {
    Vec var = {1, 2}, lexp = {7, 8};
    EXPECT_EQ(tarn_lexp(m.get(), nullptr, var.data(), lexp.data(), N), TARN_E_ALGORITHM) << N;
    EXPECT_EQ(lexp, (Vec{7, 8}));
    EXPECT_EQ(var, (Vec{1, 2}));
  }
}

TEST(Lexp, CollapsedDirectionIsMinusInfinityAndSparesTheOthers)
{
  // (x, y, z) -> (2x, 0, 3z) kills y at every step: -Inf for it, and the
  // unit vector put in its place keeps z's direction intact.  Henon at
  // b = 0 is the map x -> 1 - a x^2 on its first coordinate.
  Model diag = load_ok(with_info(R"(
parameters = {}
variables = {'x', 'y', 'z'}
function f(x, y, z) return 2 * x, 0, 3 * z end
function Jf(x, y, z) return 2, 0, 0, 0, 0, 0, 0, 0, 3 end
)"));
  Model henon = load_ok(with_info(HENON));
  ASSERT_TRUE(diag && henon);
  const int N = 500;
  Vec var = {1e-3, 1, 1e-3}, lexp(3);
  std::vector<size_t> collapsed(3, 99);
  ASSERT_EQ(tarn_lexp_counted(diag.get(), nullptr, var.data(), lexp.data(), 20, collapsed.data()),
            TARN_OK);
  EXPECT_NEAR(lexp[0], std::log(2.0), 1e-14);
  EXPECT_EQ(lexp[1], -HUGE_VAL);
  EXPECT_NEAR(lexp[2], std::log(3.0), 1e-14);
  EXPECT_EQ(collapsed, (std::vector<size_t>{0, 20, 0}));

  const double par[2] = {1.4, 0};
  Vec h = {0.1, 0.1};
  ASSERT_EQ(tarn_lexp(henon.get(), par, h.data(), lexp.data(), N), TARN_OK);
  double x = 0.1, y = 0.1, want = 0;
  for (int k = 0; k < N; ++k) {
    want += std::log(std::fabs(2 * 1.4 * x));
    const double nx = 1 - 1.4 * x * x + y;
    y = 0;
    x = nx;
  }
  EXPECT_NEAR(lexp[0], want / N, 1e-12);
  EXPECT_EQ(lexp[1], -HUGE_VAL);
}

TEST(Lexp, PassageThroughACriticalPointIsMinusInf)
{
  // the logistic map from its critical point 0.5: the first derivative is
  // 0, so the product of the derivatives along the orbit is 0
  Model m = load_ok(with_info(R"(
parameters = {'r'}
variables = {'x'}
function f(r, x) return r * x * (1 - x) end
function Jf(r, x) return r * (1 - 2 * x) end
)"));
  ASSERT_TRUE(m);
  const double r = 3.7;
  const int N = 1000;
  double x = 0.5, l = 0;
  size_t collapsed = 0;
  ASSERT_EQ(tarn_lexp_counted(m.get(), &r, &x, &l, N, &collapsed), TARN_OK);
  EXPECT_EQ(collapsed, 1u);
  EXPECT_EQ(l, -HUGE_VAL);
}

TEST(Lexp, BatchesCarryTheFrameAndSumsOfOneRun)
{
  // the chaotic Henon orbit, where any change in the frame or the sums
  // shows: batches of 1, 999 and 3000 iterations add up to one run of 4000
  Model m = load_ok(with_info(HENON));
  ASSERT_TRUE(m);
  const double par[] = {1.4, 0.3};
  const int N = 4000;
  Vec var = {0.1, 0.1}, lexp(2);
  std::vector<size_t> collapsed(2);
  ASSERT_EQ(tarn_lexp_counted(m.get(), par, var.data(), lexp.data(), N, collapsed.data()),
            TARN_OK);
  Vec bvar = {0.1, 0.1}, frame = {1, 0, 0, 1}, sums = {0, 0};
  std::vector<size_t> bcollapsed(2, 0);
  for (int k : {1, 999, 0, 3000})
    ASSERT_EQ(tarn_lexp_batch(m.get(), par, bvar.data(), frame.data(), sums.data(),
                              bcollapsed.data(), k),
              TARN_OK);
  EXPECT_EQ(bvar, var);
  EXPECT_EQ(bcollapsed, collapsed);
  for (int j = 0; j < 2; ++j)
    EXPECT_EQ(sums[j] / N, lexp[j]) << j;
  // the frame stays orthonormal
  EXPECT_NEAR(frame[0] * frame[2] + frame[1] * frame[3], 0, 1e-12);
  EXPECT_NEAR(frame[0] * frame[0] + frame[1] * frame[1], 1, 1e-12);
  EXPECT_EQ(tarn_lexp_batch(m.get(), par, bvar.data(), frame.data(), sums.data(),
                            bcollapsed.data(), -1),
            TARN_E_ALGORITHM);
}

} // namespace
