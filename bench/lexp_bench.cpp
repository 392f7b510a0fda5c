// Lyapunov spectra in the core: the Henon map over 10^6 iterations through
// tarn_lexp beside the same Gram-Schmidt method written natively, and the
// Lorenz flow over T = 1000 with h = 0.01 beside the model evaluations it
// makes.  Prints the ratio and the share of the flow's time spent in Lua.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rozuz.h"

namespace {

const int HENON_N = 1000000;
const double LORENZ_T = 1000, LORENZ_H = 0.01;
const double HENON_PAR[2] = {1.4, 0.3};
const double LORENZ_PAR[3] = {10, 28, 8.0 / 3.0};

// Classical Gram-Schmidt along a Henon orbit, as tarn_lexp does it, with
// the map and its Jacobian in C++.
void native_henon(double a, double b, double *var, double *lexp, int N)
{
  double q[2][2] = {{1, 0}, {0, 1}};
  double s0 = 0, s1 = 0;
  double x = var[0], y = var[1];
  for (int k = 0; k < N; ++k) {
    const double A[2][2] = {{-2 * a * x, 1}, {b, 0}};
    const double xn = 1 - a * x * x + y;
    y = b * x;
    x = xn;
    double w0[2], w1[2];
    for (int r = 0; r < 2; ++r) {
      w0[r] = A[r][0] * q[0][0] + A[r][1] * q[0][1];
      w1[r] = A[r][0] * q[1][0] + A[r][1] * q[1][1];
    }
    double rho = std::sqrt(w0[0] * w0[0] + w0[1] * w0[1]);
    q[0][0] = w0[0] / rho;
    q[0][1] = w0[1] / rho;
    s0 += std::log(rho);
    const double dot = w1[0] * q[0][0] + w1[1] * q[0][1];
    double v0 = w1[0] - dot * q[0][0], v1 = w1[1] - dot * q[0][1];
    rho = std::sqrt(v0 * v0 + v1 * v1);
    q[1][0] = v0 / rho;
    q[1][1] = v1 / rho;
    s1 += std::log(rho);
  }
  var[0] = x;
  var[1] = y;
  lexp[0] = s0 / N;
  lexp[1] = s1 / N;
}

void BM_henon_core(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("henon");
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  double lexp[2];
  for (auto _ : state) {
    double var[2] = {0.1, 0.1};
    benchmark::DoNotOptimize(tarn_lexp(m, HENON_PAR, var, lexp, HENON_N));
  }
  state.counters["lambda1"] = lexp[0];
  tarn_model_free(m);
}

void BM_henon_native(benchmark::State &state)
{
  double lexp[2];
  for (auto _ : state) {
    double var[2] = {0.1, 0.1};
    benchmark::DoNotOptimize(var);
    native_henon(HENON_PAR[0], HENON_PAR[1], var, lexp, HENON_N);
    benchmark::DoNotOptimize(lexp);
  }
  state.counters["lambda1"] = lexp[0];
}

void BM_lorenz(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("lorenz");
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  double lexp[3];
  for (auto _ : state) {
    double var[3] = {1, 1, 1};
    benchmark::DoNotOptimize(tarn_lexp_ode(m, LORENZ_PAR, var, lexp, LORENZ_T, LORENZ_H));
  }
  state.counters["lambda1"] = lexp[0];
  tarn_model_free(m);
}

// How many times the Lorenz run calls f and Jf: counted once by a script
// whose functions count their calls and whose g reports the counts.
struct Calls {
  double f = 0, jf = 0;
};

Calls count_lorenz_calls()
{
  tarn_model *m = rozuz_bench::load_script(rozuz_bench::model_script("lorenz") + R"(
local f0, Jf0 = f, Jf
nf, nj = 0, 0
function f(...) nf = nf + 1 return f0(...) end
function Jf(...) nj = nj + 1 return Jf0(...) end
function g(...) return nf, nj, 0 end
)");
  Calls c;
  if (!m)
    return c;
  double var[3] = {1, 1, 1}, lexp[3], counts[3];
  tarn_lexp_ode(m, LORENZ_PAR, var, lexp, LORENZ_T, LORENZ_H);
  if (tarn_model_g(m, LORENZ_PAR, var, counts) == TARN_OK) {
    c.f = counts[0];
    c.jf = counts[1];
  }
  tarn_model_free(m);
  return c;
}

const Calls LORENZ_CALLS = count_lorenz_calls();

// The same number of evaluations alone, along a stored stretch of orbit.
void BM_lorenz_evaluations(benchmark::State &state)
{
  tarn_model *m = rozuz_bench::load_model("lorenz");
  if (!m || LORENZ_CALLS.f == 0) {
    state.SkipWithError("model does not load");
    return;
  }
  std::vector<double> orbit(3 * 1000);
  double x[3] = {1, 1, 1}, dx[3];
  for (int k = 0; k < 1000; ++k) {  // Euler steps: only a spread of states is needed
    tarn_model_f(m, LORENZ_PAR, x, dx);
    for (int i = 0; i < 3; ++i)
      x[i] += 0.01 * dx[i];
    std::copy(x, x + 3, orbit.begin() + 3 * k);
  }
  const long nf = static_cast<long>(LORENZ_CALLS.f), nj = static_cast<long>(LORENZ_CALLS.jf);
  double out[9];
  for (auto _ : state) {
    for (long k = 0; k < nf; ++k)
      tarn_model_f(m, LORENZ_PAR, orbit.data() + 3 * (k % 1000), out);
    for (long k = 0; k < nj; ++k)
      tarn_model_Jf(m, LORENZ_PAR, orbit.data() + 3 * (k % 1000), out);
    benchmark::DoNotOptimize(out);
  }
  tarn_model_free(m);
}


} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("lexp/henon_core", BM_henon_core)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lexp/henon_native", BM_henon_native)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lexp_ode/lorenz", BM_lorenz)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("lexp_ode/lorenz_evaluations", BM_lorenz_evaluations)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double core = reporter.ns["lexp/henon_core"], native = reporter.ns["lexp/henon_native"];
  const double flow = reporter.ns["lexp_ode/lorenz"];
  const double evals = reporter.ns["lexp_ode/lorenz_evaluations"];
  // every time is in milliseconds, the unit the benchmarks report in
  std::printf("\nLyapunov spectra in the core under %s (medians):\n", ROZUZ_LUA_NAME);
  std::printf("  Henon, 10^6 iterations: tarn_lexp %.1f ms, native %.1f ms, ratio %.1f\n",
              core, native, native > 0 ? core / native : 0.0);
  std::printf("  Lorenz, T = 1000, h = 0.01: %.3f s; %.0f f and %.0f Jf evaluations take %.3f s,"
              " %.0f%% of the run\n",
              flow / 1e3, LORENZ_CALLS.f, LORENZ_CALLS.jf, evals / 1e3,
              flow > 0 ? 100 * evals / flow : 0.0);
  benchmark::Shutdown();
  return 0;
}
