/* Lyapunov spectrum of a flow by the continuous QR method. */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "flows.h"
#include "support.h"
#include "lexp/transient.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

using Vec = std::vector<double>;

using rozuz_test::LORENZ_PAR;
// The tests read this flow as three variables: two with rates par[0] and par[1], here -1 and 2,
// and a third that advances by h in each step and has exponent 0.
const char *const DIAGONAL = rozuz_test::DIAGONAL_FLOW;
const char *const LORENZ = rozuz_test::LORENZ_FLOW;

// Counts the steps of a run by adding h repeatedly, as the library does, because T / h rounded up
// can differ by one from the accumulated sum. T = 0 gives 0. The loop ends only if h is positive
// and large enough to move t, so callers must not pass the refused steps here.
int steps(double T, double h)
{
  int K = 0;
  for (double t = 0; T > t; t += h)
    ++K;
  return K;
}

TEST(LexpOde, DiagonalSystemSumsStepTimesRate)
{
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  const double par[2] = {-1, 2};
  struct Case {
    double T, h;
    int K;
  };
  // ten additions of 0.1 stay below 1, so T = 1, h = 0.1 takes eleven steps
  for (const Case &c : {Case{1, 0.5, 2}, Case{1, 0.1, 11}, Case{0, 0.1, 0}}) {
    SCOPED_TRACE(testing::Message() << "T = " << c.T << ", h = " << c.h);
    // Checks the table's K first, since every expected value below is built from it.
    ASSERT_EQ(steps(c.T, c.h), c.K);
    // Starting lexp at -1 shows that the call writes its results even when T = 0 takes no step and
    // all three must be 0.
    Vec var = {1, 1, 0}, lexp(3, -1);
    ASSERT_EQ(tarn_lexp_ode(m.get(), par, var.data(), lexp.data(), c.T, c.h), TARN_OK);
    // The sums are divided by T + h, not by the time K * h really covered. With T = 1, h = 0.5 two
    // steps cover 1.0 and the divisor is 1.5, so rates -1 and 2 come out as -2/3 and 4/3. With T =
    // 0 the scale is 0 / 0.1 = 0.
    const double scale = c.K * c.h / (c.T + c.h);  // 2/3, then 1
    EXPECT_NEAR(lexp[0], -1 * scale, 1e-14);  // unsorted: the negative one first
    EXPECT_NEAR(lexp[1], 2 * scale, 1e-14);
    EXPECT_EQ(lexp[2], 0.0);
    EXPECT_NEAR(var[2], c.K * c.h, 1e-14);  // var holds the state after K steps
  }
}

TEST(LexpOde, LorenzSumIsTheTraceOfItsJacobian)
{
  // the diagonal of Q^T J Q sums to trace J = -(sigma + 1 + beta) in every step
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  const double T = 20, h = 0.01;
  Vec var = {1, 1, 1}, lexp(3);
  ASSERT_EQ(tarn_lexp_ode(m.get(), LORENZ_PAR, var.data(), lexp.data(), T, h), TARN_OK);
  const double trace = -(10 + 1 + 8.0 / 3.0);
  // Each step adds h * trace to the three sums together, so the total depends on the step count
  // alone and not on the orbit. That allows a tight tolerance on a chaotic flow.
  EXPECT_NEAR(lexp[0] + lexp[1] + lexp[2], trace * steps(T, h) * h / (T + h), 1e-10);
  // The order here comes from the dynamics, since the diagonal test shows that results are not
  // sorted.
  EXPECT_GT(lexp[0], lexp[1]);
  EXPECT_GT(lexp[1], lexp[2]);
}

TEST(LexpOde, TwoSingleStepsMatchTheOneShotRun)
{
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  // The times 0 and 0.01 lie below 0.015 and 0.02 does not, so the run takes two steps and divides
  // by 0.025.
  const double h = 0.01, T = 0.015;  // two steps
  ASSERT_EQ(steps(T, h), 2);
  Vec var1 = {1, 2, 20}, lexp1(3);
  ASSERT_EQ(tarn_lexp_ode(m.get(), LORENZ_PAR, var1.data(), lexp1.data(), T, h), TARN_OK);

  // The stepwise caller owns all running state: sums start at zero, the frame Q at the identity
  // and t at 0, which is where the one-shot run has to start for the two to agree.
  Vec var2 = {1, 2, 20}, sums(3, 0.0), Q = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double t = 0;
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(tarn_lexp_ode_step(m.get(), LORENZ_PAR, sums.data(), Q.data(), var2.data(), &t, h),
              TARN_OK);
  // Exact comparison is fair here, because h + h and 2 * h are the same double.
  EXPECT_EQ(t, 2 * h);
  EXPECT_EQ(var2, var1);
  // The step call leaves its sums undivided, so the one-shot exponents are multiplied back by T +
  // h. The tolerance is relative to each sum.
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(sums[static_cast<size_t>(i)], lexp1[static_cast<size_t>(i)] * (T + h),
                1e-14 * std::fabs(sums[static_cast<size_t>(i)])) << i;
  // the frame is orthonormal after the steps
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      // Q is stored by rows, so r * 3 + a walks down column a: the columns are the frame vectors.
      double dot = 0;
      for (int r = 0; r < 3; ++r)
        dot += Q[static_cast<size_t>(r * 3 + a)] * Q[static_cast<size_t>(r * 3 + b)];
      EXPECT_NEAR(dot, a == b ? 1 : 0, 1e-14);
    }
}

