/*
 * Forward-mode automatic differentiation of a model's f (dual numbers, as
 * in Griewank and Walther, Evaluating Derivatives, 2008, ch. 3), and the
 * choice of a Jacobian for a model: Jf, else dual numbers, else forward
 * differences.
 */
#include "autodiff.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "autodiff_kit.h"
#include "ops.h"
#include "recovery.h"
#include "rng.h"

namespace {

/* Up to this many variables, under LuaJIT, the driver is spelled out for
 * the model's sizes and writes its results into the state's memory through
 * an FFI pointer (measured: faster for small models; the general driver and
 * a Lua table are faster above). */
#ifdef LUAJIT_VERSION
constexpr int FFI_OUT_MAX = 3;
#else
constexpr int FFI_OUT_MAX = 0;
#endif

/* Under LuaJIT a dual is a struct made by a call with one argument per
 * partial, and a Lua function has at most 250 slots: above this many
 * variables the duals cannot be compiled, and the Jacobian is by
 * differences.  Lua 5.1's duals are tables, of any size. */
#ifdef LUAJIT_VERSION
constexpr int32_t AUTO_MAX_VARIABLES = 200;
#else
constexpr int32_t AUTO_MAX_VARIABLES = INT32_MAX;
#endif

/* Registry keys (their addresses). */
const char STATE_KEY = 0;  /* the AutoState, a full userdata */
const char DRIVER_KEY = 0; /* the driver function */
const char SAFE_DRIVER_KEY = 0; /* the careful one: exact zeros where a slope is infinite */
const char OUT_KEY = 0;    /* the table the driver writes */

/* Per Lua state, so that a state reloaded after an interrupt starts again.
 * A plain record in Lua's memory: nothing to destroy, freed with the state. */
struct AutoState {
  int32_t n;
  int32_t built;   /* 0 not yet, 1 ready, -1 the dual world could not be made */
  int32_t refused; /* reason holds why the last refusal happened */
  int64_t counts[2];
  char reason[TARN_ERROR_MESSAGE_SIZE];
  double work[1];  /* 3 n: f_base, var_step, f_step of tarn_model_Jf's fallback;
                      then n + n * n: what the driver writes under LuaJIT */
};

void push_key(lua_State *L, const char *key) { lua_pushlightuserdata(L, const_cast<char *>(key)); }

AutoState *find_state(lua_State *L)
{
  push_key(L, &STATE_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto *s = static_cast<AutoState *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return s;
}

/* lua_cpcall bodies: Lua errors unwind them, so they hold plain values only. */
int create_state(lua_State *L)
{
  const auto *m = static_cast<const tarn_model *>(lua_touserdata(L, 1));
  const size_t n = static_cast<size_t>(m->var_len);
  if (n > (size_t{1} << 24))
    return luaL_error(L, "too many variables");
  const size_t bytes = offsetof(AutoState, work) + (4 * n + n * n + 1) * sizeof(double);
  push_key(L, &STATE_KEY);
  auto *s = static_cast<AutoState *>(lua_newuserdata(L, bytes));
  std::memset(s, 0, bytes);
  s->n = m->var_len;
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

void set_reason(AutoState *s, const char *prefix, const char *text)
{
  std::snprintf(s->reason, sizeof s->reason, "%s%s", prefix, text ? text : "");
}

/* Compiles the script once more and runs the kit on it; a failure of the
 * script or the kit is stored as the reason, not raised. */
int build_body(lua_State *L)
{
  auto *m = static_cast<tarn_model *>(lua_touserdata(L, 1));
  AutoState *s = find_state(L);
  lua_settop(L, 0);
  s->built = -1;
  if (m->var_len > AUTO_MAX_VARIABLES) {
    std::snprintf(s->reason, sizeof s->reason,
                  "the model's %d variables are too many for the automatic Jacobian, which "
                  "takes at most %d under LuaJIT",
                  m->var_len, AUTO_MAX_VARIABLES);
    return 0;
  }
  set_reason(s, "the dual numbers could not be set up (out of memory)", "");
  if (luaL_loadbuffer(L, tarn_detail::AUTODIFF_KIT, sizeof tarn_detail::AUTODIFF_KIT - 1,
                      "=rozuz autodiff") != 0) {
    set_reason(s, "the automatic Jacobian's own code did not compile: ", lua_tostring(L, -1));
    return 0;
  }
  lua_pushinteger(L, m->var_len);
  lua_pushinteger(L, m->par_len);
  if (!m->buffer || luaL_loadbuffer(L, m->buffer, static_cast<size_t>(m->buflen), "") != 0) {
    set_reason(s, "the script could not be compiled again for dual numbers", "");
    return 0;
  }
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  /* the copies taken at load, before the script ran (every model sets `type`) */
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.type");
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.select");
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.error");
#ifdef LUAJIT_VERSION
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "ffi");
  if (lua_isnil(L, -1)) {
    /* as require('ffi') would, without the script's globals */
    lua_pop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, "_PRELOAD");
    lua_getfield(L, -1, "ffi");
    lua_remove(L, -2);
    lua_pushstring(L, "ffi");
    lua_call(L, 1, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "ffi");
  }
  lua_remove(L, -2);
#else
  lua_pushnil(L);
#endif
  lua_pushlightuserdata(L, s->work + 3 * static_cast<size_t>(m->var_len));
  lua_pushinteger(L, FFI_OUT_MAX);
  if (lua_pcall(L, 10, 3, 0) != 0) {
    set_reason(s, "with dual numbers the script's top level failed: ", lua_tostring(L, -1));
    return 0;
  }
  push_key(L, &OUT_KEY);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  push_key(L, &SAFE_DRIVER_KEY);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  push_key(L, &DRIVER_KEY);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  s->built = 1;
  return 0;
}

double pop_number(lua_State *L)
{
  const double v = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return v;
}

tarn_status landed(tarn_model *m)
{
  tarn_detail::active_call = nullptr;
  const tarn_recovery *rp = static_cast<const tarn_recovery *>(m->recovery);
  if (rp->broken == TARN_BROKEN_INTERRUPT)
    return tarn_detail::interrupted(m);
  return rp->broken == TARN_BROKEN_FAULT ? tarn_detail::broken_status(m)
                                         : TARN_E_INCONSISTENT_STATE;
}

/* The model's state, made on first use.  A panic lands in this frame. */
tarn_status state_of(tarn_model *m, AutoState **out)
{
  *out = nullptr;
  tarn_status st = tarn_detail::ensure_usable(m);
  if (st != TARN_OK)
    return st;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp))
    return landed(m);
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  AutoState *s = find_state(L);
  if (!s) {
    if (lua_cpcall(L, create_state, m) != 0) {
      lua_pop(L, 1);
      st = TARN_E_MEMORY;
    }
    s = find_state(L);
  }
  tarn_detail::active_call = nullptr;
  *out = s;
  return s ? TARN_OK : st == TARN_OK ? TARN_E_MEMORY : st;
}

