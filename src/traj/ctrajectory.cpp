/*
 * The fixed-step flow driver: n steps of one of the catalogue's steppers
 * from a state and a clock, with no step-size or error control.  Every
 * fixed-step flow runs here (trajectories, sections, stroboscopic maps,
 * transients), so the choice of back end (the generated stepper, a batch in
 * one protected frame, GSL's stepper), the clock of a forced model, the
 * interrupt polls, the checks of implicit steps and the failure convention
 * are written once.
 */
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gsl/gsl_errno.h>

#include "../model/iterate.h"
#include "../model/recovery.h"
#include "driver.h"
#include "luastep.h"
#include "traj.h"
#include "values.h"

using tarn_detail::copy_values;

namespace {

struct CTrajectoryFree {
  void operator()(tarn_traj_ctrajectory *t) const { tarn_traj_ctrajectory_free(t); }
};

/* t reaches only a forced model.  GSL sees only success or GSL_EFAILED (5);
 * the model's message stays in the clone. */
int ctrajectory_system_function(double time, const double y[], double dydt[], void *params)
{
  auto *t = static_cast<tarn_traj_ctrajectory *>(params);
  t->model->clock = time;
  return tarn_model_f(t->model, t->par, y, dydt) == TARN_OK ? 0 : 5;
}

/* The model's own Jacobian, for the Newton iteration of the implicit
 * steppers that use one; none of them reads dfdt, left 0. */
int ctrajectory_system_jacobian(double time, const double y[], double *dfdy, double dfdt[],
                                void *params)
{
  auto *t = static_cast<tarn_traj_ctrajectory *>(params);
  t->model->clock = time;
  if (tarn_model_Jf(t->model, t->par, y, dfdy) != TARN_OK)
    return 5;
  for (int32_t i = 0; i < t->model->var_len; ++i)
    dfdt[i] = 0;
  return 0;
}

/* What a driver holds besides its model, parameters and state. */
tarn_status open_parts(tarn_traj_ctrajectory *t, double step_size,
                       const gsl_odeiv_step_type *step_type,
                       const gsl_odeiv_system *own = nullptr)
{
  const int32_t n = t->model->var_len;
  const size_t dim = own ? own->dimension : static_cast<size_t>(n);
  t->yerr = dim <= INT32_MAX ? copy_values(nullptr, static_cast<int32_t>(dim)) : nullptr;
  t->field = copy_values(nullptr, 4 * n);
  if (!t->yerr || !t->field)
    return TARN_E_MEMORY;
  t->field_at = t->field + n;
  t->before = t->field + 2 * n;
  t->field_next = t->field + 3 * n;
  t->field_step = -1;
  t->step_type = step_type;
  t->stepper = gsl_odeiv_step_alloc(step_type, dim);
  if (!t->stepper)
    return TARN_E_MEMORY;
  t->step_size = step_size;
  if (own) {
    /* a system of the caller's: GSL's stepper on it, step by step */
    t->system = *own;
    t->lua_method = -1;
    return TARN_OK;
  }
  t->system.function = ctrajectory_system_function;
  t->system.jacobian = ctrajectory_system_jacobian;
  t->system.dimension = static_cast<size_t>(n);
  t->system.params = t;
  t->lua_method = tarn_detail::lua_stepper_method(t->model, step_type);
  return TARN_OK;
}

void close_parts(tarn_traj_ctrajectory *t)
{
  if (t->stepper)
    gsl_odeiv_step_free(t->stepper);
  t->stepper = nullptr;
  std::free(t->yerr);
  std::free(t->field);
  t->yerr = t->field = nullptr;
}

} // namespace

