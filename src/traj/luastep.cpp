/*
 * Explicit Runge-Kutta steps as generated Lua code (see luastep.h).
 *
 * A method is written once as a template, src/lua/<name>_step.lua, with
 * what a batch computes once before its steps in src/lua/<name>_setup.lua:
 * a line "EVAL k t" evaluates f at the state t into k, and every other line
 * is repeated for each component, with "$" standing for the component's
 * number.  The chunk around the steps is src/lua/luastep_chunk.lua, an
 * evaluation src/lua/luastep_eval.lua.  The arithmetic of each line
 * follows GSL's stepper of the same name operation by operation (the same
 * products, sums and their order), which is what makes the states the same
 * bits.  From a template and the model's counts comes one Lua function that
 * runs a batch of steps; it is made on first use and kept in the registry of
 * the model's Lua state, so a state reloaded after an interrupt makes its own.
 *
 * Exactness with the evaluation of tarn_model_f:
 *  - the global f is looked up by name at every evaluation (a script may
 *    reassign it), and a value that is not a function is called from C, as
 *    tarn_model_f does, so its error reads the same;
 *  - results are taken in the generated code only when there are exactly as
 *    many as variables and all are numbers; anything else goes to the same
 *    checks as tarn_model_f's, in C, with the same messages;
 *  - `type` and `select` are copies saved before the script ran;
 *  - the function is loaded without line information, so an error that a
 *    script raises at level 2 names no position of ours.
 */
#include "luastep.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "../model/luatext.h"
#include "../model/recovery.h"
#include "lua_sources.h"
#include "steppers.h"

#if defined(LUAJIT_VERSION_NUM) || defined(LUA_JITLIBNAME)
#define ROZUZ_LUA_STEPPERS 1
#else
#define ROZUZ_LUA_STEPPERS 0
#endif

