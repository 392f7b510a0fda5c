/* Loading a model script into a Lua state of its own; clone and free. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recovery.h"
#include "rng.h"

namespace tarn_detail {

namespace {
const char RECOVERY_KEY = 0; /* its address is the registry key */
}

void register_recovery(lua_State *L, tarn_recovery *rp)
{
  lua_pushlightuserdata(L, const_cast<char *>(&RECOVERY_KEY));
  lua_pushlightuserdata(L, rp);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int model_panic(lua_State *L)
{
  lua_pushlightuserdata(L, const_cast<char *>(&RECOVERY_KEY));
  lua_rawget(L, LUA_REGISTRYINDEX);
  tarn_recovery *rp = static_cast<tarn_recovery *>(lua_touserdata(L, -1));
  if (rp) {
    rp->broken = 1;
    _longjmp(rp->jb, 1);
  }
  return 0;
}

void copy_lua_message(tarn_model *m)
{
  lua_State *L = m->L;
  size_t len = 0;
  const char *msg = lua_tolstring(L, -1, &len);
  if (!msg) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "(error object is a %s value)",
                  lua_typename(L, lua_type(L, -1)));
    return;
  }
  if (len > 12) {
    msg += 12;
    len -= 12;
  }
  if (len > TARN_ERROR_MESSAGE_SIZE - 1)
    len = TARN_ERROR_MESSAGE_SIZE - 1;
  std::memcpy(m->error_message, msg, len);
  m->error_message[len] = '\0';
}

} // namespace tarn_detail

using tarn_detail::copy_lua_message;