/* Whether a dual value is the plain one: equal, or within what the JIT's
 * own rewriting of f (x^3 as x*x*x) can change, relative to the sizes
 * around; a branch that the duals took otherwise differs by far more. */
bool same_value(double dual, double plain, double scale)
{
  if (dual == plain || (std::isnan(dual) && std::isnan(plain)))
    return true;
  return std::fabs(dual - plain) <= 1e-12 * (std::fabs(plain) + scale);
}

/* Makes the dual world on first use.  The script's top level runs again
 * there and may seed or draw from the generator: it is set back after. */
tarn_status ensure_built(tarn_model *m, AutoState *s)
{
  if (s->built != 0)
    return TARN_OK;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp))
    return landed(m);
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  gsl_rng *r = getGslRngState(L);
  unsigned char before[64];
  const size_t size = r ? r->type->size : 0;
  if (size > sizeof before)
    r = nullptr;
  if (r)
    std::memcpy(before, r->state, size);
  const int base = lua_gettop(L);
  tarn_status st = TARN_OK;
  if (lua_cpcall(L, build_body, m) != 0)
    st = tarn_detail::interrupt_pending() ? tarn_detail::interrupted(m) : TARN_E_MEMORY;
  lua_settop(L, base);
  if (r)
    std::memcpy(r->state, before, size);
  tarn_detail::active_call = nullptr;
  return st;
}

/* One dual evaluation at var, compared with f_base, by the usual driver or
 * the careful one.  *refused tells a script the duals cannot follow from a
 * failure of the model.  A panic lands in this frame, so it holds plain
 * values only. */
