/* The cycle finder: iterates, their Jacobians, eigenvalue moduli and the search. */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

// The fixed point is 1 - 1/r and the slope of f there is 2 - r, so the expected values can be
// worked out by hand: r = 2.8 gives x = 9/14 and a modulus of 0.8.
const char *const LOGISTIC = R"(
parameters = {'r'}
variables = {'x'}
function f(r, x) return r * x * (1 - x) end
)";

// Defines no Jf and ends in a newline, so a test can append a Jf line to this text to get the same
// map with a Jacobian of its own.
const char *const HENON = R"(
parameters = {'a', 'b'}
variables = {'x', 'y'}
function f(a, b, x, y) return 1 - a * x * x + y, b * x end
)";

// Counts its evaluations (read back through g) and raises on evaluation
// number `fail`, so every stage of the search can be made to fail.
const char *const COUNTED = R"(
parameters = {'r', 'fail'}
variables = {'x'}
calls = 0
function f(r, fail, x)
  calls = calls + 1
  if calls == fail then error('failed on call ' .. calls) end
  return r * x * (1 - x)
end
function g(r, fail, x) return calls end
)";

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Works only on a model loaded from COUNTED, whose g ignores its arguments, so zeros will do for
// parameters and state. Reading the count does not raise it, because only f adds to it.
int calls(tarn_model *m)
{
  const double par[2] = {0, 0}, x = 0;
  double out = -1;
  EXPECT_EQ(tarn_model_g(m, par, &x, &out), TARN_OK);
  return static_cast<int>(out);
}

// Takes its argument by value, so the caller's vector keeps its order. Tests sort the moduli
// before comparing because they do not rely on the order the eigenvalues come out in.
std::vector<double> sorted(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v;
}

// What one search gave back. The entries of point and moduli stay at -7 wherever the search wrote
// nothing.
struct Found {
  tarn_status status;
  std::vector<double> point, moduli;
};

// Runs one search with outputs sized from the guess, so guess needs one entry per state variable
// and par one per parameter. Both outputs are filled with -7 beforehand, which lets a test tell an
// output that was left alone from one that was written.
Found find(tarn_model *m, const std::vector<double> &par, const std::vector<double> &guess,
           int period, double eps = 1e-9, int max_iter = 100)
{
  Found f{TARN_OK, std::vector<double>(guess.size(), -7), std::vector<double>(guess.size(), -7)};
  f.status = tarn_cycles_find(m, par.data(), guess.data(), period, eps, max_iter, f.point.data(),
                              f.moduli.data());
  return f;
}

