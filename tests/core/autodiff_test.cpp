/* Jacobians by dual numbers, and the choice between Jf, them and differences. */
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

// Runs small Lua model scripts through the C interface and compares the Jacobians that come back
// with derivatives known some other way: written by hand, given by the script's own Jf, or implied
// by a determinant. The early tests call tarn_model_AutoJf directly, through auto_jf and a buffer
// pair sized for the model; the Jacobian tests go through the calls that choose a method. Values
// of f are compared exactly, derivatives mostly within a relative tolerance. Where f draws random
// numbers, the order of seeding and evaluating matters, because the tests infer the generator's
// state from the next value of f.
struct Auto {
  // The Jacobian is n by n, row by row: entry i * n + j is the derivative of component i by
  // variable j. The fill of -7 makes an entry the call never wrote stand out instead of passing as
  // a plausible zero.
  explicit Auto(int n) : jac(n * n, -7), f_base(n, -7) {}
  std::vector<double> jac, f_base;
};

// Only raw pointers are passed on, so a must have been built with the model's number of variables,
// and par and var must hold as many values as the script declares.
tarn_status auto_jf(tarn_model *m, const double *par, const double *var, Auto &a)
{
  return tarn_model_AutoJf(m, par, var, a.jac.data(), a.f_base.data());
}

/* |a - b| within rel times the largest entry of b (and 1e-300). */
void expect_close(const std::vector<double> &a, const std::vector<double> &b, double rel,
                  const std::string &what)
{
  // In a helper a failed ASSERT returns from the helper only; the calling test goes on. It is
  // needed here because the loop below indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size()) << what;
  // The floor keeps the tolerance above zero when b is all zeros and rel is positive. Since the
  // scale is the largest entry, small entries get the same absolute slack: for {6, 1.5, 1, -1} and
  // rel 1e-7 it is 6e-7 throughout. With rel 0 the entries must be equal.
  double scale = 1e-300;
  for (double v : b)
    scale = std::fmax(scale, std::fabs(v));
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_LE(std::fabs(a[i] - b[i]), rel * scale)
        << what << ": entry " << i << " is " << a[i] << ", not " << b[i];
}

/* One variable x and a parameter c: f(c, x) = expr, with its derivative
 * written here by hand. */
struct Expression {
  const char *prelude; /* the script's top level before f */
  const char *body;    /* f's body, returning one value */
  // Takes its arguments in the order of the script's f, parameter first. The lambdas in the table
  // capture nothing, which is what lets them convert to this plain pointer.
  double (*df)(double c, double x);
  double c, x;
};

