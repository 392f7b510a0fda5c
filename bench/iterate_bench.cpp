// Cost per step of tarn_model_iterate (batches of maps, states kept) beside
// a native C++ loop of the same map, and beside one protected call per step
// (the per-evaluation path, forced with ROZUZ_ITERATE_PATH=eval at load).
// Prints ns per step and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "bench_support.h"
#include "model/iterate.h"
#include "rozuz.h"

namespace {

// One timed iteration runs this many steps, so the reported times are per batch and main divides
// by STEPS: 200000 ns per batch is 2 ns per step.
constexpr int STEPS = 100000;

struct Case {
  const char *model;
  std::vector<double> par, var;
};

// The index of a case is passed as the benchmark argument and also selects its entry in NATIVE, so
// both tables must stay in the same order.
const Case CASES[] = {
  {"logistic", {3.7}, {0.3}},
  {"henon", {1.4, 0.3}, {0.1, 0.1}},
  {"noisy_logistic", {3.7, 0.01}, {0.3}},
};

// Created in main before the benchmarks run and freed after them. Its state carries on from batch
// to batch, so the noisy map sees different noise each time.
gsl_rng *native_rng = nullptr;

inline void native_logistic(const double *p, double *v) { v[0] = p[0] * v[0] * (1 - v[0]); }
inline void native_henon(const double *p, double *v)
{
  // The update is in place, so the old x is saved before v[0] is overwritten; the second component
  // needs it.
  const double x = v[0];
  v[0] = 1 - p[0] * x * x + v[1];
  v[1] = p[1] * x;
}
inline void native_noisy(const double *p, double *v)
{
  double y = p[0] * v[0] * (1 - v[0]) + p[1] * gsl_ran_gaussian(native_rng, 1.0);
  // Noise can push the value just outside [0, 1], and it is reflected back: -0.02 becomes 0.02 and
  // 1.03 becomes 0.97. With p[0] = 3.7 the map itself stays at or below 0.925 for v[0] in that
  // interval.
  if (y < 0)
    y = -y;
  if (y > 1)
    y = 2 - y;
  v[0] = y;
}

// The map inlined into the loop, with its size known: what a C++ user writes.
template <int NV, void (*FN)(const double *, double *)>
void BM_native(benchmark::State &state)
{
  const Case &c = CASES[state.range(0)];
  std::vector<double> states(STEPS * NV);
  double var[NV];
  for (auto _ : state) {
    // Restarting from the case's initial state makes each batch do the same work, apart from the
    // random draws.
    for (int i = 0; i < NV; ++i)
      var[i] = c.var[i];
    double *out = states.data();
    for (int k = 0; k < STEPS; ++k) {
      FN(c.par.data(), var);
      // States are stored one after another, so with NV = 2 the second component after step k = 2
      // lands at index 5.
      for (int i = 0; i < NV; ++i)
        out[k * NV + i] = var[i];
    }
    benchmark::DoNotOptimize(states.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(c.model);
}
using Bench = void (*)(benchmark::State &);
// NV must equal the number of initial values in the matching case, because BM_native reads that
// many from it.
const Bench NATIVE[] = {BM_native<1, native_logistic>, BM_native<2, native_henon>,
                        BM_native<1, native_noisy>};

// The model loaded with the given path forced (null: the default).
tarn_model *load_with_path(const char *model, const char *path)
{
  // The variable has to be set before the model loads, as the path is chosen then. The null case
  // clears it too, so a value inherited from the shell can't change the default run.
  if (path)
    setenv("ROZUZ_ITERATE_PATH", path, 1);
  else
    unsetenv("ROZUZ_ITERATE_PATH");
  tarn_model *m = rozuz_bench::load_model(model);
  // Cleared again so that a forced path doesn't carry over to the next model loaded.
  unsetenv("ROZUZ_ITERATE_PATH");
  return m;
}

void run_iterate(benchmark::State &state, const char *path)
{
  const Case &c = CASES[state.range(0)];
  tarn_model *m = load_with_path(c.model, path);
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  const size_t nv = c.var.size();
  std::vector<double> states(STEPS * nv);
  std::vector<double> var;
  for (auto _ : state) {
    // tarn_model_iterate takes the state as a writable pointer, so a fresh copy is made for each
    // batch and the case itself stays intact.
    var = c.var;
    int64_t done = 0;
    // Leaving with break still reaches tarn_model_free, and the message is read while the model
    // exists.
    if (tarn_model_iterate(m, c.par.data(), var.data(), STEPS, states.data(), &done) != TARN_OK) {
      state.SkipWithError(m->error_message);
      break;
    }
    benchmark::DoNotOptimize(states.data());
  }
  state.SetLabel(c.model);
  tarn_model_free(m);
}

// Registration with Arg passes nothing but the state, so each path gets its own wrapper.
void BM_iterate(benchmark::State &state) { run_iterate(state, nullptr); }
void BM_iterate_eval(benchmark::State &state) { run_iterate(state, "eval"); }
void BM_iterate_frame(benchmark::State &state) { run_iterate(state, "frame"); }


} // namespace

int main(int argc, char **argv)
{
  native_rng = gsl_rng_alloc(gsl_rng_taus);
  for (int i = 0; i < 3; ++i) {
    const std::string at = "/" + std::to_string(i);
    // The index appears twice: in the name, which keeps the reporter's keys distinct per model,
    // and in Arg, which the benchmark reads back as state.range(0).
    benchmark::RegisterBenchmark(("BM_native" + at).c_str(), NATIVE[i])->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate" + at).c_str(), BM_iterate)->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate_frame" + at).c_str(), BM_iterate_frame)->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate_eval" + at).c_str(), BM_iterate_eval)->Arg(i);
  }
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntarn_model_iterate, %s: ns per step (batches of %d, states kept)\n",
              ROZUZ_LUA_NAME, STEPS);
  std::printf("%-16s %9s %9s %9s %9s %10s %10s\n", "model", "native", "default", "frame",
              "per-eval", "dflt/nat", "dflt/eval");
  for (int i = 0; i < 3; ++i) {
    // Looks up the batch median and turns it into time per step. Using find gives 0 for a
    // benchmark that was filtered out, without adding an entry to the map.
    auto ns = [&](const char *bm) {
      const auto it = reporter.ns.find(std::string(bm) + "/" + std::to_string(i));
      return it == reporter.ns.end() ? 0.0 : it->second / STEPS;
    };
    const double nat = ns("BM_native"), def = ns("BM_iterate"), fr = ns("BM_iterate_frame"),
                 ev = ns("BM_iterate_eval");
    // The last column compares the default path with one protected call per step; a value below 1
    // means the default is faster.
    std::printf("%-16s %9.2f %9.2f %9.2f %9.2f %10.2f %10.2f\n", CASES[i].model, nat, def, fr,
                ev, nat > 0 ? def / nat : 0.0, ev > 0 ? def / ev : 0.0);
  }
  gsl_rng_free(native_rng);
  return 0;
}
