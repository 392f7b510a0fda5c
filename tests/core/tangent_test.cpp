/* The tangent batch of flows: its renewal, its two back ends, the clock of
 * a forced model and the code it generates. */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "flows.h"
#include "lexp/tangent.h"
#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

using Vec = std::vector<double>;

const int RK2 = 0, RK4 = 1, RKF45 = 2, RKCK = 3, RK8PD = 4;

// Q R of a column-major-frame matrix by classical Gram-Schmidt in long
// double, for comparison: the R diagonal.
std::vector<long double> reference_diagonal(const Vec &Y, size_t n)
{
  std::vector<long double> q(n * n), diag(n);
  for (size_t j = 0; j < n; ++j) {
    std::vector<long double> v(n);
    for (size_t i = 0; i < n; ++i)
      v[i] = Y[i * n + j];
    for (size_t m = 0; m < j; ++m) {
      long double r = 0;
      for (size_t i = 0; i < n; ++i)
        r += q[i * n + m] * static_cast<long double>(Y[i * n + j]);
      for (size_t i = 0; i < n; ++i)
        v[i] -= r * q[i * n + m];
    }
    long double s = 0;
    for (size_t i = 0; i < n; ++i)
      s += v[i] * v[i];
    diag[j] = std::sqrt(s);
    for (size_t i = 0; i < n; ++i)
      q[i * n + j] = diag[j] > 0 ? v[i] / diag[j] : 0;
  }
  return diag;
}

// Q^T Y is upper triangular with the logged diagonal, and Q orthonormal.
void expect_factor(const Vec &Y, const Vec &Q, const Vec &sums, size_t n)
{
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) {
      double qq = 0, qy = 0;
      for (size_t i = 0; i < n; ++i) {
        qq += Q[i * n + a] * Q[i * n + b];
        qy += Q[i * n + a] * Y[i * n + b];
      }
      EXPECT_NEAR(qq, a == b ? 1.0 : 0.0, 1e-14) << a << " " << b;
      if (a > b) {
        EXPECT_NEAR(qy, 0.0, 1e-12) << a << " " << b;
      } else if (a == b && std::isfinite(sums[a])) {
        EXPECT_NEAR(qy, std::exp(sums[a]), 1e-12) << a;
      }
    }
}

TEST(TangentRenew, FactorsTheFrameAsQRWithAPositiveDiagonal)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t n : {1, 2, 3, 5}) {
    SCOPED_TRACE(n);
    // a frame near the identity (Gram-Schmidt) and a skew one (Householder)
    for (double skew : {0.01, 1.0}) {
      Vec Y(n * n);
      for (size_t i = 0; i < n * n; ++i)
        Y[i] = (i % (n + 1) == 0 ? 1.0 : 0.0) + skew * u(gen);
      if (skew == 1.0 && n > 1)
        for (size_t i = 0; i < n; ++i)  // the last column nearly the first
          Y[i * n + n - 1] = Y[i * n] * (1 + 1e-5 * u(gen));
      Vec Q = Y, sums(n, 0.5), work(n * n + 2 * n);
      tarn_detail::tangent_renew(Q.data(), sums.data(), n, work.data());
      const auto diag = reference_diagonal(Y, n);
      for (size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(sums[j] - 0.5, std::log(static_cast<double>(diag[j])), 1e-9) << j;
        sums[j] -= 0.5;
      }
      expect_factor(Y, Q, sums, n);
    }
  }
  // a direction with nothing left: -Inf, and the frame orthonormal all the same
  Vec Y = {1, 0, 0, 0, 0, 0, 3, 0, 1}, Q = Y, sums(3, 0.0), work(15);
  tarn_detail::tangent_renew(Q.data(), sums.data(), 3, work.data());
  EXPECT_EQ(sums[1], -INFINITY);
  EXPECT_TRUE(std::isfinite(sums[0]) && std::isfinite(sums[2]));
  expect_factor(Y, Q, sums, 3);
}