const Expression EXPRESSIONS[] = {
    {"", "return x * x * c + 1 / x - x / c",
     [](double c, double x) { return 2 * x * c - 1 / (x * x) - 1 / c; }, 1.5, 0.7},
    {"local sin, cos = math.sin, math.cos", "return sin(c * x) * cos(x)",
     [](double c, double x) { return c * std::cos(c * x) * std::cos(x) - std::sin(c * x) * std::sin(x); },
     2.0, 0.3},
    {"local tan = math.tan", "return tan(x)",
     [](double, double x) { return 1 / (std::cos(x) * std::cos(x)); }, 0, 0.4},
    {"", "return math.asin(x) + math.acos(x / 2) + math.atan(c * x)",
     [](double c, double x) {
       return 1 / std::sqrt(1 - x * x) - 0.5 / std::sqrt(1 - x * x / 4) + c / (1 + c * c * x * x);
     },
     3.0, 0.25},
    {"local atan2 = math.atan2", "return atan2(x, c) + atan2(c, x) + atan2(x, x * x)",
     [](double c, double x) {
       // The first two terms cancel, as atan2(x, c) + atan2(c, x) is constant for positive x and
       // c; an error in the sign of either argument's derivative would show. The last has x in
       // both arguments, so both partial derivatives contribute.
       return c / (x * x + c * c) - c / (x * x + c * c) + (x * x - 2 * x * x) / (x * x + x * x * x * x);
     },
     0.8, 1.3},
    {"local exp, log = math.exp, math.log", "return exp(c * x) + log(x) + math.log10(x)",
     [](double c, double x) { return c * std::exp(c * x) + 1 / x + 1 / (x * std::log(10.0)); }, 0.5,
     2.5},
    {"local sqrt = math.sqrt", "return sqrt(x) + math.pow(x, c) + math.pow(c, x)",
     [](double c, double x) {
       // The two powers test the two sides separately: a varying base gives c * x^(c - 1), a
       // varying exponent gives c^x * log(c).
       return 0.5 / std::sqrt(x) + c * std::pow(x, c - 1) + std::pow(c, x) * std::log(c);
     },
     2.5, 1.7},
    {"", "return x ^ 3 + x ^ 2.5 + 2 ^ x + x ^ x + x ^ 0 + x ^ -2",
     [](double, double x) {
       // x ^ x needs the base and exponent rules together, hence log(x) + 1. The x ^ 0 term adds
       // nothing and must not spoil the sum.
       return 3 * x * x + 2.5 * std::pow(x, 1.5) + std::pow(2, x) * std::log(2.0) +
              std::pow(x, x) * (std::log(x) + 1) - 2 / (x * x * x);
     },
     0, 1.3},
    {"local abs, floor, ceil = math.abs, math.floor, math.ceil",
     "return abs(x - c) * floor(x * 10) + ceil(x) + abs(-x)",
     [](double c, double x) { return (x < c ? -1.0 : 1.0) * std::floor(x * 10) + 1; }, 2.0, 0.37},
    {"local min, max = math.min, math.max", "return min(x, c, 2 * x) + 3 * max(c, x * x, -1)",
     [](double c, double x) { return (x < c ? 1.0 : 0.0) + (x * x > c ? 6 * x : 0.0); }, 0.5, 0.9},
    {"local min, max = math.min, math.max", "return min(x, c, 2 * x) + 3 * max(c, x * x, -1)",
     [](double c, double x) { return (x < c ? 1.0 : 0.0) + (x * x > c ? 6 * x : 0.0); }, 0.5, 0.3},
    {"", "return math.fmod(7 * x, c) + math.fmod(c, x) + x % c",
     [](double c, double x) { return 7 - std::trunc(c / x) + 1; }, 0.6, 0.25},
    {"local sinh, cosh, tanh = math.sinh, math.cosh, math.tanh",
     "return sinh(x) * c + cosh(2 * x) + tanh(x)",
     [](double c, double x) {
       return c * std::cosh(x) + 2 * std::sinh(2 * x) + 1 - std::tanh(x) * std::tanh(x);
     },
     1.5, 0.6},
    /* branches on the value, loops, a helper bound at load */
    {"local function sq(u) return u * u end",
     "local y = 0 for k = 1, 4 do if x > 0.5 then y = y + sq(x) * k else y = y - x end end "
     "if x < c then y = -y end return y",
     [](double c, double x) { return (x < c ? -1.0 : 1.0) * (x > 0.5 ? 20 * x : -4.0); }, 0.7, 0.6},
    {"local m = math", "return m.exp(-x) * m.sin(x) / (1 + x)",
     [](double, double x) {
       const double e = std::exp(-x), s = std::sin(x), cs = std::cos(x);
       // Quotient rule, with the numerator's own product rule in the first bracket.
       return (-e * s + e * cs) / (1 + x) - e * s / ((1 + x) * (1 + x));
     },
     0, 0.9},
    {"", "return -x + (-(x * c)) - 3",
     [](double c, double) { return -1 - c; }, 4.0, 0.1},
};