namespace tarn_detail {

tarn_status flow_driver_open(tarn_traj_ctrajectory *d, tarn_model *model, double *par,
                             double *var, double step_size, const gsl_odeiv_step_type *step_type)
{
  std::memset(d, 0, sizeof *d);
  d->model = model;
  d->par = par;
  d->var = var;
  d->borrowed = 1;
  const tarn_status st = open_parts(d, step_size, step_type);
  if (st != TARN_OK)
    close_parts(d);
  return st;
}

tarn_status flow_driver_open_system(tarn_traj_ctrajectory *d, tarn_model *model, double *par,
                                    double *var, double step_size,
                                    const gsl_odeiv_step_type *step_type,
                                    const gsl_odeiv_system *system)
{
  std::memset(d, 0, sizeof *d);
  d->model = model;
  d->par = par;
  d->var = var;
  d->borrowed = 1;
  const tarn_status st = open_parts(d, step_size, step_type, system);
  if (st != TARN_OK)
    close_parts(d);
  return st;
}

void flow_driver_close(tarn_traj_ctrajectory *d)
{
  close_parts(d);
}

} // namespace tarn_detail

extern "C" {

tarn_status tarn_traj_ctrajectory_alloc(const tarn_model *model, const double *par,
                                        const double *var, double step_size,
                                        const gsl_odeiv_step_type *step_type,
                                        tarn_traj_ctrajectory **out)
{
  if (model->type[0] != 'C')
    return TARN_E_ALGORITHM;
  std::unique_ptr<tarn_traj_ctrajectory, CTrajectoryFree> t(
      static_cast<tarn_traj_ctrajectory *>(std::calloc(1, sizeof(tarn_traj_ctrajectory))));
  if (!t)
    return TARN_E_MEMORY;
  const tarn_status copied = tarn_model_copy(model, &t->model);
  if (copied != TARN_OK)
    return copied;
  const int32_t n = t->model->var_len;
  t->par = copy_values(par, t->model->par_len);
  t->var = copy_values(var, n);
  if (!t->par || !t->var)
    return TARN_E_MEMORY;
  const tarn_status st = open_parts(t.get(), step_size, step_type);
  if (st != TARN_OK)
    return st;
  *out = t.release();
  return TARN_OK;
}

} // extern "C"

