// Cost of one model evaluation through Lua (tarn_model_f) beside the same map
// written as a native C++ function.  Prints ns per evaluation and the ratio.
#include <benchmark/benchmark.h>

#include <csetjmp>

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

struct Case {
  const char *model;
  std::vector<double> par, var;
};

// The position of a case is its identity: NATIVE below has the matching function at the same
// index, and main loops over indices 0 to 2.
const Case CASES[] = {
  {"logistic", {3.7}, {0.3}},
  {"henon", {1.4, 0.3}, {0.1, 0.1}},
  {"lorenz", {10.0, 28.0, 8.0 / 3.0}, {1.0, 1.0, 1.0}},
};

void native_logistic(const double *p, const double *v, double *o) { o[0] = p[0] * v[0] * (1 - v[0]); }
// The output must not overlap v, because v[0] is read again for o[1] after o[0] has been written.
void native_henon(const double *p, const double *v, double *o)
{
  o[0] = 1 - p[0] * v[0] * v[0] + v[1];
  o[1] = p[1] * v[0];
}
void native_lorenz(const double *p, const double *v, double *o)
{
  o[0] = p[0] * (v[1] - v[0]);
  o[1] = v[0] * (p[1] - v[2]) - v[1];
  o[2] = v[0] * v[1] - p[2] * v[2];
}
using NativeFn = void (*)(const double *, const double *, double *);
// Calling through this table costs an indirect call per evaluation, so the native figure includes
// call overhead and not just the arithmetic.
const NativeFn NATIVE[] = {native_logistic, native_henon, native_lorenz};

// The straightforward protocol, for comparison: the global's name hashed on
// every call (lua_getglobal), a plain setjmp, and one pop per result.
tarn_status plain_f(tarn_model *m, const double *par, const double *var, double *out)
{
  lua_State *L = m->L;
  std::jmp_buf jb;
  if (setjmp(jb))
    return TARN_E_INCONSISTENT_STATE;
  // The function goes on the stack first, then the parameters, then the variables, which is the
  // argument order of f in the scripts.
  lua_getglobal(L, "f");
  for (int i = 0; i < m->par_len; ++i)
    lua_pushnumber(L, par[i]);
  for (int i = 0; i < m->var_len; ++i)
    lua_pushnumber(L, var[i]);
  // lua_pcall removes the function and its arguments. On success exactly var_len results remain,
  // padded with nil or cut to that count; on failure a single error value remains, hence the one
  // pop.
  if (lua_pcall(L, m->par_len + m->var_len, m->var_len, 0) != 0) {
    lua_pop(L, 1);
    return TARN_E_LUA_RUNTIME;
  }
  // The last result is on top of the stack, so out is filled from its end. When result k is not a
  // number, k + 1 values are still on the stack: with three variables and a failure at k = 1,
  // popping 2 leaves the stack as it was on entry. Entries of out above k have already been
  // written by then.
  for (int k = m->var_len - 1; k >= 0; --k) {
    if (!lua_isnumber(L, -1)) {
      lua_pop(L, k + 1);
      return TARN_E_LUA_RUNTIME;
    }
    out[k] = lua_tonumber(L, -1);
    lua_pop(L, 1);
  }
  return TARN_OK;
}

using EvalFn = tarn_status (*)(tarn_model *, const double *, const double *, double *);

// Evaluates at a fixed state, so the Lua and native loops do the same work.
void BM_lua(benchmark::State &state, int k, EvalFn eval)
{
  // The same body serves both Lua protocols, since eval is the only difference between them. The
  // model is loaded once before timing starts, and var is passed as const, so each evaluation gets
  // the same state.
  const Case &c = CASES[k];
  tarn_model *m = rozuz_bench::load_model(c.model);
  if (!m) {
    state.SkipWithError("model does not load");
    return;
  }
  std::vector<double> out(c.var.size());
  for (auto _ : state) {
    tarn_status st = eval(m, c.par.data(), c.var.data(), out.data());
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  tarn_model_free(m);
}

void BM_native(benchmark::State &state, int k)
{
  const Case &c = CASES[k];
  // Local copies give the loop writable buffers. Handing their addresses to DoNotOptimize,
  // together with ClobberMemory at the end of each pass, makes the compiler assume the contents
  // may have changed, so it can't compute the map once and reuse the result.
  std::vector<double> par = c.par, var = c.var, out(c.var.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(par.data());
    benchmark::DoNotOptimize(var.data());
    NATIVE[k](par.data(), var.data(), out.data());
    benchmark::ClobberMemory();
  }
}


} // namespace

int main(int argc, char **argv)
{
  // Three benchmarks per model, told apart by prefix; the summary rebuilds the same names to find
  // their medians.
  for (int k = 0; k < 3; ++k) {
    benchmark::RegisterBenchmark((std::string("lua/") + CASES[k].model).c_str(), BM_lua, k,
                                 tarn_model_f);
    benchmark::RegisterBenchmark((std::string("plain/") + CASES[k].model).c_str(), BM_lua, k,
                                 plain_f);
    benchmark::RegisterBenchmark((std::string("native/") + CASES[k].model).c_str(), BM_native, k);
  }
  benchmark::Initialize(&argc, argv);
  rozuz_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOne evaluation of f under %s (ns):\n", ROZUZ_LUA_NAME);
  std::printf("%-10s %10s %10s %10s %12s %12s\n", "model", "tarn_f", "plain", "native",
              "tarn/native", "tarn/plain");
  for (const Case &c : CASES) {
    double lua = reporter.ns["lua/" + std::string(c.model)];
    double plain = reporter.ns["plain/" + std::string(c.model)];
    double native = reporter.ns["native/" + std::string(c.model)];
    // Both ratios have the tarn_model_f time on top: 90 ns against 120 ns for plain prints 0.75. A
    // missing or zero denominator prints 0 instead of dividing.
    std::printf("%-10s %10.1f %10.1f %10.1f %12.1f %12.2f\n", c.model, lua, plain, native,
                native > 0 ? lua / native : 0.0, plain > 0 ? lua / plain : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
