// Cost per step of tarn_model_iterate (batches of maps, states kept) beside
// a native C++ loop of the same map, and beside one protected call per step
// (the per-evaluation path, forced with ROZUZ_ITERATE_PATH=eval at load).
// Prints ns per step and the ratios.  Then sweeps (tarn_model_sweep), by
// the number of lanes (ROZUZ_SWEEP_LANES), beside native loops that carry
// 8 points at once (bench/sweep_lanes.c): ns per point-step.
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

extern "C" {
#include "sweep_lanes.c"
}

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

// Sweeps: the logistic diagram (r over [2.8, 4], 1000 + 200 steps, x kept)
// and a Henon grid (a over [0, 1.4], b over [-0.3, 0.3], 500 + 64 steps,
// both components kept), 256 points each.
constexpr int SWEEP_POINTS = 256;
struct SweepCase {
  const char *model;
  int nswept, skip, keep;
};
const SweepCase SWEEPS[] = {{"logistic", 1, 1000, 200}, {"henon", 2, 500, 64},
                            {"coupled_henon", 2, 500, 64}};

// Two Henon maps coupled through x: a map of four variables.
const char COUPLED_HENON[] = R"(
name = "coupled_henon" description = "two coupled Henon maps" type = "D"
parameters = {'a', 'b', 'e'}
variables = {'x', 'y', 'u', 'v'}
function f(a, b, e, x, y, u, v)
  local s, t = (1 - e) * x + e * u, (1 - e) * u + e * x
  return 1 - a * s * s + y, b * s, 1 - a * t * t + v, b * t
end
)";

std::vector<double> sweep_values(int c)
{
  std::vector<double> v;
  for (int i = 0; i < SWEEP_POINTS; ++i) {
    if (c == 0) {
      v.push_back(2.8 + 1.2 * i / (SWEEP_POINTS - 1));
    } else {
      v.push_back(1.4 * (i / 16) / 15.0);
      v.push_back(-0.3 + 0.6 * (i % 16) / 15.0);
    }
  }
  return v;
}

double sweep_steps(int c)
{
  return static_cast<double>(SWEEP_POINTS) * (SWEEPS[c].skip + SWEEPS[c].keep);
}

// range(0): the case; range(1): the lanes forced (0: the default)
void BM_sweep(benchmark::State &state)
{
  const int c = static_cast<int>(state.range(0));
  const SweepCase &sc = SWEEPS[c];
  tarn_model *m = c == 2 ? rozuz_bench::load_script(COUPLED_HENON)
                         : rozuz_bench::load_model(sc.model);
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  const std::string lanes = std::to_string(state.range(1));
  if (state.range(1) > 0)
    setenv("ROZUZ_SWEEP_LANES", lanes.c_str(), 1);
  const std::vector<double> values = sweep_values(c);
  const int nv = m->var_len;
  std::vector<double> par(static_cast<size_t>(m->par_len), 0.05), start(static_cast<size_t>(nv), 0.1);
  if (c == 0)
    start[0] = 0.5;
  const int32_t comps[] = {0, 1, 2, 3};
  const int ncomp = c == 0 ? 1 : nv;
  std::vector<double> states(static_cast<size_t>(SWEEP_POINTS) * sc.keep * ncomp);
  tarn_sweep s{par.data(), start.data(), sc.nswept, {0, 1}, values.data(), nullptr, sc.skip,
               sc.keep, ncomp, comps, states.data(), sc.keep * ncomp, ncomp, 1};
  for (auto _ : state) {
    int64_t done = 0;
    if (tarn_model_sweep(m, &s, 0, SWEEP_POINTS, &done) != TARN_OK) {
      state.SkipWithError(m->error_message);
      break;
    }
    benchmark::DoNotOptimize(states.data());
  }
  unsetenv("ROZUZ_SWEEP_LANES");
  state.SetLabel(sc.model);
  tarn_model_free(m);
}