namespace {

/* Raised (as a light userdata) when the checks in C have failed and left
 * their message in the model. */
const char FAILED = 0;

struct Method {
  const char *name;
  const char *pre;  /* Lua run once per batch; h is the step */
  const char *body; /* the template of one step: y is the state, r the new state, e the error
                       (when the template has one) */
};

/* Classical fourth order with step doubling: a full step, then two half
 * steps, whose result is the new state; the error is 4/15 of their
 * difference. */
const Method RK4 = {"rk4", tarn_lua::rk4_setup, tarn_lua::rk4_step};

/* The same without the full step, which only feeds the error estimate a
 * fixed-step run never reads: eight calls of f a step instead of eleven,
 * the same states.  Only for a script that never draws, whose states do
 * not depend on how often f is called. */
const Method RK4_LEAN = {"rk4", tarn_lua::rk4_lean_setup, tarn_lua::rk4_lean_step};

/* Embedded (2, 3): stages at 0, 1/2 and 1. */
const Method RK2 = {"rk2", tarn_lua::rk2_setup, tarn_lua::rk2_step};

/* Fehlberg (4, 5), advancing with the fifth-order weights. */
const Method RKF45 = {"rkf45", tarn_lua::rkf45_setup, tarn_lua::rkf45_step};

/* Cash-Karp (4, 5), advancing with the fifth-order weights. */
const Method RKCK = {"rkck", tarn_lua::rkck_setup, tarn_lua::rkck_step};

/* Prince-Dormand 8(7) with 13 stages, advancing with the eighth-order
 * weights; the coefficients are the published rationals. */
const Method RK8PD = {"rk8pd", tarn_lua::rk8pd_setup, tarn_lua::rk8pd_step};

/* Found by the catalogue's name; the variants after the catalogue's own. */
const Method *const METHODS[] = {&RK2, &RK4, &RKF45, &RKCK, &RK8PD, &RK4_LEAN};
constexpr int RK4_INDEX = 1, RK4_LEAN_INDEX = 5;
constexpr int N_METHODS = static_cast<int>(sizeof METHODS / sizeof METHODS[0]);

/* A forced model's f takes the clock first.  For the methods below, the time
 * of each evaluation of the template, in its order, written as GSL's stepper
 * computes it (tt is the step's start, origin + steps * h, with the names of
 * the method's pre), and a line run at the start of each step; the other
 * methods leave forced models to GSL's stepper.  Only a forced model's chunk
 * has these: an autonomous model's code stays as it is. */
struct Clock {
  const char *step;
  const char *times[16];
  int count;
};

const Clock RK2_CLOCK = {"", {"tt", "tt + h2", "tt + h"}, 3};
const Clock RK4_CLOCK = {"local tq = tt + q\n",
                         {"tt", "tt + h2", "tt + h2", "tt + h", "tt + q2", "tt + q2", "tt + q",
                          "tq", "tq + q2", "tq + q2", "tq + q"},
                         11};
/* the second half step's times written out, not through a local of the
 * step: the same bits, and with the local about one batch run in ten under
 * LuaJIT ran some thirty times slower */
const Clock RK4_LEAN_CLOCK = {"",
                              {"tt", "tt + q2", "tt + q2", "tt + q", "tt + q", "(tt + q) + q2",
                               "(tt + q) + q2", "(tt + q) + q"},
                              8};

const Clock *const CLOCKS[] = {&RK2_CLOCK, &RK4_CLOCK, nullptr, nullptr, nullptr,
                               &RK4_LEAN_CLOCK};
static_assert(sizeof CLOCKS / sizeof CLOCKS[0] == N_METHODS, "a clock entry per method");

std::vector<std::string> lines(const char *text)
{
  std::vector<std::string> out;
  std::string cur;
  for (const char *c = text; *c; ++c) {
    if (*c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *c;
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

std::string expand(const std::string &stmt, int i)
{
  std::string out;
  const std::string idx = "_" + std::to_string(i);
  for (char c : stmt) {
    if (c == '$')
      out += idx;
    else
      out += c;
  }
  return out;
}

std::string list(const char *prefix, int n, int from = 1)
{
  std::string out;
  for (int i = from; i < from + n; ++i) {
    if (i > from)
      out += ", ";
    out += prefix + std::to_string(i);
  }
  return out;
}

/* Names of the per-component values a template assigns, in order of first use. */
std::vector<std::string> assigned(const Method &method)
{
  std::vector<std::string> names;
  auto add = [&](const std::string &n) {
    for (const auto &have : names)
      if (have == n)
        return;
    names.push_back(n);
  };
  for (const std::string &line : lines(method.body)) {
    if (line.rfind("EVAL ", 0) == 0) {
      add(line.substr(5, line.find(' ', 5) - 5));
      continue;
    }
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(';', start);
      if (end == std::string::npos)
        end = line.size();
      const std::string stmt = line.substr(start, end - start);
      const size_t first = stmt.find_first_not_of(' ');
      const size_t dollar = stmt.find('$');
      if (first != std::string::npos && dollar != std::string::npos)
        add(stmt.substr(first, dollar - first));
      start = end + 1;
    }
  }
  return names;
}

/* What a call reads from a template, worked out once per method: parsing
 * the longer templates costs more than the rest of a short call. */
struct Shape {
  long assigned;   /* per-component names */
  int evaluations; /* EVAL lines */
};

const Shape *shape(int method) noexcept
{
  try {
    static const std::array<Shape, N_METHODS> shapes = [] {
      std::array<Shape, N_METHODS> out{};
      for (int i = 0; i < N_METHODS; ++i) {
        out[i].assigned = static_cast<long>(assigned(*METHODS[i]).size());
        for (const std::string &line : lines(METHODS[i]->body))
          out[i].evaluations += line.rfind("EVAL ", 0) == 0;
      }
      return out;
    }();
    return &shapes[method];
  } catch (const std::bad_alloc &) {
    return nullptr; /* tried again on the next call */
  }
}

/* Lua's limit is 200 locals a function; the generated step keeps one per
 * component of every assigned name, the state and the parameters. */
bool fits(int method, int np, int nv)
{
  const Shape *made = shape(method);
  if (!made)
    return false;
  const long locals = (made->assigned + 1) * nv + np + 40;
  return locals < 190 && nv + np < 120;
}

std::string component_vars(const std::string &name, int nv)
{
  return list((name + "_").c_str(), nv);
}

/* A forced model's clock at the start of each step: tt from `start`, then
 * the method's own line; nothing for an autonomous model. */
std::string clock_step(const Clock *clock, const char *start)
{
  std::string out;
  if (!clock)
    return out;
  out += std::string("    local tt = ") + start + "\n";
  for (const std::string &line : lines(clock->step))
    out += "    " + line + "\n";
  return out;
}

/* The locals a step assigns, every component of each. */
std::string step_locals(const Method &method, int nv)
{
  std::string decl;
  for (const std::string &name : assigned(method)) {
    if (!decl.empty())
      decl += ", ";
    decl += component_vars(name, nv);
  }
  return decl;
}

/* The checks of tarn_model_f on the fast path; conv does the rest in C. */
std::string number_checks(int nv)
{
  std::string numbers;
  for (int i = 1; i <= nv; ++i)
    numbers += " and type(a" + std::to_string(i) + ") == 'number'";
  return numbers;
}

/* The method's step written out: each EVAL a call of f (with the clock's
 * time of that evaluation for a forced model), each other line once per
 * component. */
std::string step_body(const Method &method, const Clock *clock, const std::string &Pc, int nv)
{
  using tarn_detail::lua_fill;
  int evals = 0;
  std::string body;
  for (const std::string &line : lines(method.body)) {
    if (line.rfind("EVAL ", 0) == 0) {
      const size_t sp = line.find(' ', 5);
      const std::string dst = component_vars(line.substr(5, sp - 5), nv);
      const std::string src = component_vars(line.substr(sp + 1), nv);
      const std::string args =
          (clock ? std::string(clock->times[evals++]) + ", " : std::string()) + Pc + src;
      body += lua_fill(tarn_lua::luastep_eval, {{"DST", dst}, {"ARGS", args}});
      continue;
    }
    for (int i = 1; i <= nv; ++i)
      body += "    " + expand(line, i) + "\n";
  }
  return body;
}

/* The whole chunk: it receives the helpers and returns the batch function
 * (n, keep, states, ss, sv, var, yerr, io, interrupt, h, parameters...): component c of
 * the state after step k goes to states[k * ss + c * sv]. */
std::string generate(const Method &method, const Clock *clock, int np, int nv)
{
  using tarn_detail::lua_fill;
  const std::string P = np > 0 ? list("P", np) : std::string();
  const std::string Pc = np > 0 ? P + ", " : std::string();
  const std::string numbers = number_checks(nv);
  const std::string state = tarn_detail::lua_elements("V", nv);
  const std::string decl = step_locals(method, nv);
  const std::string clockstep = clock_step(clock, "T0 + (K0 + step) * h");
  const std::string body = step_body(method, clock, Pc, nv);
  bool error = false;
  for (const std::string &name : assigned(method))
    error = error || name == "e";
  std::string advance;
  for (int i = 1; i <= nv; ++i) {
    const std::string c = std::to_string(i - 1), r = "r_" + std::to_string(i);
    advance += "    y_" + std::to_string(i) + " = " + r + "; V[" + c + "] = " + r;
    if (error)
      advance += "; E[" + c + "] = e_" + std::to_string(i);
    advance += "\n";
  }
  std::string keep;
  for (int i = 0; i < nv; ++i)
    keep += "      S[at" + (i ? " + " + std::to_string(i) + " * sv" : std::string()) + "] = y_" +
            std::to_string(i + 1) + "\n";
  return lua_fill(tarn_lua::luastep_chunk,
                  {{"AS", list("a", nv)},
                   {"NV", std::to_string(nv)},
                   {"NUMBERS", numbers},
                   {"CLOCKARGS", clock ? ", T0, K0" : ""},
                   {"CLOCKSTEP", clockstep},
                   {"PARAMS", np > 0 ? ", " + P : std::string()},
                   {"PRE", method.pre},
                   {"YS", component_vars("y", nv)},
                   {"STATE", state},
                   {"DECL", decl},
                   {"BODY", body},
                   {"ADVANCE", advance},
                   {"KEEP", keep}});
}

/* The chunk of error-controlled steps (luastep_adaptive.lua): the method's
 * step, its length and start time read before each trial, the trial state
 * and its error written for the control in C, which is called after each
 * trial through the FFI. */
std::string generate_adaptive(const Method &method, const Clock *clock, int np, int nv)
{
  using tarn_detail::lua_fill;
  const std::string P = np > 0 ? list("P", np) : std::string();
  const std::string Pc = np > 0 ? P + ", " : std::string();
  const std::string numbers = number_checks(nv);
  const std::string accepted = tarn_detail::lua_elements("A", nv);
  const std::string decl = step_locals(method, nv);
  std::string pre;
  for (const std::string &line : lines(method.pre))
    pre += "    " + line + "\n";
  const std::string clockstep = clock_step(clock, "IO[1]");
  const std::string body = step_body(method, clock, Pc, nv);
  std::string write;
  for (int i = 1; i <= nv; ++i) {
    const std::string c = std::to_string(i - 1);
    write += "    V[" + c + "] = r_" + std::to_string(i) + "; E[" + c + "] = e_" +
             std::to_string(i) + "\n";
  }
  return lua_fill(tarn_lua::luastep_adaptive,
                  {{"AS", list("a", nv)},
                   {"NV", std::to_string(nv)},
                   {"NUMBERS", numbers},
                   {"PARAMS", np > 0 ? ", " + P : std::string()},
                   {"PRE", pre},
                   {"YS", component_vars("y", nv)},
                   {"ACCEPTED", accepted},
                   {"DECL", decl},
                   {"CLOCKSTEP", clockstep},
                   {"BODY", body},
                   {"WRITE", write}});
}

tarn_model *model_of(lua_State *L)
{
  return static_cast<tarn_model *>(lua_touserdata(L, lua_upvalueindex(1)));
}

[[noreturn]] void fail(lua_State *L)
{
  lua_settop(L, 0);
  lua_pushlightuserdata(L, const_cast<char *>(&FAILED));
  lua_error(L);
  for (;;) {
  }
}

/* The checks of tarn_model_f on f's results, with its messages: all the
 * results on the stack, exactly var_len of them, each a number or a string
 * that converts to one, checked from the last. */
int conv(lua_State *L)
{
  tarn_model *m = model_of(L);
  const int nv = m->var_len;
  const int got = lua_gettop(L);
  if (got != nv) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "f returned %d value%s, not %d (one per variable)", got, got == 1 ? "" : "s",
                  nv);
    fail(L);
  }
  for (int k = nv; k >= 1; --k) {
    const double v = lua_tonumber(L, k);
    if (v == 0 && !lua_isnumber(L, k)) {
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s",
                    "non numeric function result");
      fail(L);
    }
  }
  for (int k = 1; k <= nv; ++k)
    lua_pushnumber(L, lua_tonumber(L, k));
  return nv;
}

