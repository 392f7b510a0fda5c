/*
 * The tangent batch of a flow (see tangent.h).
 *
 * The generated code is made from the stepper templates of the trajectories
 * (src/lua/<name>_step.lua): every line is repeated for each of the n + n^2
 * components of y = (x, Y), and an evaluation "EVAL k t" becomes f and Jf at
 * the state part of t with k = (f, J Y).  What only the error estimate needs
 * (for rk4 the whole full step of GSL's step doubling, three evaluations of
 * eleven) is left out: nothing reads it, and the new state is the same
 * bits.  After each step the chunk hands y to tangent_renew() through the
 * FFI, so both back ends renew with one piece of C.
 */
#include "tangent.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "../model/luatext.h"
#include "../model/ops.h"
#include "../model/recovery.h"
#include "../traj/driver.h"
#include "../traj/luastep.h"
#include "../traj/steppers.h"
#include "lua_sources.h"

#if defined(LUAJIT_VERSION_NUM) || defined(LUA_JITLIBNAME)
#define ROZUZ_LUA_TANGENT 1
#else
#define ROZUZ_LUA_TANGENT 0
#endif

namespace {

/* Raised (as light userdata) by the chunk: FAILED when the interrupt flag
 * is set, IRREGULAR when f or Jf is not a function or returns what the fast
 * path does not take (a count or type that tarn_model_f judges, a string
 * that reads as a number); that step is then taken again on GSL's stepper,
 * whose evaluations give the usual result or message. */
const char FAILED = 0;
const char IRREGULAR = 0;

/* The largest frame the generated code runs (it keeps every component in a
 * Lua local); the renewal called from it keeps its scratch on the stack. */
constexpr int MAX_GENERATED_N = 8;

struct Template {
  const char *name, *pre, *body;
};

const Template TEMPLATES[] = {
    {"rk2", tarn_lua::rk2_setup, tarn_lua::rk2_step},
    {"rk4", tarn_lua::rk4_setup, tarn_lua::rk4_step},
    {"rkf45", tarn_lua::rkf45_setup, tarn_lua::rkf45_step},
    {"rkck", tarn_lua::rkck_setup, tarn_lua::rkck_step},
    {"rk8pd", tarn_lua::rk8pd_setup, tarn_lua::rk8pd_step},
};
constexpr int N_TEMPLATES = static_cast<int>(sizeof TEMPLATES / sizeof TEMPLATES[0]);

const Template *template_of(const char *name)
{
  for (const Template &t : TEMPLATES)
    if (std::strcmp(t.name, name) == 0)
      return &t;
  return nullptr;
}

/* One statement of a template: an evaluation (dst = f at src) or a
 * per-component assignment to dst. */
struct Stmt {
  bool eval;
  std::string dst, src, text;
  int eval_index; /* which evaluation of the template, for the clock */
  std::vector<std::string> uses;
};

bool name_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trim(const std::string &s)
{
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos)
    return std::string();
  const size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

std::vector<Stmt> parse(const char *body)
{
  std::vector<Stmt> out;
  std::string text(body);
  size_t start = 0;
  int evals = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("EVAL ", 0) == 0) {
      const size_t sp = line.find(' ', 5);
      out.push_back({true, line.substr(5, sp - 5), trim(line.substr(sp + 1)), line, evals++, {}});
      continue;
    }
    size_t s0 = 0;
    while (s0 < line.size()) {
      size_t s1 = line.find(';', s0);
      if (s1 == std::string::npos)
        s1 = line.size();
      const std::string stmt = trim(line.substr(s0, s1 - s0));
      s0 = s1 + 1;
      const size_t dollar = stmt.find('$');
      const size_t eq = stmt.find('=');
      if (stmt.empty() || dollar == std::string::npos || eq == std::string::npos)
        continue;
      Stmt st{false, stmt.substr(0, dollar), std::string(), stmt, -1, {}};
      const std::string rhs = stmt.substr(eq + 1);
      for (size_t i = 0; i < rhs.size(); ++i) {
        if (rhs[i] != '$')
          continue;
        size_t b = i;
        while (b > 0 && name_char(rhs[b - 1]))
          --b;
        st.uses.push_back(rhs.substr(b, i - b));
      }
      out.push_back(st);
    }
  }
  return out;
}

