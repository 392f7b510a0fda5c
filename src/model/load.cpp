/* Loading a model script into a Lua state of its own; clone and free. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "draws.h"
#include "iterate.h"
#include "recovery.h"
#include "ops.h"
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

thread_local tarn_recovery *active_call TARN_STATIC_TLS = nullptr;

tarn_status broken_status(tarn_model *m)
{
  const tarn_recovery *rp = static_cast<const tarn_recovery *>(m->recovery);
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s",
                rp->broken == TARN_BROKEN_FAULT
                    ? "the script overflowed the C stack (a recursion too deep through C "
                      "functions such as string.gsub or coroutines); its Lua state is lost "
                      "and the model cannot be used any more: load it again"
                    : "an earlier Lua panic left the model's Lua state unusable: load the "
                      "model again");
  return TARN_E_INCONSISTENT_STATE;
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
  /* Lua puts the chunk name of the script before the line number of an
   * error raised there; a message raised elsewhere (error() at a level
   * outside the script, Lua's own "C stack overflow") has no such prefix
   * and is kept whole. */
  static const char chunk[] = "[string \"\"]:";
  const size_t chunk_len = sizeof chunk - 1;
  if (len >= chunk_len && std::memcmp(msg, chunk, chunk_len) == 0) {
    msg += chunk_len;
    len -= chunk_len;
  }
  if (len > TARN_ERROR_MESSAGE_SIZE - 1)
    len = TARN_ERROR_MESSAGE_SIZE - 1;
  std::memcpy(m->error_message, msg, len);
  m->error_message[len] = '\0';
}

} // namespace tarn_detail

using tarn_detail::copy_lua_message;

namespace {

void set_detail(tarn_model *m, const char *fmt, const char *a, const char *b)
{
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, fmt, a, b);
}

/* "a number", "a boolean", ...; nil reads "nil". */
const char *kind_of(lua_State *L, int idx, char *buf, size_t size)
{
  const int t = lua_type(L, idx);
  if (t == LUA_TNIL)
    return "nil";
  std::snprintf(buf, size, "a %s", lua_typename(L, t));
  return buf;
}

/* The global at the top of the stack is not what the contract wants. */
void wrong_global(tarn_model *m, const char *global, const char *want)
{
  char kind[32];
  if (lua_isnil(m->L, -1))
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "'%s' is not defined (it must be %s)", global, want);
  else
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "'%s' must be %s, not %s", global,
                  want, kind_of(m->L, -1, kind, sizeof kind));
}

/* Names of the sequence at the top of the stack, popped on every path.
 * Turning a number into its text can run the collector, and a finalizer of
 * the script could then change the table between the counting and the
 * copying pass; the collector is stopped while the table is read, and the
 * copy checks every element again all the same. */
tarn_status read_name_table(tarn_model *m, const char *global, char ***names, int32_t *count)
{
  lua_State *L = m->L;
  char kind[32];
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
  if (!closing_nil) {
    char index[16];
    std::snprintf(index, sizeof index, "%d", n + 1);
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "element %s of '%s' must be a string or a number, not %s", index, global,
                  kind_of(L, -1, kind, sizeof kind));
  }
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
  size_t room = total;
  for (int i = 0; i < n; ++i) {
    lua_rawgeti(L, -1, i + 1);
    size_t len = 0;
    const char *s = lua_isstring(L, -1) ? lua_tolstring(L, -1, &len) : nullptr;
    if (!s || len + 1 > room) {
      lua_pop(L, 2);
      std::free(array);
      std::free(block);
      set_detail(m, "'%s' changed while it was read%s", global, "");
      return TARN_E_MALFORMED_MODEL;
    }
    std::memcpy(next, s, len + 1);
    array[i] = next;
    next += len + 1;
    room -= len + 1;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  *names = array;
  *count = n;
  return TARN_OK;
}