/* f is not a function: called from C, as tarn_model_f calls it. */
int ccall(lua_State *L)
{
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

const char *const KEYS[] = {"rozuz.luastep.0", "rozuz.luastep.1", "rozuz.luastep.2",
                            "rozuz.luastep.3", "rozuz.luastep.4", "rozuz.luastep.5"};

/* The chunk's code: its source, or the stripped bytecode of a chunk made
 * before (in any state of this process; parsing the source costs more than
 * a thousand steps).  A chunk compiled from source leaves its bytecode in
 * `dumped` (malloc'd, for the caller to keep and free). */
struct Code {
  const char *text;
  size_t len;
  bool bytecode;
  char *dumped;
  size_t dumped_len;
};

/* Compiles the chunk and leaves the batch function at the top of the stack;
 * false (and nothing pushed) when it cannot be made.  Runs in the armed
 * frame of the caller. */
bool compile(tarn_model *m, Code *code)
{
  lua_State *L = m->L;
  const int base = lua_gettop(L);
  if (code->bytecode && luaL_loadbuffer(L, code->text, code->len, "=stepper") != 0) {
    lua_settop(L, base);
    return false;
  }
  if (!code->bytecode) {
    if (!tarn_detail::load_stripped(L, code->text, code->len, "=stepper", base))
      return false;
    size_t blen = 0;
    const char *bytes = lua_tolstring(L, -2, &blen);
    code->dumped = static_cast<char *>(std::malloc(blen));
    if (code->dumped) {
      std::memcpy(code->dumped, bytes, blen);
      code->dumped_len = blen;
    }
    lua_remove(L, -2);
  }
  if (!tarn_detail::push_generated_env(L, base))
    return false;
  lua_getfield(L, -1, "cast");
  lua_remove(L, -2);
  lua_pushlightuserdata(L, m);
  lua_pushcclosure(L, ccall, 1);
  lua_pushlightuserdata(L, m);
  lua_pushcclosure(L, conv, 1);
  lua_pushlightuserdata(L, const_cast<char *>(&FAILED));
  if (lua_pcall(L, 8, 1, 0) != 0 || lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, base);
    return false;
  }
  return true;
}

