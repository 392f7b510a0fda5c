/* The per-model generator and the random-number functions scripts call. */
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::stack_height;
using rozuz_test::with_info;

namespace {

// The number of values one evaluation returns, unless a test asks for another count.
const int K = 8;

/* A model whose f runs `setup` and returns K values of `expr`. */
std::string draw_script(const std::string &setup, const std::string &expr, int k = K)
{
  // The script declares as many variables as f returns values. setup sits inside f, so a setSeed
  // there restarts the sequence at each evaluation.
  return with_info(
      "parameters = {}\n"
      "variables = {} for i = 1, " + std::to_string(k) + " do variables[i] = 'u' .. i end\n"
      "function f(...)\n"
      "  " + setup + "\n"
      "  local r = {}\n"
      "  for i = 1, " + std::to_string(k) + " do r[i] = " + expr + " end\n"
      "  return unpack(r)\n"
      "end\n");
}

std::vector<double> draws(tarn_model *m)
{
  // out starts as NaN, which equals nothing, so a value that f did not write fails a later
  // comparison. Each call also moves the model's generator on.
  std::vector<double> var(static_cast<size_t>(m->var_len), 0), out(var.size(), NAN);
  EXPECT_EQ(tarn_model_f(m, nullptr, var.data(), out.data()), TARN_OK) << m->error_message;
  return out;
}

/* A generator made directly, to compare with. */
class Taus {
public:
  // Seeds right after allocation, so the sequence depends on the given seed alone.
  explicit Taus(unsigned long seed) : r_(gsl_rng_alloc(gsl_rng_taus)) { gsl_rng_set(r_, seed); }
  // Without a seed the generator keeps the state gsl_rng_alloc gives it, the library's default
  // seed. The tests of unseeded models compare with this.
  Taus() : r_(gsl_rng_alloc(gsl_rng_taus)) {}
  ~Taus() { gsl_rng_free(r_); }
  // The destructor frees r_, so a copy would free the same generator twice.
  Taus(const Taus &) = delete;
  Taus &operator=(const Taus &) = delete;

  // draw is called with the generator and can be a GSL function or a lambda. The state carries
  // over between calls, so two takes of 8 give outputs 1 to 8 and then 9 to 16.
  template <class Draw>
  std::vector<double> take(Draw draw, int k = K)
  {
    std::vector<double> v;
    for (int i = 0; i < k; ++i)
      v.push_back(draw(r_));
    return v;
  }
  std::vector<double> uniform(int k = K) { return take(gsl_rng_uniform, k); }

private:
  gsl_rng *r_;
};

TEST(Rng, KnownTausOutput)
{
  // The generator's published check value: with seed 1 its 10000th output
  // is 2733957125.  runif is that output over 2^32.
  Model m = load_ok(draw_script("setSeed(1) for i = 1, 9999 do runif() end",
                                "runif() * 4294967296", 1));
  ASSERT_TRUE(m);
  // The output is below 2^53 and the scaling is by a power of two, so the double holds the integer
  // exactly and equality is the right test.
  EXPECT_EQ(draws(m.get()), std::vector<double>{2733957125.0});
}

TEST(Rng, GeneratorIsTausInRegistry)
{
  Model m = load_ok(draw_script("", "runif()"));
  ASSERT_TRUE(m);
  lua_State *L = m->L;
  // Taken before the lookups so that the last check shows getGslRngState left nothing on the Lua
  // stack.
  const int height = stack_height(m.get());
  gsl_rng *r = getGslRngState(L);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(gsl_rng_name(r), "taus");
  // The registry entry must be the very pointer that getGslRngState returned, not just a generator
  // of the same kind.
  lua_getfield(L, LUA_REGISTRYINDEX, "gslRngState");
  EXPECT_EQ(lua_touserdata(L, -1), static_cast<void *>(r));
  lua_pop(L, 1);
  EXPECT_EQ(stack_height(m.get()), height);

  // The script draws from that same generator.
  Taus ref;
  // One value more than a script draw: the host takes the first directly from r, and f must then
  // continue with the other eight.
  const std::vector<double> expected = ref.uniform(K + 1);
  EXPECT_EQ(gsl_rng_uniform(r), expected[0]);
  EXPECT_EQ(draws(m.get()), std::vector<double>(expected.begin() + 1, expected.end()));
}

TEST(Rng, FreshModelsShareDefaultSequenceUntilSeeded)
{
  const std::string script = draw_script("", "runif()");
  Model a = load_ok(script), b = load_ok(script);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  Taus ref;
  // The initialisers run from left to right, so second continues where first stopped.
  const std::vector<double> first = ref.uniform(), second = ref.uniform();
  EXPECT_EQ(draws(a.get()), first);
  EXPECT_EQ(draws(b.get()), first);
  ASSERT_EQ(tarn_model_setGslRngSeed(a.get(), 99), TARN_OK);
  EXPECT_EQ(draws(a.get()), Taus(99).uniform());
  // Model b goes on with its ninth value: seeding a neither reseeded nor advanced it.
  EXPECT_EQ(draws(b.get()), second);
}

TEST(Rng, CloneStartsAtDefaultSeed)
{
  Model m = load_ok(draw_script("", "runif()"));
  ASSERT_TRUE(m);
  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 5), TARN_OK);
  // Drawing after seeding gives the original both another seed and another position, so a clone
  // that took over its state would not match the default sequence.
  draws(m.get());
  Model c(tarn_model_clone(m.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(draws(c.get()), Taus().uniform());
}

TEST(Rng, HostSeedWrapsTo32Bits)
{
  struct Case {
    int seed;
    unsigned long gsl_seed;
  };
  // A negative seed is taken modulo 2^32: -2 becomes 4294967296 - 2 = 4294967294.
  const Case cases[] = {
    {7, 7},
    {0, 0},
    {-2, 4294967294UL},
    {INT_MIN, 2147483648UL},
    {INT_MAX, 2147483647UL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    Model m = load_ok(draw_script("", "runif()"));
    ASSERT_TRUE(m);
    const std::vector<double> expected = Taus(c.gsl_seed).uniform();
    // seeding again restarts the same sequence
    for (int round = 0; round < 2; ++round) {
      // The second round starts eight draws into the sequence, so a match there means the seed
      // call reset the state fully.
      ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), c.seed), TARN_OK);
      EXPECT_EQ(draws(m.get()), expected);
    }
  }
}