tarn_status read_names(tarn_model *m, const char *global, char ***names, int32_t *count)
{
  lua_State *L = m->L;
  lua_getglobal(L, global);
  if (lua_type(L, -1) != LUA_TTABLE) {
    wrong_global(m, global, "a table of names");
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  lua_gc(L, LUA_GCSTOP, 0);
  tarn_status st = read_name_table(m, global, names, count);
  lua_gc(L, LUA_GCRESTART, 0);
  return st;
}

tarn_status read_info_string(tarn_model *m, const char *global, char **out)
{
  lua_State *L = m->L;
  lua_getglobal(L, global);
  if (lua_type(L, -1) != LUA_TSTRING) {
    wrong_global(m, global, "a string");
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

struct Named {
  const char *name;
  int is_variable;
};

int compare_named(const void *a, const void *b)
{
  const Named *x = static_cast<const Named *>(a), *y = static_cast<const Named *>(b);
  const int c = std::strcmp(x->name, y->name);
  return c != 0 ? c : x->is_variable - y->is_variable;
}

/* Names are matched to values by name, so each may stand for one value
 * only: no name twice in a table, and none both a parameter and a
 * variable.  Sorted rather than compared pairwise, for models with many. */
tarn_status check_distinct_names(tarn_model *m)
{
  const size_t n = static_cast<size_t>(m->par_len) + static_cast<size_t>(m->var_len);
  if (n < 2)
    return TARN_OK;
  Named *all = static_cast<Named *>(std::malloc(n * sizeof(Named)));
  if (!all)
    return TARN_E_MEMORY;
  size_t k = 0;
  for (int32_t i = 0; i < m->par_len; ++i)
    all[k++] = {m->par_names[i], 0};
  for (int32_t i = 0; i < m->var_len; ++i)
    all[k++] = {m->var_names[i], 1};
  std::qsort(all, n, sizeof(Named), compare_named);
  tarn_status st = TARN_OK;
  for (size_t i = 1; i < n && st == TARN_OK; ++i) {
    if (std::strcmp(all[i - 1].name, all[i].name) != 0)
      continue;
    if (all[i - 1].is_variable != all[i].is_variable)
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "'%s' is both a parameter and a variable; each name must be unique",
                    all[i].name);
    else
      set_detail(m, "'%s' appears twice in '%s'; each name must be unique", all[i].name,
                 all[i].is_variable ? "variables" : "parameters");
    st = TARN_E_MALFORMED_MODEL;
  }
  std::free(all);
  return st;
}

int global_is_function(lua_State *L, const char *global)
{
  lua_getglobal(L, global);
  int yes = lua_type(L, -1) == LUA_TFUNCTION;
  lua_pop(L, 1);
  return yes;
}

/* Stands in for os.exit: ending the process would end the host (an R
 * session) with the model. */
int refuse_exit(lua_State *L)
{
  return luaL_error(L, "os.exit is disabled: a model script may not end the process it runs in");
}

void list_names(char *buf, size_t size, char **names, int32_t n);

/* Named parameters and the vararg flag of a Lua 5.1 function, from the
 * header of its bytecode as string.dump writes it: 12 bytes (byte 6 the
 * byte order, 7 and 8 the sizes of int and size_t), the source name (its
 * length as a size_t, then that many bytes), the first and last line (two
 * ints), then a byte each of upvalues, parameters and vararg flags. */
bool read_dump_header(const unsigned char *s, size_t len, int *nparams, int *vararg)
{
  if (len < 12 || s[0] != 0x1b || s[1] != 'L' || s[2] != 'u' || s[3] != 'a' || s[4] != 0x51)
    return false;
  const bool little = s[6] != 0;
  const size_t int_size = s[7], size_size = s[8];
  if (size_size == 0 || size_size > 8)
    return false;
  size_t at = 12;
  if (len - at < size_size)
    return false;
  unsigned long long name_len = 0;
  for (size_t i = 0; i < size_size; ++i) {
    const unsigned char b = s[at + (little ? i : size_size - 1 - i)];
    name_len |= static_cast<unsigned long long>(b) << (8 * i);
  }
  at += size_size;
  if (name_len > len - at)
    return false;
  at += static_cast<size_t>(name_len);
  if (len - at < 2 * int_size + 3)
    return false;
  at += 2 * int_size;
  *nparams = s[at + 1];
  *vararg = s[at + 2] != 0;
  return true;
}

/* How many named parameters the function at the top of the stack has, and
 * whether it takes varargs, popping it; false when that cannot be read (a
 * C function, which takes what it is given).  LuaJIT's debug.getinfo says
 * it ("u": nparams, isvararg); Lua 5.1 has its bytecode header.  Both
 * through the copies taken before the script ran. */
bool function_shape(lua_State *L, int *nparams, int *vararg)
{
  const int fn = lua_gettop(L);
  lua_Debug ar;
  lua_pushvalue(L, fn);
  const bool lua_function = lua_getinfo(L, ">S", &ar) != 0 && std::strcmp(ar.what, "C") != 0;
  lua_settop(L, fn);
  if (!lua_function) {
    lua_settop(L, fn - 1);
    return false;
  }
  bool known = false;
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.getinfo");
  lua_pushvalue(L, fn);
  lua_pushstring(L, "u");
  if (lua_pcall(L, 2, 1, 0) == 0 && lua_type(L, -1) == LUA_TTABLE) {
    lua_getfield(L, -1, "nparams");
    lua_getfield(L, -2, "isvararg");
    if (lua_type(L, -2) == LUA_TNUMBER) {
      *nparams = static_cast<int>(lua_tointeger(L, -2));
      *vararg = lua_toboolean(L, -1);
      known = true;
    }
  }
  lua_settop(L, fn);
  if (known) {
    lua_settop(L, fn - 1);
    return true;
  }
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.dump");
  lua_pushvalue(L, fn);
  if (lua_pcall(L, 1, 1, 0) == 0 && lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char *s = lua_tolstring(L, -1, &len);
    known = read_dump_header(reinterpret_cast<const unsigned char *>(s), len, nparams, vararg);
  }
  lua_settop(L, fn - 1);
  return known;
}

/* Every function of the script is called with the clock (when forced),
 * the parameters and the variables: one that names another count of
 * arguments would read them shifted.  A vararg function may name fewer. */
tarn_status check_arguments(tarn_model *m)
{
  lua_State *L = m->L;
  /* the chunk's results may fill the stack */
  if (!lua_checkstack(L, 8))
    return TARN_E_MEMORY;
  const int want = (m->forced ? 1 : 0) + m->par_len + m->var_len;
  for (int which = 0; which < 4; ++which) {
    const char *name = tarn_detail::FUNCTION_NAMES[which];
    lua_getglobal(L, name);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
      lua_pop(L, 1);
      continue;
    }
    int nparams = 0, vararg = 0;
    if (!function_shape(L, &nparams, &vararg))
      continue;
    if (vararg ? nparams <= want : nparams == want)
      continue;
    lua_getglobal(L, "type");
    const char *type = lua_tostring(L, -1);
    const bool flow = lua_type(L, -1) == LUA_TSTRING && type[0] == 'C';
    lua_pop(L, 1);
    char pars[400], vars[400], whom[900];
    list_names(pars, sizeof pars, m->par_names, m->par_len);
    list_names(vars, sizeof vars, m->var_names, m->var_len);
    std::snprintf(whom, sizeof whom, "%s%s%s%s%s%s%s",
                  m->forced ? (flow ? "the time" : "the step number") : "",
                  m->forced && m->par_len > 0 ? ", then " : "",
                  m->par_len > 0 ? "the parameters " : "", m->par_len > 0 ? pars : "",
                  (m->forced || m->par_len > 0) && m->var_len > 0 ? ", then " : "",
                  m->var_len > 0 ? "the variables " : "", m->var_len > 0 ? vars : "");
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "'%s' takes %s%d argument%s, but it is called with %d: %s", name,
                  vararg ? "at least " : "", nparams, nparams == 1 ? "" : "s", want,
                  want > 0 ? whom : "the model has no parameters and no variables");
    return TARN_E_MALFORMED_MODEL;
  }
  return TARN_OK;
}

