/* Repeated application of a model's map: three ways to run a batch. */
#include "iterate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lua_sources.h"
#include "luatext.h"
#include "ops.h"
#include "recovery.h"

namespace {

/* Paths of a batch.  ROZUZ_ITERATE_PATH, read when a model loads, forces
 * one ("eval", "frame" or "generated") so that tests can compare them; it is
 * a testing switch, not an interface. */
enum Path { PATH_AUTO = 0, PATH_EVAL = 1, PATH_FRAME = 2, PATH_GENERATED = 3 };

/* Registry keys (their addresses): the path, the generated loop, and the
 * library functions kept for it before the script ran. */
const char PATH_KEY = 0;
const char DRIVER_KEY = 0;
const char BLOCK_KEY = 0;
const char KIT_KEY = 0;
/* the sweep loops built so far (a table by lanes, swept parameters and kept
 * components), the one a sweep runs, and their block */
const char LANES_KEY = 0;
const char LANES_RUN_KEY = 0;
const char LANES_BLOCK_KEY = 0;

/* What C hands the generated loop for a batch, and the step it is at: a
 * block made with the loop, which the loop sees through an FFI view taken
 * once, so that a batch makes no cast (a cast in the interpreter costs more
 * than a short batch). */
struct Block {
  const double *par;
  double *var;
  double *states;
  volatile double progress;
};

/* The same layout, as the loop declares it. */
const char BLOCK_TYPE[] =
    "struct { const double *par; double *var; double *states; double progress; } *";

/* What C hands the sweep loop: the sweep's arrays, and the first point of
 * the group of lanes the loop is at. */
struct LaneBlock {
  const double *par;
  const double *values;
  const double *start;
  double *states;
  volatile double point;
};

const char LANE_BLOCK_TYPE[] = "struct { const double *par; const double *values; "
                               "const double *start; double *states; double point; } *";

void push_key(lua_State *L, const char *key) { lua_pushlightuserdata(L, const_cast<char *>(key)); }

int path_from_environment()
{
  const char *s = std::getenv("ROZUZ_ITERATE_PATH");
  if (!s)
    return PATH_AUTO;
  if (std::strcmp(s, "eval") == 0)
    return PATH_EVAL;
  if (std::strcmp(s, "frame") == 0)
    return PATH_FRAME;
  if (std::strcmp(s, "generated") == 0)
    return PATH_GENERATED;
  return PATH_AUTO;
}

#ifdef LUAJIT_VERSION
/* LuaJIT gives every Lua frame a position, line 0 when stripped: an error
 * a script raises at level 2 names the loop's chunk, "\1", and line 0.  A
 * plain call has no level 2 and so no position; the loop's is dropped. */
const char DRIVER_POSITION[] = "\1:0: ";

void drop_driver_position(lua_State *L)
{
  size_t len = 0;
  const char *msg = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
  const size_t plen = sizeof DRIVER_POSITION - 1;
  if (msg && len >= plen && std::memcmp(msg, DRIVER_POSITION, plen) == 0) {
    lua_pushlstring(L, msg + plen, len - plen);
    lua_replace(L, -2);
  }
}

/* Lua's limits: 200 locals and 250 registers per function; the loop holds
 * two locals per variable and one per parameter, and passes them all. */
constexpr int GENERATED_MAX_VALUES = 150;
#endif

/* The loop for npar parameters and nvar variables.  It looks the global f
 * up on every step (a script may reassign it), hands a step whose f is not a
 * function back to C (callable tables, nil: the messages of a plain call),
 * and hands back any results that are not nvar plain numbers for the checks
 * of a plain call; it never evaluates f twice.  The state goes to var after
 * every step, so that an error leaves the last good one there, and the step
 * index to the block's progress before every evaluation, so that an error
 * keeps its count.  Steps from s on are kept, component c of step k at
 * states[(k - s) * rs + c * cs]; the steps before s run in a loop of their
 * own, so that each loop compiles to one trace with no test of whether it
 * keeps.
 * Codes: 0 done, 1 interrupted, 2 f is not a function, 3 results to check.
 * The templates: src/lua/iterate_driver.lua, and iterate_step.lua for a step. */
std::string driver_source(int npar, int nvar)
{
  auto list = [](const char *prefix, int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
      if (i > 1)
        s += ", ";
      s += prefix + std::to_string(i);
    }
    return s;
  };
  auto cells = [](const char *ptr, const char *at, const char *stride, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0)
        s += ", ";
      s += std::string(ptr) + "[" + at;
      if (i > 0)
        s += std::string(" + ") + (stride ? std::string(stride) + " * " : "") + std::to_string(i);
      s += "]";
    }
    return s;
  };
  const std::string ps = list("p", npar), xs = list("x", nvar), ys = list("y", nvar);
  std::string args = ps;
  if (npar > 0 && nvar > 0)
    args += ", ";
  args += xs;
  auto step = [&](bool keep) {
    std::string checks, store;
    for (int i = 1; i <= nvar; ++i)
      checks += " or type(y" + std::to_string(i) + ") ~= 'number'";
    if (nvar > 0) {
      store += "    " + xs + " = " + ys + "\n";
      store += "    " + cells("vp", "0", nullptr, nvar) + " = " + xs + "\n";
      if (keep)
        store += "    " + cells("sp", "o", "cs", nvar) + " = " + xs + "\n";
    }
    if (keep)
      store += "    o = o + rs\n";
    return tarn_detail::lua_fill(tarn_lua::iterate_step,
                                 {{"YS", nvar > 0 ? ", " + ys : std::string()},
                                  {"ARGS", args},
                                  {"NVAR", std::to_string(nvar)},
                                  {"CHECKS", checks},
                                  {"STORE", store}});
  };
  std::string locals;
  if (npar > 0)
    locals += "  local " + ps + " = " + cells("pp", "0", nullptr, npar) + "\n";
  if (nvar > 0)
    locals += "  local " + xs + " = " + cells("vp", "0", nullptr, nvar) + "\n";
  return tarn_detail::lua_fill(tarn_lua::iterate_driver, {{"BLOCK_TYPE", BLOCK_TYPE},
                                                          {"LOCALS", locals},
                                                          {"STEP", step(false)},
                                                          {"STEP_KEPT", step(true)}});
}