void BM_lanes8(benchmark::State &state)
{
  const int c = static_cast<int>(state.range(0));
  const SweepCase &sc = SWEEPS[c];
  const std::vector<double> values = sweep_values(c);
  const int nr = SWEEP_POINTS, skip = sc.skip, keep = sc.keep;
  std::vector<double> out(static_cast<size_t>(SWEEP_POINTS) * keep);
  std::vector<double> rows(8 * 4 * 32);
  std::vector<int> periods(SWEEP_POINTS);
  std::vector<double> a(16), b(16);
  for (int i = 0; i < 16; ++i) {
    a[i] = 1.4 * i / 15.0;
    b[i] = -0.3 + 0.6 * i / 15.0;
  }
  const double start[] = {0.1, 0.1}, eps = 1e-8;
  const int n16 = 16, P = keep / 2;
  for (auto _ : state) {
    if (c == 0)
      logistic_lanes(values.data(), &nr, &skip, &keep, out.data());
    else
      henon_periods_lanes(a.data(), &n16, b.data(), &n16, start, &skip, &P, &eps, rows.data(),
                          periods.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(periods.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(sc.model);
}

} // namespace

int main(int argc, char **argv)
{
  native_rng = gsl_rng_alloc(gsl_rng_taus);
  for (int i = 0; i < 3; ++i) {
    const std::string at = "/" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_native" + at).c_str(), NATIVE[i])->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate" + at).c_str(), BM_iterate)->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate_frame" + at).c_str(), BM_iterate_frame)->Arg(i);
    benchmark::RegisterBenchmark(("BM_iterate_eval" + at).c_str(), BM_iterate_eval)->Arg(i);
  }
  for (int c = 0; c < 3; ++c) {
    const std::string at = std::string("/") + SWEEPS[c].model;
    if (c < 2)
      benchmark::RegisterBenchmark(("BM_lanes8" + at).c_str(), BM_lanes8)->Args({c, 0});
    for (int lanes : {0, 1, 2, 4, 8})
      benchmark::RegisterBenchmark(("BM_sweep" + at + "/" + std::to_string(lanes)).c_str(),
                                   BM_sweep)->Args({c, lanes});
  }
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntarn_model_iterate, %s: ns per step (batches of %d, states kept)\n",
              ROZUZ_LUA_NAME, STEPS);
  std::printf("%-16s %9s %9s %9s %9s %10s %10s\n", "model", "native", "default", "frame",
              "per-eval", "dflt/nat", "dflt/eval");
  for (int i = 0; i < 3; ++i) {
    auto ns = [&](const char *bm) {
      const auto it = reporter.ns.find(std::string(bm) + "/" + std::to_string(i));
      return it == reporter.ns.end() ? 0.0 : it->second / STEPS;
    };
    const double nat = ns("BM_native"), def = ns("BM_iterate"), fr = ns("BM_iterate_frame"),
                 ev = ns("BM_iterate_eval");
    std::printf("%-16s %9.2f %9.2f %9.2f %9.2f %10.2f %10.2f\n", CASES[i].model, nat, def, fr,
                ev, nat > 0 ? def / nat : 0.0, ev > 0 ? def / ev : 0.0);
  }
  std::printf("\ntarn_model_sweep, %s: ns per point-step (%d points)\n", ROZUZ_LUA_NAME,
              SWEEP_POINTS);
  std::printf("%-14s %9s %9s %9s %9s %9s %9s %10s\n", "model", "lanes8", "default", "1 lane",
              "2 lanes", "4 lanes", "8 lanes", "dflt/nat8");
  for (int c = 0; c < 3; ++c) {
    const std::string at = std::string("/") + SWEEPS[c].model;
    auto ns = [&](const std::string &bm) {
      const auto it = reporter.ns.find(bm);
      return it == reporter.ns.end() ? 0.0 : it->second / sweep_steps(c);
    };
    const double nat = ns("BM_lanes8" + at), def = ns("BM_sweep" + at + "/0");
    std::printf("%-14s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %10.2f\n", SWEEPS[c].model, nat, def,
                ns("BM_sweep" + at + "/1"), ns("BM_sweep" + at + "/2"), ns("BM_sweep" + at + "/4"),
                ns("BM_sweep" + at + "/8"), nat > 0 ? def / nat : 0.0);
  }
  gsl_rng_free(native_rng);
  return 0;
}