tarn_status dual_call(tarn_model *m, AutoState *s, const double *par, const double *var,
                      double *jac, const double *f_base, bool *refused, bool careful)
{
  *refused = false;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp))
    return landed(m);
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  const int npar = m->par_len, n = m->var_len;
  const int base = lua_gettop(L);
  tarn_status st = TARN_OK;
  if (s->built < 0) {
    *refused = true;
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", s->reason);
    tarn_detail::active_call = nullptr;
    return TARN_E_ALGORITHM;
  }
  if (!lua_checkstack(L, npar + n + 2)) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "stack overflow (%d Lua stack slots needed to call '%s')", npar + n + 2, "f");
    tarn_detail::active_call = nullptr;
    return TARN_E_LUA_RUNTIME;
  }
  push_key(L, careful ? &SAFE_DRIVER_KEY : &DRIVER_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  for (int i = 0; i < npar; ++i)
    lua_pushnumber(L, par[i]);
  for (int i = 0; i < n; ++i)
    lua_pushnumber(L, var[i]);
  const int rc = lua_pcall(L, npar + n, 1, 0);
  if (rc != 0 && tarn_detail::interrupt_pending()) {
    st = tarn_detail::interrupted(m);
  } else if (rc == LUA_ERRMEM) {
    tarn_detail::copy_lua_message(m);
    st = TARN_E_MEMORY;
  } else if (rc != 0 || !lua_isnil(L, -1)) {
    /* the script ran as f and fails only on duals: a refusal */
    tarn_detail::copy_lua_message(m);
    char text[TARN_ERROR_MESSAGE_SIZE];
    std::snprintf(text, sizeof text, "%s", m->error_message);
    const bool compared = std::strstr(text, "attempt to compare") != nullptr;
    /* an error inside the duals' own operations: an operand that is no
     * number, where f had one */
    static const char own[] = "rozuz autodiff:";
    if (std::strncmp(text, own, sizeof own - 1) == 0)
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s",
                    "dual numbers cannot follow the script: a variable met a value that is not "
                    "a number (nil, say) in arithmetic, where f met a number (a variable used "
                    "as a table key, or given to a function that does not take dual numbers)");
    else
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "dual numbers cannot follow the script: %.900s%s", text,
                    compared ? " (under Lua 5.1 a variable can be compared with another "
                               "variable, not with a number)"
                             : "");
    *refused = true;
    st = TARN_E_ALGORITHM;
  } else {
    const double *written = s->work + 3 * static_cast<size_t>(n);
    push_key(L, &OUT_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const int out = lua_gettop(L);
    const bool direct = lua_type(L, out) != LUA_TTABLE;
#define TARN_RESULT(i) (direct ? written[(i) - 1] : (lua_rawgeti(L, out, (i)), pop_number(L)))
    double scale = 0;
    for (int i = 0; i < n; ++i) {
      scale = std::fmax(scale, std::fabs(var[i]));
      scale = std::fmax(scale, std::fabs(f_base[i]));
    }
    for (int k = 0; k < n && st == TARN_OK; ++k) {
      const double v = TARN_RESULT(k + 1);
      if (!same_value(v, f_base[k], scale)) {
        std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                      "dual numbers cannot follow the script: with them component %d of f is "
                      "%.17g, not %.17g, so they took another way through it (a variable "
                      "tested with == or used as a table key, say)",
                      k + 1, v, f_base[k]);
        *refused = true;
        st = TARN_E_ALGORITHM;
      }
    }
    const long long nn = static_cast<long long>(n) * n;
    for (long long k = 0; k < nn && st == TARN_OK; ++k)
      jac[k] = TARN_RESULT(static_cast<int>(n + k + 1));
#undef TARN_RESULT
    /* a component that overflowed has no derivative to speak of: not a
     * number, as its differences are */
    for (int k = 0; k < n && st == TARN_OK; ++k)
      if (!std::isfinite(f_base[k]))
        for (int c = 0; c < n; ++c)
          jac[static_cast<long long>(k) * n + c] = std::nan("");
  }
  lua_settop(L, base);
  tarn_detail::active_call = nullptr;
  return st;
}

bool undefined_partial(const double *jac, const double *f_base, int n)
{
  for (int k = 0; k < n; ++k)
    if (std::isfinite(f_base[k]))
      for (int c = 0; c < n; ++c)
        if (std::isnan(jac[static_cast<long long>(k) * n + c]))
          return true;
  return false;
}

/* The automatic Jacobian; *refused as above.  The generator is fetched
 * under this frame's recovery point before the calls below arm theirs;
 * after them no Lua call happens in this frame. */