/* The statements the new state r depends on, in order. */
std::vector<Stmt> live(const std::vector<Stmt> &all)
{
  std::set<std::string> need = {"r"};
  std::vector<Stmt> kept;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!need.count(it->dst))
      continue;
    need.erase(it->dst);
    if (it->eval)
      need.insert(it->src);
    else
      need.insert(it->uses.begin(), it->uses.end());
    kept.insert(kept.begin(), *it);
  }
  return kept;
}

std::vector<std::string> assigned(const std::vector<Stmt> &stmts)
{
  std::vector<std::string> names;
  for (const Stmt &s : stmts) {
    bool have = s.dst == "y";
    for (const auto &n : names)
      have = have || n == s.dst;
    if (!have)
      names.push_back(s.dst);
  }
  return names;
}

std::string list(const std::string &prefix, int from, int to)
{
  std::string out;
  for (int i = from; i <= to; ++i)
    out += (i > from ? ", " : "") + prefix + std::to_string(i);
  return out;
}

/* The generated code keeps the state's components in Lua locals and the
 * frame's in arrays of n * n doubles, one for each name the step assigns
 * (and y): a trace of a whole step with every component in a local holds
 * too many values for LuaJIT to compile it. */
struct Layout {
  int nv, nn;
  std::vector<std::string> names; /* the frame names in F, in order */
  /* the reference to component i (1-based) of `name` */
  std::string ref(const std::string &name, int i) const
  {
    if (i <= nv)
      return name + "_" + std::to_string(i);
    if (name == "y") /* the frame at the start of the step, read where it lies */
      return "V[" + std::to_string(i - 1) + "]";
    return name + "_F[" + std::to_string(i - nv - 1) + "]";
  }
};

/* Statement `stmt` for component i: every "name$" replaced by its reference. */
std::string expand(const std::string &stmt, int i, const Layout &lay)
{
  std::string out;
  for (size_t k = 0; k < stmt.size(); ++k) {
    if (!name_char(stmt[k])) {
      out += stmt[k];
      continue;
    }
    size_t e = k;
    while (e < stmt.size() && name_char(stmt[e]))
      ++e;
    const std::string word = stmt.substr(k, e - k);
    if (e < stmt.size() && stmt[e] == '$' && !(k > 0 && (stmt[k - 1] == '.'))) {
      out += lay.ref(word, i);
      k = e;
    } else {
      out += word;
      k = e - 1;
    }
  }
  return out;
}

/* Lua allows 200 locals a function: one per state component of every name
 * the step assigns, the Jacobian's entries and the parameters. */
bool fits(const Template &t, int np, int nv)
{
  if (nv < 1 || nv > MAX_GENERATED_N)
    return false;
  const long names = static_cast<long>(assigned(live(parse(t.body))).size()) + 1;
  return names * nv + nv * nv + np + 40 < 190 && nv * nv + np < 120;
}

