/*
 * Error-controlled integration of a flow with GSL's evolve, the standard
 * control on y (Hairer, Norsett and Wanner, Solving ODEs I, II.4) and a
 * stepper with an error estimate.  GSL clips the last step to the output
 * time, so states are reported exactly there, not interpolated.
 */
#include "adaptive.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <memory>
#include <type_traits>

#include <gsl/gsl_errno.h>

#include "luastep.h"
#include "values.h"
#include "../model/autodiff.h"

using tarn_detail::copy_values;

namespace {

struct AdaptiveFree {
  void operator()(tarn_traj_adaptive *a) const { tarn_traj_adaptive_free(a); }
};

/* A model failure ends the evolve at once (GSL_EBADFUNC) rather than being
 * taken for a step too large and retried at ever smaller sizes. */
int system_function(double t, const double y[], double dydt[], void *params)
{
  auto *a = static_cast<tarn_traj_adaptive *>(params);
  a->model->clock = t;
  ++a->evaluations;
  return tarn_model_f(a->model, a->par, y, dydt) == TARN_OK ? GSL_SUCCESS : GSL_EBADFUNC;
}

/* The script's Jf, else the automatic one, else forward differences of f;
 * for a forced model the time derivative by a forward difference too (it is
 * 0 for the others). */
int system_jacobian(double t, const double y[], double *dfdy, double dfdt[], void *params)
{
  auto *a = static_cast<tarn_traj_adaptive *>(params);
  tarn_model *m = a->model;
  const int n = m->var_len;
  double *base = a->work, *step = a->work + n, *fstep = a->work + 2 * n;
  m->clock = t;
  ++a->jacobians;
  tarn_status st;
  bool have_base = false;
  int method = TARN_JACOBIAN_SCRIPT;
  st = tarn_model_jacobian(m, a->par, y, dfdy, base, step, fstep, &method);
  if (method == TARN_JACOBIAN_NUMERIC) {
    a->evaluations += n + 1;
    have_base = true;
  }
  if (st != TARN_OK)
    return GSL_EBADFUNC;
  if (!m->forced) {
    for (int i = 0; i < n; ++i)
      dfdt[i] = 0;
    return GSL_SUCCESS;
  }
  if (!have_base) {
    ++a->evaluations;
    if (tarn_model_f(m, a->par, y, base) != TARN_OK)
      return GSL_EBADFUNC;
  }
  /* sqrt(DBL_EPSILON), relative beyond |t| = 1 */
  const double ht = 1.4901161193847656e-08 * (std::fabs(t) > 1 ? std::fabs(t) : 1.0);
  m->clock = t + ht;
  ++a->evaluations;
  st = tarn_model_f(m, a->par, y, fstep);
  m->clock = t;
  if (st != TARN_OK)
    return GSL_EBADFUNC;
  for (int i = 0; i < n; ++i)
    dfdt[i] = (fstep[i] - base[i]) / ht;
  return GSL_SUCCESS;
}

bool all_finite(const double *v, int n)
{
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return false;
  return true;
}

/* GSL's control takes a step whose state or error estimate is not finite
 * for a good one (its comparisons with NaN fail), so this one asks for a
 * smaller step first and leaves the rest to the driver's own control. */
int guard_hadjust(void *state, size_t dim, unsigned int ord, const double y[],
                  const double yerr[], const double yp[], double *h)
{
  auto *a = static_cast<tarn_traj_adaptive *>(state);
  for (size_t i = 0; i < dim; ++i)
    if (!std::isfinite(y[i]) || !std::isfinite(yerr[i])) {
      a->nonfinite = 1;
      *h *= 0.5;
      return GSL_ODEIV_HADJ_DEC;
    }
  gsl_odeiv2_control *inner = a->driver->c;
  return inner->type->hadjust(inner->state, dim, ord, y, yerr, yp, h);
}

int guard_errlevel(void *state, const double y, const double dydt, const double h,
                   const size_t ind, double *errlev)
{
  gsl_odeiv2_control *inner = static_cast<tarn_traj_adaptive *>(state)->driver->c;
  return inner->type->errlevel(inner->state, y, dydt, h, ind, errlev);
}

int guard_set_driver(void *state, const gsl_odeiv2_driver *d)
{
  gsl_odeiv2_control *inner = static_cast<tarn_traj_adaptive *>(state)->driver->c;
  return inner->type->set_driver(inner->state, d);
}

/* The guard (state: the record) is never allocated, initialized or freed
 * through GSL: it wraps the driver's control, which the driver frees. */
const gsl_odeiv2_control_type guard_type = {
    "finite", nullptr, nullptr, guard_hadjust, guard_errlevel, guard_set_driver, nullptr,
};

/* The index of the first component whose error bound atol + rtol |y| is
 * below the rounding of y itself, or -1: no step can meet it there. */
int below_rounding(const tarn_traj_adaptive *a)
{
  for (int i = 0; i < a->model->var_len; ++i) {
    const double y = std::fabs(a->var[i]);
    if (a->atol + a->rtol * y < DBL_EPSILON * y)
      return i;
  }
  return -1;
}

/* A first step from the sizes of y and f in the error's own scale (Hairer,
 * Norsett and Wanner, II.4): h = 0.01 |y| / |f|, at most the span. */
int first_step(tarn_traj_adaptive *a, double span)
{
  const int n = a->model->var_len;
  double *f = a->work;
  if (system_function(a->t, a->var, f, a) != GSL_SUCCESS)
    return TARN_ADAPTIVE_FAILED;
  double d0 = 0, d1 = 0;
  for (int i = 0; i < n; ++i) {
    const double scale = a->atol + a->rtol * std::fabs(a->var[i]);
    d0 += (a->var[i] / scale) * (a->var[i] / scale);
    d1 += (f[i] / scale) * (f[i] / scale);
  }
  d0 = std::sqrt(d0 / n);
  d1 = std::sqrt(d1 / n);
  double h = (d0 < 1e-5 || d1 < 1e-5 || !std::isfinite(d0 / d1)) ? 1e-6 : 0.01 * d0 / d1;
  if (!(h <= span))
    h = span;
  if (h <= 0)
    h = span > 0 ? span : 1e-6;
  a->h = h;
  return 0;
}

/* The clone's message for a failed step, and its code (GSL_EBADFUNC, the
 * model's own failure, becomes TARN_ADAPTIVE_FAILED). */
int explain(tarn_traj_adaptive *a, int code)
{
  if (code == GSL_EBADFUNC)
    return TARN_ADAPTIVE_FAILED;
  const char *stiff = tarn_traj_adaptive_methods[a->method].implicit
                          ? ""
                          : ", or a stiff system needs an implicit method such as "
                            "\"msbdf\" or \"bsimp\"";
  if (code == TARN_ADAPTIVE_NONFINITE)
    std::snprintf(a->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "no step that still changes t keeps the state finite: the solution may blow "
                  "up there%s",
                  stiff);
  else
    std::snprintf(a->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "no step that still changes t meets the tolerance (rtol = %g, atol = %g): "
                  "the solution may blow up there%s",
                  a->rtol, a->atol, stiff);
  return code;
}

int too_fine(tarn_traj_adaptive *a, int i)
{
  std::snprintf(a->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                "rtol = %g and atol = %g ask for less error than double precision holds in %s = "
                "%g (its rounding is %.3g): give a larger rtol",
                a->rtol, a->atol, a->model->var_names[i], a->var[i],
                DBL_EPSILON * std::fabs(a->var[i]));
  return TARN_ADAPTIVE_TOLERANCE;
}

/* The budget between output times ran out short of `target`: says where. */
int exhausted(tarn_traj_adaptive *a, double target)
{
  char stiff[256] = "";
  if (!tarn_traj_adaptive_methods[a->method].implicit)
    std::snprintf(stiff, sizeof stiff,
                  ", or the system is stiff for the explicit method '%s' (an implicit one "
                  "such as 'msbdf' or 'bsimp' may do)",
                  tarn_traj_adaptive_methods[a->method].name);
  std::snprintf(a->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                "%lld steps from t = %.15g reached t = %.15g, short of the output time %.15g "
                "(maxsteps = %lld): the tolerance may be out of reach%s; raise 'maxsteps' "
                "to go on",
                static_cast<long long>(a->max_between), a->mark_time, a->t, target,
                static_cast<long long>(a->max_between), stiff);
  return TARN_ADAPTIVE_EXHAUSTED;
}

/* Automatic choice of method.  A step held down by stability sits where
 * h |lambda| of the fastest mode is at the edge of the explicit method's
 * stability region, the steps swinging about it (the longest of a few past
 * it, rejections between); a step held down by the error keeps the modes
 * resolved, inside it even at loose tolerances (h rho below 0.9 of the edge
 * for rk8pd on Lorenz at rtol 1e-2).  So every few steps the spectral radius
 * rho of the Jacobian is estimated, and the problem taken for stiff when the
 * longest step since the last check had h rho past the edge at three checks
 * in a row. */
constexpr int STIFF_STREAK = 3;
constexpr double RK8PD_BOUNDARY = 5.0;

/* h |lambda| where the method's stability region ends on the negative real
 * axis, as its accepted steps on x' = -k x average it; 0: the method has no
 * automatic choice. */
double stability_boundary(int method)
{
  return std::strcmp(tarn_traj_adaptive_methods[method].name, "rk8pd") == 0 ? RK8PD_BOUNDARY
                                                                           : 0.0;
}

int64_t check_every(const tarn_traj_adaptive *a)
{
  return a->model->var_len > 20 ? a->model->var_len : 20;
}

/* The spectral radius of the Jacobian at the state, by the growth of
 * J^k v over 16 products after 4 to settle (a complex pair of eigenvalues
 * makes the norms oscillate, their geometric mean does not); -1 when the
 * Jacobian cannot be had here. */
double spectral_radius(tarn_traj_adaptive *a)
{
  tarn_model *m = a->model;
  const int n = m->var_len;
  if (!a->jac) {
    a->jac = static_cast<double *>(std::malloc(sizeof(double) * (static_cast<size_t>(n) * n + 5 * n)));
    if (!a->jac)
      return -1;
  }
  double *jac = a->jac, *v = jac + static_cast<size_t>(n) * n, *w = v + n;
  double *base = w + n, *step = base + n, *fstep = step + n;
  m->clock = a->t;
  int method = TARN_JACOBIAN_SCRIPT;
  const tarn_status st = tarn_model_jacobian(m, a->par, a->var, jac, base, step, fstep, &method);
  ++a->jacobians;
  if (method == TARN_JACOBIAN_NUMERIC)
    a->evaluations += n + 1;
  if (st != TARN_OK)
    return -1;
  /* a start with a share of every direction */
  for (int i = 0; i < n; ++i)
    v[i] = 1.0 + 0.1 * i / n;
  double logs = 0;
  for (int k = 0; k < 20; ++k) {
    double norm = 0, vnorm = 0;
    for (int i = 0; i < n; ++i) {
      double s = 0;
      const double *row = jac + static_cast<size_t>(i) * n;
      for (int j = 0; j < n; ++j)
        s += row[j] * v[j];
      w[i] = s;
      norm += s * s;
      vnorm += v[i] * v[i];
    }
    norm = std::sqrt(norm / vnorm);
    if (!std::isfinite(norm))
      return -1;
    if (norm == 0)
      return 0;
    if (k >= 4)
      logs += std::log(norm);
    for (int i = 0; i < n; ++i)
      v[i] = w[i] / norm;
  }
  return std::exp(logs / 16);
}

/* After an accepted step of length h: the longest step since the last check. */
void watch_step(tarn_traj_adaptive *a, double h)
{
  if (h > a->window_h)
    a->window_h = h;
}

bool check_due(const tarn_traj_adaptive *a)
{
  return a->auto_switch && !a->switch_pending && a->accepted >= a->next_check;
}

/* Far inside the stability region the checks space out (up to 16 times),
 * so that a flow that is not stiff pays little for them; near its edge they
 * come at the shortest gap again. */
void check_stiffness(tarn_traj_adaptive *a)
{
  const double rho = spectral_radius(a);
  const double x = a->window_h * rho;
  a->window_h = 0;
  if (rho > 0 && x > a->boundary) {
    if (++a->stiff_streak >= STIFF_STREAK)
      a->switch_pending = 1;
  } else {
    a->stiff_streak = 0;
  }
  if (rho > 0 && x > 0.5 * a->boundary)
    a->check_gap = check_every(a);
  else if (a->check_gap < 16 * check_every(a))
    a->check_gap *= 2;
  a->next_check = a->accepted + a->check_gap;
}

/* The implicit method takes over from the state reached; on any failure to
 * make it the explicit one goes on, no longer watched. */
void switch_method(tarn_traj_adaptive *a)
{
  a->auto_switch = 0;
  a->switch_pending = 0;
  const tarn_traj_adaptive_method &how = tarn_traj_adaptive_methods[a->auto_target];
  a->system.jacobian = system_jacobian;
  gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_standard_new(
      &a->system, *how.type, a->h > 0 ? a->h : 1.0, a->atol, a->rtol, 1.0, 0.0);
  if (!d) {
    a->system.jacobian = nullptr;
    return;
  }
  a->first_counts[0] = a->evaluations;
  a->first_counts[1] = a->jacobians;
  a->first_counts[2] = a->accepted;
  a->first_counts[3] = a->rejected;
  a->switched_at = a->t;
  gsl_odeiv2_driver_free(a->driver);
  a->driver = d;
  if (a->trial) {
    gsl_odeiv2_step_free(a->trial);
    a->trial = nullptr;
  }
  a->method = a->auto_target;
  a->order = static_cast<int32_t>(gsl_odeiv2_step_order(d->s));
  a->lua_method = -1;
}

/* Between steps on the evolve's path: true when the method changed. */
bool auto_between(tarn_traj_adaptive *a)
{
  if (!a->auto_switch)
    return false;
  watch_step(a, a->t - a->prev_t);
  if (check_due(a))
    check_stiffness(a);
  if (!a->switch_pending)
    return false;
  switch_method(a);
  return true;
}

/* Error-controlled steps of the generated stepper: Lua computes each trial
 * step, this control judges it (called from Lua through the FFI, so it
 * calls nothing of Lua).  The standard control on y (Hairer, Norsett and
 * Wanner, II.4, as GSL documents its own): the error ratio
 * E = max |yerr_i| / (atol + rtol |y_i|) of a trial above 1.1 shrinks the
 * step by 0.9 E^(-1/q), at most five-fold, and the step is taken again;
 * below 0.5 the next step grows by 0.9 E^(-1/(q+1)), at most five-fold.  A
 * trial whose state or error is not finite is halved. */
struct LuaControl {
  double io[2];        /* the trial's length and start time; first, as Lua hands it back */
  tarn_traj_adaptive *a;
  double t1;
  int64_t steps_left;  /* accepted steps this run may take */
  double *trial, *yerr;
  bool final;          /* the trial lands on t1 */
  double room;         /* t1 - t at the trial's start */
  double h_start;      /* the size proposed at the step's start */
  bool rejected;       /* a trial of this step was rejected */
  bool done;
  int outcome;         /* the run's code once done */
  /* dense output: the states at times[next], ... within the steps, into
   * block, at most `room` rows; null when every output time is landed on */
  struct Outputs *out;
};

struct Outputs {
  const double *times;
  int count, next;
  double *block;
  int rows, room;
  double *pending;    /* the accepted trial while the states within its step are made */
  bool substep;       /* the trial is a state within the step */
  double t_new, h_new;
};

/* The state of the next output time, its bookkeeping: the steps to the
 * following one count from here. */
void emit(tarn_traj_adaptive *a, Outputs *o, const double *y)
{
  const int n = a->model->var_len;
  std::memcpy(o->block + static_cast<size_t>(o->rows) * n, y, static_cast<size_t>(n) * sizeof(double));
  a->mark = a->accepted;
  a->mark_time = o->times[o->next];
  ++o->rows;
  ++o->next;
}

/* Lua hands back io, the record's head */
static_assert(std::is_standard_layout_v<LuaControl> && offsetof(LuaControl, io) == 0);

constexpr int LUA_GO_ON = 0, LUA_AGAIN = 1, LUA_ACCEPTED_DONE = 2, LUA_DONE = 3,
              LUA_WITHIN = 4;

void next_trial(LuaControl *c)
{
  tarn_traj_adaptive *a = c->a;
  c->room = c->t1 - a->t;
  c->final = !(a->h < c->room);
  c->io[0] = c->final ? c->room : a->h;
  c->io[1] = a->t;
}

int finish(LuaControl *c, int outcome, int verdict)
{
  c->done = true;
  c->outcome = outcome;
  return verdict;
}

/* Takes the accepted step to y at t_new, and says how the run goes on. */
int commit(LuaControl *c, const double *y, double t_new, double h_new)
{
  tarn_traj_adaptive *a = c->a;
  const int n = a->model->var_len;
  const double t0 = a->t;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  std::memcpy(a->prev, a->var, bytes);
  a->prev_t = t0;
  std::memcpy(a->var, y, bytes);
  a->t = t_new;
  ++a->accepted;
  --c->steps_left;
  a->h = h_new;
  c->rejected = false;
  c->h_start = a->h;
  Outputs *o = c->out;
  if (o)
    while (o->next < o->count && o->times[o->next] == a->t && o->rows < o->room)
      emit(a, o, a->var);
  if (a->t == t0)
    return finish(c, explain(a, GSL_ETOL), LUA_ACCEPTED_DONE);
  if (const int i = below_rounding(a); i >= 0)
    return finish(c, too_fine(a, i), LUA_ACCEPTED_DONE);
  if (a->auto_switch)
    watch_step(a, a->t - t0);
  /* the check evaluates the Jacobian, which no callback from Lua may do */
  if (a->t == c->t1 || c->steps_left <= 0 || (o && (o->rows == o->room || o->next == o->count)) ||
      (a->max_between > 0 && a->accepted - a->mark >= a->max_between) || check_due(a))
    return finish(c, 0, LUA_ACCEPTED_DONE);
  next_trial(c);
  return LUA_GO_ON;
}

int lua_control(double *io)
{
  auto *c = reinterpret_cast<LuaControl *>(io);
  tarn_traj_adaptive *a = c->a;
  const int n = a->model->var_len;
  const double h = c->io[0], t0 = a->t;
  a->evaluations += a->lua_evaluations;
  if (Outputs *o = c->out; o && o->substep) {
    /* the trial is the state at times[next]; then the next within the step,
     * or the step itself */
    emit(a, o, c->trial);
    if (o->next < o->count && o->times[o->next] < o->t_new && o->rows < o->room) {
      c->io[0] = o->times[o->next] - t0;
      return LUA_WITHIN;
    }
    o->substep = false;
    return commit(c, o->pending, o->t_new, o->h_new);
  }
  double ratio = 0;
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(c->trial[i]) || !std::isfinite(c->yerr[i])) {
      finite = false;
      break;
    }
    const double r = std::fabs(c->yerr[i]) / (a->atol + a->rtol * std::fabs(c->trial[i]));
    if (r > ratio)
      ratio = r;
  }
  const int q = a->order;
  if (!finite || ratio > 1.1) {
    double next = 0.5 * h;
    if (finite) {
      const double r = 0.9 / std::pow(ratio, 1.0 / q);
      next = h * (r < 0.2 ? 0.2 : r);
    }
    /* no smaller step changes t: the tolerance (or finiteness) is out of reach here */
    if (!(next < h) || t0 + next == t0)
      return finish(c, explain(a, finite ? static_cast<int>(GSL_ETOL)
                                         : static_cast<int>(TARN_ADAPTIVE_NONFINITE)),
                    LUA_DONE);
    a->nonfinite |= !finite;
    a->h = next;
    ++a->rejected;
    c->rejected = true;
    next_trial(c);
    return LUA_AGAIN;
  }
  double grow = 1;
  if (ratio < 0.5) {
    grow = ratio > 0 ? 0.9 / std::pow(ratio, 1.0 / (q + 1)) : 5.0;
    grow = grow > 5 ? 5 : grow < 1 ? 1 : grow;
  }
  const double t_new = c->final ? c->t1 : t0 + h;
  /* a step cut short to land on t1 says nothing about the size to go on with */
  const double h_new = c->final && !c->rejected && c->h_start > c->room ? c->h_start : h * grow;
  Outputs *o = c->out;
  if (o && o->next < o->count && o->times[o->next] < t_new && o->rows < o->room) {
    /* the states within the step first, each a step from its start */
    std::memcpy(o->pending, c->trial, static_cast<size_t>(n) * sizeof(double));
    o->substep = true;
    o->t_new = t_new;
    o->h_new = h_new;
    c->io[0] = o->times[o->next] - t0;
    return LUA_WITHIN;
  }
  return commit(c, c->trial, t_new, h_new);
}