TEST(AutoJf, ExpressionsAgainstTheirDerivatives)
{
  for (const Expression &e : EXPRESSIONS) {
    std::string script = std::string("parameters = {'c'} variables = {'x'}\n") + e.prelude +
                         "\nfunction f(c, x) " + e.body + " end\n";
    Model m = load_ok(with_info(script));
    ASSERT_TRUE(m);
    Auto a(1);
    const double par[1] = {e.c}, var[1] = {e.x};
    const tarn_status st = auto_jf(m.get(), par, var, a);
#if !defined(LUAJIT_VERSION)
    /* Lua 5.1 cannot compare a table with a number */
    if (std::string(e.body).find('<') != std::string::npos ||
        std::string(e.body).find('>') != std::string::npos) {
      // A comparing row may be refused here, but only with this status; if it does succeed, it
      // falls through to the same value checks as the others. Rows without a comparison in the
      // body get no such allowance.
      if (st != TARN_OK) {
        EXPECT_EQ(st, TARN_E_ALGORITHM) << e.body;
        continue;
      }
    }
#endif
    ASSERT_EQ(st, TARN_OK) << e.body << ": " << m->error_message;
    double plain = 0;
    ASSERT_EQ(tarn_model_f(m.get(), par, var, &plain), TARN_OK);
    // Exact on purpose: carrying derivatives along must not change a single rounding in the value
    // of f.
    EXPECT_EQ(a.f_base[0], plain) << e.body;
    expect_close(a.jac, {e.df(e.c, e.x)}, 1e-14, e.body);
  }
}


// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* Parameters for every shipped model with a Jf, and states around its attractor. */
struct Shipped {
  const char *name;
  std::vector<double> par;
  // Each point must have as many values as the model has variables, since only its data pointer is
  // handed on.
  std::vector<std::vector<double>> points;
};

TEST(AutoJf, AgreesWithEveryShippedJacobian)
{
  const Shipped shipped[] = {
      {"logistic", {3.7}, {{0.1}, {0.5}, {0.73}, {0.999}, {-2}}},
      {"henon", {1.4, 0.3}, {{0.1, 0.2}, {-1.2, 0.35}, {0.63, -0.19}, {0, 0}}},
      {"duffing", {1.8, 0.2}, {{0.7, 0.77}, {-1.1, 0.3}, {0, 0}, {3, -2.5}}},
      {"lorenz", {10, 28, 8.0 / 3}, {{1, 1, 1}, {-8.5, -7.9, 27.3}, {0.01, 15, 40}}},
      {"rossler", {0.2, 0.2, 5.7}, {{1, 1, 1}, {-6.1, 2.3, 0.04}, {9.2, -3, 14}}},
  };
  for (const Shipped &c : shipped) {
    SCOPED_TRACE(c.name);
    const std::string script = read_file(std::string(ROZUZ_MODELS_DIR) + "/" + c.name + ".lua");
    Model m = load_ok(script);
    ASSERT_TRUE(m);
    // Without this check the test could compare the duals with themselves, because tarn_model_Jf
    // falls back to another method when the script has no Jf.
    ASSERT_TRUE(m->has_Jf);
    const int n = m->var_len;
    for (const std::vector<double> &x : c.points) {
      Auto a(n);
      std::vector<double> jf(n * n), f(n);
      ASSERT_EQ(auto_jf(m.get(), c.par.data(), x.data(), a), TARN_OK) << m->error_message;
      ASSERT_EQ(tarn_model_Jf(m.get(), c.par.data(), x.data(), jf.data()), TARN_OK);
      ASSERT_EQ(tarn_model_f(m.get(), c.par.data(), x.data(), f.data()), TARN_OK);
      expect_close(a.jac, jf, 1e-14, "Jacobian");
      EXPECT_EQ(a.f_base, f);
    }
  }
}

/* A ring of ten logistic maps, each coupled to its neighbours, with its Jf
 * written out by hand. */
const char *const RING = R"(
parameters = {'r', 'e'}
variables = {'x1', 'x2', 'x3', 'x4', 'x5', 'x6', 'x7', 'x8', 'x9', 'x10'}
local N = 10
local function g(u) return r_ * u * (1 - u) end
function f(r, e, ...)
  local x, y = {...}, {}
  for i = 1, N do
    local l, rr = x[(i - 2) % N + 1], x[i % N + 1]
    y[i] = (1 - e) * r * x[i] * (1 - x[i]) + e / 2 * (r * l * (1 - l) + r * rr * (1 - rr))
  end
  return unpack(y)
