// One trajectory step through the core beside the same step with the map or
// vector field written in C++: Henon one step at a time and in batches of
// tarn_model_iterate, Lorenz with GSL's rk4.  Prints ns per step and ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/iterate.h"
#include "bench_support.h"
#include "rozuz.h"

namespace {

const double HENON_PAR[2] = {1.4, 0.3};
const double LORENZ_PAR[3] = {10.0, 28.0, 8.0 / 3.0};
// Steps in one timed iteration of the batched Henon benchmarks; main divides their medians by it.
constexpr int BATCH = 10000;

// Each timed iteration advances the same trajectory by one step, so the orbit runs on through the
// whole measurement instead of restarting.
void BM_henon_step(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("henon");
  const double start[2] = {0.1, 0.1};
  tarn_traj_trajectory *t = nullptr;
  // The null test comes first, so no trajectory is requested for a model that failed to load; both
  // failures give the same message.
  if (!m || tarn_traj_trajectory_alloc(m, HENON_PAR, start, &t) != TARN_OK) {
    state.SkipWithError("cannot make the trajectory");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn_traj_trajectory_step(t));
  // The trajectory was made from the model, so it is released before the model.
  tarn_traj_trajectory_free(t);
  tarn_model_free(m);
}

// Per step: a batch of BATCH steps that keeps every state.
void BM_henon_iterate(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("henon");
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  // The state is set up once outside the loop and isn't reset between batches. The buffer holds
  // two values for each of the BATCH steps.
  double var[2] = {0.1, 0.1};
  std::vector<double> states(2 * BATCH);
  for (auto _ : state) {
    int64_t done = 0;
    benchmark::DoNotOptimize(tarn_model_iterate(m, HENON_PAR, var, BATCH, states.data(), &done));
    benchmark::ClobberMemory();
  }
  // This makes the console show steps per second. It doesn't change the recorded time, which
  // remains the time of a whole batch.
  state.SetItemsProcessed(state.iterations() * BATCH);
  tarn_model_free(m);
}

void BM_henon_native(benchmark::State &state)
{
  double x = 0.1, y = 0.1;
  std::vector<double> states(2 * BATCH);
  for (auto _ : state) {
    for (int k = 0; k < BATCH; ++k) {
      // The new x is held in nx because y still needs the old one. From (0.1, 0.1) the first step
      // gives nx = 1 - 0.014 + 0.1 = 1.086 and y = 0.03.
      const double nx = 1 - HENON_PAR[0] * x * x + y;
      y = HENON_PAR[1] * x;
      x = nx;
      states[2 * k] = x;
      states[2 * k + 1] = y;
    }
    // The two barriers make the compiler treat the buffer as read, so the stores of the states
    // can't be dropped from the loop.
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

// Times single rk4 steps of size 0.01 with the field evaluated by the model. The native
// counterpart uses the same stepper type, step size, parameters and start, so the difference lies
// in the field calls and the core around them.
void BM_lorenz_rk4(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("lorenz");
  const double start[3] = {1, 1, 1};
  tarn_traj_ctrajectory *t = nullptr;
  if (!m || tarn_traj_ctrajectory_alloc(m, LORENZ_PAR, start, 0.01, gsl_odeiv_step_rk4, &t) !=
                TARN_OK) {
    state.SkipWithError("cannot make the trajectory");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn_traj_ctrajectory_step(t));
  tarn_traj_ctrajectory_free(t);
  tarn_model_free(m);
}

// The Lorenz equations don't depend on time, so the first argument is ignored, and the parameters
// come from LORENZ_PAR rather than the last argument. Returning 0 tells GSL that the evaluation
// succeeded.
int lorenz_native(double, const double v[], double d[], void *)
{
  d[0] = LORENZ_PAR[0] * (v[1] - v[0]);
  d[1] = v[0] * (LORENZ_PAR[1] - v[2]) - v[1];
  d[2] = v[0] * v[1] - LORENZ_PAR[2] * v[2];
  return 0;
}

void BM_lorenz_rk4_native(benchmark::State &state)
{
  gsl_odeiv_step *s = gsl_odeiv_step_alloc(gsl_odeiv_step_rk4, 3);
  // The Jacobian may be null because rk4 is an explicit method and doesn't use one; 3 is the
  // dimension and must match the stepper's.
  gsl_odeiv_system sys = {lorenz_native, nullptr, 3, nullptr};
  double y[3] = {1, 1, 1}, yerr[3];
  for (auto _ : state)
    benchmark::DoNotOptimize(gsl_odeiv_step_apply(s, 0.0, 0.01, y, yerr, nullptr, nullptr, &sys));
  gsl_odeiv_step_free(s);
}


} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("henon/step", BM_henon_step);
  benchmark::RegisterBenchmark("henon/iterate", BM_henon_iterate);
  benchmark::RegisterBenchmark("henon/native", BM_henon_native);
  benchmark::RegisterBenchmark("lorenz_rk4/step", BM_lorenz_rk4);
  benchmark::RegisterBenchmark("lorenz_rk4/native", BM_lorenz_rk4_native);
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The divisor is the number of steps in one timed iteration: 1 for the single-step benchmarks
  // and BATCH for the batched ones. A batch of 250000 ns thus becomes 25 ns per step.
  auto ns = [&](const char *name, double per) { return reporter.ns[name] / per; };
  const double step = ns("henon/step", 1), iter = ns("henon/iterate", BATCH),
               native = ns("henon/native", BATCH);
  const double rk4 = ns("lorenz_rk4/step", 1), rk4n = ns("lorenz_rk4/native", 1);
  std::printf("\nOne trajectory step under %s (ns):\n", ROZUZ_LUA_NAME);
  // The Henon ratio sets batched steps against native ones, both with the states kept; the single
  // step is printed for comparison but enters no ratio.
  std::printf("  henon  single step %.1f, batched %.1f, native %.2f; batched/native %.1fx\n", step,
              iter, native, native > 0 ? iter / native : 0.0);
  std::printf("  lorenz rk4 step %.1f, with a native field %.1f; ratio %.1fx\n", rk4, rk4n,
              rk4n > 0 ? rk4 / rk4n : 0.0);
  benchmark::Shutdown();
  return 0;
}
