/* Jacobians by dual numbers, and the choice between Jf, them and differences. */
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

struct Auto {
  explicit Auto(int n) : jac(n * n, -7), f_base(n, -7) {}
  std::vector<double> jac, f_base;
};

tarn_status auto_jf(tarn_model *m, const double *par, const double *var, Auto &a)
{
  return tarn_model_AutoJf(m, par, var, a.jac.data(), a.f_base.data());
}

/* |a - b| within rel times the largest entry of b (and 1e-300). */
void expect_close(const std::vector<double> &a, const std::vector<double> &b, double rel,
                  const std::string &what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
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
       return c / (x * x + c * c) - c / (x * x + c * c) + (x * x - 2 * x * x) / (x * x + x * x * x * x);
     },
     0.8, 1.3},
    {"local exp, log = math.exp, math.log", "return exp(c * x) + log(x) + math.log10(x)",
     [](double c, double x) { return c * std::exp(c * x) + 1 / x + 1 / (x * std::log(10.0)); }, 0.5,
     2.5},
    {"local sqrt = math.sqrt", "return sqrt(x) + math.pow(x, c) + math.pow(c, x)",
     [](double c, double x) {
       return 0.5 / std::sqrt(x) + c * std::pow(x, c - 1) + std::pow(c, x) * std::log(c);
     },
     2.5, 1.7},
    {"", "return x ^ 3 + x ^ 2.5 + 2 ^ x + x ^ x + x ^ 0 + x ^ -2",
     [](double, double x) {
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
      if (st != TARN_OK) {
        EXPECT_EQ(st, TARN_E_ALGORITHM) << e.body;
        continue;
      }
    }
#endif
    ASSERT_EQ(st, TARN_OK) << e.body << ": " << m->error_message;
    double plain = 0;
    ASSERT_EQ(tarn_model_f(m.get(), par, var, &plain), TARN_OK);
    EXPECT_EQ(a.f_base[0], plain) << e.body;
    expect_close(a.jac, {e.df(e.c, e.x)}, 1e-14, e.body);
  }
}

} // namespace