std::string generate(const Template &t, bool forced, int np, int nv)
{
  using tarn_detail::lua_fill;
  const int nn = nv * nv, N = nv + nn;
  const char *const *times = nullptr;
  int n_times = 0;
  const char *clockstep = nullptr;
  if (forced) {
    clockstep = tarn_detail::lua_stepper_clock(t.name, &times, &n_times);
    if (!clockstep)
      return std::string();
  }
  const std::vector<Stmt> stmts = live(parse(t.body));
  const Layout lay{nv, nn, assigned(stmts)};
  const std::string P = np > 0 ? list("P", 1, np) : std::string();
  std::string numbers, jnumbers;
  for (int i = 1; i <= nv; ++i)
    numbers += " and type(a" + std::to_string(i) + ") == 'number'";
  for (int i = 1; i <= nn; ++i)
    jnumbers += " and type(b" + std::to_string(i) + ") == 'number'";
  const std::string state = tarn_detail::lua_elements("V", nv);
  std::string decl, arrays;
  for (const std::string &name : lay.names)
    decl += (decl.empty() ? "" : ", ") + list(name + "_", 1, nv);
  for (const std::string &name : lay.names)
    arrays += "local " + name + "_F = NEW('double[" + std::to_string(nn) + "]')\n";
  std::string clock;
  if (forced) {
    clock += "    local tt = T0 + (K0 + step) * h\n";
    std::string line;
    for (const char *c = clockstep; *c; ++c) {
      if (*c == '\n') {
        clock += "    " + line + "\n";
        line.clear();
      } else {
        line += *c;
      }
    }
    if (!line.empty())
      clock += "    " + line + "\n";
  }
  std::string body;
  for (const Stmt &s : stmts) {
    if (!s.eval) {
      for (int i = 1; i <= N; ++i)
        body += "    " + expand(s.text, i, lay) + "\n";
      continue;
    }
    if (forced && s.eval_index >= n_times)
      return std::string();
    const std::string args = (forced ? std::string(times[s.eval_index]) + ", " : std::string()) +
                             (np > 0 ? P + ", " : std::string()) + list(s.src + "_", 1, nv);
    /* (J Y)[r][c] summed over m in order, as tangent_rhs does */
    std::string product;
    for (int r = 0; r < nv; ++r)
      for (int c = 0; c < nv; ++c) {
        product += "      " + lay.ref(s.dst, nv + r * nv + c + 1) + " =";
        for (int m = 0; m < nv; ++m)
          product += std::string(m ? " +" : "") + " j" + std::to_string(r * nv + m + 1) + " * " +
                     lay.ref(s.src, nv + m * nv + c + 1);
        product += "\n";
      }
    body += lua_fill(tarn_lua::tangent_eval, {{"DST", list(s.dst + "_", 1, nv)},
                                              {"ARGS", args},
                                              {"JS", list("j", 1, nn)},
                                              {"PRODUCT", product}});
  }
  std::string store, advance;
  for (int i = 1; i <= N; ++i)
    store += "    V[" + std::to_string(i - 1) + "] = " + lay.ref("r", i) + "\n";
  for (int i = 1; i <= nv; ++i)
    advance += "    y_" + std::to_string(i) + " = r_" + std::to_string(i) + "\n";
  return lua_fill(tarn_lua::tangent_chunk,
                  {{"AS", list("a", 1, nv)},
                   {"BS", list("b", 1, nn)},
                   {"NV", std::to_string(nv)},
                   {"NN", std::to_string(nn)},
                   {"NUMBERS", numbers},
                   {"JNUMBERS", jnumbers},
                   {"CLOCKARGS", forced ? ", T0, K0" : ""},
                   {"PARAMS", np > 0 ? ", " + P : std::string()},
                   {"PRE", t.pre},
                   {"XS", list("y_", 1, nv)},
                   {"STATE", state},
                   {"DECL", decl},
                   {"ARRAYS", arrays},
                   {"CLOCKSTEP", clock},
                   {"BODY", body},
                   {"STORE", store},
                   {"ADVANCE", advance}});
}

/* The renewal as the generated code calls it: y = (x, Y). */
extern "C" void renew_from_lua(double *y, double *sums, int32_t n)
{
  double work[MAX_GENERATED_N * (MAX_GENERATED_N + 2)];
  tarn_detail::tangent_renew(y + n, sums, static_cast<size_t>(n), work);
}

const char *const KEYS[] = {"rozuz.tangent.0", "rozuz.tangent.1", "rozuz.tangent.2",
                            "rozuz.tangent.3", "rozuz.tangent.4"};

/* Leaves the batch function on the stack, or returns false with nothing
 * pushed.  Runs in the caller's armed frame. */