/* LuaJIT compiles a loop after some 56 turns; until then it interprets
 * them, eight to eleven calls of f a step for rk4, which costs more than a thousand
 * compiled steps.  The batch loop is worth compiling at once, so loops and
 * functions of this state (a trajectory's own copy of the model) count as
 * hot from their first turns.  Only speed changes (and when x^2 becomes x *
 * x, as the scripts' help page says). */
void hot_from_the_start(lua_State *L)
{
  const int base = lua_gettop(L);
  /* the library's own, saved before the script ran */
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.jitopt");
  if (lua_type(L, -1) == LUA_TFUNCTION) {
    lua_pushstring(L, "hotloop=2");
    lua_pcall(L, 1, 0, 0);
  }
  lua_settop(L, base);
}

/* The armed part of a batch: -2 when the function is not made yet and no
 * code was given. */
/* What a batch hands the function: the arguments before the parameters. */
struct Batch {
  const char *key; /* of the function in the registry */
  int64_t n;
  /* fixed steps */
  double *states, *var, *yerr, *io;
  int64_t ss, sv;
  double h, t0;
  int64_t k0;
  /* error-controlled steps */
  int (*control)(double *);
  double *trial, *accepted;
};

/* The fixed steps' arguments: n, keep, states, ss, sv, var, yerr, io,
 * interrupt, h (and a forced model's T0, K0); the error-controlled ones':
 * n, control, trial, yerr, accepted, io, interrupt.  Their count. */
