/*
 * Lyapunov spectrum of a flow by the discrete QR method on the tangent
 * equations (Benettin et al. 1980; Dieci, Russell and Van Vleck 1997): the
 * state x and a tangent frame Y follow x' = f(x), Y' = J(x) Y together, as
 * one system of n + n^2 equations advanced by one explicit stepper of the
 * trajectory catalogue (the tangent batch, tangent.h).  After every step
 * Y = Q R is re-orthonormalised by Householder QR, Y restarts from Q, and
 * ln |R_ii| is added to sum i.  The accuracy is the stepper's; the time
 * average is over the time actually integrated, steps * h.  The transient
 * runs on the flow driver as a trajectory does, and the frame's clock goes
 * on from it.
 */
#include "lexp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <gsl/gsl_errno.h>

#include "../model/recovery.h"
#include "../traj/driver.h"
#include "../traj/steppers.h"
#include "tangent.h"

namespace {

void set_message(tarn_model *m, const char *text)
{
  std::strncpy(m->error_message, text, TARN_ERROR_MESSAGE_SIZE - 1);
  m->error_message[TARN_ERROR_MESSAGE_SIZE - 1] = '\0';
}

/* a * b + c without wrapping; false when it does not fit. */
bool checked_mad(size_t a, size_t b, size_t c, size_t *out)
{
  size_t p;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, out))
    return false;
  return true;
}

/* The largest block of doubles one call may ask for: its byte count must
 * fit in a ptrdiff_t, which std::vector and GSL's allocations need. */
constexpr size_t MAX_DOUBLES =
    static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);

/* `count` steps of the state alone from var (in place) on the flow
 * driver, the k-th from the clock (first + k) h.  The driver polls the
 * model's interrupt flag; a failed evaluation leaves its message. */
tarn_status transient_steps(tarn_model *m, const double *par, double *var,
                            const gsl_odeiv_step_type *type, double h, size_t first, size_t count)
{
  tarn_traj_ctrajectory d;
  if (tarn_detail::flow_driver_open(&d, m, const_cast<double *>(par), var, h, type) != TARN_OK)
    return TARN_E_MEMORY;
  d.steps = static_cast<int64_t>(first);
  int64_t done = 0;
  const int code = count > static_cast<size_t>(INT64_MAX)
                       ? -1
                       : tarn_traj_ctrajectory_run_strided(&d, static_cast<int64_t>(count),
                                                           nullptr, 0, 0, &done);
  tarn_detail::flow_driver_close(&d);
  if (code == 0)
    return TARN_OK;
  if (m->interrupt || tarn_detail::interrupt_pending())
    return TARN_E_INTERRUPTED;
  if (code == 5)
    return TARN_E_LUA_RUNTIME;
  set_message(m, "the stepper failed in the transient");
  return TARN_E_ALGORITHM;
}

tarn_status run(tarn_model *m, const double *par, double *var, double *lexp,
                const gsl_odeiv_step_type *type, double h, size_t transient, size_t steps)
{
  const size_t n = static_cast<size_t>(m->var_len);
  if (transient > 0) {
    const tarn_status st = transient_steps(m, par, var, type, h, 0, transient);
    if (st != TARN_OK)
      return st;
  }
  // y = (x, Y), Y from the identity
  std::vector<double> y(n + n * n), sums(n, 0.0);
  std::memcpy(y.data(), var, n * sizeof(double));
  for (size_t i = 0; i < n; ++i)
    y[n + i * n + i] = 1.0;
  // the clock goes on from the transient
  const tarn_status st =
      tarn_detail::tangent_steps(m, par, y.data(), sums.data(), type, h, transient, steps);
  if (st != TARN_OK)
    return st;
  std::memcpy(var, y.data(), n * sizeof(double));
  const double span = static_cast<double>(steps) * h;
  for (size_t i = 0; i < n; ++i)
    lexp[i] = steps > 0 ? sums[i] / span : 0.0;
  return TARN_OK;
}

/* The stepper of a run, or nullptr with the model's message set and the
 * refusal in *refusal, for arguments no run can take. */