TEST(Rng, ScriptSeedTruncatesAndClamps)
{
  struct Case {
    const char *call;
    unsigned long gsl_seed;
  };
  // The number is cut toward zero, limited to the int range, then wrapped as a host seed is: -2.9
  // becomes -2 and then 4294967294, while -1e12 stops at INT_MIN and becomes 2147483648. NaN and a
  // missing argument count as 0, and a numeric string is converted.
  const Case cases[] = {
    {"setSeed(2)", 2},
    {"setSeed(2.9)", 2},
    {"setSeed(-2.9)", 4294967294UL}, // as tarn_model_setGslRngSeed(m, -2)
    {"setSeed(0/0)", 0},
    {"setSeed(1e12)", 2147483647UL},
    {"setSeed(-1e12)", 2147483648UL},
    {"setSeed()", 0},
    {"setSeed('17')", 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    // The call becomes the setup of f, so it runs when draws evaluates the model, not at load
    // time.
    Model m = load_ok(draw_script(c.call, "runif()"));
    ASSERT_TRUE(m);
    EXPECT_EQ(draws(m.get()), Taus(c.gsl_seed).uniform());
  }
}

TEST(Rng, DistributionsMatchGsl)
{
  struct Case {
    const char *expr;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    double (*ref)(const gsl_rng *);
    bool (*holds)(double); /* a property every draw has, or null */
  };
  // Each script expression is paired with the GSL call it must equal. A missing argument to rpois
  // acts as a mean of 0, which can only give 0; the second argument of rpareto is the lower bound
  // of its values.
  const Case cases[] = {
    {"runif()", gsl_rng_uniform, [](double u) { return 0 <= u && u < 1; }},
    {"rnorm()", [](const gsl_rng *r) { return gsl_ran_gaussian(r, 1); }, nullptr},
    // the argument is ignored: still standard normal
    {"rnorm(5)", [](const gsl_rng *r) { return gsl_ran_gaussian(r, 1); }, nullptr},
    {"rpois(3.5)", [](const gsl_rng *r) { return double(gsl_ran_poisson(r, 3.5)); },
     [](double k) { return k >= 0 && k == std::floor(k); }},
    {"rpois()", [](const gsl_rng *r) { return double(gsl_ran_poisson(r, 0)); },
     [](double k) { return k == 0; }},
    {"rlaplace(2)", [](const gsl_rng *r) { return gsl_ran_laplace(r, 2); }, nullptr},
    {"rexponential(1.5)", [](const gsl_rng *r) { return gsl_ran_exponential(r, 1.5); },
     [](double x) { return x >= 0; }},
    {"rbeta(2, 3)", [](const gsl_rng *r) { return gsl_ran_beta(r, 2, 3); },
     [](double x) { return 0 <= x && x <= 1; }},
    {"rlognormal(0.5, 0.25)", [](const gsl_rng *r) { return gsl_ran_lognormal(r, 0.5, 0.25); },
     [](double x) { return x > 0; }},
    {"rlogistic(1.2)", [](const gsl_rng *r) { return gsl_ran_logistic(r, 1.2); }, nullptr},
    {"rpareto(2, 3)", [](const gsl_rng *r) { return gsl_ran_pareto(r, 2, 3); },
     [](double x) { return x >= 3; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    Model m = load_ok(draw_script("setSeed(2024)", c.expr));
    ASSERT_TRUE(m);
    const std::vector<double> got = draws(m.get());
    // Equality is exact: both sides start from seed 2024 and use the same algorithm, so one extra
    // draw or a changed parameter would shift the values that follow.
    EXPECT_EQ(got, Taus(2024).take(c.ref));
    // The property does not depend on the reference, so it also catches a table entry whose two
    // sides agree on the wrong distribution.
    if (c.holds) {
      for (double x : got)
        EXPECT_TRUE(c.holds(x)) << x;
    }
  }
}

TEST(Rng, RedefinedRunifIsOnlyTheScriptsGlobal)
{
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'u', 'z'}
runif = function() return 42 end
function f(u, z) return runif(), rnorm() end
)"));
  ASSERT_TRUE(m);
  // Replacing the global runif leaves the generator in the registry in place, so host seeding and
  // rnorm go on using it.
  gsl_rng *r = getGslRngState(m->L);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(gsl_rng_name(r), "taus");
  ASSERT_EQ(tarn_model_setGslRngSeed(m.get(), 11), TARN_OK);
  const std::vector<double> got = draws(m.get());
  // Fatal, because the checks below index two elements.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 42);
  // The replaced runif draws nothing, so rnorm gets the first normal value after seed 11 although
  // it is called second.
  EXPECT_EQ(got[1], Taus(11).take([](const gsl_rng *g) { return gsl_ran_gaussian(g, 1); }, 1)[0]);
}

} // namespace
