/* Script random numbers: a Tausworthe generator (gsl_rng_taus) per model. */
#include "rng.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gsl/gsl_randist.h>
#include <lua.hpp>

#include "lua_sources.h"

namespace {

const char RNG_KEY[] = "gslRngState";

gsl_rng *fetch(lua_State *L)
{
  lua_pushstring(L, RNG_KEY);
  lua_gettable(L, LUA_REGISTRYINDEX);
  gsl_rng *r = static_cast<gsl_rng *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return r;
}

/* gsl_rng_alloc reports a failed allocation through GSL's error handler,
 * which aborts the process; this builds the same record without that path. */
gsl_rng *new_taus()
{
  gsl_rng *r = static_cast<gsl_rng *>(std::malloc(sizeof(gsl_rng)));
  if (!r)
    return nullptr;
  r->state = std::calloc(1, gsl_rng_taus->size);
  if (!r->state) {
    std::free(r);
    return nullptr;
  }
  r->type = gsl_rng_taus;
  gsl_rng_set(r, gsl_rng_default_seed);
  return r;
}

/* Truncate toward zero into the 32-bit range; NaN seeds 0. */
unsigned long seed_from_number(double s)
{
  int32_t v;
  if (std::isnan(s))
    v = 0;
  else if (s >= 2147483647.0)
    v = INT32_MAX;
  else if (s <= -2147483648.0)
    v = INT32_MIN;
  else
    v = static_cast<int32_t>(s);
  return static_cast<unsigned long>(static_cast<uint32_t>(v));
}

/* The generator's slot: a userdata that the drawing functions hold as their
 * upvalue, so that a draw finds the generator without a registry lookup;
 * freeGslRng empties it, and the userdata goes only with the state, after
 * the last finalizer. */
const char SLOT_KEY = 0; /* its address is the registry key */

gsl_rng *draw_rng(lua_State *L)
{
  gsl_rng **slot = static_cast<gsl_rng **>(lua_touserdata(L, lua_upvalueindex(1)));
  return slot ? *slot : fetch(L);
}

void empty_slot(lua_State *L)
{
  lua_pushlightuserdata(L, const_cast<char *>(&SLOT_KEY));
  lua_rawget(L, LUA_REGISTRYINDEX);
  gsl_rng **slot = static_cast<gsl_rng **>(lua_touserdata(L, -1));
  if (slot)
    *slot = nullptr;
  lua_pop(L, 1);
}

template <double (*draw)(const gsl_rng *)>
int draw0(lua_State *L)
{
  gsl_rng *r = draw_rng(L);
  if (!r)
    return 0;
  lua_pushnumber(L, draw(r));
  return 1;
}

/* Where a distribution's parameter has a meaning, and where GSL's algorithm
 * finishes.  Outside it the draw is a Lua error that names the function and
 * the argument: GSL would loop for ever (a Poisson mean of 1e300), recurse
 * until the C stack is gone (a beta shape of -1e300) or return nonsense. */
struct Domain {
  const char *name;   /* the argument's name in the message */
  double lo, hi;      /* closed range */
  bool open_lo;       /* lo itself excluded */
};

constexpr double INF = HUGE_VAL;
/* gsl_ran_poisson works with unsigned ints: above this its draws overflow
 * and its reduction loop does not end */
constexpr double POISSON_MAX = 4e9;

/* The position of the nearest script line on the call stack, as Lua puts it
 * in front of errors raised in the script; after a tail call there may be
 * none, and the bare chunk prefix keeps the message's length rule intact. */
void push_script_position(lua_State *L)
{
  lua_Debug ar;
  for (int level = 1; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
      luaL_where(L, level);
      return;
    }
  }
  lua_pushliteral(L, "[string \"\"]:");
}

double checked_arg(lua_State *L, int pos, const char *fn, const Domain &d)
{
  const double v = lua_tonumber(L, pos);
  const bool ok = std::isfinite(v) && (d.open_lo ? v > d.lo : v >= d.lo) && v <= d.hi;
  if (!ok) {
    const char *range = d.hi < INF ? "finite number between %g and %g" :
                        d.open_lo ? (d.lo == -INF ? "finite number" : "finite number above %g")
                                  : "finite number of at least %g";
    char want[96];
    std::snprintf(want, sizeof want, range, d.lo, d.hi);
    /* read before the position is pushed, which a missing argument's index
     * would then name */
    const char *got = lua_isnumber(L, pos) ? lua_tostring(L, pos) : luaL_typename(L, pos);
    push_script_position(L);
    lua_pushfstring(L, "%s: '%s' must be a %s, not %s", fn, d.name, want, got);
    lua_concat(L, 2);
    lua_error(L);
  }
  return v;
}

constexpr Domain SCALE(const char *name) { return {name, 0, INF, false}; }
constexpr Domain SHAPE(const char *name) { return {name, 0, INF, true}; }
constexpr Domain ANY_REAL(const char *name) { return {name, -INF, INF, true}; }