namespace {

/* A batch of explicit steps in one protected frame (Lua 5.1, and models the
 * generated steppers do not fit): GSL's stepper as usual, its evaluations of
 * f by lua_call inside the frame.  A Lua error jumps from f through GSL's
 * stepper straight back to run_frame, so the stepper advances a copy of the
 * state, and the state moves only after a good step.  The explicit steppers
 * keep nothing from one step to the next that a step cut short could spoil. */
/* Component c of the state after step k of a batch to states[k * ss + c * sv]. */
struct Kept {
  double *states;
  int64_t ss, sv;
  void put(int64_t k, const double *var, int32_t nv) const
  {
    if (!states)
      return;
    double *at = states + k * ss;
    for (int32_t c = 0; c < nv; ++c)
      at[c * sv] = var[c];
  }
};

struct FrameBatch {
  tarn_traj_ctrajectory *traj;
  lua_State *L;
  int64_t n;
  Kept kept;
  double *work;
  volatile int64_t k; /* good steps; read after a landing */
  int code;           /* the stepper's code of the step that failed */
  tarn_status st;
};

int frame_system_function(double, const double y[], double dydt[], void *params)
{
  auto *b = static_cast<FrameBatch *>(params);
  tarn_traj_ctrajectory *t = b->traj;
  return tarn_detail::frame_f(b->L, t->model, t->par, y, dydt) == TARN_OK ? 0 : 5;
}

int frame_body(lua_State *L)
{
  auto *b = static_cast<FrameBatch *>(lua_touserdata(L, 1));
  tarn_traj_ctrajectory *t = b->traj;
  b->L = L;
  b->st = tarn_detail::frame_open(L, t->model);
  if (b->st != TARN_OK)
    return 0;
  gsl_odeiv_system system = {frame_system_function, nullptr, t->system.dimension, b};
  const int32_t nv = t->model->var_len;
  const size_t bytes = static_cast<size_t>(nv) * sizeof(double);
  for (int64_t k = b->k; k < b->n; k = ++b->k) {
    if (tarn_detail::interrupt_pending() || t->model->interrupt) {
      b->st = tarn_detail::interrupted(t->model);
      return 0;
    }
    std::memcpy(b->work, t->var, bytes);
    const double at = t->origin + static_cast<double>(t->steps) * t->step_size;
    const int code = gsl_odeiv_step_apply(t->stepper, at, t->step_size, b->work, t->yerr, nullptr,
                                          nullptr, &system);
    if (code != 0) {
      b->code = code;
      return 0;
    }
    std::memcpy(t->var, b->work, bytes);
    ++t->steps;
    b->kept.put(k, t->var, nv);
  }
  return 0;
}

bool explicit_stepper(const gsl_odeiv_step_type *type)
{
  const tarn_traj_stepper *s = tarn_traj_stepper_of(type);
  return s && !s->implicit;
}

/* -1 when the frame cannot be used now (a broken state, an interrupt, no
 * memory): the evaluations one by one then say why. */
int frame_run(tarn_traj_ctrajectory *traj, int64_t n, const Kept &kept, int64_t *done)
{
  tarn_model *m = traj->model;
  if (tarn_detail::interrupt_pending() || static_cast<tarn_recovery *>(m->recovery)->broken)
    return -1;
  double *work = static_cast<double *>(std::malloc(sizeof(double) * traj->system.dimension));
  if (!work)
    return -1;
  FrameBatch b{traj, nullptr, n, kept, work, 0, 0, TARN_OK};
  const tarn_status st = tarn_detail::run_frame(m, frame_body, &b, &b.st);
  std::free(work);
  *done = b.k;
  if (st != TARN_OK)
    return 5;
  return b.code;
}

void unsolved(tarn_traj_ctrajectory *traj, double t, const char *why)
{
  std::snprintf(traj->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                "the implicit equation of the step at t = %g was not solved (%s); a smaller "
                "step may help, or an error-controlled implicit method such as \"msbdf\"",
                t, why);
}

double norm_inf(const double *v, int32_t n)
{
  double m = 0;
  for (int32_t i = 0; i < n; ++i)
    m = std::fmax(m, std::fabs(v[i]));
  return m;
}

bool all_finite(const double *v, int32_t n)
{
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return false;
  return true;
}

/* A step of a solved implicit equation moves the state by about h f: where
 * f at the new state would move it by this many times more than the step's
 * whole scale, the iteration ran away instead (GSL's fixed-point ones run
 * a fixed number of sweeps and say nothing). */
constexpr double runaway = 1e3;

/* An implicit step, checked.  The steppers that take f at the start state
 * get it from the step before, where it is evaluated as the check of that
 * step, so the script is called in the same order as without the check. */
int implicit_step(tarn_traj_ctrajectory *traj)
{
  const int32_t n = traj->model->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  const double h = traj->step_size;
  const double t = traj->origin + static_cast<double>(traj->steps) * h;
  const bool chained = traj->step_type->can_use_dydt_in != 0;
  if (chained &&
      !(traj->field_step == traj->steps && std::memcmp(traj->field_at, traj->var, bytes) == 0)) {
    traj->field_step = -1;
    if (ctrajectory_system_function(t, traj->var, traj->field, traj) != 0)
      return 5;
    std::memcpy(traj->field_at, traj->var, bytes);
    traj->field_step = traj->steps;
  }
  std::memcpy(traj->before, traj->var, bytes);
  const int code = gsl_odeiv_step_apply(traj->stepper, t, h, traj->var, traj->yerr,
                                        chained ? traj->field : nullptr, nullptr, &traj->system);
  if (code == GSL_EMAXITER || code == GSL_ESING)
    unsolved(traj, t, code == GSL_ESING ? "singular Newton matrix" : "no convergence");
  if (code != 0)
    return code;
  bool diverged = !all_finite(traj->var, n);
  bool next = false;
  if (!diverged && chained) {
    const double t1 = traj->origin + static_cast<double>(traj->steps + 1) * h;
    next = ctrajectory_system_function(t1, traj->var, traj->field_next, traj) == 0;
    if (next) {
      double moved = 0;
      for (int32_t i = 0; i < n; ++i)
        moved = std::fmax(moved, std::fabs(traj->var[i] - traj->before[i]));
      const double scale = moved + norm_inf(traj->before, n) + std::fabs(h) * norm_inf(traj->field, n);
      diverged = !(std::fabs(h) * norm_inf(traj->field_next, n) <= runaway * scale);
    }
  }
  if (diverged) {
    /* field still belongs to the state restored */
    std::memcpy(traj->var, traj->before, bytes);
    unsolved(traj, t, "its iteration diverged");
    return GSL_EMAXITER;
  }
  ++traj->steps;
  if (next) {
    std::memcpy(traj->field, traj->field_next, bytes);
    std::memcpy(traj->field_at, traj->var, bytes);
    traj->field_step = traj->steps;
  } else {
    traj->field_step = -1;
  }
  return 0;
}

int gsl_step(tarn_traj_ctrajectory *traj)
{
  if (!explicit_stepper(traj->step_type))
    return implicit_step(traj);
  const double t = traj->origin + static_cast<double>(traj->steps) * traj->step_size;
  const int code = gsl_odeiv_step_apply(traj->stepper, t, traj->step_size, traj->var, traj->yerr,
                                        nullptr, nullptr, &traj->system);
  if (code == 0)
    ++traj->steps;
  return code;
}

} // namespace