end
function Jf(r, e, ...)
  local x, J = {...}, {}
  for i = 1, N do
    for j = 1, N do J[(i - 1) * N + j] = 0 end
    local l, rr = (i - 2) % N + 1, i % N + 1
    J[(i - 1) * N + i] = (1 - e) * r * (1 - 2 * x[i])
    J[(i - 1) * N + l] = e / 2 * r * (1 - 2 * x[l])
    J[(i - 1) * N + rr] = e / 2 * r * (1 - 2 * x[rr])
  end
  return unpack(J)
end
)";

TEST(AutoJf, TenCoupledVariables)
{
  Model m = load_ok(with_info(RING));
  ASSERT_TRUE(m);
  const double par[2] = {3.9, 0.3};
  std::vector<double> x(10);
  // The states run from 0.05 to 0.86 and all differ, so a neighbour's derivative put in the wrong
  // column shows. At i = 5 the state is about 0.5 and the diagonal entry nearly vanishes; it is
  // measured against the largest entry, 0.7 * 3.9 * 0.9 = 2.457.
  for (int i = 0; i < 10; ++i)
    x[i] = 0.05 + 0.09 * i;
  Auto a(10);
  std::vector<double> jf(100);
  ASSERT_EQ(auto_jf(m.get(), par, x.data(), a), TARN_OK) << m->error_message;
  ASSERT_EQ(tarn_model_Jf(m.get(), par, x.data(), jf.data()), TARN_OK);
  expect_close(a.jac, jf, 1e-14, "ring");
}

/* Noise drawn in f is one realisation: the derivative is the map's, and the
 * generator moves as one evaluation of f moves it, even when the top level
 * seeds it (it runs again for the duals). */
TEST(AutoJf, RandomDrawsAreOneRealisation)
{
  Model m = load_ok(with_info(
      "parameters = {'r', 's'} variables = {'x'}\nsetSeed(99)\n"
      "function f(r, s, x) return r * x * (1 - x) + s * rnorm() end\n"));
  ASSERT_TRUE(m);
  const double par[2] = {3.5, 0.1}, x = 0.3;
  double first = 0, second = 0, after = 0;
  // Seeding after the load replaces the state left by the script's own setSeed(99). The next two
  // values of f then serve as the reference sequence.
  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 5), TARN_OK);
  ASSERT_EQ(tarn_model_f(m.get(), par, &x, &first), TARN_OK);
  ASSERT_EQ(tarn_model_f(m.get(), par, &x, &second), TARN_OK);
  // Proves that noise really enters f; with equal values the checks below could not tell whether
  // the generator had moved.
  ASSERT_NE(first, second);
  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 5), TARN_OK);
  Auto a(1);
  ASSERT_EQ(auto_jf(m.get(), par, &x, a), TARN_OK) << m->error_message;
  EXPECT_EQ(a.f_base[0], first);
  // 3.5 * (1 - 0.6) = 1.4: the noise term does not depend on x and adds nothing.
  EXPECT_NEAR(a.jac[0], 3.5 * (1 - 2 * x), 1e-15);
  // Gets the second reference value only if AutoJf advanced the generator by exactly one
  // evaluation. No draw, extra draws, or a state left at seed 99 would give another number.
  ASSERT_EQ(tarn_model_f(m.get(), par, &x, &after), TARN_OK);
  EXPECT_EQ(after, second);
}

/* What the duals cannot follow is refused with a reason, never answered
 * with a wrong number; a failure of f itself is f's. */
