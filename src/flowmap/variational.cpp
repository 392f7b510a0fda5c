/* The variational equations of a flow, integrated beside its state. */
#include "variational.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <gsl/gsl_errno.h>

#include "../model/autodiff.h"

namespace tarn_detail {

struct variational {
  tarn_model *flow = nullptr;
  const double *par = nullptr; /* during a run */
  size_t n = 0;
  bool auto_refused = false;   /* the automatic Jacobian failed at some state: differences */
  bool scaled = false;         /* in the last step, of length `length` from t_base */
  double length = 0, t_base = 0;
  gsl_odeiv_step *stepper = nullptr, *last_stepper = nullptr;
  gsl_odeiv_system system{}, last_system{};
  std::vector<double> z, zerr; /* x, l, Phi row by row, and in the last step g */
  std::vector<double> jac, f_base, up, down, at, fz; /* Df and its work */
};

namespace {

/* Central differences of f at (t, x) into v.jac. */
tarn_status central_jacobian(variational &v, const double *x)
{
  const size_t n = v.n;
  const double scale = std::cbrt(DBL_EPSILON);
  std::memcpy(v.at.data(), x, n * sizeof(double));
  for (size_t j = 0; j < n; ++j) {
    const double h = scale * std::fmax(1.0, std::fabs(x[j]));
    const double hi = x[j] + h, lo = x[j] - h;
    v.at[j] = hi;
    tarn_status st = tarn_model_f(v.flow, v.par, v.at.data(), v.up.data());
    if (st != TARN_OK)
      return st;
    v.at[j] = lo;
    st = tarn_model_f(v.flow, v.par, v.at.data(), v.down.data());
    if (st != TARN_OK)
      return st;
    v.at[j] = x[j];
    for (size_t i = 0; i < n; ++i)
      v.jac[i * n + j] = (v.up[i] - v.down[i]) / (hi - lo);
  }
  return TARN_OK;
}

/* f at (t, x) into dx and Df into v.jac, by the flow's best Jacobian. */
tarn_status field_and_jacobian(variational &v, double t, const double *x, double *dx)
{
  tarn_model *m = v.flow;
  const size_t n = v.n;
  m->clock = t;
  if (m->has_Jf) {
    const tarn_status st = tarn_model_f(m, v.par, x, dx);
    return st != TARN_OK ? st : tarn_model_Jf(m, v.par, x, v.jac.data());
  }
  /* the duals take no clock, and differences stay once they were needed */
  if (!m->forced && !v.auto_refused) {
    const tarn_status st = tarn_model_AutoJf(m, v.par, x, v.jac.data(), v.f_base.data());
    if (st == TARN_OK) {
      std::memcpy(dx, v.f_base.data(), n * sizeof(double));
      return TARN_OK;
    }
    if (st != TARN_E_ALGORITHM)
      return st;
    v.auto_refused = true;
  }
  const tarn_status st = tarn_model_f(m, v.par, x, dx);
  return st != TARN_OK ? st : central_jacobian(v, x);
}

/* The joint field.  Plain: x' = f, l' = tr Df, Phi' = Df Phi.  Scaled,
 * in the time s of a step of length r (t = t_base + r s): x' = r f,
 * l' = r tr Df, Phi' = r Df Phi and, for g = dx / dr, g' = r Df g + f.
 * GSL sees success or GSL_EFAILED; the model's message stays in the flow. */
int joint_function(double t, const double z[], double dz[], void *params)
{
  auto &v = *static_cast<variational *>(params);
  const size_t n = v.n;
  const double r = v.scaled ? v.length : 1.0;
  double *fx = v.scaled ? v.fz.data() : dz;
  if (field_and_jacobian(v, v.scaled ? v.t_base + r * t : t, z, fx) != TARN_OK)
    return GSL_EFAILED;
  const double *J = v.jac.data(), *phi = z + n + 1;
  double trace = 0;
  for (size_t i = 0; i < n; ++i)
    trace += J[i * n + i];
  dz[n] = r * trace;
  double *dphi = dz + n + 1;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t k = 0; k < n; ++k)
        s += J[i * n + k] * phi[k * n + j];
      dphi[i * n + j] = r * s;
    }
  if (v.scaled) {
    const double *g = phi + n * n;
    double *dg = dphi + n * n;
    for (size_t i = 0; i < n; ++i) {
      double s = 0;
      for (size_t k = 0; k < n; ++k)
        s += J[i * n + k] * g[k];
      dg[i] = r * s + fx[i];
      dz[i] = r * fx[i];
    }
  }
  return GSL_SUCCESS;
}