int push_batch(lua_State *L, tarn_model *m, const Batch &b)
{
  lua_pushnumber(L, static_cast<double>(b.n));
  if (b.control) {
    lua_pushlightuserdata(L, reinterpret_cast<void *>(b.control));
    lua_pushlightuserdata(L, b.trial);
    lua_pushlightuserdata(L, b.yerr);
    lua_pushlightuserdata(L, b.accepted);
    lua_pushlightuserdata(L, b.io);
    lua_pushlightuserdata(L, &m->interrupt);
    return 7;
  }
  lua_pushboolean(L, b.states != nullptr);
  lua_pushlightuserdata(L, b.states);
  lua_pushnumber(L, static_cast<double>(b.ss));
  lua_pushnumber(L, static_cast<double>(b.sv));
  lua_pushlightuserdata(L, b.var);
  lua_pushlightuserdata(L, b.yerr);
  lua_pushlightuserdata(L, b.io);
  lua_pushlightuserdata(L, &m->interrupt);
  lua_pushnumber(L, b.h);
  if (!m->forced)
    return 10;
  lua_pushnumber(L, b.t0);
  lua_pushnumber(L, static_cast<double>(b.k0));
  return 12;
}

int run_armed(tarn_model *m, Code *code, const double *par, const Batch &batch)
{
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp)) {
    tarn_detail::active_call = nullptr;
    if (rp->broken == TARN_BROKEN_INTERRUPT)
      tarn_detail::interrupted(m);
    else if (rp->broken == TARN_BROKEN_FAULT)
      tarn_detail::broken_status(m);
    return 5;
  }
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  const int np = m->par_len;
  if (!lua_checkstack(L, np + 16)) {
    tarn_detail::active_call = nullptr;
    return -1;
  }
  const int base = lua_gettop(L);
  const char *key = batch.key;
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  if (lua_type(L, -1) == LUA_TBOOLEAN) { /* could not be made in this state */
    lua_settop(L, base);
    tarn_detail::active_call = nullptr;
    return -1;
  }
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, base);
    if (!code) {
      tarn_detail::active_call = nullptr;
      return -2;
    }
    if (!compile(m, code)) {
      lua_pushboolean(L, 0);
      lua_setfield(L, LUA_REGISTRYINDEX, key);
      lua_settop(L, base);
      tarn_detail::active_call = nullptr;
      return -1;
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
    hot_from_the_start(L);
  }
  const int before = push_batch(L, m, batch);
  for (int i = 0; i < np; ++i)
    lua_pushnumber(L, par[i]);
  const int rc = lua_pcall(L, before + np, 0, 0);
  int result = 0;
  if (rc != 0) {
    result = 5;
    if (tarn_detail::interrupt_pending())
      tarn_detail::interrupted(m);
    else if (lua_touserdata(L, -1) == &FAILED)
      ; /* the message is in place */
    else
      tarn_detail::copy_lua_message(m);
  }
  lua_settop(L, base);
  tarn_detail::active_call = nullptr;
  return result;
}

