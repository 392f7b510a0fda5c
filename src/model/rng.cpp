/* Script random numbers: a Tausworthe generator (gsl_rng_taus) per model. */
#include "rng.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <gsl/gsl_randist.h>
#include <lua.hpp>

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

template <double (*draw)(const gsl_rng *)>
int draw0(lua_State *L)
{
  gsl_rng *r = fetch(L);
  if (!r)
    return 0;
  lua_pushnumber(L, draw(r));
  return 1;
}

template <double (*draw)(const gsl_rng *, double)>
int draw1(lua_State *L)
{
  gsl_rng *r = fetch(L);
  if (!r)
    return 0;
  double a = lua_tonumber(L, 1);
  lua_pushnumber(L, draw(r, a));
  return 1;
}

template <double (*draw)(const gsl_rng *, double, double)>
int draw2(lua_State *L)
{
  gsl_rng *r = fetch(L);
  if (!r)
    return 0;
  double a = lua_tonumber(L, 1);
  double b = lua_tonumber(L, 2);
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
  for (const luaL_Reg &fn : script_functions) {
    lua_pushcclosure(L, fn.func, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, fn.name);
  }
  return 0;
}

void freeGslRng(lua_State *L)
{
  gsl_rng *r = fetch(L);
  if (r)
    gsl_rng_free(r);
}

gsl_rng *getGslRngState(lua_State *L) { return fetch(L); }

int setGslRngSeed(lua_State *L)
{
  gsl_rng *r = fetch(L);
  double s = lua_tonumber(L, 1);
  if (r)
    gsl_rng_set(r, seed_from_number(s));
  return 0;
}

int getGslRngRunif(lua_State *L) { return draw0<gsl_rng_uniform>(L); }
int getGslRngRnorm(lua_State *L) { return draw0<std_gaussian>(L); }
int getGslRngRpois(lua_State *L) { return draw1<poisson>(L); }
int getGslRngLaplace(lua_State *L) { return draw1<gsl_ran_laplace>(L); }
int getGslRngExponential(lua_State *L) { return draw1<gsl_ran_exponential>(L); }
int getGslRngBeta(lua_State *L) { return draw2<gsl_ran_beta>(L); }
int getGslRngLognormal(lua_State *L) { return draw2<gsl_ran_lognormal>(L); }
int getGslRngLogistic(lua_State *L) { return draw1<gsl_ran_logistic>(L); }
int getGslRngPareto(lua_State *L) { return draw2<gsl_ran_pareto>(L); }

} // extern "C"
