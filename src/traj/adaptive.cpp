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
#include <memory>

#include <gsl/gsl_errno.h>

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
  /* a step cut short to land on t1 says nothing about the size to go on with */
  if (a->t == t1 && h_before > room && d->e->failed_steps == failed_before)
    a->h = h_before;
  if (a->t == t_before)
    return explain(a, GSL_ETOL);
  if (const int i = below_rounding(a); i >= 0)
    return too_fine(a, i);
  return 0;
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
    if (!a->par || !a->var || !a->work)
      return TARN_E_MEMORY;
    a->t = t0;
    a->mark_time = t0;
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
  for (int64_t k = 0; code == 0 && k < max_steps && a->t != t1; ++k) {
    if (a->max_between > 0 && a->accepted - a->mark >= a->max_between) {
      code = TARN_ADAPTIVE_EXHAUSTED;
      break;
    }
    code = tarn_detail::adaptive_step(a, t1);
  }
  gsl_set_error_handler(old);
  if (code == 0 && a->t != t1 && a->max_between > 0 &&
      a->accepted - a->mark >= a->max_between)
    code = TARN_ADAPTIVE_EXHAUSTED;
  if (code == TARN_ADAPTIVE_EXHAUSTED) {
    const bool implicit = tarn_traj_adaptive_methods[a->method].implicit;
    char stiff[256] = "";
    if (!implicit)
      std::snprintf(stiff, sizeof stiff,
                    ", or the system is stiff for the explicit method '%s' (an implicit one "
                    "such as 'msbdf' or 'bsimp' may do)",
                    tarn_traj_adaptive_methods[a->method].name);
    std::snprintf(a->model->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "%lld steps from t = %.15g reached t = %.15g, short of the output time %.15g "
                  "(maxsteps = %lld): the tolerance may be out of reach%s; raise 'maxsteps' "
                  "to go on",
                  static_cast<long long>(a->max_between), a->mark_time, a->t, t1,
                  static_cast<long long>(a->max_between), stiff);
    return code;
  }
  if (code != 0)
    return code;
  if (a->t != t1)
    return TARN_ADAPTIVE_BUDGET;
  a->mark = a->accepted;
  a->mark_time = t1;
  return 0;
}

void tarn_traj_adaptive_free(tarn_traj_adaptive *a)
{
  if (!a)
    return;
  tarn_model_free(a->model);
  if (a->driver)
    gsl_odeiv2_driver_free(a->driver);
  std::free(a->work);
  std::free(a->var);
  std::free(a->par);
  std::free(a);
}

} // extern "C"