bool compile(tarn_model *m, const std::string &src)
{
  lua_State *L = m->L;
  const int base = lua_gettop(L);
  if (!tarn_detail::load_stripped(L, src.data(), src.size(), "=tangent", base))
    return false;
  lua_remove(L, -2);
  if (!tarn_detail::push_generated_env(L, base))
    return false;
  lua_getfield(L, -1, "cast");
  lua_getfield(L, -2, "new");
  lua_remove(L, -3);
  if (lua_type(L, -1) != LUA_TFUNCTION || lua_type(L, -2) != LUA_TFUNCTION) {
    lua_settop(L, base);
    return false;
  }
  lua_pushlightuserdata(L, const_cast<char *>(&FAILED));
  lua_pushlightuserdata(L, const_cast<char *>(&IRREGULAR));
  lua_pushlightuserdata(L, reinterpret_cast<void *>(&renew_from_lua));
  if (lua_pcall(L, 9, 1, 0) != 0 || lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, base);
    return false;
  }
  /* compiled from the first turns of the loop, as the trajectories' are */
  lua_getfield(L, LUA_REGISTRYINDEX, "rozuz.jitopt");
  if (lua_type(L, -1) == LUA_TFUNCTION) {
    lua_pushstring(L, "hotloop=2");
    lua_pcall(L, 1, 0, 0);
  } else {
    lua_pop(L, 1);
  }
  return true;
}

/* What a generated batch ended with. */
enum class Outcome { DONE, FAILED, IRREGULAR, UNAVAILABLE, NEED_SOURCE };

/* The armed part of a generated batch; *done the steps completed. */
Outcome run_armed(tarn_model *m, int method, const std::string *src, const double *par, double h,
                  size_t first, double *y, double *sums, size_t count, double *io,
                  tarn_status *st)
{
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  lua_State *L = m->L;
  if (TARN_ARM(rp)) {
    tarn_detail::active_call = nullptr;
    *st = rp->broken == TARN_BROKEN_INTERRUPT ? tarn_detail::interrupted(m)
          : rp->broken == TARN_BROKEN_FAULT   ? tarn_detail::broken_status(m)
                                              : TARN_E_INCONSISTENT_STATE;
    return Outcome::FAILED;
  }
  tarn_detail::active_call = rp;
  lua_atpanic(L, tarn_detail::model_panic);
  const int np = m->par_len;
  Outcome out = Outcome::DONE;
  if (!lua_checkstack(L, np + 16)) {
    tarn_detail::active_call = nullptr;
    return Outcome::UNAVAILABLE;
  }
  const int base = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, KEYS[method]);
  if (lua_type(L, -1) == LUA_TBOOLEAN) { /* could not be made in this state */
    lua_settop(L, base);
    tarn_detail::active_call = nullptr;
    return Outcome::UNAVAILABLE;
  }
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, base);
    if (!src) {
      tarn_detail::active_call = nullptr;
      return Outcome::NEED_SOURCE;
    }
    if (!compile(m, *src)) {
      lua_pushboolean(L, 0);
      lua_setfield(L, LUA_REGISTRYINDEX, KEYS[method]);
      lua_settop(L, base);
      tarn_detail::active_call = nullptr;
      return Outcome::UNAVAILABLE;
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, KEYS[method]);
  }
  lua_pushnumber(L, static_cast<double>(count));
  lua_pushlightuserdata(L, y);
  lua_pushlightuserdata(L, sums);
  lua_pushlightuserdata(L, io);
  lua_pushlightuserdata(L, &m->interrupt);
  lua_pushnumber(L, h);
  const int clocked = m->forced ? 2 : 0;
  if (clocked) {
    lua_pushnumber(L, 0.0);
    lua_pushnumber(L, static_cast<double>(first));
  }
  for (int i = 0; i < np; ++i)
    lua_pushnumber(L, par[i]);
  if (lua_pcall(L, 6 + clocked + np, 0, 0) != 0) {
    out = Outcome::FAILED;
    if (tarn_detail::interrupt_pending() || lua_touserdata(L, -1) == &FAILED) {
      *st = tarn_detail::interrupted(m);
    } else if (lua_touserdata(L, -1) == &IRREGULAR) {
      out = Outcome::IRREGULAR;
    } else {
      tarn_detail::copy_lua_message(m);
      *st = TARN_E_LUA_RUNTIME;
    }
  }
  lua_settop(L, base);
  tarn_detail::active_call = nullptr;
  return out;
}

