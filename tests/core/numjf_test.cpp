/* Forward-difference Jacobian of f. */
#include <cmath>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

struct Work {
  explicit Work(int n) : jac(n * n, -1), f_base(n), var_step(n), f_step(n) {}
  std::vector<double> jac, f_base, var_step, f_step;
};

tarn_status num_jf(tarn_model *m, const double *par, const double *var, Work &w)
{
  return tarn_model_NumJf(m, par, var, w.jac.data(), w.f_base.data(), w.var_step.data(),
                          w.f_step.data());
}

TEST(NumJf, LinearMapIsReproduced)
{
  // f(x) = A x + c.  Small integer entries and power-of-two steps keep every
  // difference exact, so the quotient is A to the last bit.
  Model m = load_ok(with_info(R"(
parameters = {'c'}
variables = {'x', 'y', 'z'}
function f(c, x, y, z)
  return 2 * x - 3 * y + z + c,
         -x + 4 * z + c,
         5 * x + 7 * y - 6 * z + c
end
)"));
  ASSERT_TRUE(m);
  const double c = 10;
  const double var[3] = {0.5, 2.0, -50.0};
  Work w(3);
  ASSERT_EQ(num_jf(m.get(), &c, var, w), TARN_OK);
  EXPECT_EQ(w.jac, (std::vector<double>{2, -3, 1, -1, 0, 4, 5, 7, -6}));
  EXPECT_EQ(w.f_base, (std::vector<double>{-45, -190.5, 326.5}));
}

TEST(NumJf, StepRule)
{
  // f records every state it is called with; g reads back the step taken
  // along each coordinate (call i + 1 against the base call).
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'a', 'b', 'c', 'd', 'e'}
calls = {}
function f(...)
  calls[#calls + 1] = {...}
  return ...
end
function g(...)
  local base, step = calls[1], {}
  for i = 1, #base do step[i] = calls[i + 1][i] - base[i] end
  return unpack(step)
end
)"));
  ASSERT_TRUE(m);
  const double var[5] = {0.5, 2.0, -50.0, 1.0, 3.0};
  Work w(5);
  ASSERT_EQ(num_jf(m.get(), nullptr, var, w), TARN_OK);
  // f is the identity: the base is the state and the quotient is exactly I
  EXPECT_EQ(w.f_base, std::vector<double>(var, var + 5));
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(w.jac[r * 5 + c], r == c ? 1.0 : 0.0) << r << "," << c;

  // 2^-26 below 1 (a signed test: -50 too), var[i] * 2^-26 from 1 up
  const double h = std::ldexp(1.0, -26);
  const std::vector<double> expected = {h, 2 * h, h, h, 3 * h};
  std::vector<double> step(5);
  ASSERT_EQ(tarn_model_g(m.get(), nullptr, var, step.data()), TARN_OK);
  EXPECT_EQ(step, expected);
}

TEST(NumJf, FailureOfAnyCallIsReturned)
{
  // f fails on its second call, the first perturbed state.
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x', 'y'}
calls = 0
function f(x, y)
  calls = calls + 1
  if calls == 2 then return x, 'no' end
  return x, y
end
)"));
  ASSERT_TRUE(m);
  const double var[2] = {1, 2};
  Work w(2);
  EXPECT_EQ(num_jf(m.get(), nullptr, var, w), TARN_E_LUA_RUNTIME);
  EXPECT_STREQ(m->error_message, "non numeric function result");
}

TEST(NumJf, NoisyMapIsDifferentiatedAlongOneRealisation)
{
  // f = c x (1 - x) with a random factor c = r + s N(0, 1) per call: the
  // derivative of the realisation is c (1 - 2 x), with c read back from one
  // evaluation after the same seed.  With fresh noise in every perturbed
  // evaluation the quotient would be about s / h, some 10^6.
  Model m = load_ok(with_info(R"(
parameters = {'r', 's'}
variables = {'x', 'y'}
function f(r, s, x, y)
  local c = r + s * rnorm()
  return c * x * (1 - x), y + rnorm()
end
)"));
  ASSERT_TRUE(m);
  const double par[2] = {3.7, 0.5};
  const double var[2] = {0.3, 0.1};
  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 11), TARN_OK);
  double once[2], again[2];
  ASSERT_EQ(tarn_model_f(m.get(), par, var, once), TARN_OK);
  ASSERT_EQ(tarn_model_f(m.get(), par, var, again), TARN_OK);  // the next realisation
  const double c = once[0] / (var[0] * (1 - var[0]));
  ASSERT_GT(std::fabs(c - par[0]), 1e-3);  // the noise is there

  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 11), TARN_OK);
  Work w(2);
  ASSERT_EQ(num_jf(m.get(), par, var, w), TARN_OK);
  EXPECT_NEAR(w.jac[0], c * (1 - 2 * var[0]), 1e-6);
  EXPECT_NEAR(w.jac[1], 0, 1e-6);
  EXPECT_NEAR(w.jac[2], 0, 1e-6);
  EXPECT_NEAR(w.jac[3], 1, 1e-6);
  EXPECT_EQ(w.f_base[0], once[0]);
  // the generator moved on by one evaluation, as f alone would have
  double next[2];
  ASSERT_EQ(tarn_model_f(m.get(), par, var, next), TARN_OK);
  EXPECT_EQ(next[0], again[0]);
  EXPECT_EQ(next[1], again[1]);
}

} // namespace