/* Dumps the function at the top of the stack (left there) with the copy of
 * string.dump taken at load; the bytes stay on the stack above it, or null. */
const unsigned char *dump_top(lua_State *L, size_t *len)
{
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.dump");
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1); /* LuaJIT: strip the debug information */
  *len = 0;
  if (lua_pcall(L, 2, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING)
    return nullptr;
  return reinterpret_cast<const unsigned char *>(lua_tolstring(L, -1, len));
}

/* The opcode of `..` in the Lua this library runs on, found once. */
std::atomic<int> concat_op{-2};

int find_concat_op(lua_State *L)
{
  int op = concat_op.load(std::memory_order_relaxed);
  if (op != -2)
    return op;
  const int base = lua_gettop(L);
  const unsigned char *probe = nullptr, *plain = nullptr;
  size_t probe_len = 0, plain_len = 0;
  if (luaL_loadstring(L, tarn_detail::CONCAT_PROBE) == 0)
    probe = dump_top(L, &probe_len);
  if (probe && luaL_loadstring(L, tarn_detail::CONCAT_BASE) == 0)
    plain = dump_top(L, &plain_len);
  op = plain ? tarn_detail::concat_opcode(probe, probe_len, plain, plain_len) : -1;
  lua_settop(L, base);
  concat_op.store(op, std::memory_order_relaxed);
  return op;
}