/* Up to max_steps accepted steps towards t1 (beyond t) on the generated
 * stepper, in as few entries into Lua as the trials allow: 0 (t1 reached,
 * or the steps or the bound between output times ran out), or the codes of
 * the evolve's path; -1 when the stepper cannot run in this state (nothing
 * evaluated, nothing changed). */
int lua_advance(tarn_traj_adaptive *a, double t1, int64_t max_steps, Outputs *out = nullptr)
{
  tarn_model *m = a->model;
  const int n = m->var_len;
  LuaControl c{};
  c.a = a;
  c.out = out;
  c.t1 = t1;
  c.steps_left = max_steps;
  c.trial = a->work + n;
  c.yerr = a->work + 2 * n;
  c.h_start = a->h;
  next_trial(&c);
  while (!c.done) {
    const int code = tarn_detail::lua_adaptive_run(m, a->lua_method, a->par, 1 << 30, lua_control,
                                                   c.trial, c.yerr, a->var, c.io);
    if (code == -1)
      return -1;
    if (code != 0) {
      /* the trial whose evaluation failed: var is the last good state */
      a->evaluations += a->lua_evaluations;
      return TARN_ADAPTIVE_FAILED;
    }
  }
  return c.outcome;
}

/* The generated stepper's part of a run towards t1 (with `out`, until
 * the output times or their block run out), with the checks of an
 * automatic choice between its entries: 0 or the codes of lua_advance();
 * *max_steps less the steps taken.  The generated stepper unavailable, the
 * evolve's path goes on from here (lua_method -1); *switched (when given)
 * says the implicit method took over. */