TEST(LexpOde, ModelWithoutJacobianTakesTheAutomaticOne)
{
  std::string script = DIAGONAL;
  Model with = load_ok(with_info(script));
  // The cut drops everything from "function Jf" to the end, so the flow's text must keep f and its
  // tables ahead of Jf.
  Model without = load_ok(with_info(script.substr(0, script.find("function Jf"))));
  ASSERT_TRUE(with && without);
  const double par[2] = {-1, 2};
  Vec v1 = {1, 1, 0}, v2 = v1, l1(3), l2(3);
  ASSERT_EQ(tarn_lexp_ode(with.get(), par, v1.data(), l1.data(), 1, 0.1), TARN_OK);
  ASSERT_EQ(tarn_lexp_ode(without.get(), par, v2.data(), l2.data(), 1, 0.1), TARN_OK)
      << without->error_message;
  // Equality is exact: on this flow the automatic Jacobian has to give the same bits as the
  // written one, with no differencing error.
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(v1, v2);
}

TEST(LexpOde, EndlessOrEmptyRunsAreRefusedUntouched)
{
  Model m = load_ok(with_info(DIAGONAL));
  // A model with no variables loads without complaint, so the refusal has to come from the
  // exponent call.
  Model none = load_ok(with_info("parameters = {}\nvariables = {}\nfunction f() end\n"));
  ASSERT_TRUE(m && none);
  const double par[2] = {-1, 2};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double T, h;
    const char *why;
  };
  // NaN fails every ordered comparison, so it needs its own cases. With T = 1e20 and h = 1 the
  // time would stop growing long before T, as adding 1 no longer changes a large enough double.
  // The product 1e-300 * 1e-300 underflows to 0 and counts as a bad step.
  const Case cases[] = {
    {1, 0, "step"}, {1, -0.1, "step"}, {1, nan, "step"}, {1, inf, "step"},
    {-1, 0.1, "total time"}, {nan, 0.1, "total time"}, {inf, 0.1, "total time"},
    {1e20, 1, "too small"}, {1, 1e-300 * 1e-300, "step"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "T = " << c.T << ", h = " << c.h);
    Vec var = {1, 2, 3}, lexp = {7, 8, 9};
    EXPECT_EQ(tarn_lexp_ode(m.get(), par, var.data(), lexp.data(), c.T, c.h), TARN_E_ALGORITHM);
    EXPECT_EQ(var, (Vec{1, 2, 3}));
    EXPECT_EQ(lexp, (Vec{7, 8, 9}));
    EXPECT_NE(std::string(m->error_message).find(c.why), std::string::npos) << m->error_message;
    // The transient call applies the same limits, and var still holds its marker values from the
    // call before.
    EXPECT_EQ(tarn_lexp_ode_transient(m.get(), par, var.data(), c.T, c.h), TARN_E_ALGORITHM);
    EXPECT_EQ(var, (Vec{1, 2, 3}));
  }
  // One double stands in for the empty arrays, so the pointers are not null and the missing
  // variables are the cause of the refusal.
  double nothing = 0;
  EXPECT_EQ(tarn_lexp_ode(none.get(), nullptr, &nothing, &nothing, 1, 0.1), TARN_E_ALGORITHM);
  EXPECT_NE(std::string(none->error_message).find("without state variables"), std::string::npos);

  // the stepwise entry: no time, a step that does not move it, a bad step
  Vec var = {1, 2, 3}, sums = {7, 8, 9}, Q(9, 0.5);
  // Doubles near 1e20 are thousands apart, so t + 1 equals t.
  double t = 1e20;
  EXPECT_EQ(tarn_lexp_ode_step(m.get(), par, sums.data(), Q.data(), var.data(), &t, 1),
            TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_lexp_ode_step(m.get(), par, sums.data(), Q.data(), var.data(), nullptr, 1),
            TARN_E_ALGORITHM);
  // A usable time again, which leaves the negative step as the reason for the next refusal.
  t = 0;
  EXPECT_EQ(tarn_lexp_ode_step(m.get(), par, sums.data(), Q.data(), var.data(), &t, -1),
            TARN_E_ALGORITHM);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(var, (Vec{1, 2, 3}));
  EXPECT_EQ(sums, (Vec{7, 8, 9}));
  EXPECT_EQ(Q, Vec(9, 0.5));
}

