// The fast basin of the Henon map (a = 1.4, b = 0.3) on [-2, 2]^2 at
// 1000 x 1000 cells: seconds per picture, model evaluations per cell, ns per
// evaluation, and the ratio of the total time to the time the evaluations
// alone take (the algorithm's own overhead; 1 would be none).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <lua.hpp>

#include "bench_support.h"
#include "rozuz.h"

namespace {

constexpr int RES = 1000;
constexpr int TRANSIENT = 100, SPAN = 100;
const double PAR[2] = {1.4, 0.3};
// every SAMPLE_STRIDE-th evaluation's state is kept to time evaluations on
constexpr int SAMPLE_STRIDE = 16;

bool run_basin(tarn_model *m)
{
  tarn_basin *b = nullptr;
  if (tarn_basin_alloc(m, PAR, -2, 2, RES, -2, 2, RES, TRANSIENT, SPAN, &b) != TARN_OK)
    return false;
  while (!tarn_basin_finished(b))
    tarn_basin_step(b);
  tarn_basin_free(b);
  return true;
}

// One untimed run with a model that counts its evaluations and keeps a
// sample of the states it is evaluated at.
struct Profile {
  double evaluations = 0;
  std::vector<double> states;   // x, y pairs
};

const Profile &profile()
{
  static Profile p = [] {
    Profile out;
    const std::string counting = rozuz_bench::model_script("henon") +
      "\ncalls, kept, sample = 0, 0, {}\nlocal henon = f\n"
      "function f(a, b, x, y)\n"
      "  calls = calls + 1\n"
      "  if calls % " + std::to_string(SAMPLE_STRIDE) + " == 0 then\n"
      "    sample[kept + 1], sample[kept + 2] = x, y\n"
      "    kept = kept + 2\n"
      "  end\n"
      "  return henon(a, b, x, y)\n"
      "end\n";
    tarn_model *m = rozuz_bench::load_script(counting);
    if (!m)
      return out;
    tarn_basin *b = nullptr;
    if (tarn_basin_alloc(m, PAR, -2, 2, RES, -2, 2, RES, TRANSIENT, SPAN, &b) == TARN_OK) {
      while (!tarn_basin_finished(b))
        tarn_basin_step(b);
      lua_State *L = b->model->L;
      lua_getglobal(L, "calls");
      out.evaluations = lua_tonumber(L, -1);
      lua_getglobal(L, "sample");
      const int n = static_cast<int>(lua_objlen(L, -1));
      out.states.reserve(n);
      for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        out.states.push_back(lua_tonumber(L, -1));
        lua_pop(L, 1);
      }
      lua_pop(L, 2);
      tarn_basin_free(b);
    }
    tarn_model_free(m);
    return out;
  }();
  return p;
}

void BM_basin(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("henon");
  if (!m) {
    state.SkipWithError("henon does not load");
    return;
  }
  for (auto _ : state)
    if (!run_basin(m))
      state.SkipWithError("basin alloc failed");
  tarn_model_free(m);
}

// Evaluations at the states the basin evaluates at, in the order met.
void BM_evaluation(benchmark::State &state)
{
  const std::vector<double> &s = profile().states;
  tarn_model *m = rozuz_bench::load_model("henon");
  if (!m || s.size() < 2) {
    state.SkipWithError("no sample");
    tarn_model_free(m);
    return;
  }
  const size_t n = s.size() / 2;
  size_t k = 0;
  double out[2];
  for (auto _ : state) {
    tarn_model_f(m, PAR, &s[2 * k], out);
    benchmark::DoNotOptimize(out);
    if (++k == n)
      k = 0;
  }
  tarn_model_free(m);
}

} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("basin/fast/henon_1000x1000", BM_basin)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
  benchmark::RegisterBenchmark("evaluation/henon_basin_states", BM_evaluation);
  benchmark::Initialize(&argc, argv);
  const Profile &p = profile();
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double total = reporter.seconds["basin/fast/henon_1000x1000"];
  const double eval_ns = reporter.seconds["evaluation/henon_basin_states"] * 1e9;
  const double cells = static_cast<double>(RES) * RES;
  std::printf("\nFast basin of the Henon map, %d x %d cells, transient %d, attractor_span %d, %s:\n",
              RES, RES, TRANSIENT, SPAN, ROZUZ_LUA_NAME);
  std::printf("  seconds per picture (median)      %10.3f\n", total);
  std::printf("  model evaluations                 %10.0f\n", p.evaluations);
  std::printf("  evaluations per cell              %10.2f\n", p.evaluations / cells);
  std::printf("  ns per evaluation (median)        %10.1f\n", eval_ns);
  std::printf("  ns per cell                       %10.1f\n", total * 1e9 / cells);
  std::printf("  total / evaluation time           %10.3f\n",
              total / (p.evaluations * eval_ns * 1e-9));
  benchmark::Shutdown();
  return 0;
}