/* For the implicit steppers: the joint Jacobian without the second
 * derivatives of f.  Phi and g enter their equations linearly, so the
 * Newton iteration still converges to the step's own solution once x has
 * converged; only its rate can suffer. */
int joint_jacobian(double t, const double z[], double *dfdz, double dfdt[], void *params)
{
  auto &v = *static_cast<variational *>(params);
  const size_t n = v.n, dim = v.scaled ? 2 * n + 1 + n * n : n + 1 + n * n;
  const double r = v.scaled ? v.length : 1.0;
  if (field_and_jacobian(v, v.scaled ? v.t_base + r * t : t, z, v.fz.data()) != TARN_OK)
    return GSL_EFAILED;
  const double *J = v.jac.data();
  std::memset(dfdz, 0, dim * dim * sizeof(double));
  const size_t phi = n + 1, g = phi + n * n;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k) {
      const double d = r * J[i * n + k];
      dfdz[i * dim + k] = d;
      /* d(Df Phi)_ij / dPhi_kj = Df_ik */
      for (size_t j = 0; j < n; ++j)
        dfdz[(phi + i * n + j) * dim + phi + k * n + j] = d;
      if (v.scaled) {
        dfdz[(g + i) * dim + g + k] = d;
        dfdz[(g + i) * dim + k] = J[i * n + k];
      }
    }
  for (size_t i = 0; i < dim; ++i)
    dfdt[i] = 0;
  return GSL_SUCCESS;
}

tarn_status step_failed(variational &v, tarn_model *owner, int code, double t)
{
  if (tarn_interrupt_pending() || v.flow->interrupt) {
    std::snprintf(owner->error_message, TARN_ERROR_MESSAGE_SIZE, "interrupted");
    return TARN_E_INTERRUPTED;
  }
  if (code == GSL_EFAILED && v.flow->error_message[0]) {
    if (owner != v.flow)
      std::snprintf(owner->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", v.flow->error_message);
    return TARN_E_LUA_RUNTIME;
  }
  std::snprintf(owner->error_message, TARN_ERROR_MESSAGE_SIZE,
                "the implicit equation of the step at t = %g of the variational equations was "
                "not solved; a smaller step may help", t);
  return TARN_E_ALGORITHM;
}

} // namespace

tarn_status variational_alloc(tarn_model *flow, const gsl_odeiv_step_type *type,
                              variational **out)
{
  *out = nullptr;
  const size_t n = flow->var_len > 0 ? static_cast<size_t>(flow->var_len) : 0;
  try {
    auto *v = new variational;
    v->flow = flow;
    v->n = n;
    const size_t dim = n + 1 + n * n, last_dim = dim + n;
    v->z.assign(last_dim, 0.0);
    v->zerr.assign(last_dim, 0.0);
    v->jac.assign(n * n, 0.0);
    for (auto *w : {&v->f_base, &v->up, &v->down, &v->at, &v->fz})
      w->assign(n, 0.0);
    v->stepper = gsl_odeiv_step_alloc(type, dim);
    v->last_stepper = gsl_odeiv_step_alloc(type, last_dim);
    if (!v->stepper || !v->last_stepper) {
      variational_free(v);
      return TARN_E_MEMORY;
    }
    v->system = {joint_function, joint_jacobian, dim, v};
    v->last_system = {joint_function, joint_jacobian, last_dim, v};
    *out = v;
    return TARN_OK;
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  }
}