const gsl_odeiv_step_type *flow_stepper(tarn_model *model, int stepper, double h,
                                        tarn_status *refusal)
{
  const int n = model->var_len;
  const gsl_odeiv_step_type *type = tarn_traj_stepper_type(stepper);
  size_t need = 0;
  const char *why = nullptr;
  *refusal = TARN_E_ALGORITHM;
  if (n < 1)
    why = "a model without state variables has no Lyapunov exponents";
  else if (!type || tarn_traj_steppers[stepper].implicit)
    why = "the stepper must be one of the explicit ones: rk2, rk4, rkf45, rkck or rk8pd";
  else if (!std::isfinite(h) || h <= 0)
    why = "the step h must be finite and positive";
  else if (!tarn_lexp_flow_work_size(n, &need)) {
    why = "the model has too many state variables for the tangent frame to fit in memory";
    *refusal = TARN_E_MEMORY;
  }
  if (!why)
    return type;
  set_message(model, why);
  return nullptr;
}

/* work() with the C++ failures turned into statuses. */
template <class Work> tarn_status guarded(tarn_model *model, Work work)
{
  try {
    return work();
  } catch (const std::bad_alloc &) {
    set_message(model, "the tangent frame does not fit in memory");
    return TARN_E_MEMORY;
  } catch (...) {
    set_message(model, "an unexpected failure in the Lyapunov computation");
    return TARN_E_ALGORITHM;
  }
}

} // namespace

extern "C" {

int tarn_lexp_ode_work_size(int n, size_t *out)
{
  if (n < 0)
    return 0;
  const size_t un = static_cast<size_t>(n);
  size_t nn, a, b;
  if (!checked_mad(un, un, 0, &nn) || !checked_mad(13, nn, 2, &a) ||
      !checked_mad(4, un, a, &b) || b > MAX_DOUBLES)
    return 0;
  *out = b;
  return 1;
}

int tarn_lexp_flow_work_size(int n, size_t *out)
{
  if (n < 0)
    return 0;
  const size_t un = static_cast<size_t>(n);
  size_t nn, dim, total;
  // y, its error estimate and the largest GSL stepper's stages (rk8pd: 13
  // stage derivatives and a few more copies, under 20 of dim), then J, the
  // QR pair and R
  if (!checked_mad(un, un, 0, &nn) || !checked_mad(1, nn, un, &dim) ||
      !checked_mad(22, dim, 0, &total) || !checked_mad(3, nn, total, &total) ||
      !checked_mad(2, un, total, &total) || total > MAX_DOUBLES)
    return 0;
  *out = total;
  return 1;
}

tarn_status tarn_lexp_flow(tarn_model *model, const double *par, double *var, double *lexp,
                           int stepper, double h, size_t transient, size_t steps)
{
  tarn_status refusal;
  const gsl_odeiv_step_type *type = flow_stepper(model, stepper, h, &refusal);
  if (!type)
    return refusal;
  return guarded(model, [&] { return run(model, par, var, lexp, type, h, transient, steps); });
}

tarn_status tarn_lexp_flow_transient(tarn_model *model, const double *par, double *var,
                                     int stepper, double h, size_t first, size_t count)
{
  tarn_status refusal;
  const gsl_odeiv_step_type *type = flow_stepper(model, stepper, h, &refusal);
  if (!type)
    return refusal;
  if (count == 0)
    return TARN_OK;
  if (count > SIZE_MAX - first) {
    set_message(model, "the step offset and count of the batch overflow");
    return TARN_E_ALGORITHM;
  }
  return guarded(model, [&] { return transient_steps(model, par, var, type, h, first, count); });
}

tarn_status tarn_lexp_flow_batch(tarn_model *model, const double *par, double *y, double *sums,
                                 int stepper, double h, size_t first, size_t count)
{
  tarn_status refusal;
  const gsl_odeiv_step_type *type = flow_stepper(model, stepper, h, &refusal);
  if (!type)
    return refusal;
  if (count == 0)
    return TARN_OK;
  if (count > SIZE_MAX - first) {
    set_message(model, "the step offset and count of the batch overflow");
    return TARN_E_ALGORITHM;
  }
  return guarded(model,
                 [&] { return tarn_detail::tangent_steps(model, par, y, sums, type, h, first, count); });
}

} // extern "C"