TEST(Cycles, KnownCyclesOfTheLogisticAndHenonMaps)
{
  Model logistic = load_ok(with_info(LOGISTIC));
  Model henon = load_ok(with_info(HENON));
  ASSERT_TRUE(logistic && henon);
  const double r = 3.2;
  // The smaller root of r^2 x^2 - r (r + 1) x + (r + 1) = 0, whose two roots make up the 2-cycle.
  // At r = 3.2 it is (4.2 - sqrt(0.84)) / 6.4 = 0.51304, close to the guess 0.51 used below.
  const double lower = (r + 1 - std::sqrt((r + 1) * (r - 3))) / (2 * r);
  // The positive root of a x^2 + (1 - b) x - 1 = 0 for a = 1.4 and b = 0.3, which is the fixed
  // point condition once y = b x is put in.
  const double xh = (-0.7 + std::sqrt(0.49 + 5.6)) / 2.8;
  struct Case {
    const char *label;
    tarn_model *model;
    std::vector<double> par, guess;
    int period;
    std::vector<double> point, moduli; // moduli sorted
  };
  // The 2-cycle's modulus at r = 3.2 is |4 + 6.4 - 10.24| = 0.16, while the fixed point seen as a
  // period-2 point has 1.2^2 = 1.44. The search must therefore find unstable points as well as
  // stable ones. The two Henon moduli multiply to b = 0.3.
  const Case cases[] = {
    {"fixed point, r = 2.8", logistic.get(), {2.8}, {0.5}, 1, {9.0 / 14}, {0.8}},
    {"2-cycle, r = 3.2", logistic.get(), {r}, {0.51}, 2, {lower}, {std::fabs(4 + 2 * r - r * r)}},
    // a period-2 search may land on the fixed point 1 - 1/r; F^2 then has (r - 2)^2
    {"fixed point by a period-2 search", logistic.get(), {r}, {0.6875}, 2, {1 - 1 / r},
     {(r - 2) * (r - 2)}},
    {"Henon fixed point", henon.get(), {1.4, 0.3}, {0.6, 0.2}, 1, {xh, 0.3 * xh},
     {0.155946, 1.923739}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const Found f = find(c.model, c.par, c.guess, c.period);
    ASSERT_EQ(f.status, TARN_OK);
    for (size_t i = 0; i < c.point.size(); ++i)
      EXPECT_NEAR(f.point[i], c.point[i], 1e-9);
    const std::vector<double> moduli = sorted(f.moduli);
    for (size_t i = 0; i < c.moduli.size(); ++i)
      EXPECT_NEAR(moduli[i], c.moduli[i], 1e-6);
  }
  // Pins the closed form to a decimal value, so that a slip in the formula for xh cannot go by
  // unnoticed.
  EXPECT_NEAR(xh, 0.6313545, 1e-7);
}

// The eigenvalues form a complex pair, so both moduli must be rho^period: 0.9 at period 1 and
// 0.729 at period 3. The terms x * x and x * y have zero derivatives at the origin and leave the
// Jacobian there a pure scaled rotation.
TEST(Cycles, ScaledRotationGivesEqualModuli)
{
  // The Jacobian at the fixed point 0 is rho R(theta), that of F^3 rho^3 R(3 theta).
  Model m = load_ok(with_info(R"(
parameters = {'rho', 'theta'}
variables = {'x', 'y'}
function f(rho, theta, x, y)
  local c, s = math.cos(theta), math.sin(theta)
  return rho * (c * x - s * y) + x * x, rho * (s * x + c * y) + x * y
end
)"));
  ASSERT_TRUE(m);
  const double rho = 0.9;
  for (int period : {1, 3}) {
    SCOPED_TRACE(period);
    const Found f = find(m.get(), {rho, 0.7}, {0.05, -0.03}, period, 1e-12);
    ASSERT_EQ(f.status, TARN_OK);
    EXPECT_NEAR(f.point[0], 0, 1e-10);
    EXPECT_NEAR(f.point[1], 0, 1e-10);
    EXPECT_NEAR(f.moduli[0], std::pow(rho, period), 1e-6);
    // Far tighter than the check against rho^period: errors in the Jacobian may shift the common
    // modulus, but the two members of a conjugate pair still share it.
    EXPECT_NEAR(f.moduli[1], f.moduli[0], 1e-12);
  }
}

TEST(Cycles, IterationLimitReturnsTheLastIterate)
{
  // One model per search, because the call count is a Lua global that keeps growing over the life
  // of a model.
  Model m0 = load_ok(with_info(COUNTED));
  Model m1 = load_ok(with_info(COUNTED));
  Model m2 = load_ok(with_info(COUNTED));
  ASSERT_TRUE(m0 && m1 && m2);
  // With fail = -1 the comparison in f never holds, since the count starts at 1, so these searches
  // run without an error.
  const std::vector<double> par = {2.8, -1};
  const Found f0 = find(m0.get(), par, {0.1}, 1, 1e-9, 0);
  const Found f1 = find(m1.get(), par, {0.1}, 1, 1e-9, 1);
  const Found f2 = find(m2.get(), par, {0.1}, 1, 1e-9, 2);
  for (const Found *f : {&f0, &f1, &f2})
    ASSERT_EQ(f->status, TARN_OK);
  // max_iter 0 and 1 both make exactly one iteration: set-up (2 calls), the
  // iteration (1), the final Jacobian (1: dual numbers run f once more, in
  // a world of their own with its own count)
  EXPECT_EQ(calls(m0.get()), 4);
  EXPECT_EQ(calls(m1.get()), 4);
  EXPECT_EQ(calls(m2.get()), 5);
  // Exact equality is meant: both searches do the same arithmetic from the same guess.
  EXPECT_EQ(f0.point, f1.point);
  EXPECT_NE(f1.point, f2.point);

  // not converged: the point is off the root and the modulus is |f'| there
  const double x = f1.point[0];
  // 9/14 is the fixed point 1 - 1/2.8. Being away from it shows that running out of iterations
  // still gives TARN_OK, so the status alone does not tell a caller that the search converged.
  EXPECT_GT(std::fabs(x - 9.0 / 14), 1e-6);
  EXPECT_NEAR(f1.moduli[0], std::fabs(2.8 * (1 - 2 * x)), 1e-6);
}

// A clean probe run first counts the calls of a whole search. The same search is then repeated on
// fresh models, each made to fail at a chosen call.
TEST(Cycles, FailingEvaluationPassesOnTheModelStatus)
{
  Model probe = load_ok(with_info(COUNTED));
  ASSERT_TRUE(probe);
  ASSERT_EQ(find(probe.get(), {2.8, -1}, {0.5}, 2).status, TARN_OK);
  const int total = calls(probe.get());
  // Keeps total - 2 above 3, so that the five failing calls tried below are all different.
  ASSERT_GT(total, 8);
  // in the set-up's residual, its Jacobian, the first iteration, the final Jacobian
  for (int fail : {1, 2, 3, total - 2, total}) {
    SCOPED_TRACE(fail);
    Model m = load_ok(with_info(COUNTED));
    ASSERT_TRUE(m);
    const Found f = find(m.get(), {2.8, static_cast<double>(fail)}, {0.5}, 2);
    EXPECT_EQ(f.status, TARN_E_LUA_RUNTIME);
    // The error call stands on the seventh line of COUNTED, counting the empty line its raw string
    // opens with, and with_info puts three more lines in front, hence 10.
    EXPECT_EQ(std::string(m->error_message), "10: failed on call " + std::to_string(fail));
    EXPECT_EQ(f.moduli[0], -7);
    // The count stops at the failing call: after an error the search evaluates f no further.
    EXPECT_EQ(calls(m.get()), fail);
  }
}

// The flag is already up when the search starts, yet one iteration is still completed. That is why
// the point has been written while the moduli, which come last, have not.
TEST(Cycles, InterruptFlagStopsTheSearch)
{
  Model m = load_ok(with_info(COUNTED));
  ASSERT_TRUE(m);
  m->interrupt = 1;
  const Found f = find(m.get(), {2.8, -1}, {0.1}, 1);
  EXPECT_EQ(f.status, TARN_E_INTERRUPTED);
  EXPECT_NE(f.point[0], -7);
  EXPECT_EQ(f.moduli[0], -7);
  EXPECT_EQ(calls(m.get()), 3); // set-up and one iteration
}

// Using COUNTED lets the test prove that f was not run for a refused argument: the count is still
// 0 after all the cases.
TEST(Cycles, RefusedArgumentsNeverReachTheSolver)
{
  Model m = load_ok(with_info(COUNTED));
  Model empty = load_ok(with_info("parameters = {} variables = {} function f() end\n"));
  ASSERT_TRUE(m && empty);
  struct Case {
    const char *label;
    int period;
    double eps;
    int max_iter;
    const char *message;
  };
  // Each row spoils one argument and leaves the other two valid, so the message has to name that
  // one.
  const Case cases[] = {
    {"period 0", 0, 1e-9, 100, "the period must be at least 1, not 0"},
    {"negative period", -3, 1e-9, 100, "the period must be at least 1, not -3"},
    {"negative eps", 1, -1e-12, 100, "the tolerance must be a finite number of at least 0, not -1e-12"},
    {"NaN eps", 1, NaN, 100, "the tolerance must be a finite number of at least 0, not nan"},
    {"infinite eps", 1, Inf, 100, "the tolerance must be a finite number of at least 0, not inf"},
    {"negative max_iter", 1, 1e-9, -1, "the iteration limit must be at least 0, not -1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const Found f = find(m.get(), {2.8, -1}, {0.5}, c.period, c.eps, c.max_iter);
    EXPECT_EQ(f.status, TARN_E_ALGORITHM);
    EXPECT_STREQ(m->error_message, c.message);
    EXPECT_EQ(f.point[0], -7);
    EXPECT_EQ(f.moduli[0], -7);
  }
  EXPECT_EQ(calls(m.get()), 0);

  // Without state variables there is nothing to read or write, so the inputs may be null and one
  // sentinel can stand for both outputs.
  double sentinel = -7;
  EXPECT_EQ(tarn_cycles_find(empty.get(), nullptr, nullptr, 1, 1e-9, 100, &sentinel, &sentinel),
            TARN_E_ALGORITHM);
  EXPECT_STREQ(empty->error_message, "the model has no state variables");

  // The iterate and its difference Jacobian check the period themselves, with 0 and a negative
  // value tried here, and leave their outputs alone when they refuse it.
  const double par[2] = {2.8, -1}, x = 0.5;
  double out = -7, jac = -7, work[3];
  EXPECT_EQ(tarn_cycles_powf(m.get(), 0, par, &x, &out), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cycles_powNumJac(m.get(), -1, par, &x, &jac, work), TARN_E_ALGORITHM);
  EXPECT_EQ(out, -7);
  EXPECT_EQ(jac, -7);
}

TEST(Cycles, OverflowingOrbitIsAnAlgorithmFailure)
{
  // x -> x^2 + 10 has no real fixed point; from far out F^3 overflows, so
  // the Jacobian at the last iterate is not finite.
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x'}
function f(x) return x * x + 10 end
)"));
  ASSERT_TRUE(m);
  // The orbit goes 1e100, 1e200 and then past the largest double, so it is infinite from the
  // second step on.
  const Found f = find(m.get(), {}, {1e100}, 3);
  EXPECT_EQ(f.status, TARN_E_ALGORITHM);
  EXPECT_STREQ(m->error_message, "the Jacobian at the point found is not finite");
  EXPECT_EQ(f.moduli[0], -7);
}

// At r = 4 each step doubles the angle, so k steps give sin^2(2^k t) and no reference iteration is
// needed. ldexp(t, k) is that angle: 0.3 becomes 9.6 at k = 5.
TEST(Cycles, PowfIteratesWithoutTouchingTheState)
{
  Model m = load_ok(with_info(LOGISTIC));
  ASSERT_TRUE(m);
  // x = sin^2(t) maps to sin^2(2t) at r = 4
  const double r = 4, t = 0.3;
  const double x = std::pow(std::sin(t), 2);
  for (int k : {1, 2, 5}) {
    double out = -1;
    ASSERT_EQ(tarn_cycles_powf(m.get(), k, &r, &x, &out), TARN_OK);
    EXPECT_NEAR(out, std::pow(std::sin(std::ldexp(t, k)), 2), 1e-12) << k;
  }
  EXPECT_EQ(x, std::pow(std::sin(t), 2));
  // Input and output may be the same variable. At r = 4 the orbit 0.5, 1, 0 is exact in binary, so
  // the result can be compared with == even after two steps.
  double inplace = 0.5;
  ASSERT_EQ(tarn_cycles_powf(m.get(), 2, &r, &inplace, &inplace), TARN_OK);
  EXPECT_EQ(inplace, 0);
}

TEST(Cycles, PowNumJacOfALinearMapIsItsPower)
{
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x', 'y'}
function f(x, y) return 0.5 * x + y, -0.25 * x + 0.75 * y end
)"));
  ASSERT_TRUE(m);
  const double A[4] = {0.5, 1, -0.25, 0.75};
  // P starts as the identity and is multiplied by A once per pass, so it holds A^k, row by row,
  // when the results for k are compared.
  double P[4] = {1, 0, 0, 1};
  const double var[2] = {0.3, 2.5}; // the second column takes the relative step
  for (int k = 1; k <= 4; ++k) {
    // All four entries are computed before P is overwritten, because each of them reads old
    // entries of P.
    const double Q[4] = {P[0] * A[0] + P[1] * A[2], P[0] * A[1] + P[1] * A[3],
                         P[2] * A[0] + P[3] * A[2], P[2] * A[1] + P[3] * A[3]};
    std::copy(Q, Q + 4, P);
    // The work array holds three entries per state variable, here 6, and its first two are checked
    // below to hold the image F^k(var).
    double jac[4], work[6];
    ASSERT_EQ(tarn_cycles_powNumJac(m.get(), k, nullptr, var, jac, work), TARN_OK);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(jac[i], P[i], 1e-7) << "k = " << k << ", entry " << i;
    double image[2];
    ASSERT_EQ(tarn_cycles_powf(m.get(), k, nullptr, var, image), TARN_OK);
    // Exact equality: the unperturbed orbit left in work must be the very one that the plain
    // iteration computes.
    EXPECT_EQ(work[0], image[0]);
    EXPECT_EQ(work[1], image[1]);
    // the chain rule, here with one-step forward differences
    ASSERT_EQ(tarn_cycles_powJac(m.get(), k, nullptr, var, jac), TARN_OK);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(jac[i], P[i], 1e-7) << "chain rule, k = " << k << ", entry " << i;
  }
}

// Since g takes calls[1] as the base state, no other evaluation of f may come before the Jacobian
// on this model. At period 2 the base orbit uses calls 1 and 2, and the columns start at calls 3,
// 5, 7 and 9.
TEST(Cycles, PowNumJacStepRule)
{
  // The identity, recording the state of every call; g reads back the
  // perturbation along each coordinate: call 3 + 2j starts column j at period 2.
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'a', 'b', 'c', 'd'}
calls = {}
function f(...)
  calls[#calls + 1] = {...}
  return ...
end
function g(...)
  local base, step = calls[1], {}
  for j = 1, #base do step[j] = calls[1 + 2 * j][j] - base[j] end
  return unpack(step)
end
)"));
  ASSERT_TRUE(m);
  const double var[4] = {0.5, 2.0, -50.0, 3.0};
  double jac[16], work[12];
  ASSERT_EQ(tarn_cycles_powNumJac(m.get(), 2, nullptr, var, jac, work), TARN_OK);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(jac[r * 4 + c], r == c ? 1.0 : 0.0) << r << "," << c;
  // 2^-26 is the square root of the double epsilon 2^-52. The step is h times the larger of 1 and
  // the coordinate itself, not its size: 0.5 gives h, 2 gives 2h, 3 gives 3h, but -50 gives only
  // h.
  const double h = std::ldexp(1.0, -26);
  double step[4];
  ASSERT_EQ(tarn_model_g(m.get(), nullptr, var, step), TARN_OK);
  EXPECT_EQ(std::vector<double>(step, step + 4), (std::vector<double>{h, 2 * h, h, 3 * h}));
}