TEST(AutoJf, RefusesWhatTheDualsCannotFollow)
{
  struct Case {
    const char *script;
    double x;
    tarn_status status;
    const char *message;
  };
  const Case cases[] = {
      {"function f(x) local s = tostring(x) return x end", 1, TARN_E_ALGORITHM, "into text"},
      {"function f(x) local s = string.format('%g', x) return x end", 1, TARN_E_ALGORITHM,
       "format"},
      {"function f(x) return x + #string.rep('a', x) end", 2, TARN_E_ALGORITHM, "rep"},
      {"local lut = {[0.5] = 2}\nfunction f(x) return (lut[x] or 1) * x end", 0.5,
       TARN_E_ALGORITHM, "another way"},
      {"function f(x) if not rawequal(x, x + 0) then return 'no' end return x end", 1,
       TARN_E_ALGORITHM, "is a string"},
      {"function f(x) if not rawequal(x, x + 0) then return x, x end return x end", 1,
       TARN_E_ALGORITHM, "2 values"},
      /* a dual that meets nil: said as such, not as the duals' own failure */
      {"local lut = {[1] = 2}\nfunction f(x) return lut[x] + x end", 1, TARN_E_ALGORITHM,
       "met a value that is not a number"},
      /* a dual stands for a number */
      {"local tonumber = tonumber\nfunction f(x) return 3 * tonumber(x) end", 1, TARN_OK, ""},
      {"function f(x) return 3 * tonumber(x, 10) end", 1, TARN_OK, ""},
      {"function f(x) return 3 * tonumber(x, 16) end", 1, TARN_E_ALGORITHM, "and a base"},
      /* (type, taken before the script sets its own) */
      {"!local kind = type\nname = 'n' description = 'd' type = 'D' parameters = {} "
       "variables = {'x'}\nfunction f(x) if kind(x) ~= 'number' then error('no') end "
       "return 3 * x end", 1, TARN_OK, ""},

      {"function f(x) return x .. '' end", 1, TARN_E_ALGORITHM, "joined"},
      {"function f(x) error('own failure') end", 1, TARN_E_LUA_RUNTIME, "own failure"},
#if defined(LUAJIT_VERSION)
      /* cdata compare with numbers through their metamethods */
      {"function f(x) if x == 0 then return 5 end return 2 * x end", 0, TARN_OK, ""},
      {"function f(x) if x < 1 then return 3 * x end return x end", 0.5, TARN_OK, ""},
#else
      {"function f(x) if x == 0 then return 5 end return 2 * x end", 0, TARN_E_ALGORITHM,
       "another way"},
      {"function f(x) if x < 1 then return 3 * x end return x end", 0.5, TARN_E_ALGORITHM,
       "not with a number"},
#endif
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    Model m = load_ok(c.script[0] == '!' ? std::string(c.script + 1)
                                         : with_info(std::string("parameters = {} variables = {'x'}\n") + c.script));
    ASSERT_TRUE(m);
    Auto a(1);
    m->error_message[0] = '\0';
    EXPECT_EQ(auto_jf(m.get(), nullptr, &c.x, a), c.status) << m->error_message;
    EXPECT_NE(std::strstr(m->error_message, c.message), nullptr) << m->error_message;
    if (c.status == TARN_OK) {
      EXPECT_EQ(a.jac[0], c.x == 0 ? 0.0 : 3.0);
    }
  }
}

/* The choice: Jf when there is one; dual numbers; forward differences, for
 * good, once dual numbers are refused, with the reason kept. */