tarn_status auto_jacobian(tarn_model *m, const double *par, const double *var, double *jac,
                          double *f_base, bool *refused)
{
  *refused = false;
  if (!m->ops->lua_f) {
    *refused = true;
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "a %s has no script f to differentiate", m->ops->name);
    return TARN_E_ALGORITHM;
  }
  if (m->forced) {
    *refused = true;
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s",
                  "the automatic Jacobian takes autonomous models; this one is forced");
    return TARN_E_ALGORITHM;
  }
  AutoState *s = nullptr;
  tarn_status st = state_of(m, &s);
  if (st == TARN_OK && m->var_len > 0)
    st = ensure_built(m, s);
  if (st != TARN_OK)
    return st;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (TARN_ARM(rp))
    return TARN_E_INCONSISTENT_STATE;
  lua_atpanic(m->L, tarn_detail::model_panic);
  gsl_rng *r = getGslRngState(m->L);
  unsigned char before[64], after[64];
  const size_t size = r ? r->type->size : 0;
  if (size > sizeof before)
    r = nullptr;
  if (r)
    std::memcpy(before, r->state, size);

  st = tarn_model_f(m, par, var, f_base);
  if (st != TARN_OK || m->var_len == 0)
    return st;
  if (r) {
    std::memcpy(after, r->state, size);
    std::memcpy(r->state, before, size);
  }
  st = dual_call(m, s, par, var, jac, f_base, refused, false);
  /* a partial that is not a number in a finite component: again by the
   * careful duals, which keep exact zeros where a slope is infinite */
  if (st == TARN_OK && undefined_partial(jac, f_base, m->var_len)) {
    if (r)
      std::memcpy(r->state, before, size);
    st = dual_call(m, s, par, var, jac, f_base, refused, true);
  }
  /* a refused attempt leaves the generator as it found it, for the
   * differences that stand in */
  if (r)
    std::memcpy(r->state, *refused ? before : after, size);
  return st;
}

} // namespace

namespace tarn_detail {

tarn_status jacobian_without_script(tarn_model *m, const double *par, const double *var,
                                    double *jac)
{
  AutoState *s = nullptr;
  const tarn_status st = state_of(m, &s);
  if (st != TARN_OK)
    return st;
  const int n = m->var_len;
  return tarn_model_jacobian(m, par, var, jac, s->work, s->work + n, s->work + 2 * n, nullptr);
}

} // namespace tarn_detail

extern "C" {

tarn_status tarn_model_AutoJf(tarn_model *m, const double *par, const double *var, double *jac,
                              double *f_base)
{
  bool refused = false;
  return auto_jacobian(m, par, var, jac, f_base, &refused);
}

tarn_status tarn_model_jacobian(tarn_model *m, const double *par, const double *var, double *jac,
                                double *f_base, double *var_step, double *f_step, int *method)
{
  if (m->has_Jf) {
    if (method)
      *method = TARN_JACOBIAN_SCRIPT;
    return tarn_model_Jf(m, par, var, jac);
  }
  /* The duals evaluate the script's f as an autonomous function of the
   * state: neither a map made from a flow (whose f is an integration) nor a
   * forced model (whose f takes the clock first) is such a function. */
  if (!m->ops->lua_f || m->forced) {
    if (method)
      *method = TARN_JACOBIAN_NUMERIC;
    return tarn_model_NumJf(m, par, var, jac, f_base, var_step, f_step);
  }
  AutoState *s = nullptr;
  tarn_status st = state_of(m, &s);
  if (st != TARN_OK)
    return st;
  /* Tried at every state, so that each Jacobian depends on its state only,
   * not on the states before it (a sweep gives the same numbers however it
   * is cut into chunks); a script whose duals cannot be set up at all is
   * refused at once. */
  bool refused = false;
  st = auto_jacobian(m, par, var, jac, f_base, &refused);
  if (!refused) {
    if (st == TARN_OK)
      ++s->counts[0];
    if (method)
      *method = TARN_JACOBIAN_AUTO;
    return st;
  }
  s->refused = 1;
  std::snprintf(s->reason, sizeof s->reason, "%s", m->error_message);
  if (method)
    *method = TARN_JACOBIAN_NUMERIC;
  st = tarn_model_NumJf(m, par, var, jac, f_base, var_step, f_step);
  if (st == TARN_OK)
    ++s->counts[1];
  return st;
}

int tarn_model_jacobian_method(const tarn_model *m)
{
  if (m->has_Jf)
    return TARN_JACOBIAN_SCRIPT;
  if (!m->ops->lua_f || m->forced || m->var_len > AUTO_MAX_VARIABLES)
    return TARN_JACOBIAN_NUMERIC;
  return TARN_JACOBIAN_AUTO;
}

tarn_status tarn_model_jacobian_usage(tarn_model *m, int64_t counts[2], char *why,
                                      size_t why_size, int reset)
{
  AutoState *s = nullptr;
  const tarn_status st = state_of(m, &s);
  if (st != TARN_OK)
    return st;
  counts[0] = s->counts[0];
  counts[1] = s->counts[1];
  if (why && why_size > 0)
    std::snprintf(why, why_size, "%s", s->refused ? s->reason : "");
  if (reset) {
    s->counts[0] = s->counts[1] = 0;
    if (s->built >= 0)
      s->refused = 0;
  }
  return TARN_OK;
}

} // extern "C"