namespace {

/* Names of the sequence at the top of the stack, popped on every path. */
tarn_status read_name_table(lua_State *L, char ***names, int32_t *count)
{
  size_t total = 0;
  int n = 0;
  for (;; ++n) {
    lua_rawgeti(L, -1, n + 1);
    if (!lua_isstring(L, -1))
      break;
    size_t len = 0;
    lua_tolstring(L, -1, &len);
    total += len + 1;
    lua_pop(L, 1);
  }
  int closing_nil = lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!closing_nil) {
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  /* An empty table still gets its (empty) array, so names are never null. */
  char **array = static_cast<char **>(std::malloc((n > 0 ? n : 1) * sizeof(char *)));
  char *block = n > 0 ? static_cast<char *>(std::malloc(total)) : nullptr;
  if (!array || (n > 0 && !block)) {
    std::free(array);
    std::free(block);
    lua_pop(L, 1);
    return TARN_E_MEMORY;
  }
  char *next = block;
  for (int i = 0; i < n; ++i) {
    lua_rawgeti(L, -1, i + 1);
    size_t len = 0;
    const char *s = lua_tolstring(L, -1, &len);
    std::memcpy(next, s, len + 1);
    array[i] = next;
    next += len + 1;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  *names = array;
  *count = n;
  return TARN_OK;
}

tarn_status read_names(lua_State *L, const char *global, char ***names, int32_t *count)
{
  lua_getglobal(L, global);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  return read_name_table(L, names, count);
}

tarn_status read_info_string(lua_State *L, const char *global, char **out)
{
  lua_getglobal(L, global);
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  size_t len = 0;
  const char *s = lua_tolstring(L, -1, &len);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy)
    std::memcpy(copy, s, len + 1);
  lua_pop(L, 1);
  if (!copy)
    return TARN_E_MEMORY;
  *out = copy;
  return TARN_OK;
}

int global_is_function(lua_State *L, const char *global)
{
  lua_getglobal(L, global);
  int yes = lua_type(L, -1) == LUA_TFUNCTION;
  lua_pop(L, 1);
  return yes;
}

/* Everything from arming the recovery point to a ready model.  A panic lands
 * back here, so this frame holds only raw pointers and plain values. */
tarn_status load_script(tarn_model *m, const char *buffer, int buflen)
{
  lua_State *L = m->L;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (TARN_ARM(rp))
    return TARN_E_INCONSISTENT_STATE;
  lua_atpanic(L, tarn_detail::model_panic);

  tarn_detail::register_recovery(L, rp);
  luaL_openlibs(L);
  if (initGslRng(L) != 0)
    return TARN_E_MEMORY;
  for (int i = 0; i < 4; ++i) {
    lua_pushstring(L, tarn_detail::FUNCTION_NAMES[i]);
    rp->key[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }

  int rc = luaL_loadbuffer(L, buflen > 0 ? buffer : "", static_cast<size_t>(buflen), "");
  if (rc == 0)
    rc = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (rc == LUA_ERRSYNTAX) {
    copy_lua_message(m);
    lua_pop(L, 1);
    return TARN_E_LUA_SYNTAX;
  }
  if (rc == LUA_ERRMEM)
    return TARN_E_MEMORY;
  if (rc != 0)
    return TARN_E_INCONSISTENT_STATE;

  tarn_status st = read_names(L, "parameters", &m->par_names, &m->par_len);
  if (st == TARN_OK)
    st = read_names(L, "variables", &m->var_names, &m->var_len);
  if (st != TARN_OK)
    return st;
  if (!global_is_function(L, "f"))
    return TARN_E_MALFORMED_MODEL;
  m->has_g = global_is_function(L, "g");
  m->has_Jf = global_is_function(L, "Jf");

  if (buflen > 0) {
    m->buffer = static_cast<char *>(std::malloc(static_cast<size_t>(buflen)));
    if (m->buffer) {
      std::memcpy(m->buffer, buffer, static_cast<size_t>(buflen));
      m->buflen = buflen;
    }
  }

  st = read_info_string(L, "name", &m->name);
  if (st == TARN_OK)
    st = read_info_string(L, "description", &m->desc);
  if (st == TARN_OK)
    st = read_info_string(L, "type", &m->type);
  if (st != TARN_OK)
    return st;
  m->interrupt = 0;
  return TARN_OK;
}

/* Record, error buffer, Lua state and recovery block (at stack index 1). */
tarn_status new_model(tarn_model **out)
{
  tarn_model *m = static_cast<tarn_model *>(std::calloc(1, sizeof(tarn_model)));
  if (!m)
    return TARN_E_MEMORY;
  *out = m;
  m->error_message = static_cast<char *>(std::malloc(TARN_ERROR_MESSAGE_SIZE));
  if (m->error_message)
    m->error_message[0] = '\0';
  if (m->error_message)
    m->L = luaL_newstate();
  if (m->L)
    m->recovery = std::calloc(1, sizeof(tarn_recovery));
  if (!m->recovery)
    return TARN_E_MEMORY;
  lua_pushlightuserdata(m->L, m->recovery);
  return TARN_OK;
}

/* Runs the Lua-side releases under a recovery point of their own. */
void release_lua(tarn_model *m)
{
  lua_State *L = m->L;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (rp) {
    if (TARN_ARM(rp) == 0) {
      lua_atpanic(L, tarn_detail::model_panic);
      freeGslRng(L);
    }
  }
  lua_close(L);
}

/* The names of a table share one block, the one entry 0 points into. */
void free_names(char **names, int32_t count)
{
  if (names && count > 0)
    std::free(names[0]);
  std::free(names);
}

} // namespace

extern "C" {

tarn_status tarn_model_alloc(const char *buffer, int buflen, tarn_model **out)
{
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  if (buflen < 0 || (buflen > 0 && !buffer))
    return TARN_E_MALFORMED_MODEL;
  tarn_model *m = nullptr;
  tarn_status st = new_model(&m);
  if (st == TARN_OK)
    st = load_script(m, buffer, buflen);
  if (st == TARN_OK || st == TARN_E_LUA_SYNTAX) {
    *out = m;
    return st;
  }
  tarn_model_free(m);
  return st;
}

void tarn_model_free(tarn_model *m)
{
  if (!m)
    return;
  free_names(m->var_names, m->var_len);
  free_names(m->par_names, m->par_len);
  std::free(m->buffer);
  std::free(m->error_message);
  if (m->L)
    release_lua(m);
  std::free(m->recovery);
  std::free(m->name);
  std::free(m->desc);
  std::free(m->type);
  std::free(m);
}

tarn_model *tarn_model_clone(const tarn_model *model)
{
  if (!model)
    return nullptr;
  tarn_model *copy = nullptr;
  if (tarn_model_alloc(model->buffer, model->buflen, &copy) != TARN_OK) {
    tarn_model_free(copy);
    return nullptr;
  }
  return copy;
}

} // extern "C"