TEST(LexpOde, TransientFollowsTheSameDiscreteOrbit)
{
  // a transient of T and then a run continue the run's own trajectory
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  Vec run = {1, 1, 1}, lexp(3);
  ASSERT_EQ(tarn_lexp_ode(m.get(), LORENZ_PAR, run.data(), lexp.data(), 2, 0.01), TARN_OK);
  Vec settled = {1, 1, 1};
  ASSERT_EQ(tarn_lexp_ode_transient(m.get(), LORENZ_PAR, settled.data(), 2, 0.01), TARN_OK);
  EXPECT_EQ(settled, run);

  Model broken = load_ok(with_info(R"(
parameters = {}
variables = {'x'}
function f(x) if x > 1.5 then error('too far') end return 1 end
)"));
  ASSERT_TRUE(broken);
  // x grows at rate 1 from 0, so with h = 0.5 it passes 1.5 after a few steps, well before T = 10.
  // The script's failure is reported as TARN_E_ALGORITHM with its own text kept in the message.
  double x = 0;
  EXPECT_EQ(tarn_lexp_ode_transient(broken.get(), nullptr, &x, 10, 0.5), TARN_E_ALGORITHM);
  EXPECT_NE(std::string(broken->error_message).find("too far"), std::string::npos);
}

TEST(LexpOde, BatchesGiveTheExponentsOfOneRun)
{
  // T = 30 at h = 0.01 is 3000 steps or one more by rounding, whichever
  // the one run takes; batches of 1, odd sizes, 0 and more than is left,
  // transient first, end where it ends with its state and exponents exactly
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  const double T = 30, skip = 5.55, h = 0.01;
  Vec run = {1, 1, 1}, lexp(3);
  ASSERT_EQ(tarn_lexp_ode_transient(m.get(), LORENZ_PAR, run.data(), skip, h), TARN_OK);
  ASSERT_EQ(tarn_lexp_ode(m.get(), LORENZ_PAR, run.data(), lexp.data(), T, h), TARN_OK);

  Vec var = {1, 1, 1};
  double t = 0;
  size_t taken = 0, all = 0;
  // The four batches offer 1138 steps, while 5.55 / 0.01 needs about 555, so the last one must
  // stop early at the end of the transient.
  for (size_t k : {size_t{1}, size_t{0}, size_t{137}, size_t{1000}}) {
    ASSERT_EQ(tarn_lexp_ode_transient_batch(m.get(), LORENZ_PAR, var.data(), &t, skip, h, k,
                                            &taken),
              TARN_OK);
    all += taken;
  }
  EXPECT_EQ(all, static_cast<size_t>(steps(skip, h)));
  Vec Q = {1, 0, 0, 0, 1, 0, 0, 0, 1}, sums(3, 0.0);
  // The measured run counts its time from 0 again, as the one-shot call does after its own
  // transient; only var carries over.
  t = 0;
  all = 0;
  // The first four batches take 1007 steps, SIZE_MAX takes all the rest without overflowing the
  // count, and the final 5 finds nothing left and takes 0.
  for (size_t k : {size_t{1}, size_t{999}, size_t{0}, size_t{7}, size_t{SIZE_MAX}, size_t{5}}) {
    ASSERT_EQ(tarn_lexp_ode_batch(m.get(), LORENZ_PAR, var.data(), Q.data(), sums.data(), &t, T,
                                  h, k, &taken),
              TARN_OK);
    EXPECT_LE(taken, k);
    all += taken;
  }
  EXPECT_EQ(all, static_cast<size_t>(steps(T, h)));
  EXPECT_EQ(var, run);
  // Multiplying by the reciprocal can differ from a division in the last bit, and this comparison
  // is exact, so the form of the expression matters.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sums[i] * (1 / (T + h)), lexp[i]) << i;

  // a time that does not advance is refused before any step
  t = 1e300;
  // t is already far beyond T = 30, yet the call must report the stuck time instead of a finished
  // run with zero steps.
  EXPECT_EQ(tarn_lexp_ode_batch(m.get(), LORENZ_PAR, var.data(), Q.data(), sums.data(), &t, T, h,
                                10, &taken),
            TARN_E_ALGORITHM);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(var, run);
}

} // namespace
