/* Newton's method for equilibria and fixed points of iterates, and the
 * linearisation there, against closed forms. */
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "flows.h"
#include "support.h"

using rozuz_test::load_ok;
using rozuz_test::Model;
using rozuz_test::with_info;

namespace {

const char *const LORENZ_NO_JF = R"(
parameters = {'sigma', 'rho', 'beta'}
variables = {'x', 'y', 'z'}
function f(sigma, rho, beta, x, y, z)
  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z
end
)";

const char *const LOGISTIC = R"(
parameters = {'r'}
variables = {'x'}
function f(r, x) return r * x * (1 - x) end
)";

const char *const HENON = R"(
parameters = {'a', 'b'}
variables = {'x', 'y'}
function f(a, b, x, y) return 1 - a * x * x + y, b * x end
)";

// x' = x^2 + mu: a double root at mu = 0, no root below it
const char *const FOLD = R"(
parameters = {'mu'}
variables = {'x'}
function f(mu, x) return x * x + mu end
)";

const char *const FAILS = R"(
parameters = {'c'}
variables = {'x'}
function f(c, x) if x > c then error('beyond c') end return x - 2 * c end
)";

tarn_cont_newton_info solve(tarn_model *m, const double *par, std::vector<double> &x,
                            int32_t period, double tol = 1e-12, int32_t max_iter = 50)
{
  tarn_cont_newton_info info{-1, -1, -1};
  EXPECT_EQ(tarn_cont_newton(m, par, x.data(), period, tol, max_iter, &info), TARN_OK)
      << m->error_message;
  return info;
}

} // namespace

TEST(Equilibria, LorenzEquilibriaAndTheirCharacteristicRoots)
{
  const double s = 10, b = 8.0 / 3, r = 28, q = std::sqrt(b * (r - 1));
  const double par[3] = {s, r, b};
  for (const char *script : {rozuz_test::LORENZ_FLOW, LORENZ_NO_JF}) {
    Model m = load_ok(with_info(script));
    ASSERT_TRUE(m);
    struct Case {
      std::vector<double> start, root;
    } cases[] = {{{0.3, -0.2, 0.4}, {0, 0, 0}},
                 {{7, 9, 25}, {q, q, r - 1}},
                 {{-7, -9, 25}, {-q, -q, r - 1}}};
    for (Case &c : cases) {
      std::vector<double> x = c.start;
      tarn_cont_newton_info info = solve(m.get(), par, x, 0);
      EXPECT_EQ(info.converged, 1);
      EXPECT_LE(info.residual, 1e-12);
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(x[i], c.root[i], 1e-12 * (1 + std::fabs(c.root[i])));
      double re[3], im[3], jac[9];
      tarn_stability st{};
      int32_t method = -1;
      ASSERT_EQ(tarn_cont_linearise(m.get(), par, x.data(), 0, 1e-9, jac, re, im, &st, &method),
                TARN_OK);
      EXPECT_EQ(method, m->has_Jf ? TARN_JACOBIAN_SCRIPT : TARN_JACOBIAN_AUTO);
      EXPECT_EQ(st.type, TARN_STAB_SADDLE);
      EXPECT_EQ(st.degenerate, 0);
      // roots of the characteristic polynomial at each equilibrium
      for (int k = 0; k < 3; ++k) {
        const std::complex<double> l(re[k], im[k]);
        const std::complex<double> p =
            c.root[0] == 0
                ? (l + b) * (l * l + (s + 1) * l + s * (1 - r))
                : l * l * l + (s + b + 1) * l * l + b * (s + r) * l + 2 * s * b * (r - 1);
        EXPECT_LT(std::abs(p), 1e-8) << l;
      }
      if (c.root[0] == 0) {
        // real roots: -b and (-(s+1) +- sqrt((s+1)^2 + 4 s (r-1))) / 2, in decreasing order
        const double w = std::sqrt((s + 1) * (s + 1) + 4 * s * (r - 1));
        EXPECT_NEAR(re[0], (-(s + 1) + w) / 2, 1e-12);
        EXPECT_NEAR(re[1], -b, 1e-12);
        EXPECT_NEAR(re[2], (-(s + 1) - w) / 2, 1e-12);
      } else {
        EXPECT_GT(im[0], 0); // the unstable pair of rho = 28, past the Hopf point
      }
    }
  }
}

