/* Lyapunov spectra of flows by the tangent equations, and what every
 * spectrum entry does with interrupts and sizes that do not fit. */
#include <climits>
#include <cstdint>
#include <cmath>
#include <string>
#include <vector>

#include "flows.h"
#include "support.h"
#include "lexp/transient.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

using Vec = std::vector<double>;

const int RK2 = 0, RK4 = 1, RK8PD = 4;

using rozuz_test::LORENZ_PAR;
const char *const DIAGONAL = rozuz_test::DIAGONAL_FLOW;
const char *const LORENZ = rozuz_test::LORENZ_FLOW;

TEST(LexpFlow, DividesByTheTimeIntegrated)
{
  // T = 20 at h = 0.01 is 2000 steps, where the rk2 run takes 2000 steps
  // and divides by 20.01
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  const double par[2] = {-1, 2};
  for (int stepper : {RK2, RK4, RK8PD}) {
    SCOPED_TRACE(stepper);
    Vec var = {1, 1, 0}, lexp(3, 7);
    ASSERT_EQ(tarn_lexp_flow(m.get(), par, var.data(), lexp.data(), stepper, 0.01, 0, 2000),
              TARN_OK);
    const double tol = stepper == RK2 ? 1e-4 : 1e-9;  // the stepper's own error in e^{a h}
    EXPECT_NEAR(lexp[0], -1, tol);
    EXPECT_NEAR(lexp[1], 2, tol);
    EXPECT_EQ(lexp[2], 0.0);
    EXPECT_NEAR(var[2], 20, 1e-11);  // var holds the state reached
  }
  // a transient of 500 steps comes first; no step gives zeros
  Vec var = {1, 1, 0}, lexp(3, 7);
  ASSERT_EQ(tarn_lexp_flow(m.get(), par, var.data(), lexp.data(), RK4, 0.01, 500, 0), TARN_OK);
  EXPECT_EQ(lexp, Vec(3, 0.0));
  EXPECT_NEAR(var[2], 5, 1e-12);
}

TEST(LexpFlow, LorenzSpectrumAtTheUsualStep)
{
  // 0.9056, 0, -14.5723 in the literature; the sum is trace J = -(sigma + 1
  // + beta) exactly, which rk4 keeps to its own error
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  Vec var = {1, 1, 1}, lexp(3);
  ASSERT_EQ(tarn_lexp_flow(m.get(), LORENZ_PAR, var.data(), lexp.data(), RK4, 0.01, 1000, 200000),
            TARN_OK);
  EXPECT_NEAR(lexp[0] + lexp[1] + lexp[2], -(10 + 1 + 8.0 / 3.0), 2e-5);
  EXPECT_NEAR(lexp[0], 0.9056, 0.008);
  EXPECT_NEAR(lexp[1], 0, 0.003);
  EXPECT_NEAR(lexp[2], -14.5723, 0.008);
}