int method_of(const tarn_model *m, const gsl_odeiv_step_type *type)
{
  if (!ROZUZ_LUA_TANGENT || !type || !m->ops || !m->ops->lua_f || !m->has_Jf)
    return -1;
  const tarn_traj_stepper *s = tarn_traj_stepper_of(type);
  for (int i = 0; s && i < N_TEMPLATES; ++i) {
    if (std::strcmp(TEMPLATES[i].name, s->name) != 0)
      continue;
    const char *const *times = nullptr;
    int count = 0;
    if (m->forced && !tarn_detail::lua_stepper_clock(s->name, &times, &count))
      return -1;
    return fits(TEMPLATES[i], m->par_len, m->var_len) ? i : -1;
  }
  return -1;
}

/* Generated steps; *done those completed.  UNAVAILABLE before any step
 * when the code cannot run in this state. */
Outcome generated_steps(tarn_model *m, int method, const double *par, double *y, double *sums,
                        double h, size_t first, size_t count, size_t *done, tarn_status *st)
{
  *done = 0;
  if (tarn_detail::interrupt_pending() || m->interrupt) {
    *st = tarn_detail::interrupted(m);
    return Outcome::FAILED;
  }
  tarn_recovery *rp = static_cast<tarn_recovery *>(m->recovery);
  if (rp->broken && tarn_detail::ensure_usable(m) != TARN_OK)
    return Outcome::UNAVAILABLE;
  double io[1] = {0};
  Outcome out = run_armed(m, method, nullptr, par, h, first, y, sums, count, io, st);
  if (out == Outcome::NEED_SOURCE) {
    const std::string src = generate(TEMPLATES[method], m->forced != 0, m->par_len, m->var_len);
    if (src.empty())
      return Outcome::UNAVAILABLE;
    out = run_armed(m, method, &src, par, h, first, y, sums, count, io, st);
  }
  *done = static_cast<size_t>(io[0]);
  return out;
}

/* What GSL's stepper sees of the tangent system. */
struct Rhs {
  tarn_model *model;
  const double *par;
  size_t n;
  double *jac;
  tarn_status failed;
};

/* x' = f(x), Y' = J(x) Y, J Y summed in the order of the generated code. */
int tangent_rhs(double t, const double y[], double dydt[], void *params)
{
  auto *c = static_cast<Rhs *>(params);
  const size_t n = c->n;
  c->model->clock = t;
  tarn_status st = tarn_model_f(c->model, c->par, y, dydt);
  if (st == TARN_OK)
    st = tarn_model_Jf(c->model, c->par, y, c->jac);
  if (st != TARN_OK) {
    c->failed = st;
    return 5;
  }
  const double *Y = y + n;
  double *dY = dydt + n;
  for (size_t r = 0; r < n; ++r)
    for (size_t col = 0; col < n; ++col) {
      double s = c->jac[r * n] * Y[col];
      for (size_t k = 1; k < n; ++k)
        s = s + c->jac[r * n + k] * Y[k * n + col];
      dY[r * n + col] = s;
    }
  return 0;
}