int lua_phase(tarn_traj_adaptive *a, double t1, int64_t *max_steps, Outputs *out,
              bool *switched = nullptr)
{
  int code = 0;
  while (a->lua_method >= 0 && *max_steps > 0 &&
         (out ? out->next < out->count && out->rows < out->room : a->t != t1) &&
         !(a->max_between > 0 && a->accepted - a->mark >= a->max_between)) {
    const int64_t before = a->accepted;
    code = lua_advance(a, t1, *max_steps, out);
    if (code == -1) {
      /* the evolve's path from here on */
      a->lua_method = -1;
      return 0;
    }
    *max_steps -= a->accepted - before;
    if (code != 0 || !check_due(a))
      break;
    check_stiffness(a);
    if (a->switch_pending) {
      switch_method(a);
      if (switched)
        *switched = true;
    }
  }
  return code;
}

} // namespace

namespace tarn_detail {

int adaptive_begin(tarn_traj_adaptive *a, double span)
{
  if (const int i = below_rounding(a); i >= 0)
    return too_fine(a, i);
  if (a->h == 0 && first_step(a, span) != 0)
    return TARN_ADAPTIVE_FAILED;
  return 0;
}

int adaptive_step(tarn_traj_adaptive *a, double t1)
{
  const int n = a->model->var_len;
  gsl_odeiv2_driver *d = a->driver;
  double *before = a->work + 3 * n; /* the last good state */
  const double h_before = a->h, room = t1 - a->t;
  const unsigned long failed_before = d->e->failed_steps;
  const double t_before = a->t;
  std::memcpy(before, a->var, static_cast<size_t>(n) * sizeof(double));
  a->nonfinite = 0;
  int code = gsl_odeiv2_evolve_apply(d->e, &a->guard, d->s, &a->system, &a->t, t1, &a->h,
                                     a->var);
  a->rejected += static_cast<int64_t>(d->e->failed_steps - failed_before);
  /* a failure, or a step the guard could not shrink any further and GSL
   * kept: back to the last good state */
  const bool finite = all_finite(a->var, n);
  if (code != GSL_SUCCESS || !finite) {
    std::memcpy(a->var, before, static_cast<size_t>(n) * sizeof(double));
    a->t = t_before;
    if (code != GSL_EBADFUNC && (a->nonfinite || !finite))
      code = TARN_ADAPTIVE_NONFINITE;
    return explain(a, code);
  }
  ++a->accepted;
  std::memcpy(a->prev, before, static_cast<size_t>(n) * sizeof(double));
  a->prev_t = t_before;
  /* a step cut short to land on t1 says nothing about the size to go on with */
  if (a->t == t1 && h_before > room && d->e->failed_steps == failed_before)
    a->h = h_before;
  if (a->t == t_before)
    return explain(a, GSL_ETOL);
  if (const int i = below_rounding(a); i >= 0)
    return too_fine(a, i);
  return 0;
}

int adaptive_trial(tarn_traj_adaptive *a, double t0, double h, const double *y0, double *y,
                   double *yerr)
{
  const int n = a->model->var_len;
  std::memcpy(y, y0, static_cast<size_t>(n) * sizeof(double));
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  if (!a->trial) {
    a->trial = gsl_odeiv2_step_alloc(*tarn_traj_adaptive_methods[a->method].type,
                                     static_cast<size_t>(n));
    /* the implicit steps judge their iteration by the driver's control */
    if (a->trial)
      gsl_odeiv2_step_set_driver(a->trial, a->driver);
  }
  int code = GSL_ENOMEM;
  if (a->trial) {
    gsl_odeiv2_step_reset(a->trial);
    code = gsl_odeiv2_step_apply(a->trial, t0, h, y, yerr, nullptr, nullptr, &a->system);
  }
  gsl_set_error_handler(old);
  return code == GSL_EBADFUNC ? 5 : code;
}

} // namespace tarn_detail