template <double (*draw)(const gsl_rng *, double)>
int draw1(lua_State *L, const char *fn, const Domain &d)
{
  gsl_rng *r = draw_rng(L);
  if (!r)
    return 0;
  double a = checked_arg(L, 1, fn, d);
  lua_pushnumber(L, draw(r, a));
  return 1;
}

template <double (*draw)(const gsl_rng *, double, double)>
int draw2(lua_State *L, const char *fn, const Domain &da, const Domain &db)
{
  gsl_rng *r = draw_rng(L);
  if (!r)
    return 0;
  double a = checked_arg(L, 1, fn, da);
  double b = checked_arg(L, 2, fn, db);
  lua_pushnumber(L, draw(r, a, b));
  return 1;
}

double std_gaussian(const gsl_rng *r) { return gsl_ran_gaussian(r, 1.0); }
double poisson(const gsl_rng *r, double mu) { return static_cast<double>(gsl_ran_poisson(r, mu)); }

const luaL_Reg script_functions[] = {
  {"setSeed", setGslRngSeed},
  {"runif", getGslRngRunif},
  {"rnorm", getGslRngRnorm},
  {"rpois", getGslRngRpois},
  {"rlaplace", getGslRngLaplace},
  {"rexponential", getGslRngExponential},
  {"rbeta", getGslRngBeta},
  {"rlognormal", getGslRngLognormal},
  {"rlogistic", getGslRngLogistic},
  {"rpareto", getGslRngPareto},
};

#ifdef LUAJIT_VERSION
/* Under LuaJIT the drawing globals are Lua functions that call GSL through
 * the FFI, so that a compiled loop around a noisy map stays one trace; a C
 * function in the loop breaks it.  Same generator, same GSL calls, so the
 * same draws.  An argument the domain refuses, a missing one, a string, or
 * no generator (finalizers at close) goes to the C function, whose error and
 * message are those of a direct call.  The generator is read each time from
 * a slot that freeGslRng empties.  The functions carry no line information:
 * the position in a message is then the script's, as from C.  The Lua is
 * src/lua/rng_draws.lua.
 *
 * The FFI calls these; their domains were checked in Lua, as checked_arg
 * would. */
double ffi_uniform(void *r) { return gsl_rng_uniform(static_cast<gsl_rng *>(r)); }
double ffi_gaussian(void *r) { return std_gaussian(static_cast<gsl_rng *>(r)); }
double ffi_poisson(void *r, double mu) { return poisson(static_cast<gsl_rng *>(r), mu); }
double ffi_laplace(void *r, double a) { return gsl_ran_laplace(static_cast<gsl_rng *>(r), a); }
double ffi_exponential(void *r, double mu)
{
  return gsl_ran_exponential(static_cast<gsl_rng *>(r), mu);
}
double ffi_logistic(void *r, double a) { return gsl_ran_logistic(static_cast<gsl_rng *>(r), a); }
double ffi_beta(void *r, double a, double b) { return gsl_ran_beta(static_cast<gsl_rng *>(r), a, b); }
double ffi_lognormal(void *r, double z, double s)
{
  return gsl_ran_lognormal(static_cast<gsl_rng *>(r), z, s);
}
double ffi_pareto(void *r, double a, double b)
{
  return gsl_ran_pareto(static_cast<gsl_rng *>(r), a, b);
}

/* Published once, then read without a lock; never freed. */
std::atomic<const std::string *> ffi_draws_bytecode{nullptr};

void keep_bytecode(const char *code, size_t len)
{
  try {
    const std::string *mine = new std::string(code, len);
    const std::string *none = nullptr;
    if (!ffi_draws_bytecode.compare_exchange_strong(none, mine, std::memory_order_acq_rel))
      delete mine;
  } catch (const std::bad_alloc &) {
    /* made again by the next load */
  }
}

struct FfiDraw {
  const char *name;
  void *address;
};

/* Replaces the drawing globals by their FFI versions; on any failure the C
 * ones stay, which draw the same numbers. */