extern "C" {

int tarn_traj_ctrajectory_run(tarn_traj_ctrajectory *traj, int64_t n, double *states,
                              int64_t *done)
{
  return tarn_traj_ctrajectory_run_strided(traj, n, states, traj->model->var_len, 1, done);
}

int tarn_traj_ctrajectory_run_strided(tarn_traj_ctrajectory *traj, int64_t n, double *states,
                                      int64_t ss, int64_t sv, int64_t *done)
{
  const Kept kept{states, ss, sv};
  /* Entering the generated code costs microseconds (its setup runs
   * uncompiled), so short runs stay with GSL's stepper: both give the same
   * bits, and explicit steppers keep nothing from one step to the next. */
  if (traj->lua_method >= 0 && n >= 32) {
    int64_t good = 0;
    const int code = tarn_detail::lua_stepper_run(traj->model, traj->lua_method, traj->par,
                                                  traj->step_size, traj->origin, traj->steps,
                                                  traj->var, traj->yerr, n, states, ss, sv,
                                                  &good);
    if (code >= 0) {
      traj->steps += good;
      *done = good;
      return code;
    }
    traj->lua_method = -1; /* cannot run in this state: GSL's from now on */
  }
  /* a step or two: the set-up of a frame costs more than it saves; the
   * frame calls f without the clock a forced model takes first */
  if (n >= 3 && explicit_stepper(traj->step_type) && !traj->model->forced &&
      traj->system.function == ctrajectory_system_function) {
    const int code = frame_run(traj, n, kept, done);
    if (code >= 0)
      return code;
  }
  const int32_t nv = traj->model->var_len;
  int64_t k = 0;
  int code = 0;
  for (; k < n; ++k) {
    if (traj->model->interrupt) {
      tarn_detail::interrupted(traj->model);
      code = 5;
      break;
    }
    code = gsl_step(traj);
    if (code != 0)
      break;
    kept.put(k, traj->var, nv);
  }
  *done = k;
  return code;
}

int tarn_traj_ctrajectory_step(tarn_traj_ctrajectory *traj)
{
  int64_t done = 0;
  return tarn_traj_ctrajectory_run(traj, 1, nullptr, &done);
}

void tarn_traj_ctrajectory_free(tarn_traj_ctrajectory *traj)
{
  if (!traj)
    return;
  close_parts(traj);
  tarn_model_free(traj->model);
  std::free(traj->var);
  std::free(traj->par);
  std::free(traj);
}

} // extern "C"