extern "C" {

tarn_status tarn_traj_adaptive_alloc(const tarn_model *model, const double *par,
                                     const double *var, double t0, int method, double rtol,
                                     double atol, tarn_traj_adaptive **out)
{
  if (model->type[0] != 'C' || model->var_len < 1 || method < 0 ||
      method >= tarn_traj_n_adaptive_methods || !(rtol > 0) || !(atol > 0) ||
      !std::isfinite(rtol) || !std::isfinite(atol) || !std::isfinite(t0))
    return TARN_E_ALGORITHM;
  try {
    std::unique_ptr<tarn_traj_adaptive, AdaptiveFree> a(
        static_cast<tarn_traj_adaptive *>(std::calloc(1, sizeof(tarn_traj_adaptive))));
    if (!a)
      return TARN_E_MEMORY;
    const tarn_status copied = tarn_model_copy(model, &a->model);
    if (copied != TARN_OK)
      return copied;
    const int32_t n = a->model->var_len;
    a->par = copy_values(par, a->model->par_len);
    a->var = copy_values(var, n);
    a->work = copy_values(nullptr, 4 * n);
    /* the state a step started from, and a trial's error */
    a->prev = copy_values(nullptr, 2 * n);
    if (!a->par || !a->var || !a->work || !a->prev)
      return TARN_E_MEMORY;
    if (a->prev)
      std::memcpy(a->prev, var, static_cast<size_t>(n) * sizeof(double));
    a->prev_t = t0;
    a->t = t0;
    a->mark_time = t0;
    a->switched_at = NAN;
    a->rtol = rtol;
    a->atol = atol;
    a->method = method;
    const tarn_traj_adaptive_method &how = tarn_traj_adaptive_methods[method];
    a->system.function = system_function;
    a->system.jacobian = how.jacobian ? system_jacobian : nullptr;
    a->system.dimension = static_cast<size_t>(n);
    a->system.params = a.get();
    /* GSL's allocation failures go through its error handler, which must
     * not end the process */
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    /* the start step is chosen at the first apply; 1 is a placeholder */
    a->driver = gsl_odeiv2_driver_alloc_standard_new(&a->system, *how.type, 1.0, atol, rtol,
                                                     1.0, 0.0);
    gsl_set_error_handler(old);
    if (!a->driver)
      return TARN_E_MEMORY;
    a->guard.type = &guard_type;
    a->guard.state = a.get();
    a->order = static_cast<int32_t>(gsl_odeiv2_step_order(a->driver->s));
    a->lua_method = -1;
    if (!how.implicit && how.twin) {
      a->lua_method = tarn_detail::lua_stepper_method(a->model, *how.twin, true);
      a->lua_evaluations = tarn_detail::lua_stepper_evaluations(a->lua_method);
    }
    *out = a.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

int tarn_traj_adaptive_apply(tarn_traj_adaptive *a, double t1, int64_t max_steps)
{
  if (!(t1 >= a->t))
    return GSL_EINVAL;
  if (t1 == a->t) {
    a->mark = a->accepted;
    a->mark_time = t1;
    return 0;
  }
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  int code = tarn_detail::adaptive_begin(a, t1 - a->t);
  if (code == 0) {
    code = lua_phase(a, t1, &max_steps, nullptr);
    if (a->lua_method >= 0)
      max_steps = 0;
  }
  for (int64_t k = 0; code == 0 && k < max_steps && a->t != t1; ++k) {
    if (a->max_between > 0 && a->accepted - a->mark >= a->max_between) {
      code = TARN_ADAPTIVE_EXHAUSTED;
      break;
    }
    code = tarn_detail::adaptive_step(a, t1);
    if (code == 0)
      auto_between(a);
  }
  gsl_set_error_handler(old);
  if (code == 0 && a->t != t1 && a->max_between > 0 &&
      a->accepted - a->mark >= a->max_between)
    code = TARN_ADAPTIVE_EXHAUSTED;
  if (code == TARN_ADAPTIVE_EXHAUSTED)
    return exhausted(a, t1);
  if (code != 0)
    return code;
  if (a->t != t1)
    return TARN_ADAPTIVE_BUDGET;
  a->mark = a->accepted;
  a->mark_time = t1;
  return 0;
}

int tarn_traj_adaptive_dense(tarn_traj_adaptive *a, const double *times, int count, int first,
                             int64_t max_steps, double *block, int room, int *rows)
{
  const int n = a->model->var_len;
  Outputs o{};
  o.times = times;
  o.count = count;
  o.next = first;
  o.block = block;
  o.room = room;
  o.pending = a->work + 3 * n;
  *rows = 0;
  double *yerr = a->prev + n;
  /* output times within the last step that a full block left over */
  while (o.next < count && times[o.next] > a->prev_t && times[o.next] < a->t && o.rows < room) {
    double *row = block + static_cast<size_t>(o.rows) * n;
    const int code = tarn_detail::adaptive_trial(a, a->prev_t, times[o.next] - a->prev_t, a->prev,
                                                 row, yerr);
    if (code != 0)
      return code == 5 ? static_cast<int>(TARN_ADAPTIVE_FAILED) : explain(a, code);
    emit(a, &o, row);
  }
  while (o.next < count && times[o.next] == a->t && o.rows < room)
    emit(a, &o, a->var);
  *rows = o.rows;
  if (o.next == count || o.rows == room)
    return 0;
  if (!(times[o.next] > a->t))
    return GSL_EINVAL;
  const double t1 = times[count - 1];
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  int code = tarn_detail::adaptive_begin(a, t1 - a->t);
  if (code == 0) {
    bool switched = false;
    code = lua_phase(a, t1, &max_steps, &o, &switched);
    /* the implicit methods land on every output time: the caller goes on so */
    if (a->lua_method >= 0 || switched)
      max_steps = 0;
  }
  for (int64_t k = 0; code == 0 && k < max_steps && o.next < count && o.rows < room; ++k) {
    if (a->max_between > 0 && a->accepted - a->mark >= a->max_between)
      break;
    code = tarn_detail::adaptive_step(a, t1);
    if (code != 0)
      break;
    /* the states within the step, each a step of the method from its start */
    while (code == 0 && o.next < count && times[o.next] < a->t && o.rows < room) {
      double *row = block + static_cast<size_t>(o.rows) * n;
      code = tarn_detail::adaptive_trial(a, a->prev_t, times[o.next] - a->prev_t, a->prev, row,
                                         yerr);
      if (code == 0)
        emit(a, &o, row);
      else
        code = code == 5 ? static_cast<int>(TARN_ADAPTIVE_FAILED) : explain(a, code);
    }
    while (code == 0 && o.next < count && times[o.next] == a->t && o.rows < room)
      emit(a, &o, a->var);
    if (code == 0 && auto_between(a))
      break;
  }
  gsl_set_error_handler(old);
  *rows = o.rows;
  if (code == 0 && o.next < count && o.rows < room && a->max_between > 0 &&
      a->accepted - a->mark >= a->max_between)
    return exhausted(a, times[o.next]);
  return code;
}

tarn_status tarn_traj_adaptive_set_auto(tarn_traj_adaptive *a, int target)
{
  if (target < 0 || target >= tarn_traj_n_adaptive_methods ||
      !tarn_traj_adaptive_methods[target].implicit ||
      !(stability_boundary(a->method) > 0) || a->accepted > 0)
    return TARN_E_ALGORITHM;
  a->auto_target = target;
  a->boundary = stability_boundary(a->method);
  a->switched_at = NAN;
  a->check_gap = check_every(a);
  a->next_check = a->check_gap;
  /* a check evaluates f, which would move a drawing model's stream or what
   * a script keeps from one call to the next */
  a->auto_switch = tarn_model_may_draw(a->model) || a->model->keeps_state ? 0 : 1;
  return TARN_OK;
}

void tarn_traj_adaptive_free(tarn_traj_adaptive *a)
{
  if (!a)
    return;
  tarn_model_free(a->model);
  if (a->driver)
    gsl_odeiv2_driver_free(a->driver);
  if (a->trial)
    gsl_odeiv2_step_free(a->trial);
  std::free(a->prev);
  std::free(a->jac);
  std::free(a->work);
  std::free(a->var);
  std::free(a->par);
  std::free(a);
}

} // extern "C"
