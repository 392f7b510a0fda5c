/*
 * Continuous trajectory: fixed-step integration of an autonomous flow with
 * one of the catalogue's steppers, one step per call, with no step-size or
 * error control.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gsl/gsl_errno.h>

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

} // namespace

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
  t->yerr = copy_values(nullptr, n);
  if (!t->par || !t->var || !t->yerr)
    return TARN_E_MEMORY;
  t->step_type = step_type;
  t->stepper = gsl_odeiv_step_alloc(step_type, static_cast<size_t>(n));
  if (!t->stepper)
    return TARN_E_MEMORY;
  t->step_size = step_size;
  t->system.function = ctrajectory_system_function;
  t->system.jacobian = t->model->has_Jf ? ctrajectory_system_jacobian : nullptr;
  t->system.dimension = static_cast<size_t>(n);
  t->system.params = t.get();
  t->lua_method = tarn_detail::lua_stepper_method(t->model, step_type);
  *out = t.release();
  return TARN_OK;
}

namespace {

int gsl_step(tarn_traj_ctrajectory *traj)
{
  const double t = static_cast<double>(traj->steps) * traj->step_size;
  const int code = gsl_odeiv_step_apply(traj->stepper, t, traj->step_size, traj->var, traj->yerr,
                                        nullptr, nullptr, &traj->system);
  if (code == 0)
    ++traj->steps;
  else if (code == GSL_EMAXITER || code == GSL_ESING)
    std::snprintf(traj->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "the implicit equation of the step at t = %g was not solved (%s); a smaller "
                  "step may help",
                  t, code == GSL_ESING ? "singular Newton matrix" : "no convergence");
  return code;
}

} // namespace

int tarn_traj_ctrajectory_run(tarn_traj_ctrajectory *traj, int64_t n, double *states,
                              int64_t *done)
{
  /* Entering the generated code costs microseconds (its setup runs
   * uncompiled), so short runs stay with GSL's stepper: both give the same
   * bits, and explicit steppers keep nothing from one step to the next. */
  if (traj->lua_method >= 0 && n >= 32) {
    int64_t good = 0;
    const int code = tarn_detail::lua_stepper_run(traj->model, traj->lua_method, traj->par,
                                                  traj->step_size, traj->var, traj->yerr, n,
                                                  states, &good);
    if (code >= 0) {
      traj->steps += good;
      *done = good;
      return code;
    }
    traj->lua_method = -1; /* cannot run in this state: GSL's from now on */
  }
  const int32_t nv = traj->model->var_len;
  const size_t bytes = static_cast<size_t>(nv) * sizeof(double);
  int64_t k = 0;
  int code = 0;
  for (; k < n; ++k) {
    code = gsl_step(traj);
    if (code != 0)
      break;
    if (states)
      std::memcpy(states + k * nv, traj->var, bytes);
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
  tarn_model_free(traj->model);
  if (traj->stepper)
    gsl_odeiv_step_free(traj->stepper);
  std::free(traj->yerr);
  std::free(traj->var);
  std::free(traj->par);
  std::free(traj);
}

} // extern "C"