TEST(Equilibria, FixedPointsOfMapsAndTheirIteratesWithTheirMultipliers)
{
  Model logistic = load_ok(with_info(LOGISTIC));
  Model henon = load_ok(with_info(HENON));
  ASSERT_TRUE(logistic && henon);
  {
    // x* = 1 - 1/r, multiplier 2 - r
    const double r = 2.8, par[1] = {r};
    std::vector<double> x = {0.5};
    EXPECT_EQ(solve(logistic.get(), par, x, 1).converged, 1);
    EXPECT_NEAR(x[0], 1 - 1 / r, 1e-14);
    double re[1], im[1];
    tarn_stability st{};
    ASSERT_EQ(tarn_cont_linearise(logistic.get(), par, x.data(), 1, 1e-9, nullptr, re, im, &st,
                                  nullptr),
              TARN_OK);
    EXPECT_NEAR(re[0], 2 - r, 1e-13);
    EXPECT_EQ(st.type, TARN_STAB_ATTRACTING);
  }
  {
    // the 2-cycle of r = 3.2 as fixed points of F^2: x = (r + 1 -+ sqrt((r+1)(r-3))) / (2r),
    // multiplier 4 + 2r - r^2
    const double r = 3.2, par[1] = {r};
    std::vector<double> x = {0.5};
    EXPECT_EQ(solve(logistic.get(), par, x, 2).converged, 1);
    const double w = std::sqrt((r + 1) * (r - 3));
    const double lo = (r + 1 - w) / (2 * r), hi = (r + 1 + w) / (2 * r);
    EXPECT_NEAR(std::fmin(std::fabs(x[0] - lo), std::fabs(x[0] - hi)), 0, 1e-13);
    double re[1], im[1];
    tarn_stability st{};
    ASSERT_EQ(tarn_cont_linearise(logistic.get(), par, x.data(), 2, 1e-9, nullptr, re, im, &st,
                                  nullptr),
              TARN_OK);
    EXPECT_NEAR(re[0], 4 + 2 * r - r * r, 1e-12);
    EXPECT_EQ(st.type, TARN_STAB_ATTRACTING);
  }
  {
    // Henon fixed points x = (-(1-b) +- sqrt((1-b)^2 + 4a)) / (2a), y = b x; the
    // multipliers solve m^2 + 2 a x m - b = 0
    const double a = 1.4, b = 0.3, par[2] = {a, b};
    for (double sign : {1.0, -1.0}) {
      const double xs = (-(1 - b) + sign * std::sqrt((1 - b) * (1 - b) + 4 * a)) / (2 * a);
      std::vector<double> x = {xs + 0.1, b * xs - 0.05};
      EXPECT_EQ(solve(henon.get(), par, x, 1).converged, 1);
      EXPECT_NEAR(x[0], xs, 1e-13);
      EXPECT_NEAR(x[1], b * xs, 1e-13);
      double re[2], im[2];
      tarn_stability st{};
      ASSERT_EQ(tarn_cont_linearise(henon.get(), par, x.data(), 1, 1e-9, nullptr, re, im, &st,
                                    nullptr),
                TARN_OK);
      const double disc = std::sqrt(a * a * xs * xs + b);
      const double m1 = -a * xs + disc, m2 = -a * xs - disc;
      // decreasing modulus
      const double big = std::fabs(m1) > std::fabs(m2) ? m1 : m2;
      const double small = std::fabs(m1) > std::fabs(m2) ? m2 : m1;
      EXPECT_NEAR(re[0], big, 1e-12);
      EXPECT_NEAR(re[1], small, 1e-12);
      EXPECT_EQ(st.type, TARN_STAB_SADDLE);
    }
  }
}

TEST(Equilibria, SearchesThatCannotConvergeSayTheyDidNot)
{
  Model fold = load_ok(with_info(FOLD));
  ASSERT_TRUE(fold);
  // no root at mu = 1: the search ends unconverged, not at a fake root
  const double above[1] = {1};
  std::vector<double> x = {0.7};
  tarn_cont_newton_info info = solve(fold.get(), above, x, 0);
  EXPECT_EQ(info.converged, 0);
  EXPECT_GE(info.residual, 1);
  // at mu = 0 the double root is reached to the square root of the tolerance
  const double at[1] = {0};
  x = {0.7};
  info = solve(fold.get(), at, x, 0, 1e-12, 100);
  EXPECT_EQ(info.converged, 1);
  EXPECT_LT(std::fabs(x[0]), 2e-6);
  double re[1], im[1];
  tarn_stability st{};
  ASSERT_EQ(tarn_cont_linearise(fold.get(), at, x.data(), 0, 1e-5, nullptr, re, im, &st, nullptr),
            TARN_OK);
  EXPECT_EQ(st.degenerate, 1);
  EXPECT_EQ(st.type, TARN_STAB_NEUTRAL);
  // a budget of 0 steps leaves the start where it was
  x = {0.7};
  info = solve(fold.get(), at, x, 0, 1e-12, 0);
  EXPECT_EQ(info.converged, 0);
  EXPECT_EQ(x[0], 0.7);
  EXPECT_EQ(info.iterations, 0);
}

TEST(Equilibria, FailuresAndRefusalsAreStatuses)
{
  Model m = load_ok(with_info(FAILS));
  ASSERT_TRUE(m);
  // the root 2c lies beyond c, where the script raises
  const double par[1] = {1};
  std::vector<double> x = {0.5};
  tarn_cont_newton_info info{};
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), 0, 1e-12, 20, &info), TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(m->error_message).find("beyond c"), std::string::npos);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), -1, 1e-12, 20, &info), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), 0, -1, 20, &info), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), 0, NAN, 20, &info), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), 0, 1e-12, -1, &info), TARN_E_ALGORITHM);
  m->interrupt = 1;
  EXPECT_EQ(tarn_cont_newton(m.get(), par, x.data(), 0, 1e-12, 20, &info), TARN_E_INTERRUPTED);
  m->interrupt = 0;
}
