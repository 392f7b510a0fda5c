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

} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("lorenz_rk4/batched", BM_batched);
  benchmark::RegisterBenchmark("lorenz_rk4/batched_gsl", BM_batched_gsl);
  benchmark::RegisterBenchmark("lorenz_rk4/single", BM_single);
  benchmark::RegisterBenchmark("lorenz_rk4/native", BM_native);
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
  benchmark::Shutdown();
  return 0;
}
