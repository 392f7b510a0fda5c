// Cost of one Jacobian of f by dual numbers (tarn_model_AutoJf, which also
// evaluates f once in plain numbers), by forward differences (n + 1
// evaluations, tarn_model_NumJf) and by the script's own Jf, for models of
// 1, 2, 3 and 10 variables.  Prints ns per Jacobian and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rozuz.h"

namespace {

// A ring of ten coupled logistic maps, with its Jf written out.
const char RING[] = R"(
name = "ring" description = "ten coupled logistic maps" type = "D"
parameters = {'r', 'e'}
variables = {'x1', 'x2', 'x3', 'x4', 'x5', 'x6', 'x7', 'x8', 'x9', 'x10'}
local N = 10
function f(r, e, ...)
  local x, y = {...}, {}
  for i = 1, N do
    local l, rr = x[(i - 2) % N + 1], x[i % N + 1]
    y[i] = (1 - e) * r * x[i] * (1 - x[i]) + e / 2 * (r * l * (1 - l) + r * rr * (1 - rr))
  end
  return unpack(y)
end
function Jf(r, e, ...)
  local x, J = {...}, {}
  for i = 1, N do
    for j = 1, N do J[(i - 1) * N + j] = 0 end
    local l, rr = (i - 2) % N + 1, i % N + 1
    J[(i - 1) * N + i] = (1 - e) * r * (1 - 2 * x[i])
    J[(i - 1) * N + l] = e / 2 * r * (1 - 2 * x[l])
    J[(i - 1) * N + rr] = e / 2 * r * (1 - 2 * x[rr])
  end
  return unpack(J)
end
)";

// The name picks the model and also forms the benchmark's name and its row in the summary. The
// size of var is taken as n, the order of the Jacobian, so it has to agree with the number of
// variables in the script.
struct Case {
  const char *name;
  std::vector<double> par, var;
};

// Benchmarks refer to these entries by index, and main registers indices 0 to 3, so a new case
// also needs that bound raised.
const Case CASES[] = {
    {"logistic", {3.7}, {0.3}},
    {"henon", {1.4, 0.3}, {0.1, 0.1}},
    {"lorenz", {10.0, 28.0, 8.0 / 3.0}, {1.0, 1.0, 1.0}},
    {"ring", {3.9, 0.3}, {0.05, 0.14, 0.23, 0.32, 0.41, 0.5, 0.59, 0.68, 0.77, 0.86}},
};

// The name is wrapped in std::string because == on two char pointers would compare addresses. The
// caller owns the returned model and must free it; null means the script did not load.
tarn_model *load(const Case &c)
{
  return std::string(c.name) == "ring" ? rozuz_bench::load_script(RING)
                                       : rozuz_bench::load_model(c.name);
}

// The values index KIND_NAMES, so both lists must keep the same order.
enum Kind { AUTO, NUMERIC, SCRIPT };
const char *const KIND_NAMES[] = {"auto", "numeric", "script"};

// Times one way of computing the Jacobian of one case at a fixed point. Loading and allocation
// stay outside the loop, so only the Jacobian call and the small dispatch on kind are measured.
void BM_jacobian(benchmark::State &state, int k, Kind kind)
{
  const Case &c = CASES[k];
  tarn_model *m = load(c);
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  // The matrix needs n * n entries, 100 for the ring with n = 10; the other three are work vectors
  // of length n.
  const size_t n = c.var.size();
  std::vector<double> jac(n * n), f_base(n), var_step(n), f_step(n);
  for (auto _ : state) {
    tarn_status st = kind == AUTO      ? tarn_model_AutoJf(m, c.par.data(), c.var.data(), jac.data(),
                                                           f_base.data())
                     : kind == NUMERIC ? tarn_model_NumJf(m, c.par.data(), c.var.data(), jac.data(),
                                                          f_base.data(), var_step.data(), f_step.data())
                                       : tarn_model_Jf(m, c.par.data(), c.var.data(), jac.data());
    if (st != TARN_OK) {
      // The message is read from the model, so this comes before tarn_model_free. A range-based
      // benchmark loop has to be left explicitly after SkipWithError, and break rather than return
      // still reaches the free.
      state.SkipWithError(m->error_message);
      break;
    }
    benchmark::DoNotOptimize(jac.data());
  }
  tarn_model_free(m);
}

} // namespace

int main(int argc, char **argv)
{
  // Names such as "auto/henon" are built here and rebuilt in the summary below as lookup keys; the
  // two spellings must match.
  for (int k = 0; k < 4; ++k)
    for (Kind kind : {AUTO, NUMERIC, SCRIPT})
      benchmark::RegisterBenchmark((std::string(KIND_NAMES[kind]) + "/" + CASES[k].name).c_str(),
                                   BM_jacobian, k, kind);
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOne Jacobian of f under %s (ns):\n", ROZUZ_LUA_NAME);
  std::printf("%-10s %4s %10s %10s %10s %14s %14s\n", "model", "n", "auto", "numeric", "script",
              "auto/numeric", "auto/script");
  for (const Case &c : CASES) {
    // A benchmark left out by a command-line filter has no entry, and operator[] then yields 0,
    // which the guarded divisions below print as a ratio of 0.
    const double a = reporter.ns["auto/" + std::string(c.name)];
    const double d = reporter.ns["numeric/" + std::string(c.name)];
    const double s = reporter.ns["script/" + std::string(c.name)];
    // A ratio under 1 means dual numbers are faster: 200 ns against 400 ns numeric prints 0.50.
    std::printf("%-10s %4zu %10.1f %10.1f %10.1f %14.2f %14.2f\n", c.name, c.var.size(), a, d, s,
                d > 0 ? a / d : 0.0, s > 0 ? a / s : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