/* Steps on GSL's stepper through the flow driver; *done those completed. */
tarn_status driver_steps(tarn_model *m, const double *par, double *y, double *sums,
                         const gsl_odeiv_step_type *type, double h, size_t first, size_t count,
                         size_t *done)
{
  *done = 0;
  const size_t n = static_cast<size_t>(m->var_len);
  const size_t dim = n + n * n;
  std::vector<double> jac(n * n), before(dim), work(n * n + 2 * n);
  Rhs rhs{m, par, n, jac.data(), TARN_OK};
  const gsl_odeiv_system system = {tangent_rhs, nullptr, dim, &rhs};
  tarn_traj_ctrajectory d;
  if (tarn_detail::flow_driver_open_system(&d, m, const_cast<double *>(par), y, h, type,
                                           &system) != TARN_OK)
    return TARN_E_MEMORY;
  tarn_status st = TARN_OK;
  for (size_t k = 0; k < count; ++k) {
    if (m->interrupt) {
      st = TARN_E_INTERRUPTED;
      break;
    }
    std::memcpy(before.data(), y, dim * sizeof(double));
    d.steps = static_cast<int64_t>(first + k);
    int64_t good = 0;
    const int code = tarn_traj_ctrajectory_run_strided(&d, 1, nullptr, 0, 0, &good);
    if (code != 0 || good != 1) {
      std::memcpy(y, before.data(), dim * sizeof(double));
      if (m->interrupt) {
        st = TARN_E_INTERRUPTED;
      } else if (rhs.failed != TARN_OK) {
        st = rhs.failed;
      } else {
        std::strncpy(m->error_message, "the stepper failed", TARN_ERROR_MESSAGE_SIZE - 1);
        st = TARN_E_ALGORITHM;
      }
      break;
    }
    tarn_detail::tangent_renew(y + n, sums, n, work.data());
    ++*done;
  }
  tarn_detail::flow_driver_close(&d);
  return st;
}

/* Householder QR, the frame as tangent_renew() leaves it. */
void householder_renew(double *Y, double *sums, size_t n, double *work)
{
  double *v0 = work, *beta = work + n, *Q = work + 2 * n;
  /* Y = H_0 ... H_{n-1} R, the Householder vectors below the diagonal of Y
   * with their first entries in v0 */
  for (size_t j = 0; j < n; ++j) {
    double ss = 0;
    for (size_t i = j; i < n; ++i)
      ss += Y[i * n + j] * Y[i * n + j];
    const double norm = std::sqrt(ss);
    const double x0 = Y[j * n + j];
    if (norm == 0) { /* nothing left of this direction: no reflection */
      v0[j] = 0;
      beta[j] = 0;
      sums[j] += std::log(0.0);
      continue;
    }
    /* H x = alpha e_j with alpha of the sign opposite to x0: no cancellation in v0 */
    const double alpha = x0 < 0 ? norm : -norm;
    v0[j] = x0 - alpha;
    beta[j] = 1.0 / (norm * (norm + std::fabs(x0)));
    Y[j * n + j] = alpha;
    for (size_t c = j + 1; c < n; ++c) {
      double s = v0[j] * Y[j * n + c];
      for (size_t i = j + 1; i < n; ++i)
        s += Y[i * n + j] * Y[i * n + c];
      s *= beta[j];
      Y[j * n + c] -= s * v0[j];
      for (size_t i = j + 1; i < n; ++i)
        Y[i * n + c] -= s * Y[i * n + j];
    }
    sums[j] += std::log(norm);
  }
  /* Q = H_0 ... H_{n-1} applied to the identity from the last, each column
   * turned so that R's diagonal is positive */
  for (size_t i = 0; i < n * n; ++i)
    Q[i] = 0;
  for (size_t i = 0; i < n; ++i)
    Q[i * n + i] = 1;
  for (size_t j = n; j-- > 0;) {
    if (beta[j] == 0)
      continue;
    for (size_t c = j; c < n; ++c) {
      double s = v0[j] * Q[j * n + c];
      for (size_t i = j + 1; i < n; ++i)
        s += Y[i * n + j] * Q[i * n + c];
      s *= beta[j];
      Q[j * n + c] -= s * v0[j];
      for (size_t i = j + 1; i < n; ++i)
        Q[i * n + c] -= s * Y[i * n + j];
    }
  }
  for (size_t c = 0; c < n; ++c) {
    const bool flip = Y[c * n + c] < 0;
    for (size_t r = 0; r < n; ++r)
      Y[r * n + c] = flip ? -Q[r * n + c] : Q[r * n + c];
  }
}


