/*
 * Lyapunov spectrum of a flow by the continuous QR method (Dieci, Russell and
 * Van Vleck 1997): an orthonormal frame follows dQ/dt = Q S(Q^T J Q), with S
 * the skew-symmetric part built from the strict lower triangle, beside the
 * trajectory.  Both advance by fixed rk2 steps; the frame is re-orthonormalised
 * by QR after every step, and h diag(Q^T J Q) at the step's end is summed.
 */
#include "lexp.h"
#include "transient.h"
#include "../model/recovery.h"
#include "../traj/driver.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

namespace {

void set_message(tarn_model *m, const char *text)
{
  std::strncpy(m->error_message, text, TARN_ERROR_MESSAGE_SIZE - 1);
  m->error_message[TARN_ERROR_MESSAGE_SIZE - 1] = '\0';
}

/* A loop `while (t < T) t += h` that cannot end is refused here.  Half a
 * step that still moves T moves every smaller time too. */
tarn_status check_run(tarn_model *m, int n, double T, double h)
{
  const char *why = nullptr;
  if (n < 1)
    why = "a model without state variables has no Lyapunov exponents";
  else if (!std::isfinite(h) || h <= 0)
    why = "the step h must be finite and positive";
  else if (!std::isfinite(T) || T < 0)
    why = "the total time T must be finite and not negative";
  else if (!(T + 0.5 * h > T))
    why = "the step h is too small to advance the time to T";
  if (!why)
    return TARN_OK;
  set_message(m, why);
  return TARN_E_ALGORITHM;
}

tarn_status check_step(tarn_model *m, int n, const double *t, double h)
{
  const char *why = nullptr;
  if (n < 1)
    why = "a model without state variables has no Lyapunov exponents";
  else if (!std::isfinite(h) || h <= 0)
    why = "the step h must be finite and positive";
  else if (!t)
    why = "no time given for the step";
  else if (!(*t + h > *t))
    why = "the step h is too small to advance the time";
  if (!why)
    return TARN_OK;
  set_message(m, why);
  return TARN_E_ALGORITHM;
}

/* The rk2 steppers of one call.  GSL's error handler, which would end the
 * process on a failed allocation, is off while they are made. */
struct Steppers {
  gsl_odeiv_step *traj = nullptr;
  gsl_odeiv_step *frame = nullptr;
  Steppers(const Steppers &) = delete;
  Steppers &operator=(const Steppers &) = delete;
  Steppers(size_t n, size_t frame_dim)
  {
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    traj = gsl_odeiv_step_alloc(gsl_odeiv_step_rk2, n);
    if (frame_dim)
      frame = gsl_odeiv_step_alloc(gsl_odeiv_step_rk2, frame_dim);
    gsl_set_error_handler(old);
  }
  ~Steppers()
  {
    if (traj)
      gsl_odeiv_step_free(traj);
    if (frame)
      gsl_odeiv_step_free(frame);
  }
};

tarn_status too_large(tarn_model *m)
{
  set_message(m, "the model has too many state variables for the frame to fit in memory");
  return TARN_E_MEMORY;
}

tarn_status unexpected(tarn_model *m)
{
  set_message(m, "an unexpected failure in the Lyapunov computation");
  return TARN_E_ALGORITHM;
}

size_t sq(int n) { return static_cast<size_t>(n) * static_cast<size_t>(n); }

void set_identity(double *Q, int n)
{
  gsl_matrix_view q = gsl_matrix_view_array(Q, static_cast<size_t>(n), static_cast<size_t>(n));
  gsl_matrix_set_identity(&q.matrix);
}

/* The context over a work block; the scratch regions sit at the same
 * offsets for both entry points. */
lexp_ode_context make_context(tarn_model *m, int n, const double *par, double *work,
                              double *step_ends)
{
  const size_t nn = sq(n);
  const size_t un = static_cast<size_t>(n);
  lexp_ode_context ctx;
  ctx.model = m;
  ctx.n = n;
  ctx.par = par;
  ctx.step_ends = step_ends;
  ctx.jac_work = work + 2 * nn + 3 * un + 2;
  ctx.frame_work = work + 3 * nn + 3 * un + 2;
  ctx.qr_work = work + 7 * nn + 3 * un + 2;
  return ctx;
}

/* Up to `count` steps of state and frame from *t while T > *t: the loop of
 * the one-shot run, which a caller may also cut into batches, since all a
 * step hands the next is in var, Q, lexp and *t.  *taken counts the steps. */
tarn_status frame_steps(lexp_ode_context *ctx, const Steppers &steppers,
                        const gsl_odeiv_system *traj_system, double *t, double T, double h,
                        double *var, double *Q, double *lexp, double *traj_err,
                        double *frame_err, size_t count, size_t *taken)
{
  *taken = 0;
  // a failed step ends the run: what follows it would only repeat the failure
  while (*taken < count && T > *t) {
    if (ctx->model->interrupt)
      return TARN_E_INTERRUPTED;
    ++*taken;
    if (elementary_step(ctx, h, steppers.traj, steppers.frame, traj_system, t, var, Q, lexp,
                        traj_err, frame_err) != GSL_SUCCESS)
      return TARN_E_ALGORITHM;
  }
  return TARN_OK;
}

/* Up to `count` steps of the state alone from *t while T > *t. */
tarn_status state_steps(tarn_model *model, const double *par, double *var, double *t, double T,
                        double h, size_t count, size_t *taken)
{
  /* the steps while the time, grown by adding h, is short of T: counted
   * first, then taken on the flow driver, in pieces so that the count
   * stays cheap to make */
  constexpr size_t PIECE = 1 << 16;
  tarn_traj_ctrajectory d;
  if (tarn_detail::flow_driver_open(&d, model, const_cast<double *>(par), var, h,
                                    gsl_odeiv_step_rk2) != TARN_OK)
    return TARN_E_MEMORY;
  tarn_status st = TARN_OK;
  for (*taken = 0; *taken < count && T > *t;) {
    size_t k = 0;
    double end = *t;
    for (; k < PIECE && *taken + k < count && T > end; ++k)
      end += h;
    d.origin = *t;
    d.steps = 0;
    int64_t good = 0;
    const int code =
        tarn_traj_ctrajectory_run_strided(&d, static_cast<int64_t>(k), nullptr, 0, 0, &good);
    for (int64_t j = 0; j < good; ++j)
      *t += h;
    *taken += static_cast<size_t>(good);
    if (code != 0) {
      if (model->interrupt || tarn_detail::interrupt_pending()) {
        st = TARN_E_INTERRUPTED;
      } else {
        ++*taken; /* the step that failed */
        st = TARN_E_ALGORITHM;
      }
      break;
    }
  }
  tarn_detail::flow_driver_close(&d);
  return st;
}

} // namespace