/* The opcodes that store or raise to a power, found once: -2 not yet, -1
 * not found, 1 in state_op. */
std::atomic<int> state_known{-2};
std::atomic<unsigned char> state_op[256];

const unsigned char *find_state_ops(lua_State *L, unsigned char *ops)
{
  int known = state_known.load(std::memory_order_acquire);
  if (known == -2) {
    const int base = lua_gettop(L);
    const unsigned char *plain = nullptr;
    size_t plain_len = 0;
    if (luaL_loadstring(L, tarn_detail::STATE_BASE) == 0)
      plain = dump_top(L, &plain_len);
    known = plain ? 1 : -1;
    for (const char *const *probe = tarn_detail::STATE_PROBES; *probe && known == 1; ++probe) {
      const unsigned char *dump = nullptr;
      size_t len = 0;
      if (luaL_loadstring(L, *probe) == 0)
        dump = dump_top(L, &len);
      const int op = dump ? tarn_detail::probe_opcode(dump, len, plain, plain_len) : -1;
      if (op < 0)
        known = -1;
      else
        state_op[op].store(1, std::memory_order_relaxed);
      lua_settop(L, base + 2); /* keep the base's chunk and dump */
    }
    lua_settop(L, base);
    state_known.store(known, std::memory_order_release);
  }
  if (known != 1)
    return nullptr;
  for (int op = 0; op < 256; ++op)
    ops[op] = state_op[op].load(std::memory_order_relaxed);
  return ops;
}

/* Whether the chunk at the top of the stack (not yet run) may draw, and
 * whether its functions may keep state between calls. */
void read_chunk(tarn_model *m)
{
  lua_State *L = m->L;
  const int cat = find_concat_op(L);
  unsigned char ops[256];
  const unsigned char *state_ops = find_state_ops(L, ops);
  size_t len = 0;
  const unsigned char *dump = dump_top(L, &len);
  m->may_draw = dump ? tarn_detail::dump_may_draw(dump, len, cat) : 1;
  m->keeps_state = dump ? tarn_detail::dump_keeps_state(dump, len, state_ops) : 1;
  lua_pop(L, 1);
}

/* Everything from arming the recovery point to a ready model.  A panic lands
 * back here, so this frame holds only raw pointers and plain values. */
