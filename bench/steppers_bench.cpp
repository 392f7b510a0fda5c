// Lorenz with rk4 through the continuous trajectory core: batched runs of
// 10^4 steps that keep every state, with the stepper as generated Lua code
// (LuaJIT) beside GSL's stepper calling the Lua field in one protected frame,
// single steps, and GSL's stepper on the field written in C.
// Prints ns per step and the ratios to the targets: at most 60 ns a step
// under LuaJIT, and under Lua 5.1 batches (one frame) at most 0.7x single
// steps (one protected call per evaluation, as every step was once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "rozuz.h"

namespace {

const double LORENZ_PAR[3] = {10.0, 28.0, 8.0 / 3.0};
constexpr int BATCH = 10000;

tarn_traj_ctrajectory *lorenz_rk4(tarn_model **m)
{
  *m = rozuz_bench::load_model("lorenz");
  const double start[3] = {1, 1, 1};
  tarn_traj_ctrajectory *t = nullptr;
  if (!*m || tarn_traj_ctrajectory_alloc(*m, LORENZ_PAR, start, 0.001, tarn_traj_stepper_type(1),
                                         &t) != TARN_OK)
    return nullptr;
  return t;
}

void run_batches(benchmark::State &state, bool gsl)
{
  tarn_model *m = nullptr;
  tarn_traj_ctrajectory *t = lorenz_rk4(&m);
  if (!t) {
    state.SkipWithError("cannot make the trajectory");
    tarn_model_free(m);
    return;
  }
  if (gsl)
    t->lua_method = -1;
  std::vector<double> states(3 * BATCH);
  for (auto _ : state) {
    int64_t done = 0;
    benchmark::DoNotOptimize(tarn_traj_ctrajectory_run(t, BATCH, states.data(), &done));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["generated"] = t->lua_method >= 0;
  tarn_traj_ctrajectory_free(t);
  tarn_model_free(m);
}

void BM_batched(benchmark::State &state) { run_batches(state, false); }
void BM_batched_gsl(benchmark::State &state) { run_batches(state, true); }

// The fastest this can be: GSL's rk4 on the field written in C, the same
// steps and states kept.
int native_lorenz(double, const double y[], double dydt[], void *params)
{
  const double *p = static_cast<const double *>(params);
  dydt[0] = p[0] * (y[1] - y[0]);
  dydt[1] = y[0] * (p[1] - y[2]) - y[1];
  dydt[2] = y[0] * y[1] - p[2] * y[2];
  return 0;
}

void BM_native(benchmark::State &state)
{
  gsl_odeiv_step *stepper = gsl_odeiv_step_alloc(gsl_odeiv_step_rk4, 3);
  gsl_odeiv_system system = {native_lorenz, nullptr, 3, const_cast<double *>(LORENZ_PAR)};
  std::vector<double> states(3 * BATCH);
  double y[3] = {1, 1, 1}, yerr[3];
  for (auto _ : state) {
    for (int k = 0; k < BATCH; ++k) {
      gsl_odeiv_step_apply(stepper, 0, 0.001, y, yerr, nullptr, nullptr, &system);
      std::copy(y, y + 3, states.data() + 3 * k);
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  gsl_odeiv_step_free(stepper);
}

void BM_single(benchmark::State &state)
{
  tarn_model *m = nullptr;
  tarn_traj_ctrajectory *t = lorenz_rk4(&m);
  if (!t) {
    state.SkipWithError("cannot make the trajectory");
    tarn_model_free(m);
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn_traj_ctrajectory_step(t));
  tarn_traj_ctrajectory_free(t);
  tarn_model_free(m);
}

// Forced models, the same number of steps a batch: a trajectory, and the
// flow steps of a stroboscopic map (ten periods of a thousand steps), each
// against a Lorenz step.  Lorenz written as a forced model (it takes the
// clock and leaves it) costs what the clock costs the driver; the forced
// Duffing oscillator adds its field's cosine, eleven a step.
const double DUFFING_PAR[5] = {0.3, -1.0, 1.0, 0.5, 1.2};
const char *const FORCED_LORENZ =
    "name = 'forced_lorenz'\ndescription = 'Lorenz taking the clock'\ntype = 'C'\n"
    "forced = true\nparameters = {'s', 'r', 'b'}\nvariables = {'x', 'y', 'z'}\n"
    "function f(t, s, r, b, x, y, z)\n"
    "  return s * (y - x), x * (r - z) - y, x * y - b * z\nend\n";

tarn_model *forced_model(bool lorenz, const double **par)
{
  *par = lorenz ? LORENZ_PAR : DUFFING_PAR;
  return lorenz ? rozuz_bench::load_script(FORCED_LORENZ)
                : rozuz_bench::load_model("forced_duffing");
}

void BM_forced(benchmark::State &state, bool lorenz)
{
  const double *par = nullptr;
  tarn_model *m = forced_model(lorenz, &par);
  const double start[3] = {1, 1, 1};
  tarn_traj_ctrajectory *t = nullptr;
  if (!m || tarn_traj_ctrajectory_alloc(m, par, start, 0.001, tarn_traj_stepper_type(1),
                                        &t) != TARN_OK) {
    state.SkipWithError("cannot make the trajectory");
    tarn_model_free(m);
    return;
  }
  std::vector<double> states(3 * BATCH);
  for (auto _ : state) {
    int64_t done = 0;
    benchmark::DoNotOptimize(tarn_traj_ctrajectory_run(t, BATCH, states.data(), &done));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["generated"] = t->lua_method >= 0;
  tarn_traj_ctrajectory_free(t);
  tarn_model_free(m);
}

void BM_strobe(benchmark::State &state, bool lorenz)
{
  const double *par = nullptr;
  tarn_model *flow = forced_model(lorenz, &par);
  tarn_model *map = nullptr;
  constexpr int PERIODS = 10;
  if (!flow || tarn_model_stroboscopic_map(flow, 2 * 3.141592653589793 / 1.2, 0,
                                           BATCH / PERIODS, 1, &map) != TARN_OK) {
    state.SkipWithError("cannot make the map");
    tarn_model_free(flow);
    return;
  }
  double x[3] = {1, 1, 1};
  for (auto _ : state) {
    for (int k = 0; k < PERIODS; ++k)
      benchmark::DoNotOptimize(tarn_model_f(map, par, x, x));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  tarn_model_free(map);
  tarn_model_free(flow);
}

// Lorenz exponents with rk4 at the same step: a batch of tangent steps (the
// state and its 3 x 3 frame, 12 equations) with their QR renewals, as
// generated code under LuaJIT and GSL's stepper on the flow driver under
// Lua 5.1.
void BM_lexp_flow(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("lorenz");
  if (!m) {
    state.SkipWithError("cannot load the model");
    return;
  }
  double var[3] = {1, 1, 1}, lexp[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarn_lexp_flow(m, LORENZ_PAR, var, lexp, 1, 0.001, 0, BATCH));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  tarn_model_free(m);
}

} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("lorenz_rk4/batched", BM_batched);
  benchmark::RegisterBenchmark("lorenz_rk4/batched_gsl", BM_batched_gsl);
  benchmark::RegisterBenchmark("lorenz_rk4/single", BM_single);
  benchmark::RegisterBenchmark("lorenz_rk4/native", BM_native);
  benchmark::RegisterBenchmark("forced_lorenz_rk4/batched", BM_forced, true);
  benchmark::RegisterBenchmark("forced_lorenz_rk4/stroboscopic", BM_strobe, true);
  benchmark::RegisterBenchmark("forced_duffing_rk4/batched", BM_forced, false);
  benchmark::RegisterBenchmark("forced_duffing_rk4/stroboscopic", BM_strobe, false);
  benchmark::RegisterBenchmark("lorenz_rk4/exponents", BM_lexp_flow);
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns = [&](const char *name, double per) { return reporter.ns[name] / per; };
  const double batched = ns("lorenz_rk4/batched", BATCH),
               gsl = ns("lorenz_rk4/batched_gsl", BATCH), single = ns("lorenz_rk4/single", 1),
               native = ns("lorenz_rk4/native", BATCH);
  std::printf("\nLorenz rk4 through the trajectory core under %s (ns per step):\n",
              ROZUZ_LUA_NAME);
  std::printf("  batched %.1f, GSL's stepper %.1f (ratio %.2fx), single steps %.1f\n", batched,
              gsl, gsl > 0 ? batched / gsl : 0.0, single);
  std::printf("  GSL's stepper on the field in C %.1f (batched / that %.2fx)\n", native,
              native > 0 ? batched / native : 0.0);
  std::printf("  target: %s\n", std::string(ROZUZ_LUA_NAME) == "luajit"
                                    ? (batched <= 60 ? "<= 60 ns, met" : "<= 60 ns, missed")
                                    : (batched <= 0.7 * single ? "<= 0.7x single steps, met"
                                                               : "<= 0.7x single steps, missed"));
  const double exponents = ns("lorenz_rk4/exponents", BATCH);
  std::printf("  exponent steps (the state and its 3 x 3 frame, renewed every step) %.1f ns, "
              "%.2fx a trajectory step (target <= 6x)\n",
              exponents, batched > 0 ? exponents / batched : 0.0);
  benchmark::Shutdown();
  return 0;
}