extern "C" {

int func(double, const double y[], double dydt[], void *params)
{
  auto *ctx = static_cast<lexp_ode_context *>(params);
  return tarn_model_f(ctx->model, ctx->par, y, dydt) == TARN_OK ? GSL_SUCCESS : GSL_FAILURE;
}

int func_jac(double, const double y[], double dfdy[], void *params)
{
  auto *ctx = static_cast<lexp_ode_context *>(params);
  return tarn_model_Jf(ctx->model, ctx->par, y, dfdy) == TARN_OK ? GSL_SUCCESS : GSL_FAILURE;
}

int interpolated_jac(lexp_ode_context *ctx, double t_a, const double *y_a, double t_b,
                     const double *y_b, double t, double *out)
{
  const int n = ctx->n;
  const double alpha = t_b == t_a ? 0.0 : (t - t_a) / (t_b - t_a);
  const tarn_status sa = tarn_model_Jf(ctx->model, ctx->par, y_a, out);
  const tarn_status sb = tarn_model_Jf(ctx->model, ctx->par, y_b, ctx->jac_work);
  // out = (1 - alpha) J(y_a) + alpha J(y_b)
  mcproduct(ctx->jac_work, alpha, n, n);
  mcproduct(out, 1.0 - alpha, n, n);
  sum(out, ctx->jac_work, n * n);
  return sa == TARN_OK && sb == TARN_OK ? GSL_SUCCESS : GSL_FAILURE;
}

int Qsystem(double t, const double Q[], double dQ[], void *params)
{
  auto *ctx = static_cast<lexp_ode_context *>(params);
  const int n = ctx->n;
  const size_t nn = sq(n);
  double *Jt = ctx->frame_work;
  double *Qt = Jt + nn;
  double *JQ = Qt + nn;
  double *S = JQ + nn;
  const double *se = ctx->step_ends;
  const int st = interpolated_jac(ctx, se[0], se + 1, se[n + 1], se + n + 2, t, Jt);
  transpose(Q, Qt, n, n);
  mmproduct(Jt, Q, JQ, n, n, n);  // J Q
  mmproduct(Qt, JQ, S, n, n, n);  // Q^T J Q
  asym(S, n);                     // S(Q^T J Q)
  mmproduct(Q, S, dQ, n, n, n);   // dQ/dt = Q S
  return st == GSL_SUCCESS ? GSL_SUCCESS : GSL_FAILURE;
}

int elementary_step(lexp_ode_context *ctx, double h, gsl_odeiv_step *traj_stepper,
                    gsl_odeiv_step *frame_stepper, const gsl_odeiv_system *traj_system, double *t,
                    double *var, double *Q, double *lexp, double *traj_err, double *frame_err)
{
  const int n = ctx->n;
  const size_t un = static_cast<size_t>(n);
  const size_t nn = sq(n);
  double *se = ctx->step_ends;

  se[0] = *t;
  std::memcpy(se + 1, var, un * sizeof(double));
  const int s_traj = gsl_odeiv_step_apply(traj_stepper, *t, h, var, traj_err, nullptr, nullptr,
                                          traj_system);
  se[n + 1] = *t + h;
  std::memcpy(se + n + 2, var, un * sizeof(double));

  gsl_odeiv_system frame_system = {Qsystem, nullptr, nn, ctx};
  const int s_frame = gsl_odeiv_step_apply(frame_stepper, *t, h, Q, frame_err, nullptr, nullptr,
                                           &frame_system);
  *t += h;

  double *R = ctx->qr_work;
  double *tau = R + nn;
  double *copy = tau + un;
  double *Qt = copy + nn;
  double *J = Qt + nn;
  double *QtJ = J + nn;
  double *QtJQ = QtJ + nn;

  // Q becomes the orthogonal factor of its own QR decomposition
  std::memcpy(copy, Q, nn * sizeof(double));
  qr_coded(copy, tau, n, n);
  qr_decomp(copy, tau, Q, R, n, n);

  const tarn_status s_jac = tarn_model_Jf(ctx->model, ctx->par, var, J);
  transpose(Q, Qt, n, n);
  mmproduct(Qt, J, QtJ, n, n, n);
  mmproduct(QtJ, Q, QtJQ, n, n, n);

  // rectangle rule: h diag(Q^T J Q) sampled at the end of the step
  gsl_matrix_view m = gsl_matrix_view_array(QtJQ, un, un);
  gsl_vector_view diag = gsl_matrix_diagonal(&m.matrix);
  gsl_vector_view sums = gsl_vector_view_array(lexp, un);
  gsl_vector_scale(&diag.vector, h);
  gsl_vector_add(&sums.vector, &diag.vector);

  return s_traj == GSL_SUCCESS && s_frame == GSL_SUCCESS && s_jac == TARN_OK ? GSL_SUCCESS
                                                                            : GSL_FAILURE;
}

tarn_status compute_lexp(tarn_model *model, const double *par, int n, double h, double *var,
                         double T, double *lexp, double *work)
{
  tarn_status st = check_run(model, n, T, h);
  if (st != TARN_OK)
    return st;
  const size_t un = static_cast<size_t>(n);
  const size_t nn = sq(n);
  Steppers steppers(un, nn);
  if (!steppers.traj || !steppers.frame)
    return TARN_E_MEMORY;

  double *traj_err = work;
  double *Q = work + un;
  double *frame_err = work + un + nn;
  double *step_ends = work + un + 2 * nn;

  double t = 0;
  gsl_vector_view sums = gsl_vector_view_array(lexp, un);
  gsl_vector_set_zero(&sums.vector);
  set_identity(Q, n);

  lexp_ode_context ctx = make_context(model, n, par, work, step_ends);
  const gsl_odeiv_system traj_system = {func, nullptr, un, &ctx};
  size_t taken = 0;
  st = frame_steps(&ctx, steppers, &traj_system, &t, T, h, var, Q, lexp, traj_err, frame_err,
                   SIZE_MAX, &taken);
  if (st != TARN_OK)
    return st;
  // the requested time plus one step, not the time reached
  gsl_vector_scale(&sums.vector, 1.0 / (T + h));
  return TARN_OK;
}

tarn_status time_plot_step(tarn_model *model, int n, double h, double *t, const double *par,
                           double *var, double *Q, double *lexp, double *work)
{
  tarn_status st = check_step(model, n, t, h);
  if (st != TARN_OK)
    return st;
  const size_t un = static_cast<size_t>(n);
  const size_t nn = sq(n);
  Steppers steppers(un, nn);
  if (!steppers.traj || !steppers.frame)
    return TARN_E_MEMORY;
  double *traj_err = work;
  double *frame_err = work + un;
  double *step_ends = work + un + nn;
  lexp_ode_context ctx = make_context(model, n, par, work, step_ends);
  const gsl_odeiv_system traj_system = {func, nullptr, un, &ctx};
  return elementary_step(&ctx, h, steppers.traj, steppers.frame, &traj_system, t, var, Q, lexp,
                         traj_err, frame_err) == GSL_SUCCESS
             ? TARN_OK
             : TARN_E_ALGORITHM;
}

tarn_status tarn_lexp_ode(tarn_model *model, const double *par, double *var, double *lexp,
                          double T, double h)
{
  const int n = model->var_len;
  tarn_status st = check_run(model, n, T, h);
  if (st != TARN_OK)
    return st;
  size_t size = 0;
  if (!tarn_lexp_ode_work_size(n, &size))
    return too_large(model);
  try {
    std::vector<double> work(size);
    return compute_lexp(model, par, n, h, var, T, lexp, work.data());
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return unexpected(model);
  }
}

tarn_status tarn_lexp_ode_step(tarn_model *model, const double *par, double *lexp, double *Q,
                               double *var, double *t, double h)
{
  const int n = model->var_len;
  tarn_status st = check_step(model, n, t, h);
  if (st != TARN_OK)
    return st;
  size_t size = 0;
  if (!tarn_lexp_ode_work_size(n, &size))
    return too_large(model);
  try {
    std::vector<double> work(size);
    return time_plot_step(model, n, h, t, par, var, Q, lexp, work.data());
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return unexpected(model);
  }
}

tarn_status tarn_lexp_ode_batch(tarn_model *model, const double *par, double *var, double *Q,
                                double *lexp, double *t, double T, double h, size_t count,
                                size_t *taken)
{
  const int n = model->var_len;
  *taken = 0;
  tarn_status st = check_run(model, n, T, h);
  if (st == TARN_OK)
    st = check_step(model, n, t, h);
  if (st != TARN_OK)
    return st;
  size_t size = 0;
  if (!tarn_lexp_ode_work_size(n, &size))
    return too_large(model);
  try {
    std::vector<double> work(size);
    const size_t un = static_cast<size_t>(n);
    const size_t nn = sq(n);
    Steppers steppers(un, nn);
    if (!steppers.traj || !steppers.frame)
      return TARN_E_MEMORY;
    // the stepwise entry's carving: the caller holds the frame
    double *traj_err = work.data();
    double *frame_err = traj_err + un;
    lexp_ode_context ctx = make_context(model, n, par, work.data(), frame_err + nn);
    const gsl_odeiv_system traj_system = {func, nullptr, un, &ctx};
    return frame_steps(&ctx, steppers, &traj_system, t, T, h, var, Q, lexp, traj_err, frame_err,
                       count, taken);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return unexpected(model);
  }
}

} // extern "C"

tarn_status tarn_lexp_ode_transient(tarn_model *model, const double *par, double *var, double T,
                                    double h)
{
  const int n = model->var_len;
  tarn_status st = check_run(model, n, T, h);
  if (st != TARN_OK)
    return st;
  try {
    double t = 0;
    size_t taken = 0;
    return state_steps(model, par, var, &t, T, h, SIZE_MAX, &taken);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return unexpected(model);
  }
}

tarn_status tarn_lexp_ode_transient_batch(tarn_model *model, const double *par, double *var,
                                          double *t, double T, double h, size_t count,
                                          size_t *taken)
{
  const int n = model->var_len;
  *taken = 0;
  tarn_status st = check_run(model, n, T, h);
  if (st == TARN_OK)
    st = check_step(model, n, t, h);
  if (st != TARN_OK)
    return st;
  try {
    return state_steps(model, par, var, t, T, h, count, taken);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return unexpected(model);
  }
}