/* Bytecode of the chunks made so far, by method, counts and kind (a
 * clock: 1, error-controlled steps: 2); bytecode loads in any state of the
 * same Lua. */
using Key = std::tuple<int, int, int, int>;
std::mutex cache_lock;
std::map<Key, std::string> cache;

const char *const ADAPTIVE_KEYS[] = {"rozuz.luastep.a0", "rozuz.luastep.a1", "rozuz.luastep.a2",
                                     "rozuz.luastep.a3", "rozuz.luastep.a4"};
static_assert(sizeof ADAPTIVE_KEYS / sizeof ADAPTIVE_KEYS[0] == RK4_LEAN_INDEX,
              "an error-controlled key for every method but the lean rk4");

/* Runs the batch on the function of the method, made (or loaded from the
 * bytecode of an earlier one) on first use. */
int run_made(tarn_model *m, int method, const double *par, const Batch &batch, bool adaptive)
{
  int code = run_armed(m, nullptr, par, batch);
  if (code != -2)
    return code;
  const Clock *clock = m->forced ? CLOCKS[method] : nullptr;
  const Key key{method, m->par_len, m->var_len, (clock ? 1 : 0) + (adaptive ? 2 : 0)};
  Code made{nullptr, 0, false, nullptr, 0};
  std::string src;
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    auto at = cache.find(key);
    if (at != cache.end())
      made = Code{at->second.data(), at->second.size(), true, nullptr, 0};
  }
  if (!made.text) {
    try {
      src = adaptive ? generate_adaptive(*METHODS[method], clock, m->par_len, m->var_len)
                     : generate(*METHODS[method], clock, m->par_len, m->var_len);
    } catch (const std::bad_alloc &) {
      return -1;
    }
    made = Code{src.data(), src.size(), false, nullptr, 0};
  }
  code = run_armed(m, &made, par, batch);
  if (made.dumped) {
    try {
      std::lock_guard<std::mutex> hold(cache_lock);
      cache.emplace(key, std::string(made.dumped, made.dumped_len));
    } catch (const std::bad_alloc &) {
      /* made again next time */
    }
    std::free(made.dumped);
  }
  return code;
}

} // namespace

namespace tarn_detail {

bool load_stripped(lua_State *L, const char *text, size_t len, const char *name, int base)
{
  if (luaL_loadbuffer(L, text, len, name) != 0) {
    lua_settop(L, base);
    return false;
  }
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.dump");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, base);
    return false;
  }
  lua_insert(L, -2);
  lua_pushboolean(L, 1);
  if (lua_pcall(L, 2, 1, 0) != 0 || !lua_isstring(L, -1)) {
    lua_settop(L, base);
    return false;
  }
  size_t blen = 0;
  const char *bytes = lua_tolstring(L, -1, &blen);
  if (luaL_loadbuffer(L, bytes, blen, name) != 0) {
    lua_settop(L, base);
    return false;
  }
  return true;
}

bool push_generated_env(lua_State *L, int base)
{
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.type");
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.select");
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.pcall");
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.error");
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "ffi");
  if (lua_type(L, -1) != LUA_TTABLE && lua_type(L, -2) == LUA_TTABLE) {
    /* what require("ffi") does the first time */
    lua_pop(L, 1);
#if ROZUZ_LUA_STEPPERS
    lua_pushcfunction(L, luaopen_ffi);
#else
    lua_pushnil(L);
#endif
    lua_pushstring(L, "ffi");
    if (lua_pcall(L, 1, 1, 0) != 0) {
      lua_settop(L, base);
      return false;
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "ffi");
  }
  lua_remove(L, -2);
  bool saved = lua_type(L, -1) == LUA_TTABLE;
  for (int i = 2; i <= 5; ++i)
    saved = saved && lua_type(L, -i) == LUA_TFUNCTION;
  if (!saved) {
    lua_settop(L, base);
    return false;
  }
  return true;
}