TEST(TangentBatch, EveryBackEndGivesTheSameBits)
{
  // Lorenz whose Jf hands back an entry as a string (of all its digits) at
  // some calls: those
  // steps go to GSL's stepper on the flow driver, the others run as
  // generated code; on the chaotic orbit any difference between the two
  // would grow.  Every call irregular, none, or every 7th.
  const std::string lorenz = rozuz_test::LORENZ_FLOW;
  const std::string odd = R"(
parameters = {'sigma', 'rho', 'beta'}
variables = {'x', 'y', 'z'}
calls = 0
every = 1
function f(sigma, rho, beta, x, y, z)
  return sigma * (y - x), x * (rho - z) - y, x * y - beta * z
end
function Jf(sigma, rho, beta, x, y, z)
  calls = calls + 1
  local b = -beta
  if calls % every == 0 then b = string.format("%.17g", b) end
  return -sigma, sigma, 0, rho - z, -1, -x, y, x, b
end
)";
  for (int stepper : {RK2, RK4, RKF45, RKCK, RK8PD}) {
    SCOPED_TRACE(stepper);
    const gsl_odeiv_step_type *type = tarn_traj_stepper_type(stepper);
    Model plain = load_ok(with_info(lorenz));
    ASSERT_TRUE(plain);
    Vec y0 = {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec y = y0, sums(3, 0.0);
    ASSERT_EQ(tarn_detail::tangent_steps(plain.get(), rozuz_test::LORENZ_PAR, y.data(),
                                         sums.data(), type, 0.01, 0, 1500),
              TARN_OK);
    EXPECT_GT(sums[0], 1.0);  // stretched: the orbit is chaotic
    for (int every : {1, 7, 1000000}) {
      Model m = load_ok(with_info(odd));
      ASSERT_TRUE(m);
      lua_pushnumber(m->L, every);
      lua_setglobal(m->L, "every");
      Vec z = y0, s(3, 0.0);
      ASSERT_EQ(tarn_detail::tangent_steps(m.get(), rozuz_test::LORENZ_PAR, z.data(), s.data(),
                                           type, 0.01, 0, 1500),
                TARN_OK)
          << m->error_message;
      EXPECT_EQ(z, y) << every;
      EXPECT_EQ(s, sums) << every;
    }
  }
}

TEST(TangentBatch, AForcedModelSeesTheClock)
{
  // x' = (c + cos t) x: x(t) = x(0) exp(c t + sin t), and the exponent over
  // [t0, t1] is c + (sin t1 - sin t0) / (t1 - t0).  A loop that kept the
  // clock at 0 would give c + 1.
  Model m = load_ok(with_info(R"(
forced = true
parameters = {'c'}
variables = {'x'}
function f(t, c, x) return (c + math.cos(t)) * x end
function Jf(t, c, x) return c + math.cos(t) end
)"));
  ASSERT_TRUE(m);
  const double c = -0.2, h = 0.01;
  const size_t transient = 150, steps = 400;
  const double t0 = transient * h, t1 = (transient + steps) * h;
  for (int stepper : {RK2, RK4, RK8PD}) {
    SCOPED_TRACE(stepper);
    const double tol = stepper == RK2 ? 1e-5 : 1e-9;
    Vec var = {1}, lexp = {7};
    ASSERT_EQ(tarn_lexp_flow(m.get(), &c, var.data(), lexp.data(), stepper, h, transient, 0),
              TARN_OK);
    EXPECT_NEAR(var[0], std::exp(c * t0 + std::sin(t0)), tol);
    var = {1};
    ASSERT_EQ(tarn_lexp_flow(m.get(), &c, var.data(), lexp.data(), stepper, h, transient, steps),
              TARN_OK);
    EXPECT_NEAR(var[0], std::exp(c * t1 + std::sin(t1)), tol);
    EXPECT_NEAR(lexp[0], c + (std::sin(t1) - std::sin(t0)) / (t1 - t0), tol);
  }
}

TEST(TangentSource, EveryChunkCompiles)
{
  // the generated code for every stepper, with and without a clock, parsed
  // by the Lua of this build
  int made = 0;
  for (const tarn_traj_stepper &st : tarn_traj_steppers)
    for (int nv : {1, 3, 4})
      for (int np : {0, 2})
        for (bool forced : {false, true}) {
          const std::string src = tarn_detail::tangent_source(st.name, np, nv, forced);
          if (src.empty())
            continue;
          ++made;
          lua_State *L = luaL_newstate();
          const int rc = luaL_loadbuffer(L, src.data(), src.size(), "=tangent");
          EXPECT_EQ(rc, 0) << st.name << " " << nv << " " << np << ": "
                           << (rc ? lua_tostring(L, -1) : "");
          lua_close(L);
        }
  // the explicit steppers, and the clocked rk2 and rk4
  EXPECT_EQ(made, 5 * 3 * 2 + 2 * 3 * 2);
}

} // namespace