TEST(Jacobian, ChoosesScriptThenDualsThenDifferences)
{
  const std::string top = "parameters = {'c'} variables = {'x', 'y'}\n";
  // This Jf is deliberately not the derivative of f, which would be {6, 1.5, 1, -1} at (0.5, 2).
  // Getting 1, 2, 3, 4 back therefore proves that the script's function was used.
  Model script = load_ok(with_info(top + "function f(c, x, y) return c * x * y, x - y end\n"
                                         "function Jf(c, x, y) return 1, 2, 3, 4 end\n"));
  Model dual = load_ok(with_info(top + "function f(c, x, y) return c * x * y, x - y end\n"));
  Model refused = load_ok(with_info(
      top + "function f(c, x, y) local _ = tostring(x) return c * x * y, x - y end\n"));
  /* refused only where x is the key, 0.5 */
  Model sometimes = load_ok(with_info(
      top + "local lut = {[0.5] = 2}\n"
            "function f(c, x, y) return c * x * y * (lut[x] or 1), x - y end\n"));
  ASSERT_TRUE(script && dual && refused && sometimes);
  const double c = 3;
  struct Want {
    tarn_model *m;
    std::vector<double> x;
    int method;
    // Left empty when the values are not to be checked. That is the case at the table key 0.5,
    // where f itself jumps: the factor is 2 there and 1 at the shifted point, so a difference
    // quotient means nothing.
    std::vector<double> jac;
    double rel;
  };
  // The order matters for the models used twice: the second state shows whether the refusal at the
  // first one is remembered. Expected entries are c * y, c * x, 1, -1, so (0.5, 2) with c = 3
  // gives 6, 1.5, 1, -1.
  const Want wants[] = {
      {script.get(), {0.5, 2}, TARN_JACOBIAN_SCRIPT, {1, 2, 3, 4}, 0},
      {dual.get(), {0.5, 2}, TARN_JACOBIAN_AUTO, {6, 1.5, 1, -1}, 0},
      {refused.get(), {0.5, 2}, TARN_JACOBIAN_NUMERIC, {6, 1.5, 1, -1}, 1e-7},
      /* where the duals would do, differences all the same */
      {refused.get(), {0.25, 2}, TARN_JACOBIAN_NUMERIC, {6, 0.75, 1, -1}, 1e-7},
      /* each state on its own: a refusal at one does not hold at the next */
      {sometimes.get(), {0.5, 2}, TARN_JACOBIAN_NUMERIC, {}, 0},
      {sometimes.get(), {0.25, 2}, TARN_JACOBIAN_AUTO, {6, 0.75, 1, -1}, 0},
  };
  for (const Want &w : wants) {
    std::vector<double> jac(4), f_base(2), var_step(2), f_step(2);
    int method = -1;
    ASSERT_EQ(tarn_model_jacobian(w.m, &c, w.x.data(), jac.data(), f_base.data(),
                                  var_step.data(), f_step.data(), &method),
              TARN_OK)
        << w.m->error_message;
    EXPECT_EQ(method, w.method);
    if (!w.jac.empty())
      expect_close(jac, w.jac, w.rel, "jacobian");
    /* tarn_model_Jf chooses the same way */
    std::vector<double> again(4);
    ASSERT_EQ(tarn_model_Jf(w.m, &c, w.x.data(), again.data()), TARN_OK);
    // Equal to the last bit even for differences, so both calls must take the same steps.
    EXPECT_EQ(again, jac);
  }
  int64_t counts[2] = {-1, -1};
  char why[TARN_ERROR_MESSAGE_SIZE];
  // The last argument 1 clears the counters after reading them, as the second query shows. The
  // count is 2 because the loop evaluated this model once through tarn_model_jacobian and once
  // through tarn_model_Jf.
  ASSERT_EQ(tarn_model_jacobian_usage(dual.get(), counts, why, sizeof why, 1), TARN_OK);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 0);
  EXPECT_STREQ(why, "");
  ASSERT_EQ(tarn_model_jacobian_usage(dual.get(), counts, why, sizeof why, 0), TARN_OK);
  EXPECT_EQ(counts[0], 0);
  ASSERT_EQ(tarn_model_jacobian_usage(refused.get(), counts, why, sizeof why, 0), TARN_OK);
  EXPECT_EQ(counts[0], 0);
  // Two states with two calls each, all answered by differences.
  EXPECT_EQ(counts[1], 4);
  EXPECT_NE(std::strstr(why, "into text"), nullptr) << why;
}

/* Along a cycle of period 10 of the Henon map without Jf the moduli of the
 * Jacobian of F^10 multiply to |det|^10 = b^10. */
TEST(Jacobian, HenonCycleModuliWithoutJf)
{
  Model m = load_ok(with_info("parameters = {'a', 'b'} variables = {'x', 'y'}\n"
                              "function f(a, b, x, y) return 1 - a * x * x + y, b * x end\n"));
  ASSERT_TRUE(m);
  const double par[2] = {1.4, 0.3};
  int found = 0;
  // The step is a power of two, so g hits 1 exactly and there are 17 guesses. Many may fail to
  // converge; those are skipped, not counted as errors.
  for (double g = -1; g <= 1; g += 0.125) {
    const double guess[2] = {g, 0.3 * g};
    double point[2], moduli[2];
    if (tarn_cycles_find(m.get(), par, guess, 10, 1e-12, 200, point, moduli) != TARN_OK)
      continue;
    double fk[2];
    ASSERT_EQ(tarn_cycles_powf(m.get(), 10, par, point, fk), TARN_OK);
    // Confirms independently that ten iterations return to the point. A cycle of period 1, 2 or 5
    // passes too, which does no harm: the determinant of one step is -b everywhere, so the product
    // over ten steps is the same.
    if (std::fabs(fk[0] - point[0]) + std::fabs(fk[1] - point[1]) > 1e-10)
      continue;
    ++found;
    // Compared as a ratio because 0.3^10 is about 5.9e-6; an absolute tolerance of 1e-10 would be
    // far looser.
    EXPECT_NEAR(moduli[0] * moduli[1] / std::pow(0.3, 10), 1, 1e-10) << "from " << g;
  }
  // Without a minimum the test would pass even if no guess converged.
  EXPECT_GE(found, 3);
}