/* Modified Gram-Schmidt in place, or false (Y and sums as they were, the
 * frame saved in `copy`) when a direction loses more than this share of
 * its length to the ones before it: past that the rounding of the
 * projections would leave the frame visibly skew. */
constexpr double KEPT2 = 1e-6; /* of the squared length */

inline __attribute__((always_inline)) bool gram_schmidt(double *Y, double *sums, size_t n,
                                                        double *logs, double *copy)
{
  for (size_t i = 0; i < n * n; ++i)
    copy[i] = Y[i];
  for (size_t j = 0; j < n; ++j) {
    double before = 0;
    for (size_t i = 0; i < n; ++i)
      before += Y[i * n + j] * Y[i * n + j];
    for (size_t m = 0; m < j; ++m) {
      double r = 0;
      for (size_t i = 0; i < n; ++i)
        r += Y[i * n + m] * Y[i * n + j];
      for (size_t i = 0; i < n; ++i)
        Y[i * n + j] -= r * Y[i * n + m];
    }
    double after = 0;
    for (size_t i = 0; i < n; ++i)
      after += Y[i * n + j] * Y[i * n + j];
    if (!(after > KEPT2 * before)) {
      for (size_t i = 0; i < n * n; ++i)
        Y[i] = copy[i];
      return false;
    }
    const double norm = std::sqrt(after), scale = 1.0 / norm;
    for (size_t i = 0; i < n; ++i)
      Y[i * n + j] *= scale;
    logs[j] = std::log(norm);
  }
  for (size_t j = 0; j < n; ++j)
    sums[j] += logs[j];
  return true;
}

} // namespace

namespace tarn_detail {

void tangent_renew(double *Y, double *sums, size_t n, double *work)
{
  /* the common sizes with n a constant: the same operations, faster */
  bool done;
  switch (n) {
  case 1: done = gram_schmidt(Y, sums, 1, work, work + 1); break;
  case 2: done = gram_schmidt(Y, sums, 2, work, work + 2); break;
  case 3: done = gram_schmidt(Y, sums, 3, work, work + 3); break;
  case 4: done = gram_schmidt(Y, sums, 4, work, work + 4); break;
  default: done = gram_schmidt(Y, sums, n, work, work + n); break;
  }
  if (!done)
    householder_renew(Y, sums, n, work);
}

tarn_status tangent_steps(tarn_model *m, const double *par, double *y, double *sums,
                          const gsl_odeiv_step_type *type, double h, size_t first, size_t count)
{
  const int method = method_of(m, type);
  size_t k = 0;
  while (k < count) {
    if (method >= 0) {
      size_t done = 0;
      tarn_status st = TARN_OK;
      const Outcome out =
          generated_steps(m, method, par, y, sums, h, first + k, count - k, &done, &st);
      k += done;
      if (out == Outcome::DONE)
        return TARN_OK;
      if (out == Outcome::FAILED)
        return m->interrupt ? TARN_E_INTERRUPTED : st;
      /* the step the fast path did not take, on GSL's stepper */
      const size_t one = out == Outcome::IRREGULAR ? 1 : count - k;
      done = 0;
      st = driver_steps(m, par, y, sums, type, h, first + k, one, &done);
      k += done;
      if (st != TARN_OK)
        return st;
      if (out == Outcome::UNAVAILABLE)
        return TARN_OK;
      continue;
    }
    size_t done = 0;
    return driver_steps(m, par, y, sums, type, h, first, count, &done);
  }
  return TARN_OK;
}

std::string tangent_source(const char *name, int np, int nv, bool forced)
{
  const Template *t = template_of(name);
  if (!t)
    return std::string();
  return generate(*t, forced, np, nv);
}

bool tangent_generated(const tarn_model *m, const gsl_odeiv_step_type *type)
{
  return method_of(m, type) >= 0;
}

} // namespace tarn_detail