tarn_status load_script(tarn_model *m, const char *buffer, int buflen)
{
  lua_State *L = m->L;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (TARN_ARM(rp))
    return rp->broken == TARN_BROKEN_INTERRUPT ? tarn_detail::interrupted(m)
                                               : TARN_E_INCONSISTENT_STATE;
  lua_atpanic(L, tarn_detail::model_panic);
  if (tarn_detail::interrupt_pending())
    return tarn_detail::interrupted(m);

  tarn_detail::register_recovery(L, rp);
  luaL_openlibs(L);
  /* Copies of base functions that generated Lua code uses, taken before the
   * script can replace them (every model sets the global `type`). */
  lua_getglobal(L, "type");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.type");
  lua_getglobal(L, "select");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.select");
  lua_getglobal(L, "pcall");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.pcall");
  lua_getglobal(L, "error");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.error");
  lua_getglobal(L, "string");
  lua_getfield(L, -1, "dump");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.dump");
  lua_pop(L, 1);
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "getinfo");
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.getinfo");
  lua_pop(L, 1);
  /* before the script runs, so that no copy of it (`local exit = os.exit`)
   * sees the real one */
  lua_getglobal(L, "os");
  lua_pushcfunction(L, refuse_exit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);
  /* and LuaJIT's jit.opt.start, with which a trajectory tunes its copy */
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "jit.opt");
  if (lua_type(L, -1) == LUA_TTABLE)
    lua_getfield(L, -1, "start");
  else
    lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "rozuz.jitopt");
  lua_pop(L, 2);
  if (initGslRng(L) != 0)
    return TARN_E_MEMORY;
  for (int i = 0; i < 4; ++i) {
    lua_pushstring(L, tarn_detail::FUNCTION_NAMES[i]);
    rp->key[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  tarn_detail::iterate_prepare(L);

  int rc = luaL_loadbuffer(L, buflen > 0 ? buffer : "", static_cast<size_t>(buflen), "");
  if (rc == 0) {
    /* read before the script runs and can change string.dump */
    read_chunk(m);
    rc = lua_pcall(L, 0, LUA_MULTRET, 0);
  }
  if (rc == LUA_ERRSYNTAX) {
    copy_lua_message(m);
    lua_pop(L, 1);
    return TARN_E_LUA_SYNTAX;
  }
  if (rc == LUA_ERRMEM)
    return TARN_E_MEMORY;
  if (rc != 0 && tarn_detail::interrupt_pending())
    return tarn_detail::interrupted(m);
  if (rc != 0) {
    /* Not part of a usable model, but it tells the user what went wrong. */
    copy_lua_message(m);
    return TARN_E_INCONSISTENT_STATE;
  }

  tarn_status st = read_names(m, "parameters", &m->par_names, &m->par_len);
  if (st == TARN_OK)
    st = read_names(m, "variables", &m->var_names, &m->var_len);
  if (st == TARN_OK)
    st = check_distinct_names(m);
  if (st != TARN_OK)
    return st;
  if (!global_is_function(L, "f")) {
    lua_getglobal(L, "f");
    wrong_global(m, "f", "a function");
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  lua_getglobal(L, "forced");
  const int forced = lua_type(L, -1);
  if (forced != LUA_TNIL && forced != LUA_TBOOLEAN) {
    wrong_global(m, "forced", "true or false");
    lua_pop(L, 1);
    return TARN_E_MALFORMED_MODEL;
  }
  m->forced = forced == LUA_TBOOLEAN && lua_toboolean(L, -1);
  lua_pop(L, 1);
  st = check_arguments(m);
  if (st != TARN_OK)
    return st;
  tarn_detail::iterate_build(m);
  m->has_g = global_is_function(L, "g");
  m->has_Jf = global_is_function(L, "Jf");

  if (buflen > 0) {
    m->buffer = static_cast<char *>(std::malloc(static_cast<size_t>(buflen)));
    if (m->buffer) {
      std::memcpy(m->buffer, buffer, static_cast<size_t>(buflen));
      m->buflen = buflen;
    }
  }

  st = read_info_string(m, "name", &m->name);
  if (st == TARN_OK)
    st = read_info_string(m, "description", &m->desc);
  if (st == TARN_OK)
    st = read_info_string(m, "type", &m->type);
  if (st != TARN_OK)
    return st;
  /* a request that came during the load holds for this model too */
  m->interrupt = tarn_detail::interrupt_pending() ? 1 : 0;
  return TARN_OK;
}

/* Record, error buffer, Lua state and recovery block (at stack index 1). */
tarn_status new_model(tarn_model **out)
{
  tarn_model *m = static_cast<tarn_model *>(std::calloc(1, sizeof(tarn_model)));
  if (!m)
    return TARN_E_MEMORY;
  *out = m;
  m->ops = &tarn_detail::script_ops;
  m->may_draw = 1;
  m->keeps_state = 1;
  m->error_message = static_cast<char *>(std::malloc(TARN_ERROR_MESSAGE_SIZE));
  if (m->error_message)
    m->error_message[0] = '\0';
  if (m->error_message)
    m->L = luaL_newstate();
  if (m->L)
    m->recovery = std::calloc(1, sizeof(tarn_recovery));
  if (!m->recovery)
    return TARN_E_MEMORY;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  rp->model = m;
  tarn_detail::link_live(rp);
  lua_pushlightuserdata(m->L, m->recovery);
  return TARN_OK;
}

/* Runs the Lua-side releases under a recovery point of their own.  A state
 * lost to a fault is not touched again: closing it could crash, so it is
 * left behind with its generator. */
void release_lua(tarn_model *m)
{
  lua_State *L = m->L;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (!rp) {
    lua_close(L);
    return;
  }
  if (rp->broken == TARN_BROKEN_FAULT || rp->broken == TARN_BROKEN_INTERRUPT)
    return;
  if (TARN_ARM(rp) == 0) {
    tarn_detail::active_call = rp;
    lua_atpanic(L, tarn_detail::model_panic);
    freeGslRng(L);
    /* the script's finalizers run here */
    lua_close(L);
  }
  tarn_detail::active_call = nullptr;
}

/* "(a, b, c)" into buf, cut with "..." when it does not fit. */
void list_names(char *buf, size_t size, char **names, int32_t n)
{
  size_t at = 0;
  auto put = [&](const char *s) {
    for (; *s && at + 1 < size; ++s)
      buf[at++] = *s;
  };
  put("(");
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0)
      put(", ");
    put(names[i]);
  }
  put(")");
  buf[at] = '\0';
  if (at + 1 >= size && size > 4)
    std::memcpy(buf + size - 4, "...", 4);
}