/* A partial along a variable that a quantity does not depend on is 0,
 * whatever the slope (infinite, undefined) of what is applied to it; a
 * negative base with a variable exponent differentiates as a power in its
 * base.  f(x, y) = (expr, y); the first row against its derivatives. */
TEST(AutoJf, ExactZerosWhereASlopeIsInfinite)
{
  const double inf = HUGE_VAL, nan = std::nan("");
  struct Case {
    const char *expr;
    double x, y;
    double dx, dy; /* NaN: not a number either */
  };
  const Case cases[] = {
      {"x ^ y", -2, 2, -4, nan},
      {"x ^ y", -2, 3, 12, nan},
      {"x ^ y", 0, 0.5, inf, 0},
      {"(-2) ^ y", 0, 2, 0, nan},
      {"math.sqrt(x) + y", 0, 3, inf, 1},
      {"y * math.sqrt(x)", 0, 3, inf, 0},
      {"0 * math.sqrt(x) + y", 0, 3, 0, 1},
      {"math.sqrt(x) / 2 - y", 0, 3, inf, -1},
      {"math.asin(x) + 2 * y", 1, 3, inf, 2},
      {"x ^ 0.5 + y * y", 0, 3, inf, 6},
      {"math.atan2(x, 0 * y) + y", 0, 2, nan, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    Model m = load_ok(with_info(std::string("parameters = {} variables = {'x', 'y'}\n"
                                            "function f(x, y) return ") +
                                c.expr + ", y end\n"));
    ASSERT_TRUE(m);
    Auto a(2);
    const double var[2] = {c.x, c.y};
    ASSERT_EQ(auto_jf(m.get(), nullptr, var, a), TARN_OK) << m->error_message;
    for (int k = 0; k < 2; ++k) {
      const double want = k == 0 ? c.dx : c.dy;
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(a.jac[k])) << "entry " << k << " is " << a.jac[k];
      else
        EXPECT_EQ(a.jac[k], want) << "entry " << k;
    }
    EXPECT_EQ(a.jac[2], 0);
    EXPECT_EQ(a.jac[3], 1);
  }
}

/* The method the choice takes for a model, stated before any evaluation;
 * under LuaJIT, above 200 variables, differences with the reason kept. */
