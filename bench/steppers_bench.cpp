// Lorenz with rk4 through the continuous trajectory core: batched runs of
// 10^4 steps that keep every state, with the stepper as generated Lua code
// (LuaJIT) beside GSL's stepper calling the Lua field, and single steps.
// Prints ns per step and the ratios to the targets: at most 60 ns a step
// under LuaJIT, and under Lua 5.1 at most 0.7x GSL's stepper.
#include <benchmark/benchmark.h>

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
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns = [&](const char *name, double per) { return reporter.ns[name] / per; };
  const double batched = ns("lorenz_rk4/batched", BATCH),
               gsl = ns("lorenz_rk4/batched_gsl", BATCH), single = ns("lorenz_rk4/single", 1);
  std::printf("\nLorenz rk4 through the trajectory core under %s (ns per step):\n",
              ROZUZ_LUA_NAME);
  std::printf("  batched %.1f, GSL's stepper %.1f (ratio %.2fx), single steps %.1f\n", batched,
              gsl, gsl > 0 ? batched / gsl : 0.0, single);
  std::printf("  target: %s\n", std::string(ROZUZ_LUA_NAME) == "luajit"
                                    ? (batched <= 60 ? "<= 60 ns, met" : "<= 60 ns, missed")
                                    : (batched <= 0.7 * gsl ? "<= 0.7x, met" : "<= 0.7x, missed"));
  benchmark::Shutdown();
  return 0;
}