/* The sweep loop for K lanes: K points at once, in lock step, from point i
 * while a whole group is left; the swept parameters and the state of lane
 * l are locals of its own, the other parameters are shared.  Each step
 * evaluates f once per lane, looking it up each time; anything but nvar
 * plain numbers (or an error, or a global f that is no function) hands the
 * group back to C, which runs its points one at a time.  The loop writes
 * nothing but the kept components, so a group handed back is run again
 * from its start.  Codes: 0 done (ctl.point: the first point not run),
 * 1 interrupted, 2 f is not a function, 3 results to check.
 * The templates: src/lua/iterate_lanes.lua, iterate_lane.lua for a step. */
std::string lanes_source(int npar, int nvar, int lanes, const int *swept, int nswept,
                         const int *comps, int ncomp)
{
  auto join = [](const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
      s += (i ? ", " : "") + v[i];
    return s;
  };
  auto is_swept = [&](int k) {
    for (int w = 0; w < nswept; ++w)
      if (swept[w] == k)
        return w;
    return -1;
  };
  auto par_name = [&](int k, int l) {
    return is_swept(k) >= 0 ? "p" + std::to_string(k + 1) + "_" + std::to_string(l)
                            : "p" + std::to_string(k + 1);
  };
  auto var_name = [](int c, int l) { return "x" + std::to_string(c + 1) + "_" + std::to_string(l); };
  std::vector<std::string> shared, shared_at;
  for (int k = 0; k < npar; ++k)
    if (is_swept(k) < 0) {
      shared.push_back(par_name(k, 0));
      shared_at.push_back("pp[" + std::to_string(k) + "]");
    }
  std::string shared_locals;
  if (!shared.empty())
    shared_locals = "  local " + join(shared) + " = " + join(shared_at) + "\n";
  std::string load, steps, stores;
  std::vector<std::string> ys;
  for (int c = 0; c < nvar; ++c)
    ys.push_back("y" + std::to_string(c + 1));
  std::string checks;
  for (int c = 0; c < nvar; ++c)
    checks += " or type(y" + std::to_string(c + 1) + ") ~= 'number'";
  for (int l = 0; l < lanes; ++l) {
    std::vector<std::string> ps, pv, xs, xv, args;
    for (int w = 0; w < nswept; ++w) {
      ps.push_back(par_name(swept[w], l));
      pv.push_back("vals[(i + " + std::to_string(l) + ") * " + std::to_string(nswept) + " + " +
                   std::to_string(w) + "]");
    }
    for (int c = 0; c < nvar; ++c) {
      xs.push_back(var_name(c, l));
      xv.push_back("st[" + std::to_string(c) + "]");
    }
    if (!ps.empty())
      load += "    local " + join(ps) + " = " + join(pv) + "\n";
    if (!xs.empty())
      load += "    local " + join(xs) + " = " + join(xv) + "\n";
    for (int k = 0; k < npar; ++k)
      args.push_back(par_name(k, l));
    for (int c = 0; c < nvar; ++c)
      args.push_back(var_name(c, l));
    const std::string set = nvar > 0 ? "        " + join(xs) + " = " + join(ys) + "\n" : "";
    steps += tarn_detail::lua_fill(tarn_lua::iterate_lane,
                                   {{"YS", nvar > 0 ? ", " + join(ys) : std::string()},
                                    {"ARGS", join(args)},
                                    {"NVAR", std::to_string(nvar)},
                                    {"CHECKS", checks},
                                    {"SET", set}});
    for (int c = 0; c < ncomp; ++c) {
      std::string at = "o";
      if (l > 0)
        at += " + " + std::to_string(l) + " * ps";
      if (c > 0)
        at += " + " + std::to_string(c) + " * cs";
      stores += "      sp[" + at + "] = " + var_name(comps[c], l) + "\n";
    }
  }
  return tarn_detail::lua_fill(tarn_lua::iterate_lanes, {{"BLOCK_TYPE", LANE_BLOCK_TYPE},
                                                         {"SHARED", shared_locals},
                                                         {"K", std::to_string(lanes)},
                                                         {"LOAD", load},
                                                         {"STEPS", steps},
                                                         {"STORES", stores}});
}