TEST(Jacobian, MethodOfTheModel)
{
  auto model_of = [](int n, const char *extra) {
    std::string vars = "{";
    for (int i = 1; i <= n; ++i)
      vars += (i > 1 ? ", 'x" : "'x") + std::to_string(i) + "'";
    return load_ok(with_info("parameters = {} variables = " + vars + "}\n" + extra +
                             "function f(...) local a = {...} for i = 1, #a do a[i] = a[i] * "
                             "a[i] end return unpack(a) end\n"));
  };
  Model with_jf = model_of(1, "function Jf(x) return 2 * x end\n");
  Model small = model_of(3, "");
  Model forced = model_of(3, "forced = true\n");
  Model large = model_of(201, "");
  ASSERT_TRUE(with_jf && small && forced && large);
  EXPECT_EQ(tarn_model_jacobian_method(with_jf.get()), TARN_JACOBIAN_SCRIPT);
  EXPECT_EQ(tarn_model_jacobian_method(small.get()), TARN_JACOBIAN_AUTO);
  EXPECT_EQ(tarn_model_jacobian_method(forced.get()), TARN_JACOBIAN_NUMERIC);
#if defined(LUAJIT_VERSION)
  const int want_large = TARN_JACOBIAN_NUMERIC;
#else
  const int want_large = TARN_JACOBIAN_AUTO;
#endif
  EXPECT_EQ(tarn_model_jacobian_method(large.get()), want_large);
  /* what the evaluation takes, on the diagonal 2 x_i */
  const int n = 201;
  std::vector<double> x(n), jac(n * n), f_base(n), var_step(n), f_step(n);
  for (int i = 0; i < n; ++i)
    x[i] = 0.5 + i;
  int method = -1;
  ASSERT_EQ(tarn_model_jacobian(large.get(), nullptr, x.data(), jac.data(), f_base.data(),
                                var_step.data(), f_step.data(), &method),
            TARN_OK)
      << large->error_message;
  EXPECT_EQ(method, want_large);
  for (int i = 0; i < n; ++i)
    EXPECT_NEAR(jac[i * n + i], 2 * x[i], 1e-6 * x[i]) << i;
  int64_t counts[2] = {-1, -1};
  char why[TARN_ERROR_MESSAGE_SIZE];
  ASSERT_EQ(tarn_model_jacobian_usage(large.get(), counts, why, sizeof why, 0), TARN_OK);
#if defined(LUAJIT_VERSION)
  EXPECT_EQ(counts[1], 1);
  EXPECT_NE(std::strstr(why, "201 variables are too many for the automatic Jacobian"), nullptr)
      << why;
  /* the largest it takes */
  Model largest = model_of(200, "");
  ASSERT_TRUE(largest);
  std::vector<double> y(200, 1.5), jac200(200 * 200), fb(200);
  ASSERT_EQ(tarn_model_AutoJf(largest.get(), nullptr, y.data(), jac200.data(), fb.data()),
            TARN_OK)
      << largest->error_message;
  EXPECT_EQ(jac200[199 * 200 + 199], 3);
#else
  EXPECT_EQ(counts[0], 1);
#endif
}

/* A component that overflowed has a row of NaN, as with differences; a
 * refused attempt leaves the generator for the differences untouched. */
TEST(AutoJf, OverflowAndRefusalLeaveNoFalseNumbers)
{
  Model m = load_ok(with_info("parameters = {'r'} variables = {'x', 'y'}\n"
                              "function f(r, x, y) return r * x * (1 - x), y end\n"));
  ASSERT_TRUE(m);
  const double r = 4.5, var[2] = {-1e200, 2};
  Auto a(2);
  ASSERT_EQ(auto_jf(m.get(), &r, var, a), TARN_OK);
  EXPECT_TRUE(std::isinf(a.f_base[0]));
  // The whole row is NaN, including the derivative by y, on which this component does not depend.
  // The second component, y, stays finite and keeps its exact row 0, 1.
  EXPECT_TRUE(std::isnan(a.jac[0]) && std::isnan(a.jac[1]));
  EXPECT_EQ(a.jac[2], 0);
  EXPECT_EQ(a.jac[3], 1);

  Model noisy = load_ok(with_info("parameters = {} variables = {'x'}\n"
                                  "function f(x) local _ = tostring(x) return x + rnorm() end\n"));
  ASSERT_TRUE(noisy);
  const double x = 0.5;
  double first = 0, again = 0;
  ASSERT_EQ(tarn_model_setGslRngSeed(noisy.get(), 4), TARN_OK);
  ASSERT_EQ(tarn_model_f(noisy.get(), nullptr, &x, &first), TARN_OK);
  // Seeded again so that the refused attempt is the only thing between the seed and the next f; a
  // draw it left behind would make again differ from first.
  ASSERT_EQ(tarn_model_setGslRngSeed(noisy.get(), 4), TARN_OK);
  Auto b(1);
  ASSERT_EQ(auto_jf(noisy.get(), nullptr, &x, b), TARN_E_ALGORITHM);
  ASSERT_EQ(tarn_model_f(noisy.get(), nullptr, &x, &again), TARN_OK);
  EXPECT_EQ(again, first);
}

} // namespace