const char *const HENON_NO_JF = R"(
parameters = {'a', 'b'}
variables = {'x', 'y'}
function f(a, b, x, y) return 1 - a * x * x + y, b * x end
)";

TEST(Cycles, HenonModuliMultiplyToTheDeterminantPower)
{
  // det J = -b at every point, so the moduli of F^k multiply to b^k at any
  // point of any cycle, converged or not; the small modulus of a long
  // unstable cycle is many orders below the rounding of the large one.
  Model with_jf = load_ok(with_info(HENON + std::string("function Jf(a, b, x, y) return -2 * a * x, 1, b, 0 end\n")));
  Model without = load_ok(with_info(HENON_NO_JF));
  ASSERT_TRUE(with_jf && without);
  // Makes sure that both routes are tested: the Jacobian written in the script and the one worked
  // out without it.
  ASSERT_TRUE(with_jf->has_Jf);
  ASSERT_FALSE(without->has_Jf);
  const double b = 0.3;
  for (int k : {8, 10}) {
    for (double gx : {-0.9, 0.1, 0.7}) {
      SCOPED_TRACE("period " + std::to_string(k) + ", guess x = " + std::to_string(gx));
      // At k = 10 this is about 5.9e-6. The product is divided by it below so that the tolerance
      // is relative; an absolute one of 1e-6 would hide a badly wrong small modulus.
      const double det = std::pow(b, k);
      const Found a = find(with_jf.get(), {1.4, b}, {gx, 0.1}, k);
      ASSERT_EQ(a.status, TARN_OK);
      EXPECT_NEAR(a.moduli[0] * a.moduli[1] / det, 1, 1e-8);
      const Found plain = find(without.get(), {1.4, b}, {gx, 0.1}, k);
      ASSERT_EQ(plain.status, TARN_OK);
      EXPECT_NEAR(plain.moduli[0] * plain.moduli[1] / det, 1, 1e-6);
    }
  }
}