/* The registers a sweep loop takes, roughly: Lua allows 250 a function, and
 * 200 locals. */
[[maybe_unused]] int lanes_registers(int npar, int nvar, int lanes, int nswept)
{
  return 24 + (npar - nswept) + lanes * (nswept + nvar) + npar + 2 * nvar;
}

/* The landing of a panic, a fault or an escape, as for one evaluation. */
tarn_status landed(tarn_model *m)
{
  tarn_detail::active_call = nullptr;
  const tarn_recovery *rp = static_cast<const tarn_recovery *>(m->recovery);
  if (rp->broken == TARN_BROKEN_INTERRUPT)
    return tarn_detail::interrupted(m);
  return rp->broken == TARN_BROKEN_FAULT ? tarn_detail::broken_status(m)
                                         : TARN_E_INCONSISTENT_STATE;
}

/* The status of a failed protected call, its error value on the stack. */
tarn_status call_failed(tarn_model *m, int rc)
{
  if (tarn_detail::interrupt_pending())
    return tarn_detail::interrupted(m);
  tarn_detail::copy_lua_message(m);
  return rc == LUA_ERRRUN ? TARN_E_LUA_RUNTIME
       : rc == LUA_ERRMEM ? TARN_E_MEMORY
                          : TARN_E_INCONSISTENT_STATE;
}

struct Batch {
  tarn_model *m;
  const double *par;
  double *var;
  double *states;       /* null: nothing kept */
  int64_t n;
  int64_t skip;         /* the steps before this one are not kept */
  int64_t row_stride, col_stride;
  volatile int64_t k;   /* steps done; read after a landing */
  tarn_status st;
};

/* The state after step k, where the batch keeps it. */
void keep_state(const Batch *b, int64_t k)
{
  if (!b->states || k < b->skip)
    return;
  double *row = b->states + (k - b->skip) * b->row_stride;
  const int nvar = b->m->var_len;
  const int64_t cs = b->col_stride;
  for (int c = 0; c < nvar; ++c)
    row[c * cs] = b->var[c];
}

/* The whole batch in one protected C frame: lua_call per evaluation of the
 * global f, looked up by name each time, with the checks of a plain call. */