int lua_stepper_method(const tarn_model *m, const gsl_odeiv_step_type *type, bool with_error)
{
  if (!ROZUZ_LUA_STEPPERS || !type || m->var_len < 1)
    return -1;
  const tarn_traj_stepper *s = tarn_traj_stepper_of(type);
  for (int i = 0; s && i < N_METHODS; ++i)
    if (std::strcmp(METHODS[i]->name, s->name) == 0 && (!m->forced || CLOCKS[i])) {
      /* the lean rk4 has no error estimate for error-controlled steps to read */
      const int k = i == RK4_INDEX && !with_error && !tarn_model_may_draw(m) ? RK4_LEAN_INDEX : i;
      return fits(k, m->par_len, m->var_len) ? k : -1;
    }
  return -1;
}

int lua_stepper_evaluations(int method)
{
  if (method < 0 || method >= N_METHODS)
    return 0;
  const Shape *made = shape(method);
  return made ? made->evaluations : 0;
}

std::string lua_stepper_source(const char *name, int np, int nv, bool forced, bool adaptive)
{
  for (int i = 0; i < N_METHODS; ++i)
    if (std::strcmp(METHODS[i]->name, name) == 0) {
      const Clock *clock = forced ? CLOCKS[i] : nullptr;
      if (forced && !clock)
        return std::string();
      return adaptive ? generate_adaptive(*METHODS[i], clock, np, nv)
                      : generate(*METHODS[i], clock, np, nv);
    }
  return std::string();
}

/* The checks every batch makes before it enters Lua: 0 to go on, else the
 * batch's code. */
static int usable(tarn_model *m, int method)
{
  if (method < 0 || method >= N_METHODS || !METHODS[method] || (m->forced && !CLOCKS[method]))
    return -1;
  if (interrupt_pending()) {
    interrupted(m);
    return 5;
  }
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (rp->broken && ensure_usable(m) != TARN_OK)
    return 5;
  return 0;
}

int lua_stepper_run(tarn_model *m, int method, const double *par, double h, double t0,
                    int64_t k0, double *var, double *yerr, int64_t n, double *states,
                    int64_t ss, int64_t sv, int64_t *done)
{
  *done = 0;
  if (method < 0 || method >= N_METHODS || !METHODS[method] || (m->forced && !CLOCKS[method]))
    return -1;
  if (n <= 0)
    return 0;
  if (const int refused = usable(m, method))
    return refused;
  /* the number of good steps, written by the Lua code after each one */
  double io[1] = {0};
  Batch batch{};
  batch.key = KEYS[method];
  batch.n = n;
  batch.states = states;
  batch.var = var;
  batch.yerr = yerr;
  batch.io = io;
  batch.ss = ss;
  batch.sv = sv;
  batch.h = h;
  batch.t0 = t0;
  batch.k0 = k0;
  const int code = run_made(m, method, par, batch, false);
  *done = static_cast<int64_t>(io[0]);
  return code;
}

const char *lua_stepper_clock(const char *name, const char *const **times, int *count)
{
  for (int i = 0; i < N_METHODS; ++i)
    if (CLOCKS[i] && std::strcmp(METHODS[i]->name, name) == 0) {
      *times = CLOCKS[i]->times;
      *count = CLOCKS[i]->count;
      return CLOCKS[i]->step;
    }
  return nullptr;
}

int lua_adaptive_run(tarn_model *m, int method, const double *par, int64_t n,
                     int (*control)(double *), double *trial, double *yerr, double *accepted,
                     double *io)
{
  if (method >= RK4_LEAN_INDEX)
    return -1;
  if (n <= 0)
    return 0;
  if (const int refused = usable(m, method))
    return refused;
  Batch batch{};
  batch.key = ADAPTIVE_KEYS[method];
  batch.n = n;
  batch.control = control;
  batch.trial = trial;
  batch.yerr = yerr;
  batch.accepted = accepted;
  batch.io = io;
  return run_made(m, method, par, batch, true);
}

} // namespace tarn_detail