// raise_flag() sets the model's interrupt flag, as a host's Ctrl-C handler would.
int raise_flag(lua_State *L)
{
  // The model pointer is upvalue 1, put there as light userdata, which Lua neither owns nor keeps
  // alive.
  static_cast<tarn_model *>(lua_touserdata(L, lua_upvalueindex(1)))->interrupt = 1;
  return 0;
}

// Reads the global straight from the Lua state, so neither f nor g runs and no count changes. The
// value is popped again, and one that is not a number reads as 0.
double global_number(tarn_model *m, const char *name)
{
  lua_getglobal(m->L, name);
  const double v = lua_tonumber(m->L, -1);
  lua_pop(m->L, 1);
  return v;
}

TEST(Cycles, InterruptFlagEndsEveryLongLoop)
{
  // f raises the flag on its call number `at`, Jf on its call number `jf_at`
  const char *const script = R"(
parameters = {'at', 'jf_at'}
variables = {'x'}
calls, jf_calls = 0, 0
function f(at, jf_at, x)
  calls = calls + 1
  if calls == at then raise_flag() end
  return 0.5 * x
end
function Jf(at, jf_at, x)
  jf_calls = jf_calls + 1
  if jf_calls == jf_at then raise_flag() end
  return 0.5
end
)";
  // Gives each block a fresh model, since the call counts last as long as the model. Setting
  // raise_flag after the script has loaded is early enough, because f and Jf look the global up
  // when they run. If loading fails, the empty model goes back for the caller's ASSERT_TRUE.
  auto armed = [&]() {
    Model m = load_ok(with_info(script));
    if (m) {
      lua_pushlightuserdata(m->L, m.get());
      lua_pushcclosure(m->L, raise_flag, 1);
      lua_setglobal(m->L, "raise_flag");
    }
    return m;
  };
  const int32_t long_period = 100000000;
  // f raises the flag on call 5000, and Jf never does, as its count cannot be -1.
  const double par[2] = {5000, -1}, x = 0.3;
  {
    SCOPED_TRACE("powf");
    Model m = armed();
    ASSERT_TRUE(m);
    double out;
    EXPECT_EQ(tarn_cycles_powf(m.get(), long_period, par, &x, &out), TARN_E_INTERRUPTED);
    // The loop need not notice the flag at once, but it has to stop within 3192 calls of it, out
    // of the hundred million asked for.
    EXPECT_LE(global_number(m.get(), "calls"), 8192);
  }
  {
    SCOPED_TRACE("powNumJac");
    Model m = armed();
    ASSERT_TRUE(m);
    double jac, work[3];
    EXPECT_EQ(tarn_cycles_powNumJac(m.get(), long_period, par, &x, &jac, work), TARN_E_INTERRUPTED);
    EXPECT_LE(global_number(m.get(), "calls"), 8192);
  }
  {
    SCOPED_TRACE("the search's residual");
    Model m = armed();
    ASSERT_TRUE(m);
    const Found f = find(m.get(), {5000, -1}, {x}, long_period);
    EXPECT_EQ(f.status, TARN_E_INTERRUPTED);
    EXPECT_LE(global_number(m.get(), "calls"), 8192);
    // Interrupted inside the first residual, the search hands back the guess itself as the point.
    EXPECT_EQ(f.point[0], x);
    EXPECT_EQ(f.moduli[0], -7);
  }
  // The first pass reaches the product through a full search of period 2000, and the second calls
  // it directly with the long period.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the product of Jacobians, on its own" : "the product of Jacobians");
    // the search converges on 0; the flag goes up on the product's third step
    Model m = armed();
    ASSERT_TRUE(m);
    const double par3[2] = {-1, 3};
    if (whole) {
      double jac = -7;
      EXPECT_EQ(tarn_cycles_powJac(m.get(), long_period, par3, &x, &jac), TARN_E_INTERRUPTED);
      EXPECT_EQ(jac, -7);
    } else {
      const Found f = find(m.get(), {-1, 3}, {x}, 2000);
      EXPECT_EQ(f.status, TARN_E_INTERRUPTED);
      EXPECT_NEAR(f.point[0], 0, 1e-9);
      EXPECT_EQ(f.moduli[0], -7);
    }
    // An exact count, unlike the bound of 8192 above: the product stops on the very step that
    // raised the flag.
    EXPECT_EQ(global_number(m.get(), "jf_calls"), 3);
  }
}