TEST(LexpFlow, FirstFailureEndsTheRun)
{
  // f counts its calls; Jf fails from the start.  A run of 10^9 steps must
  // come back after a few evaluations, with lexp and var untouched.
  Model m = load_ok(with_info(R"(
parameters = {}
variables = {'x'}
calls = 0
function f(x) calls = calls + 1 return -x end
function Jf(x) error('no Jacobian here') end
)"));
  ASSERT_TRUE(m);
  Vec var = {1}, lexp = {7};
  EXPECT_EQ(tarn_lexp_flow(m.get(), nullptr, var.data(), lexp.data(), RK4, 0.01, 0, 1000000000),
            TARN_E_LUA_RUNTIME);
  EXPECT_NE(std::string(m->error_message).find("no Jacobian here"), std::string::npos);
  lua_getglobal(m->L, "calls");
  EXPECT_LE(lua_tonumber(m->L, -1), 2);
  lua_pop(m->L, 1);
  EXPECT_EQ(var, Vec{1});
  EXPECT_EQ(lexp, Vec{7});
}

TEST(LexpFlow, RefusesWhatItCannotRun)
{
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  const double par[2] = {-1, 2};
  struct Case {
    int stepper;
    double h;
    const char *why;
  };
  for (const Case &c : {Case{5, 0.1, "explicit"}, Case{-1, 0.1, "explicit"},
                        Case{RK4, 0, "step"}, Case{RK4, NAN, "step"}}) {
    Vec var = {1, 2, 3}, lexp = {7, 8, 9};
    EXPECT_EQ(tarn_lexp_flow(m.get(), par, var.data(), lexp.data(), c.stepper, c.h, 0, 10),
              TARN_E_ALGORITHM);
    EXPECT_NE(std::string(m->error_message).find(c.why), std::string::npos) << m->error_message;
    EXPECT_EQ(var, (Vec{1, 2, 3}));
    EXPECT_EQ(lexp, (Vec{7, 8, 9}));
  }
}

TEST(LexpFlow, BatchesGiveTheExponentsOfOneRun)
{
  // on the chaotic Lorenz orbit any change in state, frame or sums grows:
  // batches of 1, odd sizes, 0 and the rest, transient first, must give
  // the one run's state and exponents exactly
  Model m = load_ok(with_info(LORENZ));
  ASSERT_TRUE(m);
  const double h = 0.01;
  const size_t transient = 500, steps = 3000;
  for (int stepper : {RK2, RK4, RK8PD}) {
    SCOPED_TRACE(stepper);
    Vec var = {1, 1, 1}, lexp(3);
    ASSERT_EQ(tarn_lexp_flow(m.get(), LORENZ_PAR, var.data(), lexp.data(), stepper, h,
                             transient, steps),
              TARN_OK);
    Vec x = {1, 1, 1};
    size_t done = 0;
    for (size_t k : {size_t{1}, size_t{0}, size_t{137}, transient - 138}) {
      ASSERT_EQ(tarn_lexp_flow_transient(m.get(), LORENZ_PAR, x.data(), stepper, h, done, k),
                TARN_OK);
      done += k;
    }
    Vec y = {x[0], x[1], x[2], 1, 0, 0, 0, 1, 0, 0, 0, 1}, sums(3, 0.0);
    done = 0;
    for (size_t k : {size_t{1}, size_t{999}, size_t{0}, size_t{7}, steps - 1007}) {
      ASSERT_EQ(tarn_lexp_flow_batch(m.get(), LORENZ_PAR, y.data(), sums.data(), stepper, h,
                                     done, k),
                TARN_OK);
      done += k;
    }
    EXPECT_EQ(Vec(y.begin(), y.begin() + 3), var);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(sums[i] / (static_cast<double>(steps) * h), lexp[i]) << i;
    EXPECT_GT(lexp[0], 0.5);  // the orbit is on the attractor
  }
  // what the one run refuses, a batch refuses, leaving its arrays
  Vec y(12, 3.0), sums(3, 7.0);
  EXPECT_EQ(tarn_lexp_flow_batch(m.get(), LORENZ_PAR, y.data(), sums.data(), 5, h, 0, 10),
            TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_lexp_flow_transient(m.get(), LORENZ_PAR, y.data(), RK4, -h, 0, 10),
            TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_lexp_flow_batch(m.get(), LORENZ_PAR, y.data(), sums.data(), RK4, h, SIZE_MAX,
                                 2),
            TARN_E_ALGORITHM);
  EXPECT_EQ(y, Vec(12, 3.0));
  EXPECT_EQ(sums, Vec(3, 7.0));
}

TEST(LexpSizes, WorkBlocksAreCountedInSizeT)
{
  // 13 n^2 passes INT_MAX at n = 12853
  size_t size = 0;
  ASSERT_TRUE(tarn_lexp_ode_work_size(12853, &size));
  EXPECT_EQ(size, 13u * 12853u * 12853u + 4u * 12853u + 2u);
  EXPECT_GT(size, static_cast<size_t>(INT_MAX));
  EXPECT_FALSE(tarn_lexp_ode_work_size(INT_MAX, &size));
  EXPECT_FALSE(tarn_lexp_flow_work_size(INT_MAX, &size));
  EXPECT_FALSE(tarn_lexp_ode_work_size(-1, &size));

  // a model that claims more variables than any frame can hold is refused
  // before anything is allocated or evaluated
  Model m = load_ok(with_info(DIAGONAL));
  ASSERT_TRUE(m);
  const int32_t n = m->var_len;
  m->var_len = INT_MAX;
  const double par[2] = {-1, 2};
  double var[3] = {1, 1, 0}, lexp[3] = {7, 8, 9};
  EXPECT_EQ(tarn_lexp_ode(m.get(), par, var, lexp, 1, 0.1), TARN_E_MEMORY);
  EXPECT_NE(std::string(m->error_message).find("too many state variables"), std::string::npos);
  EXPECT_EQ(tarn_lexp_flow(m.get(), par, var, lexp, RK4, 0.1, 0, 10), TARN_E_MEMORY);
  EXPECT_EQ(tarn_lexp(m.get(), par, var, lexp, 10), TARN_E_MEMORY);
  m->var_len = n;
  EXPECT_EQ(lexp[0], 7);
  EXPECT_EQ(var[2], 0);
}

TEST(LexpInterrupt, EveryLoopStopsOnTheFlag)
{
  // with the flag set, runs that would take hours return at once
  Model flow = load_ok(with_info(LORENZ));
  Model map = load_ok(with_info(R"(
parameters = {}
variables = {'x'}
function f(x) return 4 * x * (1 - x) end
)"));
  ASSERT_TRUE(flow && map);
  flow->interrupt = 1;
  map->interrupt = 1;
  Vec var = {1, 1, 1}, lexp(3);
  EXPECT_EQ(tarn_lexp_flow(flow.get(), LORENZ_PAR, var.data(), lexp.data(), RK4, 1e-3, 0, 1e12),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(tarn_lexp_flow(flow.get(), LORENZ_PAR, var.data(), lexp.data(), RK4, 1e-3, 1e12, 1),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(tarn_lexp_ode(flow.get(), LORENZ_PAR, var.data(), lexp.data(), 1e5, 1e-3),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(tarn_lexp_ode_transient(flow.get(), LORENZ_PAR, var.data(), 1e5, 1e-3),
            TARN_E_INTERRUPTED);
  Vec y = {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(tarn_lexp_flow_batch(flow.get(), LORENZ_PAR, y.data(), lexp.data(), RK4, 1e-3, 0,
                                 1e12),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(tarn_lexp_flow_transient(flow.get(), LORENZ_PAR, var.data(), RK4, 1e-3, 0, 1e12),
            TARN_E_INTERRUPTED);
  double t = 0;
  size_t taken = 1;
  EXPECT_EQ(tarn_lexp_ode_batch(flow.get(), LORENZ_PAR, var.data(), y.data() + 3, lexp.data(), &t,
                                1e5, 1e-3, 1e12, &taken),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(tarn_lexp_ode_transient_batch(flow.get(), LORENZ_PAR, var.data(), &t, 1e5, 1e-3,
                                          1e12, &taken),
            TARN_E_INTERRUPTED);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(t, 0.0);
  double x = 0.3, l = 0;
  EXPECT_EQ(tarn_lexp(map.get(), nullptr, &x, &l, INT_MAX), TARN_E_INTERRUPTED);
  EXPECT_EQ(x, 0.3);
  // cleared, the same model runs again
  flow->interrupt = 0;
  EXPECT_EQ(tarn_lexp_flow(flow.get(), LORENZ_PAR, var.data(), lexp.data(), RK4, 1e-3, 0, 10),
            TARN_OK);
}

// A script global stop() that raises the model's interrupt flag, as a host
// does on Ctrl-C while the computation runs.
int raise_interrupt(lua_State *L)
{
  static_cast<tarn_model *>(lua_touserdata(L, lua_upvalueindex(1)))->interrupt = 1;
  return 0;
}

Model with_stop(const std::string &body)
{
  Model m = load_ok(with_info(body));
  if (m) {
    lua_pushlightuserdata(m->L, m.get());
    lua_pushcclosure(m->L, raise_interrupt, 1);
    lua_setglobal(m->L, "stop");
  }
  return m;
}

TEST(LexpInterrupt, AFlagRaisedMidwayEndsTheRunAtOnce)
{
  // f raises the flag at its 100th call; every loop then ends within a step
  Model flow = with_stop(R"(
parameters = {}
variables = {'x', 'y'}
calls = 0
function f(x, y)
  calls = calls + 1
  if calls == 100 then stop() end
  return y, -x
end
function Jf(x, y) return 0, 1, -1, 0 end
)");
  ASSERT_TRUE(flow);
  auto calls = [&]() {
    lua_getglobal(flow->L, "calls");
    const double c = lua_tonumber(flow->L, -1);
    lua_pop(flow->L, 1);
    lua_pushnumber(flow->L, 0);
    lua_setglobal(flow->L, "calls");
    flow->interrupt = 0;
    return c;
  };
  Vec var = {1, 0}, lexp(2);
  EXPECT_EQ(tarn_lexp_flow(flow.get(), nullptr, var.data(), lexp.data(), RK8PD, 1e-3, 0, 1e12),
            TARN_E_INTERRUPTED);
  EXPECT_LT(calls(), 130);  // rk8pd: 13 evaluations a step
  EXPECT_EQ(tarn_lexp_flow(flow.get(), nullptr, var.data(), lexp.data(), RK4, 1e-3, 1e12, 1),
            TARN_E_INTERRUPTED);
  EXPECT_LT(calls(), 130);
  EXPECT_EQ(tarn_lexp_ode(flow.get(), nullptr, var.data(), lexp.data(), 1e9, 1e-3),
            TARN_E_INTERRUPTED);
  EXPECT_LT(calls(), 130);
  EXPECT_EQ(tarn_lexp_ode_transient(flow.get(), nullptr, var.data(), 1e9, 1e-3),
            TARN_E_INTERRUPTED);
  EXPECT_LT(calls(), 130);

  Model map = with_stop(R"(
parameters = {}
variables = {'x'}
calls = 0
function f(x)
  calls = calls + 1
  if calls == 100 then stop() end
  return 4 * x * (1 - x)
end
)");
  ASSERT_TRUE(map);
  double x = 0.3, l = 0;
  EXPECT_EQ(tarn_lexp(map.get(), nullptr, &x, &l, INT_MAX), TARN_E_INTERRUPTED);
  lua_getglobal(map->L, "calls");
  // forward differences and the step: three evaluations an iteration
  EXPECT_LE(lua_tonumber(map->L, -1), 102);
  lua_pop(map->L, 1);
}

} // namespace
