/* Evaluating a model's Lua functions f, g, Jf and Jg, and forward differences. */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "autodiff.h"
#include "iterate.h"
#include "ops.h"
#include "recovery.h"
#include "rng.h"

namespace {

enum Which { F = 0, G = 1, JF = 2, JG = 3 };

void set_message(tarn_model *m, const char *text)
{
  std::strncpy(m->error_message, text, TARN_ERROR_MESSAGE_SIZE - 1);
  m->error_message[TARN_ERROR_MESSAGE_SIZE - 1] = '\0';
}

void wrong_count(tarn_model *m, int which, int got, int want)
{
  const char *name = tarn_detail::FUNCTION_NAMES[which];
  if (which <= G)
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "%s returned %d value%s, not %d (one per variable)", name, got,
                  got == 1 ? "" : "s", want);
  else
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "%s returned %d value%s, not %d (the %d x %d entries, row by row)", name, got,
                  got == 1 ? "" : "s", want, m->var_len, m->var_len);
}

/* Call global `which` with the parameters then the state as arguments and
 * store its nres numeric results.  The hot path of every analysis: nothing
 * is allocated, the interned name comes from the registry, and the results
 * are read in place with one settop at the end.  A panic, or a fault that
 * tarn_model_fault_recover() turns back, lands in this frame, so it holds
 * only raw pointers and plain values; while Lua runs, the call is marked as
 * this thread's running one. */
tarn_status call_function(tarn_model *m, int which, const double *par, const double *var,
                          double *res, int nres, const char *name = nullptr)
{
  if (tarn_detail::interrupt_pending())
    return tarn_detail::interrupted(m);
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (rp->broken) {
    const tarn_status usable = tarn_detail::ensure_usable(m);
    if (usable != TARN_OK)
      return usable;
    rp = static_cast<tarn_recovery *>(m->recovery);
  }
  lua_State *L = m->L;
  if (TARN_ARM(rp)) {
    tarn_detail::active_call = nullptr;
    if (rp->broken == TARN_BROKEN_INTERRUPT)
      return tarn_detail::interrupted(m);
    return rp->broken == TARN_BROKEN_FAULT ? tarn_detail::broken_status(m)
                                           : TARN_E_INCONSISTENT_STATE;
  }
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);

  tarn_status st = TARN_OK;
  /* Room for the function and its arguments, then for its results. */
  const int npar = m->par_len, nvar = m->var_len;
  const int forced = m->forced ? 1 : 0;
  const int nargs = forced + npar + nvar;
  const int need = nres > nargs + 1 ? nres : nargs + 1;
  if (!lua_checkstack(L, need)) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "stack overflow (%d Lua stack slots needed to call '%s')", need,
                  name ? name : tarn_detail::FUNCTION_NAMES[which]);
    tarn_detail::active_call = nullptr;
    return TARN_E_LUA_RUNTIME;
  }

  const int base = lua_gettop(L);
  if (name) {
    lua_getfield(L, LUA_GLOBALSINDEX, name);
    if (!lua_isfunction(L, -1)) {
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "the script has no function '%s' (the global is %s)", name,
                    lua_typename(L, lua_type(L, -1)));
      lua_settop(L, base);
      tarn_detail::active_call = nullptr;
      return TARN_E_LUA_RUNTIME;
    }
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, rp->key[which]);
    lua_gettable(L, LUA_GLOBALSINDEX);
  }
  if (forced)
    lua_pushnumber(L, m->clock);
  for (int i = 0; i < npar; ++i)
    lua_pushnumber(L, par[i]);
  for (int i = 0; i < nvar; ++i)
    lua_pushnumber(L, var[i]);

  /* All results, so that a wrong count is an error rather than padded or cut. */
  const int rc = lua_pcall(L, nargs, LUA_MULTRET, 0);
  if (rc != 0 && tarn_detail::interrupt_pending()) {
    st = tarn_detail::interrupted(m);
  } else if (rc != 0) {
    tarn_detail::copy_lua_message(m);
    st = rc == LUA_ERRRUN ? TARN_E_LUA_RUNTIME
       : rc == LUA_ERRMEM ? TARN_E_MEMORY
                          : TARN_E_INCONSISTENT_STATE;
  } else if (name && lua_gettop(L) - base != nres) {
    const int got = lua_gettop(L) - base;
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s returned %d value%s, not %d",
                  name, got, got == 1 ? "" : "s", nres);
    st = TARN_E_LUA_RUNTIME;
  } else {
    st = tarn_detail::take_results(m, which, base, lua_gettop(L) - base, res, nres);
  }
  lua_settop(L, base);
  tarn_detail::active_call = nullptr;
  return st;
}

} // namespace

namespace tarn_detail {

tarn_status take_results(tarn_model *m, int which, int base, int got, double *res, int nres)
{
  if (got != nres) {
    wrong_count(m, which, got, nres);
    return TARN_E_LUA_RUNTIME;
  }
  lua_State *L = m->L;
  /* Last result first, as if popping: a failure leaves the elements below
   * the first non-number untouched. */
  for (int k = nres - 1; k >= 0; --k) {
    const int idx = base + 1 + k;
    /* lua_tonumber gives 0 for a non-number, so only a 0 needs the test */
    const double v = lua_tonumber(L, idx);
    if (v == 0 && !lua_isnumber(L, idx)) {
      set_message(m, which <= G ? "non numeric function result" : "non numeric matrix result");
      return TARN_E_LUA_RUNTIME;
    }
    res[k] = v;
  }
  return TARN_OK;
}

} // namespace tarn_detail