TEST(Cycles, EigenvalueModuli)
{
  struct Case {
    const char *label;
    std::vector<double> matrix, moduli; // moduli sorted
  };
  // The order of each matrix is taken from the number of moduli, so 9 entries go with 3 of them.
  // The 3 x 3 case has the eigenvalues 1 + 2i and 1 - 2i, both of modulus sqrt(5), next to the
  // real 3.
  const std::vector<Case> cases = {
    {"1 x 1", {-2.5}, {2.5}},
    {"diagonal", {2, 0, 0, -3}, {2, 3}},
    {"rotation by 90 degrees, scaled by 2", {0, -2, 2, 0}, {2, 2}},
    {"complex pair and a real root", {1, 2, 0, -2, 1, 0, 0, 0, 3}, {std::sqrt(5.0), std::sqrt(5.0), 3}},
    {"defective", {1, 1, 0, 1}, {1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<double> a = c.matrix, out(c.moduli.size(), -1);
    ASSERT_EQ(tarn_cycles_eigval(a.data(), static_cast<int32_t>(out.size()), out.data()), TARN_OK);
    out = sorted(out);
    // The tolerance has to allow for the defective matrix: rounding of size 1e-16 can move a
    // double eigenvalue of that kind by about its square root, 1e-8.
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i], c.moduli[i], 1e-7);
  }
}

TEST(Cycles, EigenvaluesOfNonFiniteMatricesAreRefused)
{
  for (double bad : {NaN, Inf, -Inf}) {
    SCOPED_TRACE(bad);
    // The bad entry sits above the diagonal of a triangular matrix, whose eigenvalues 1 and 2 do
    // not depend on it. A check of the computed eigenvalues alone could miss it, so the entries
    // themselves have to count.
    double a[4] = {1, bad, 0, 2}, out[2] = {-7, -7};
    EXPECT_EQ(tarn_cycles_eigval(a, 2, out), TARN_E_ALGORITHM);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(out[1], -7);
  }
  double none = -7;
  EXPECT_EQ(tarn_cycles_eigval(&none, 0, &none), TARN_E_ALGORITHM);
  EXPECT_EQ(none, -7);
}

} // namespace