bool same_names(char **a, int32_t na, char **b, int32_t nb)
{
  if (na != nb)
    return false;
  for (int32_t i = 0; i < na; ++i)
    if (std::strcmp(a[i], b[i]) != 0)
      return false;
  return true;
}

/* Whether a fresh load of the script defines the model it came from; the
 * reason in `why` when it does not. */
bool same_model(const tarn_model *m, const tarn_model *c, char *why, size_t size)
{
  const char *what = nullptr;
  char had[400], has[400];
  if (std::strcmp(m->type, c->type) != 0) {
    what = "type";
    std::snprintf(had, sizeof had, "\"%s\"", m->type);
    std::snprintf(has, sizeof has, "\"%s\"", c->type);
  } else if (!same_names(m->par_names, m->par_len, c->par_names, c->par_len)) {
    what = "parameters";
    list_names(had, sizeof had, m->par_names, m->par_len);
    list_names(has, sizeof has, c->par_names, c->par_len);
  } else if (!same_names(m->var_names, m->var_len, c->var_names, c->var_len)) {
    what = "variables";
    list_names(had, sizeof had, m->var_names, m->var_len);
    list_names(has, sizeof has, c->var_names, c->var_len);
  }
  if (!what)
    return true;
  std::snprintf(why, size,
                "the model's script defined another model when it ran again for a copy: "
                "%s %s instead of %s (its top level must not depend on files, the "
                "environment or the time)",
                what, has, had);
  return false;
}

/* A fresh load of model's script that defines the same model; on failure
 * the model's error_message says why. */