void variational_free(variational *v)
{
  if (!v)
    return;
  if (v->stepper)
    gsl_odeiv_step_free(v->stepper);
  if (v->last_stepper)
    gsl_odeiv_step_free(v->last_stepper);
  delete v;
}

namespace {

/* From x0 at t0: steps of the lengths size(j), starting at time at(j), then
 * the located last one. */
template <class Size, class At>
tarn_status run_steps(variational *v, tarn_model *owner, const double *par, const double *x0,
                      double t0, int64_t steps, Size size, At at, double last,
                      variational_end *end)
{
  const size_t n = v->n;
  double *z = v->z.data(), *phi = z + n + 1, *g = phi + n * n;
  std::memcpy(z, x0, n * sizeof(double));
  z[n] = 0;
  std::memset(phi, 0, (n * n + n) * sizeof(double));
  for (size_t i = 0; i < n; ++i)
    phi[i * n + i] = 1.0;
  v->par = par;
  v->auto_refused = false;
  v->scaled = false;
  v->flow->error_message[0] = '\0';
  gsl_odeiv_step_reset(v->stepper);
  for (int64_t j = 0; j < steps; ++j) {
    const double t = at(j);
    if (v->flow->interrupt)
      return step_failed(*v, owner, GSL_EFAILED, t);
    const int code = gsl_odeiv_step_apply(v->stepper, t, size(j), z, v->zerr.data(), nullptr,
                                          nullptr, &v->system);
    if (code != GSL_SUCCESS)
      return step_failed(*v, owner, code, t);
  }
  const double t_end = at(steps);
  if (last != 0) {
    v->scaled = true;
    v->length = last;
    v->t_base = t_end;
    gsl_odeiv_step_reset(v->last_stepper);
    const int code = gsl_odeiv_step_apply(v->last_stepper, 0, 1, z, v->zerr.data(), nullptr,
                                          nullptr, &v->last_system);
    v->scaled = false;
    if (code != GSL_SUCCESS)
      return step_failed(*v, owner, code, v->t_base);
  } else if (end->dx_dlast) {
    /* no step left: the end moves with the field */
    const tarn_status st = variational_field(v, par, t_end, z, g);
    if (st != TARN_OK)
      return step_failed(*v, owner, GSL_EFAILED, t0);
  }
  std::memcpy(end->x, z, n * sizeof(double));
  std::memcpy(end->phi, phi, n * n * sizeof(double));
  end->log_det = z[n];
  if (end->dx_dlast)
    std::memcpy(end->dx_dlast, g, n * sizeof(double));
  return TARN_OK;
}

} // namespace

tarn_status variational_run(variational *v, tarn_model *owner, const double *par,
                            const double *x0, double t0, double h, int64_t steps, double last,
                            variational_end *end)
{
  /* the time from the start, not summed step by step */
  return run_steps(
      v, owner, par, x0, t0, steps, [h](int64_t) { return h; },
      [t0, h](int64_t j) { return t0 + static_cast<double>(j) * h; }, last, end);
}

tarn_status variational_run_sizes(variational *v, tarn_model *owner, const double *par,
                                  const double *x0, double t0, const double *sizes,
                                  int64_t steps, double last, variational_end *end)
{
  /* at(j) is asked for in order, j = 0, 1, ..., steps */
  double t = t0;
  int64_t next = 0;
  return run_steps(
      v, owner, par, x0, t0, steps, [sizes](int64_t j) { return sizes[j]; },
      [&](int64_t j) {
        while (next < j)
          t += sizes[next++];
        return t;
      },
      last, end);
}

tarn_status variational_field(variational *v, const double *par, double t, const double *x,
                              double *out)
{
  v->flow->clock = t;
  return tarn_model_f(v->flow, par, x, out);
}

} // namespace tarn_detail