int frame_body(lua_State *L)
{
  Batch *b = static_cast<Batch *>(lua_touserdata(L, 1));
  tarn_model *m = b->m;
  b->st = tarn_detail::frame_open(L, m);
  if (b->st != TARN_OK)
    return 0;
  for (int64_t k = b->k; k < b->n; k = ++b->k) {
    if (tarn_detail::interrupt_pending()) {
      b->st = tarn_detail::interrupted(m);
      return 0;
    }
    const tarn_status st = tarn_detail::frame_f(L, m, b->par, b->var, b->var);
    if (st != TARN_OK) {
      b->st = st;
      return 0;
    }
    keep_state(b, k);
  }
  return 0;
}

tarn_status run_frame(Batch *b)
{
  b->st = TARN_OK;
  return tarn_detail::run_frame(b->m, frame_body, b, &b->st);
}

#ifdef LUAJIT_VERSION
/* The generated loop, entered again after each step it hands back.  A panic
 * or a fault lands in this frame: raw pointers and plain values. */
tarn_status run_generated(Batch *b, Block *block)
{
  tarn_model *m = b->m;
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  const int nvar = m->var_len;
  block->par = b->par;
  block->var = b->var;
  block->states = b->states;
  block->progress = 0;
  for (;;) {
    if (TARN_ARM(rp)) {
      b->k = static_cast<int64_t>(block->progress);
      return landed(m);
    }
    tarn_detail::active_call = rp;
    lua_atpanic(L, tarn_detail::model_panic);
    const int base = lua_gettop(L);
    if (!lua_checkstack(L, 8 + nvar)) {
      tarn_detail::active_call = nullptr;
      return run_frame(b);
    }
    push_key(L, &DRIVER_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushnumber(L, static_cast<double>(b->k));
    lua_pushnumber(L, static_cast<double>(b->n));
    lua_pushnumber(L, static_cast<double>(b->states ? b->skip : b->n));
    lua_pushnumber(L, static_cast<double>(b->row_stride));
    lua_pushnumber(L, static_cast<double>(b->col_stride));
    const int rc = lua_pcall(L, 5, LUA_MULTRET, 0);
    b->k = static_cast<int64_t>(block->progress);
    if (rc != 0) {
      drop_driver_position(L);
      const tarn_status st = call_failed(m, rc);
      lua_settop(L, base);
      tarn_detail::active_call = nullptr;
      return st;
    }
    const int code = static_cast<int>(lua_tointeger(L, base + 1));
    tarn_status st = TARN_OK;
    if (code == 1) {
      st = tarn_detail::interrupted(m);
    } else if (code == 3) {
      const int got = static_cast<int>(lua_tointeger(L, base + 2));
      st = tarn_detail::take_results(m, 0, base + 2, got, b->var, nvar);
    }
    lua_settop(L, base);
    tarn_detail::active_call = nullptr;
    if (code == 0 || code == 1 || st != TARN_OK)
      return st;
    if (code == 2) {
      /* not a function: this step as a plain call, which arms its own point */
      st = tarn_model_f(m, b->par, b->var, b->var);
      if (st != TARN_OK)
        return st;
    }
    keep_state(b, b->k);
    b->k = b->k + 1;
    block->progress = static_cast<double>(b->k);
    if (b->k >= b->n)
      return TARN_OK;
  }
}
#endif

/* The path of this batch, and the generated loop's block when there is
 * one. */
int batch_path(tarn_model *m, Block **block)
{
  lua_State *L = m->L;
  push_key(L, &PATH_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const int path = static_cast<int>(lua_tointeger(L, -1));
  push_key(L, &BLOCK_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  *block = static_cast<Block *>(lua_touserdata(L, -1));
  lua_pop(L, 2);
  return path;
}


/* ROZUZ_SWEEP_LANES, read at each sweep, forces the number of lanes (1:
 * one point at a time), so that tests and benchmarks can compare them; a
 * testing switch, not an interface.  0 when unset. */
[[maybe_unused]] int lanes_from_environment()
{
  const char *s = std::getenv("ROZUZ_SWEEP_LANES");
  if (!s || !*s)
    return 0;
  const int k = std::atoi(s);
  return k >= 1 && k <= 8 ? k : 0;
}

#ifdef LUAJIT_VERSION
/* The sweep loop for this sweep at LANES_RUN_KEY, built on first use and
 * kept; false when it cannot be built. */
bool lanes_ready(tarn_model *m, const tarn_sweep *s, int lanes)
{
  lua_State *L = m->L;
  const int base = lua_gettop(L);
  if (!lua_checkstack(L, 12))
    return false;
  std::string key = std::to_string(lanes) + ":";
  for (int w = 0; w < s->nswept; ++w)
    key += std::to_string(s->swept[w]) + ",";
  key += ":";
  for (int c = 0; c < s->ncomp; ++c)
    key += std::to_string(s->comps[c]) + ",";
  push_key(L, &LANES_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    push_key(L, &LANES_KEY);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    push_key(L, &LANES_BLOCK_KEY);
    lua_newuserdata(L, sizeof(LaneBlock));
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  const int cache = lua_gettop(L);
  lua_getfield(L, cache, key.c_str());
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    push_key(L, &KIT_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    push_key(L, &LANES_BLOCK_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    void *block = lua_touserdata(L, -1);
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TTABLE || !block) {
      lua_settop(L, base);
      return false;
    }
    const int kit = lua_gettop(L);
    const std::string src = lanes_source(m->par_len, m->var_len, lanes, s->swept, s->nswept,
                                         s->comps, s->ncomp);
    lua_getfield(L, kit, "build");
    lua_pushlstring(L, src.data(), src.size());
    if (lua_pcall(L, 1, 1, 0) != 0) {
      lua_settop(L, base);
      return false;
    }
    lua_getfield(L, kit, "ffi");
    lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.type");
    lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.select");
    lua_pushlightuserdata(L, block);
    lua_pushlightuserdata(L, &m->interrupt);
    if (lua_pcall(L, 5, 1, 0) != 0 || lua_type(L, -1) != LUA_TFUNCTION) {
      lua_settop(L, base);
      return false;
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, cache, key.c_str());
  }
  push_key(L, &LANES_RUN_KEY);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_settop(L, base);
  return true;
}

LaneBlock *lane_block(tarn_model *m)
{
  lua_State *L = m->L;
  push_key(L, &LANES_BLOCK_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  LaneBlock *b = static_cast<LaneBlock *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return b;
}

/* Codes of a run of the sweep loop, beyond the loop's own. */
enum { LANES_ERROR = 4, LANES_LANDED = 5 };

/* One run of the sweep loop from point `from` to `to` (exclusive).  *code
 * is the loop's, or LANES_ERROR for a Lua error (which the group's points
 * run alone say again), or LANES_LANDED for a panic or a fault, whose
 * status is returned.  A panic or a fault lands in this frame: raw
 * pointers and plain values. */
tarn_status run_lanes(tarn_model *m, LaneBlock *blk, const tarn_sweep *s, int64_t from,
                      int64_t to, int *code)
{
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  blk->point = static_cast<double>(from);
  if (TARN_ARM(rp)) {
    *code = LANES_LANDED;
    return landed(m);
  }
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  const int base = lua_gettop(L);
  tarn_status st = TARN_OK;
  if (!lua_checkstack(L, 12)) {
    *code = LANES_ERROR;
  } else {
    push_key(L, &LANES_RUN_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushnumber(L, static_cast<double>(from));
    lua_pushnumber(L, static_cast<double>(to));
    lua_pushnumber(L, static_cast<double>(s->skip));
    lua_pushnumber(L, static_cast<double>(s->skip + s->keep));
    lua_pushnumber(L, static_cast<double>(s->point_stride));
    lua_pushnumber(L, static_cast<double>(s->row_stride));
    lua_pushnumber(L, static_cast<double>(s->col_stride));
    const int rc = lua_pcall(L, 7, 1, 0);
    *code = rc != 0 ? LANES_ERROR : static_cast<int>(lua_tointeger(L, base + 1));
    if (*code == 1 || (rc != 0 && tarn_detail::interrupt_pending())) {
      *code = 1;
      st = tarn_detail::interrupted(m);
    }
  }
  lua_settop(L, base);
  tarn_detail::active_call = nullptr;
  return st;
}
#endif

/* Point i of a sweep alone: what the lanes must match.  rows (keep *
 * var_len values) takes the kept states when not every component is kept
 * in order. */
tarn_status run_point(tarn_model *m, const tarn_sweep *s, int64_t i, double *var, double *rows)
{
  const int nvar = m->var_len;
  for (int w = 0; w < s->nswept; ++w)
    s->par[s->swept[w]] = s->values[i * s->nswept + w];
  std::memcpy(var, s->start, static_cast<size_t>(nvar) * sizeof(double));
  if (s->seeds) {
    const tarn_status st = tarn_model_setGslRngSeed(m, s->seeds[i]);
    if (st != TARN_OK)
      return st;
  }
  double *out = s->states + i * s->point_stride;
  if (!rows)
    return tarn_model_iterate_into(m, s->par, var, s->skip + s->keep, s->skip, out,
                                   s->row_stride, s->col_stride, nullptr);
  const tarn_status st =
      tarn_model_iterate_into(m, s->par, var, s->skip + s->keep, s->skip, rows, nvar, 1, nullptr);
  if (st == TARN_OK)
    for (int64_t j = 0; j < s->keep; ++j)
      for (int c = 0; c < s->ncomp; ++c)
        out[j * s->row_stride + c * s->col_stride] = rows[j * nvar + s->comps[c]];
  return st;
}

tarn_status sweep_points(tarn_model *m, const tarn_sweep *s, int64_t first, int64_t count,
                         int64_t *done)
{
  const int nvar = m->var_len;
  bool every = s->ncomp == nvar;
  for (int c = 0; every && c < s->ncomp; ++c)
    every = s->comps[c] == c;
  std::vector<double> var(static_cast<size_t>(nvar > 0 ? nvar : 1));
  std::vector<double> rows;
  if (!every)
    rows.resize(static_cast<size_t>(s->keep) * static_cast<size_t>(nvar) + 1);
  double *rp = every ? nullptr : rows.data();
  const int64_t end = first + count;
  int64_t i = first;
  *done = 0;
#ifdef LUAJIT_VERSION
  const int lanes = tarn_model_sweep_lanes(m, s->nswept);
  LaneBlock *blk = nullptr;
  if (lanes > 1 && !s->seeds && count >= lanes && lanes_ready(m, s, lanes))
    blk = lane_block(m);
  /* groups start at whole multiples of the lanes, so that a sweep taken up
   * again after a failed point finishes that point's group one point at a
   * time instead of running its points in lanes again */
  for (const int64_t whole = blk ? (first + lanes - 1) / lanes * lanes : first;
       i < whole && i < end; ++i) {
    const tarn_status st = run_point(m, s, i, var.data(), rp);
    if (st != TARN_OK) {
      *done = i - first;
      return st;
    }
  }
  while (blk && end - i >= lanes) {
    blk->par = s->par;
    blk->values = s->values;
    blk->start = s->start;
    blk->states = s->states;
    int code = 0;
    const tarn_status st = run_lanes(m, blk, s, i, end, &code);
    const int64_t at = static_cast<int64_t>(blk->point);
    if (code == 1 || code == LANES_LANDED) {
      for (int w = 0; w < s->nswept; ++w)
        s->par[s->swept[w]] = s->values[at * s->nswept + w];
      *done = at - first;
      return st;
    }
    i = at;
    if (code == 0)
      break;
    /* the group handed back: its points one at a time */
    for (const int64_t stop = at + lanes; i < stop; ++i) {
      const tarn_status pst = run_point(m, s, i, var.data(), rp);
      if (pst != TARN_OK) {
        *done = i - first;
        return pst;
      }
    }
  }
  if (blk && i > first)
    for (int w = 0; w < s->nswept; ++w)
      s->par[s->swept[w]] = s->values[(i - 1) * s->nswept + w];
#endif
  for (; i < end; ++i) {
    const tarn_status st = run_point(m, s, i, var.data(), rp);
    if (st != TARN_OK) {
      *done = i - first;
      return st;
    }
  }
  *done = count;
  return TARN_OK;
}

} // namespace

namespace tarn_detail {

std::string iterate_driver_source(int npar, int nvar) { return driver_source(npar, nvar); }

std::string iterate_lanes_source(int npar, int nvar, int lanes, const int *swept, int nswept,
                                 const int *comps, int ncomp)
{
  return lanes_source(npar, nvar, lanes, swept, nswept, comps, ncomp);
}

void iterate_prepare(lua_State *L)
{
  push_key(L, &PATH_KEY);
  lua_pushinteger(L, path_from_environment());
  lua_rawset(L, LUA_REGISTRYINDEX);
#ifdef LUAJIT_VERSION
  const int base = lua_gettop(L);
  push_key(L, &KIT_KEY);
  /* the kit (src/lua/iterate_kit.lua), kept before the script runs: the
   * script may replace any global.  It strips the generated loop of its
   * debug information, so that an error a script raises at level 2 finds no
   * line there, as it finds none in C. */
  if (luaL_loadbuffer(L, tarn_lua::iterate_kit, sizeof tarn_lua::iterate_kit - 1, "=") == 0 &&
      lua_pcall(L, 0, 1, 0) == 0 && lua_type(L, -1) == LUA_TTABLE)
    lua_rawset(L, LUA_REGISTRYINDEX);
  lua_settop(L, base);
#endif
}

void iterate_build(tarn_model *m)
{
#ifdef LUAJIT_VERSION
  lua_State *L = m->L;
  const int base = lua_gettop(L);
  push_key(L, &PATH_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const int path = static_cast<int>(lua_tointeger(L, -1));
  lua_settop(L, base);
  if (path == PATH_EVAL || path == PATH_FRAME)
    return;
  if (m->par_len + 2 * m->var_len > GENERATED_MAX_VALUES)
    return;
  push_key(L, &KIT_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_settop(L, base);
    return;
  }
  const int kit = lua_gettop(L);
  const std::string src = driver_source(m->par_len, m->var_len);
  /* a full userdata: its memory stays put while the registry holds it */
  void *block = lua_newuserdata(L, sizeof(Block));
  const int at = lua_gettop(L);
  push_key(L, &DRIVER_KEY);
  lua_getfield(L, kit, "build");
  lua_pushlstring(L, src.data(), src.size());
  if (lua_pcall(L, 1, 1, 0) == 0) {
    lua_getfield(L, kit, "ffi");
    /* the copies taken at load, before the script ran */
    lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.type");
    lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.select");
    lua_pushlightuserdata(L, block);
    lua_pushlightuserdata(L, &m->interrupt);
    if (lua_pcall(L, 5, 1, 0) == 0 && lua_type(L, -1) == LUA_TFUNCTION) {
      lua_rawset(L, LUA_REGISTRYINDEX);
      push_key(L, &BLOCK_KEY);
      lua_pushvalue(L, at);
      lua_rawset(L, LUA_REGISTRYINDEX);
    }
  }
  lua_settop(L, base);
#else
  (void)m;
#endif
}

tarn_status frame_open(lua_State *L, tarn_model *m)
{
  lua_settop(L, 0);
  const int npar = m->par_len, nvar = m->var_len;
  const int nargs = npar + nvar;
  const int need = nvar > nargs + 1 ? nvar : nargs + 1;
  if (!lua_checkstack(L, need + 1)) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "stack overflow (%d Lua stack slots needed to call '%s')", need, "f");
    return TARN_E_LUA_RUNTIME;
  }
  /* the interned name at index 1, for the lookup of every evaluation */
  lua_rawgeti(L, LUA_REGISTRYINDEX, static_cast<tarn_recovery *>(m->recovery)->key[0]);
  return TARN_OK;
}

tarn_status frame_f(lua_State *L, tarn_model *m, const double *par, const double *var,
                    double *out)
{
  const int npar = m->par_len, nvar = m->var_len;
  lua_pushvalue(L, 1);
  lua_gettable(L, LUA_GLOBALSINDEX);
  for (int i = 0; i < npar; ++i)
    lua_pushnumber(L, par[i]);
  for (int i = 0; i < nvar; ++i)
    lua_pushnumber(L, var[i]);
  lua_call(L, npar + nvar, LUA_MULTRET);
  /* the reads of take_results() in its order (last first), so that on
   * anything but nvar numbers it finds the stack and out as it would have */
  const int got = lua_gettop(L) - 1;
  int c = got == nvar ? nvar : 0;
  while (c > 0) {
    const double v = lua_tonumber(L, c + 1);
    if (v == 0 && !lua_isnumber(L, c + 1))
      break;
    out[--c] = v;
  }
  tarn_status st = TARN_OK;
  if (c > 0 || got != nvar)
    st = take_results(m, 0, 1, got, out, nvar);
  lua_settop(L, 1);
  return st;
}

/* A panic or a fault lands in this frame: raw pointers and plain values. */
tarn_status run_frame(tarn_model *m, int (*body)(lua_State *), void *ud, const tarn_status *status)
{
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp))
    return landed(m);
  active_call = rp;
  lua_atpanic(L, model_panic);
  const int base = lua_gettop(L);
  const int rc = lua_cpcall(L, body, ud);
  const tarn_status st = rc != 0 ? call_failed(m, rc) : *status;
  lua_settop(L, base);
  active_call = nullptr;
  return st;
}

} // namespace tarn_detail

tarn_status tarn_model_iterate_into(tarn_model *m, const double *par, double *var, int64_t n,
                                    int64_t skip, double *states, int64_t row_stride,
                                    int64_t col_stride, int64_t *done)
{
  Batch b{m, par, var, states, n, skip < 0 ? 0 : skip, row_stride, col_stride, 0, TARN_OK};
  tarn_status st = TARN_OK;
  Block *block = nullptr;
  int path = PATH_EVAL;
  /* only a script's own Lua f runs inside a batch */
  if (n > 0 && m->ops->lua_f && !tarn_detail::interrupt_pending() &&
      !static_cast<tarn_recovery *>(m->recovery)->broken)
    path = batch_path(m, &block);
  /* a step or two: the set-up of a batch costs more than it saves */
  if (path == PATH_AUTO && n < 3)
    path = PATH_EVAL;
  /* a forced map sees its step number, which only this path counts */
  if (m->forced)
    path = PATH_EVAL;
  if (path == PATH_EVAL) {
    int64_t k = 0;
    for (; k < n; ++k) {
      st = tarn_model_f(m, par, var, var);
      if (st != TARN_OK)
        break;
      if (m->forced)
        m->clock += 1;
      keep_state(&b, k);
    }
    b.k = k;
  } else {
#ifdef LUAJIT_VERSION
    st = block ? run_generated(&b, block) : run_frame(&b);
#else
    st = run_frame(&b);
#endif
  }
  if (done)
    *done = b.k;
  return st;
}

tarn_status tarn_model_iterate(tarn_model *m, const double *par, double *var, int64_t n,
                               double *states, int64_t *done)
{
  return tarn_model_iterate_into(m, par, var, n, 0, states, m->var_len, 1, done);
}

int tarn_model_sweep_lanes(const tarn_model *m, int32_t nswept)
{
#ifdef LUAJIT_VERSION
  if (!m->ops->lua_f || m->forced || tarn_model_may_draw(m) || nswept < 1 || nswept > 2)
    return 1;
  lua_State *L = m->L;
  push_key(L, &PATH_KEY);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const int path = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (path == PATH_EVAL || path == PATH_FRAME)
    return 1;
  const int forced = lanes_from_environment();
  if (forced)
    return lanes_registers(m->par_len, m->var_len, forced, nswept) <= 180 ? forced : 1;
  /* measured (bench/iterate_bench.cpp): the best of 1 to 8 lanes is 6 for
   * a map of one variable, 5 for two and 2 for four; more lanes than that
   * spill registers */
  const int nvar = m->var_len;
  const int best = nvar <= 1 ? 6 : nvar == 2 ? 5 : nvar <= 8 ? 2 : 1;
  for (int lanes = best; lanes > 1; lanes = lanes > 2 ? 2 : 1)
    if (lanes_registers(m->par_len, nvar, lanes, nswept) <= 120)
      return lanes;
  return 1;
#else
  (void)m;
  (void)nswept;
  return 1;
#endif
}

tarn_status tarn_model_sweep(tarn_model *m, const tarn_sweep *s, int64_t first, int64_t count,
                             int64_t *done)
{
  int64_t got = 0;
  tarn_status st = TARN_OK;
  if (count > 0) {
    try {
      st = sweep_points(m, s, first, count, &got);
    } catch (const std::bad_alloc &) {
      st = TARN_E_MEMORY;
    }
  }
  if (done)
    *done = got;
  return st;
}