void install_ffi_draws(lua_State *L)
{
  const FfiDraw draws[] = {
    {"runif", reinterpret_cast<void *>(ffi_uniform)},
    {"rnorm", reinterpret_cast<void *>(ffi_gaussian)},
    {"rpois", reinterpret_cast<void *>(ffi_poisson)},
    {"rlaplace", reinterpret_cast<void *>(ffi_laplace)},
    {"rexponential", reinterpret_cast<void *>(ffi_exponential)},
    {"rlogistic", reinterpret_cast<void *>(ffi_logistic)},
    {"rbeta", reinterpret_cast<void *>(ffi_beta)},
    {"rlognormal", reinterpret_cast<void *>(ffi_lognormal)},
    {"rpareto", reinterpret_cast<void *>(ffi_pareto)},
  };
  const int base = lua_gettop(L);
  lua_pushlightuserdata(L, const_cast<char *>(&SLOT_KEY));
  lua_rawget(L, LUA_REGISTRYINDEX);
  const int ud = lua_gettop(L);
  lua_getglobal(L, "require");
  lua_pushliteral(L, "ffi");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    lua_settop(L, base);
    return;
  }
  const int ffi = lua_gettop(L);
  /* stripped, so that no line of it shows in a message; the bytecode made
   * by the first load of the process serves every later one (parsing the
   * source costs a good part of a load) */
  const std::string *made = ffi_draws_bytecode.load(std::memory_order_acquire);
  if (made) {
    if (luaL_loadbuffer(L, made->data(), made->size(), "=") != 0) {
      lua_settop(L, base);
      return;
    }
  } else {
    if (luaL_loadbuffer(L, tarn_lua::rng_draws, sizeof tarn_lua::rng_draws - 1, "=") != 0) {
      lua_settop(L, base);
      return;
    }
    const int chunk = lua_gettop(L);
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    lua_pushvalue(L, chunk);
    lua_pushboolean(L, 1);
    size_t len = 0;
    const char *code = nullptr;
    if (lua_pcall(L, 2, 1, 0) != 0 || !(code = lua_tolstring(L, -1, &len)) ||
        luaL_loadbuffer(L, code, len, "=") != 0) {
      lua_settop(L, base);
      return;
    }
    keep_bytecode(code, len);
  }
  lua_pushvalue(L, ffi);
  lua_pushvalue(L, ud);
  lua_newtable(L);
  lua_newtable(L);
  for (const FfiDraw &d : draws) {
    lua_getglobal(L, d.name);
    lua_setfield(L, -3, d.name);
    lua_pushlightuserdata(L, d.address);
    lua_setfield(L, -2, d.name);
  }
  if (lua_pcall(L, 4, 1, 0) == 0 && lua_type(L, -1) == LUA_TTABLE) {
    for (const FfiDraw &d : draws) {
      lua_getfield(L, -1, d.name);
      if (lua_type(L, -1) == LUA_TFUNCTION)
        lua_setglobal(L, d.name);
      else
        lua_pop(L, 1);
    }
  }
  lua_settop(L, base);
}

#endif

} // namespace

extern "C" {

int initGslRng(lua_State *L)
{
  gsl_rng *r = new_taus();
  if (!r)
    return 1;
  lua_pushstring(L, RNG_KEY);
  lua_pushlightuserdata(L, r);
  lua_settable(L, LUA_REGISTRYINDEX);
  gsl_rng **slot = static_cast<gsl_rng **>(lua_newuserdata(L, sizeof(gsl_rng *)));
  *slot = r;
  lua_pushlightuserdata(L, const_cast<char *>(&SLOT_KEY));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  for (const luaL_Reg &fn : script_functions) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, fn.func, 1);
    lua_setfield(L, LUA_GLOBALSINDEX, fn.name);
  }
  lua_pop(L, 1);
#ifdef LUAJIT_VERSION
  install_ffi_draws(L);
#endif
  return 0;
}

void freeGslRng(lua_State *L)
{
  gsl_rng *r = fetch(L);
  if (!r)
    return;
  empty_slot(L);
  /* Finalizers that run when the state is closed may still draw: they must
   * find no generator rather than a freed one. */
  lua_pushstring(L, RNG_KEY);
  lua_pushnil(L);
  lua_settable(L, LUA_REGISTRYINDEX);
  gsl_rng_free(r);
}

gsl_rng *getGslRngState(lua_State *L) { return fetch(L); }

int setGslRngSeed(lua_State *L)
{
  gsl_rng *r = draw_rng(L);
  double s = lua_tonumber(L, 1);
  if (r)
    gsl_rng_set(r, seed_from_number(s));
  return 0;
}

int getGslRngRunif(lua_State *L) { return draw0<gsl_rng_uniform>(L); }
int getGslRngRnorm(lua_State *L) { return draw0<std_gaussian>(L); }
int getGslRngRpois(lua_State *L)
{
  return draw1<poisson>(L, "rpois", {"mu", 0, POISSON_MAX, false});
}
int getGslRngLaplace(lua_State *L) { return draw1<gsl_ran_laplace>(L, "rlaplace", SCALE("a")); }
int getGslRngExponential(lua_State *L)
{
  return draw1<gsl_ran_exponential>(L, "rexponential", SCALE("mu"));
}
int getGslRngBeta(lua_State *L) { return draw2<gsl_ran_beta>(L, "rbeta", SHAPE("a"), SHAPE("b")); }
int getGslRngLognormal(lua_State *L)
{
  return draw2<gsl_ran_lognormal>(L, "rlognormal", ANY_REAL("zeta"), SCALE("sigma"));
}
int getGslRngLogistic(lua_State *L) { return draw1<gsl_ran_logistic>(L, "rlogistic", SCALE("a")); }
int getGslRngPareto(lua_State *L)
{
  return draw2<gsl_ran_pareto>(L, "rpareto", SHAPE("a"), SCALE("b"));
}

} // extern "C"
