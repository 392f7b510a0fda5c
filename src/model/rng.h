/*
 * The random-number generator every model script gets: one gsl_rng_taus per
 * Lua state, kept as a light userdata under "gslRngState" in the registry, and
 * the Lua globals setSeed, runif, rnorm, rpois, rlaplace, rexponential, rbeta,
 * rlognormal, rlogistic and rpareto that draw from it.
 */
#ifndef ROZUZ_MODEL_RNG_H
#define ROZUZ_MODEL_RNG_H

#include <gsl/gsl_rng.h>

struct lua_State;

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or 1 when the generator cannot be created. */
int initGslRng(struct lua_State *L);
void freeGslRng(struct lua_State *L);
gsl_rng *getGslRngState(struct lua_State *L);

/* Lua C functions behind the script globals. */
int setGslRngSeed(struct lua_State *L);
int getGslRngRunif(struct lua_State *L);
int getGslRngRnorm(struct lua_State *L);
int getGslRngRpois(struct lua_State *L);
int getGslRngLaplace(struct lua_State *L);
int getGslRngExponential(struct lua_State *L);
int getGslRngBeta(struct lua_State *L);
int getGslRngLognormal(struct lua_State *L);
int getGslRngLogistic(struct lua_State *L);
int getGslRngPareto(struct lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