tarn_status load_copy(const tarn_model *model, tarn_model **out)
{
  char *why = model->error_message;
  if (model->buflen <= 0 || !model->buffer) {
    std::snprintf(why, TARN_ERROR_MESSAGE_SIZE, "%s",
                  "the model holds no copy of its script (it could not be stored at load), "
                  "so it cannot be copied");
    return TARN_E_MEMORY;
  }
  tarn_model *copy = nullptr;
  char reason[TARN_ERROR_MESSAGE_SIZE];
  tarn_status st = tarn_model_load(model->buffer, model->buflen, &copy, reason, sizeof reason);
  if (st == TARN_E_LUA_SYNTAX && copy)
    std::snprintf(reason, sizeof reason, "%s", copy->error_message);
  if (st != TARN_OK) {
    tarn_model_free(copy);
    if (st == TARN_E_INTERRUPTED) {
      std::snprintf(why, TARN_ERROR_MESSAGE_SIZE, "%s", "interrupted");
      return st;
    }
    std::snprintf(why, TARN_ERROR_MESSAGE_SIZE,
                  "the model's script failed when it ran again for a copy: %.900s",
                  reason[0] ? reason : tarn_err_message[st]);
    return st;
  }
  if (!same_model(model, copy, why, TARN_ERROR_MESSAGE_SIZE)) {
    tarn_model_free(copy);
    return TARN_E_MALFORMED_MODEL;
  }
  *out = copy;
  return TARN_OK;
}

/* The copy a model keeps warm: freed copies of a script that neither draws
 * nor keeps state come back here, one at a time, and the next copy is that
 * one instead of a new load (which costs a new state and a new compile of
 * the generated code).  Shared by the model and the copies it lent, and
 * freed with the last of them, so that a copy may outlive its model. */
struct WarmPool {
  int refs;               /* the model, while alive, and every copy lent */
  bool alive;             /* the model is not freed */
  tarn_model *spare;      /* a copy ready to be lent, or null */
  int top;                /* the stack height of a copy after its load */
};

std::mutex warm_lock;

bool warm_kind(const tarn_model *m)
{
  return m->ops == &tarn_detail::script_ops && !m->flowmap && !m->may_draw && !m->keeps_state;
}

/* Takes one reference away; the pool goes with the last.  Under warm_lock. */
void drop_pool(WarmPool *pool)
{
  if (--pool->refs == 0)
    delete pool;
}

/* The pool of m, made on first use; null when out of memory. */
WarmPool *pool_of(tarn_model *m)
{
  std::lock_guard<std::mutex> hold(warm_lock);
  if (!m->warm)
    m->warm = new (std::nothrow) WarmPool{1, true, nullptr, -1};
  return static_cast<WarmPool *>(m->warm);
}

/* A lent copy as a new load leaves it. */
void make_as_loaded(tarn_model *c)
{
  c->error_message[0] = '\0';
  c->clock = 0;
  c->interrupt = tarn_detail::interrupt_pending() ? 1 : 0;
}

/* Whether a copy coming back is as it was lent: no broken state, nothing
 * left on its stack. */
bool fit_to_keep(const tarn_model *c, const WarmPool *pool)
{
  const tarn_recovery *rp = static_cast<const tarn_recovery *>(c->recovery);
  return warm_kind(c) && c->L && rp && !rp->broken && c->error_message && pool->top >= 0 &&
         lua_gettop(c->L) == pool->top;
}

/* Keeps copy c in its pool when it may be lent again; false when it is to
 * be freed (its reference then dropped). */
bool keep_warm(tarn_model *c)
{
  WarmPool *pool = static_cast<WarmPool *>(c->home);
  std::lock_guard<std::mutex> hold(warm_lock);
  if (pool->alive && !pool->spare && fit_to_keep(c, pool)) {
    pool->spare = c;
    return true;
  }
  c->home = nullptr;
  drop_pool(pool);
  return false;
}

/* The model m is freed: its spare with it, the pool with its last copy. */
void close_pool(tarn_model *m)
{
  tarn_model *spare = nullptr;
  {
    std::lock_guard<std::mutex> hold(warm_lock);
    WarmPool *pool = static_cast<WarmPool *>(m->warm);
    m->warm = nullptr;
    pool->alive = false;
    spare = pool->spare;
    pool->spare = nullptr;
    /* the model's reference, and the spare's */
    pool->refs -= spare ? 2 : 1;
    if (spare)
      spare->home = nullptr;
    if (pool->refs == 0)
      delete pool;
  }
  tarn_model_free(spare);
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
  return tarn_model_load(buffer, buflen, out, nullptr, 0);
}