namespace {

/* n * n results; more than an int counts is more than Lua returns anyway. */
int jacobian_size(const tarn_model *m)
{
  const long long n = m->var_len;
  return n * n > INT32_MAX ? INT32_MAX : static_cast<int>(n * n);
}

/* The operations of a script model. */

tarn_status script_f(tarn_model *m, const double *par, const double *var, double *out)
{
  return call_function(m, F, par, var, out, m->var_len);
}

tarn_status script_g(tarn_model *m, const double *par, const double *var, double *out)
{
  return call_function(m, G, par, var, out, m->var_len);
}

/* A model without Jf gets the automatic Jacobian, or differences. */
tarn_status script_Jf(tarn_model *m, const double *par, const double *var, double *jac)
{
  if (!m->has_Jf)
    return tarn_detail::jacobian_without_script(m, par, var, jac);
  return call_function(m, JF, par, var, jac, jacobian_size(m));
}

tarn_status script_Jg(tarn_model *m, const double *par, const double *var, double *jac)
{
  return call_function(m, JG, par, var, jac, jacobian_size(m));
}

/* Every evaluation of one Jacobian draws the same random numbers: the
 * model's generator is set back before each perturbed evaluation, so the
 * differences are those of one realisation of a stochastic map, not of the
 * noise.  Afterwards the generator is where one evaluation of f at var
 * leaves it. */
tarn_status script_NumJf(tarn_model *m, const double *par, const double *var, double *jac,
                         double *f_base, double *var_step, double *f_step)
{
  const int n = m->var_len;
  /* The generator is fetched once, under its own recovery point: the calls
   * below arm theirs, after which no Lua call may happen in this frame. */
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (rp->broken)
    return tarn_detail::broken_status(m);
  if (TARN_ARM(rp))
    return TARN_E_INCONSISTENT_STATE;
  lua_atpanic(m->L, tarn_detail::model_panic);
  gsl_rng *r = getGslRngState(m->L);
  /* gsl_rng_taus keeps 24 bytes of state; room for any of GSL's small ones */
  unsigned char before[64], after[64];
  const size_t size = r ? r->type->size : 0;
  if (size > sizeof before)
    r = nullptr;
  if (r)
    std::memcpy(before, r->state, size);

  tarn_status st = call_function(m, F, par, var, f_base, n);
  if (st != TARN_OK)
    return st;
  if (r)
    std::memcpy(after, r->state, size);
  /* sqrt(DBL_EPSILON), relative above 1; the test is on the signed value */
  const double root_eps = 1.4901161193847656e-08;
  for (int i = 0; i < n; ++i) {
    std::memcpy(var_step, var, static_cast<size_t>(n) * sizeof(double));
    const double x = var[i];
    const double h = x < 1.0 ? root_eps : x * root_eps;
    var_step[i] = x + h;
    if (r)
      std::memcpy(r->state, before, size);
    st = call_function(m, F, par, var_step, f_step, n);
    if (st != TARN_OK)
      break;
    for (int j = 0; j < n; ++j)
      jac[j * n + i] = (f_step[j] - f_base[j]) / h;
  }
  if (r)
    std::memcpy(r->state, after, size);
  return st;
}

tarn_status script_seed(tarn_model *m, int seed)
{
  const tarn_status usable = tarn_detail::ensure_usable(m);
  if (usable != TARN_OK)
    return usable;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (TARN_ARM(rp))
    return TARN_E_INCONSISTENT_STATE;
  lua_atpanic(m->L, tarn_detail::model_panic);
  gsl_rng *r = getGslRngState(m->L);
  if (r)
    gsl_rng_set(r, static_cast<unsigned long>(static_cast<uint32_t>(seed)));
  return TARN_OK;
}

/* the script model's record is all tarn_model_free frees */
void script_release(tarn_model *) {}

} // namespace

namespace tarn_detail {

const tarn_model_ops script_ops = {"script model", script_f,    script_g,   script_Jf,
                                   script_Jg,      script_NumJf, script_seed, script_copy,
                                   script_release, 1};

} // namespace tarn_detail

extern "C" {

tarn_status tarn_model_f(tarn_model *m, const double *par, const double *var, double *out)
{
  return m->ops->f(m, par, var, out);
}

tarn_status tarn_model_g(tarn_model *m, const double *par, const double *var, double *out)
{
  return m->ops->g(m, par, var, out);
}

tarn_status tarn_model_Jf(tarn_model *m, const double *par, const double *var, double *jac)
{
  return m->ops->Jf(m, par, var, jac);
}

tarn_status tarn_model_Jg(tarn_model *m, const double *par, const double *var, double *jac)
{
  return m->ops->Jg(m, par, var, jac);
}

tarn_status tarn_model_NumJf(tarn_model *m, const double *par, const double *var, double *jac,
                             double *f_base, double *var_step, double *f_step)
{
  return m->ops->NumJf(m, par, var, jac, f_base, var_step, f_step);
}

tarn_status tarn_model_call(tarn_model *m, const char *name, const double *par,
                            const double *var, double *out, int nres)
{
  if (!m->ops->lua_f || !name || nres < 0)
    return TARN_E_ALGORITHM;
  return call_function(m, F, par, var, out, nres, name);
}

tarn_status tarn_model_setGslRngSeed(tarn_model *m, int seed)
{
  return m->ops->seed(m, seed);
}

} // extern "C"
