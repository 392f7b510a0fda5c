/*
 * Lyapunov spectrum of a flow by the discrete QR method on the tangent
 * equations (Benettin et al. 1980; Dieci, Russell and Van Vleck 1997): the
 * state x and a tangent frame Y follow x' = f(x), Y' = J(x) Y together, as
 * one system of n + n^2 equations advanced by one explicit GSL stepper of
 * the trajectory catalogue.  After every step Y = Q R is re-orthonormalised
 * by Householder QR, Y restarts from Q, and ln |R_ii| is added to sum i.
 * The accuracy is the stepper's; the time average is over the time actually
 * integrated, steps * h.
 */
#include "lexp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_matrix.h>

#include "../traj/steppers.h"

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

struct FlowContext {
  tarn_model *model;
  const double *par;
  size_t n;
  double *jac;        /* n * n, the Jacobian of the current evaluation */
  tarn_status failed; /* the first failed evaluation's status */
};

/* x' = f(x) alone, for the transient. */
int state_system(double, const double y[], double dydt[], void *params)
{
  auto *c = static_cast<FlowContext *>(params);
  const tarn_status st = tarn_model_f(c->model, c->par, y, dydt);
  if (st == TARN_OK)
    return GSL_SUCCESS;
  c->failed = st;
  return GSL_FAILURE;
}

/* x' = f(x), Y' = J(x) Y over y = (x, Y), Y row-major with the frame
 * vectors as its columns. */
int tangent_system(double, const double y[], double dydt[], void *params)
{
  auto *c = static_cast<FlowContext *>(params);
  const size_t n = c->n;
  tarn_status st = tarn_model_f(c->model, c->par, y, dydt);
  if (st == TARN_OK)
    st = tarn_model_Jf(c->model, c->par, y, c->jac);
  if (st != TARN_OK) {
    c->failed = st;
    return GSL_FAILURE;
  }
  gsl_matrix_const_view J = gsl_matrix_const_view_array(c->jac, n, n);
  gsl_matrix_const_view Y = gsl_matrix_const_view_array(y + n, n, n);
  gsl_matrix_view dY = gsl_matrix_view_array(dydt + n, n, n);
  gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, &J.matrix, &Y.matrix, 0.0, &dY.matrix);
  return GSL_SUCCESS;
}

/* A GSL stepper owned for one call; GSL's error handler, which would end
 * the process on a failed allocation, is off while it is made. */
struct Stepper {
  gsl_odeiv_step *s = nullptr;
  Stepper(const Stepper &) = delete;
  Stepper &operator=(const Stepper &) = delete;
  Stepper(const gsl_odeiv_step_type *type, size_t dim)
  {
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    s = gsl_odeiv_step_alloc(type, dim);
    gsl_set_error_handler(old);
  }
  ~Stepper()
  {
    if (s)
      gsl_odeiv_step_free(s);
  }
};

/* The status of a step that failed: the evaluation's own, or
 * TARN_E_ALGORITHM when GSL refused the step itself. */
tarn_status step_failure(tarn_model *m, const FlowContext &c, const char *what)
{
  if (c.failed != TARN_OK)
    return c.failed;
  set_message(m, what);
  return TARN_E_ALGORITHM;
}

/* `count` steps of the state alone from var (in place), the k-th from
 * t = (first + k) h. */
tarn_status transient_steps(tarn_model *m, const double *par, double *var,
                            const gsl_odeiv_step_type *type, double h, size_t first, size_t count)
{
  const size_t n = static_cast<size_t>(m->var_len);
  FlowContext ctx = {m, par, n, nullptr, TARN_OK};
  Stepper st(type, n);
  if (!st.s)
    return TARN_E_MEMORY;
  std::vector<double> err(n);
  const gsl_odeiv_system sys = {state_system, nullptr, n, &ctx};
  for (size_t k = first; k < first + count; ++k) {
    if (m->interrupt)
      return TARN_E_INTERRUPTED;
    if (gsl_odeiv_step_apply(st.s, static_cast<double>(k) * h, h, var, err.data(), nullptr,
                             nullptr, &sys) != GSL_SUCCESS)
      return step_failure(m, ctx, "the stepper failed in the transient");
  }
  return TARN_OK;
}

/* `count` steps of y = (x, Y) (in place), the k-th from t = (first + k) h,
 * each followed by the QR renewal of Y and ln |R_ii| added to sums.  All
 * that one step hands the next is in y and sums, so a run may be cut into
 * pieces anywhere. */
tarn_status tangent_steps(tarn_model *m, const double *par, double *y, double *sums,
                          const gsl_odeiv_step_type *type, double h, size_t first, size_t count)
{
  const size_t n = static_cast<size_t>(m->var_len);
  const size_t nn = n * n;  // checked by the caller
  const size_t dim = n + nn;
  FlowContext ctx = {m, par, n, nullptr, TARN_OK};
  Stepper st(type, dim);
  if (!st.s)
    return TARN_E_MEMORY;
  // the error estimate, J, the QR pair, tau and the unpacked R
  std::vector<double> err(dim), jac(nn), qr(nn), tau(n), R(nn);
  ctx.jac = jac.data();
  const gsl_odeiv_system sys = {tangent_system, nullptr, dim, &ctx};
  gsl_matrix_view Y = gsl_matrix_view_array(y + n, n, n);
  gsl_matrix_view A = gsl_matrix_view_array(qr.data(), n, n);
  gsl_matrix_view Rm = gsl_matrix_view_array(R.data(), n, n);
  gsl_vector_view tv = gsl_vector_view_array(tau.data(), n);

  for (size_t k = first; k < first + count; ++k) {
    if (m->interrupt)
      return TARN_E_INTERRUPTED;
    if (gsl_odeiv_step_apply(st.s, static_cast<double>(k) * h, h, y, err.data(), nullptr,
                             nullptr, &sys) != GSL_SUCCESS)
      return step_failure(m, ctx, "the stepper failed");
    // the frame never stays from one step to the next in the stepper
    gsl_odeiv_step_reset(st.s);
    std::memcpy(qr.data(), y + n, nn * sizeof(double));
    gsl_linalg_QR_decomp(&A.matrix, &tv.vector);
    for (size_t i = 0; i < n; ++i)
      sums[i] += std::log(std::fabs(qr[i * n + i]));
    gsl_linalg_QR_unpack(&A.matrix, &tv.vector, &Y.matrix, &Rm.matrix);
  }
  return TARN_OK;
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
  const tarn_status st = tangent_steps(m, par, y.data(), sums.data(), type, h, 0, steps);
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
  return guarded(model, [&] { return tangent_steps(model, par, y, sums, type, h, first, count); });
}

} // extern "C"