tarn_status tarn_model_load(const char *buffer, int buflen, tarn_model **out, char *why,
                            size_t why_size)
{
  if (why && why_size > 0)
    why[0] = '\0';
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  if (buflen < 0 || (buflen > 0 && !buffer))
    return TARN_E_MALFORMED_MODEL;
  tarn_model *m = nullptr;
  tarn_status st = new_model(&m);
  if (st == TARN_OK) {
    tarn_detail::active_call = static_cast<tarn_recovery *>(m->recovery);
    st = load_script(m, buffer, buflen);
    tarn_detail::active_call = nullptr;
  }
  if (st == TARN_OK || st == TARN_E_LUA_SYNTAX) {
    *out = m;
    return st;
  }
  if (why && why_size > 0 && m && m->error_message)
    std::snprintf(why, why_size, "%s", m->error_message);
  tarn_model_free(m);
  return st;
}

void tarn_model_free(tarn_model *m)
{
  if (!m)
    return;
  if (m->home && keep_warm(m))
    return;
  if (m->warm)
    close_pool(m);
  m->ops->release(m);
  if (m->recovery)
    tarn_detail::unlink_live(static_cast<tarn_recovery *>(m->recovery));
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

int tarn_model_fault_recover(void)
{
  tarn_recovery *rp = tarn_detail::active_call;
  if (!rp)
    return 0;
  tarn_detail::active_call = nullptr;
  rp->broken = TARN_BROKEN_FAULT;
  _longjmp(rp->jb, 1);
}

tarn_status tarn_model_copy(const tarn_model *model, tarn_model **out)
{
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  if (!model)
    return TARN_E_MEMORY;
  return model->ops->copy(model, out);
}

int tarn_model_may_draw(const tarn_model *model) { return model ? model->may_draw != 0 : 1; }

tarn_model *tarn_model_clone(const tarn_model *model)
{
  tarn_model *copy = nullptr;
  tarn_model_copy(model, &copy);
  return copy;
}

} // extern "C"

namespace tarn_detail {

tarn_status script_copy(const tarn_model *m, tarn_model **out)
{
  WarmPool *pool = warm_kind(m) ? pool_of(const_cast<tarn_model *>(m)) : nullptr;
  if (pool) {
    tarn_model *spare = nullptr;
    {
      std::lock_guard<std::mutex> hold(warm_lock);
      spare = pool->spare;
      pool->spare = nullptr;
    }
    if (spare) {
      make_as_loaded(spare);
      *out = spare;
      return TARN_OK;
    }
  }
  tarn_model *copy = nullptr;
  const tarn_status st = load_copy(m, &copy);
  if (st != TARN_OK)
    return st;
  if (pool && warm_kind(copy)) {
    std::lock_guard<std::mutex> hold(warm_lock);
    if (pool->top < 0)
      pool->top = lua_gettop(copy->L);
    ++pool->refs;
    copy->home = pool;
  }
  *out = copy;
  return TARN_OK;
}

/* The state an interrupt abandoned is replaced by that of a fresh load; the
 * record, its names and strings stay.  A load that fails or defines another
 * model leaves the model as it was, to be tried again on its next use. */
tarn_status ensure_usable(tarn_model *m)
{
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (!rp->broken)
    return TARN_OK;
  if (rp->broken != TARN_BROKEN_INTERRUPT)
    return broken_status(m);
  tarn_model *fresh = nullptr;
  const tarn_status st = load_copy(m, &fresh);
  if (st != TARN_OK) {
    if (st != TARN_E_INTERRUPTED) {
      char reason[TARN_ERROR_MESSAGE_SIZE];
      std::snprintf(reason, sizeof reason, "%s", m->error_message);
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "an interrupt dropped the model's Lua state, and reloading failed: %.900s", reason);
    }
    return st;
  }
  tarn_recovery *rq = static_cast<tarn_recovery *>(fresh->recovery);
  std::swap(m->L, fresh->L);
  std::swap(m->recovery, fresh->recovery);
  rq->model = m;
  rp->model = fresh;
  m->has_g = fresh->has_g;
  m->has_Jf = fresh->has_Jf;
  m->forced = fresh->forced;
  /* the dropped state, which is never closed */
  tarn_model_free(fresh);
  return TARN_OK;
}

} // namespace tarn_detail
