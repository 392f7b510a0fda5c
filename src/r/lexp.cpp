/* R entry points for the Lyapunov spectra of maps and flows, and the
 * transients run before them. */
#include <cmath>
#include <cstdint>
#include <cstring>

#include "handles.h"

namespace {

/* A double vector of at least n values: the state is its first n. */
const double *state_vector(SEXP x, int n, const char *arg)
{
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector of %d state values, not a %s", arg, n,
             Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) < n)
    Rf_error("'%s' must hold %d state values, not %lld", arg, n,
             static_cast<long long>(Rf_xlength(x)));
  return REAL(x);
}

/* A failed step of a batch, with where it happened: the step within the
 * batch (from 1), or the number of the run's step (the continuous QR
 * method counts the one that fails), the time where known and the state
 * reached. */
[[noreturn]] void raise_step_failure(const tarn_model *m, tarn_status st, double step,
                                     double time, const double *state)
{
  Failure f = status_failure(st, m->error_message);
  f.step = step;
  f.time = time;
  f.state = state;
  f.state_len = m->var_len;
  raise_failure(f);
}

struct Flow {
  tarn_model *model;
  const double *par;
  const double *var;
  double T, h;
};

/* The core refuses the same; here the error names the argument. */
void check_time(const tarn_model *m, double T, double h, const char *time_arg)
{
  if (m->var_len < 1)
    Rf_error("the model has no state variables, so no Lyapunov exponents");
  if (!std::isfinite(h) || h <= 0)
    Rf_error("'step' must be finite and positive");
  if (!std::isfinite(T) || T < 0)
    Rf_error("'%s' must be finite and not negative", time_arg);
  if (!(T + 0.5 * h > T))
    Rf_error("'step' is too small to advance the time to '%s'", time_arg);
}

Flow read_flow(SEXP handle, SEXP par, SEXP var, SEXP time, SEXP step, const char *time_arg)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = state_vector(var, m->var_len, "var");
  const double T = real_scalar(time, time_arg);
  const double h = real_scalar(step, "step");
  check_time(m, T, h, time_arg);
  return {m, p, v, T, h};
}

SEXP copy_state(const double *var, int n)
{
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  if (n > 0)
    std::memcpy(REAL(out), var, static_cast<size_t>(n) * sizeof(double));
  return out;
}

/* A count of steps held in a double: whole, from 0 to 2^53, which a size_t
 * holds exactly. */
size_t step_count(SEXP x, const char *arg)
{
  const double k = real_scalar(x, arg);
  if (!(k >= 0 && k <= 9007199254740992.0 && k == std::floor(k)))
    Rf_error("'%s' must be a whole number of steps between 0 and 2^53", arg);
  return static_cast<size_t>(k);
}

/* A new list of the double vectors of `state`, whose element i must have
 * sizes[i] values; protected once. */
SEXP copy_state_list(SEXP state, const R_xlen_t *sizes, int count, const char *what)
{
  if (TYPEOF(state) != VECSXP || Rf_xlength(state) != count)
    Rf_error("'state' must be a list of %s", what);
  for (int i = 0; i < count; ++i) {
    SEXP x = VECTOR_ELT(state, i);
    if (TYPEOF(x) != REALSXP || Rf_xlength(x) != sizes[i])
      Rf_error("element %d of 'state' must be a double vector of length %lld", i + 1,
               static_cast<long long>(sizes[i]));
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, count));
  for (int i = 0; i < count; ++i)
    SET_VECTOR_ELT(out, i, Rf_duplicate(VECTOR_ELT(state, i)));
  return out;
}

/* The explicit stepper of the flow exponents, 0 to 4. */
int flow_stepper(SEXP x)
{
  const int method = count_scalar(x, "stepper");
  if (method > 4)
    Rf_error("'stepper' must be one of the explicit steppers 0 to 4, not %d", method);
  return method;
}

} // namespace

extern "C" {

SEXP rozuz_lexp(SEXP handle, SEXP par, SEXP var, SEXP iterations)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = state_vector(var, m->var_len, "var");
  const int N = count_scalar(iterations, "iterations", 1);
  const int n = m->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP state = copy_state(v, n);  // the core advances it; the caller's var stays
  size_t *collapsed = reinterpret_cast<size_t *>(R_alloc(static_cast<size_t>(n), sizeof(size_t)));
  tarn_status st = tarn_lexp_counted(m, p, REAL(state), REAL(out), N, collapsed);
  if (st != TARN_OK) {
    Rf_unprotect(2);
    raise_model_status(st, m->error_message);
  }
  // the directions that the Jacobian mapped to zero, and how often
  bool any = false;
  for (int j = 0; j < n; ++j)
    any = any || collapsed[j] > 0;
  if (any) {
    SEXP counts = Rf_protect(Rf_allocVector(REALSXP, n));
    for (int j = 0; j < n; ++j)
      REAL(counts)[j] = static_cast<double>(collapsed[j]);
    Rf_setAttrib(out, Rf_install("collapsed"), counts);
    Rf_unprotect(1);
  }
  Rf_unprotect(2);
  return out;
}

/* One batch of a map's spectrum: `iterations` more iterations from the
 * state list(var, frame, sums, collapsed) (the frame n x n row-major, the
 * collapse counts as doubles), returned as a new list of the same shape;
 * the caller's list is left as it was. */
SEXP rozuz_lexp_batch(SEXP handle, SEXP par, SEXP state, SEXP iterations)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const int N = count_scalar(iterations, "iterations");
  const int n = m->var_len;
  if (n < 1)
    Rf_error("the model has no state variables, so no Lyapunov exponents");
  if (TYPEOF(state) != VECSXP || Rf_xlength(state) != 4)
    Rf_error("'state' must be a list of the state, the frame, the sums and the counts");
  const R_xlen_t sizes[4] = {n, static_cast<R_xlen_t>(n) * n, n, n};
  for (int i = 0; i < 4; ++i) {
    SEXP x = VECTOR_ELT(state, i);
    if (TYPEOF(x) != REALSXP || Rf_xlength(x) != sizes[i])
      Rf_error("element %d of 'state' must be a double vector of length %lld", i + 1,
               static_cast<long long>(sizes[i]));
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 4));
  for (int i = 0; i < 4; ++i)
    SET_VECTOR_ELT(out, i, Rf_duplicate(VECTOR_ELT(state, i)));
  double *counts = REAL(VECTOR_ELT(out, 3));
  size_t *collapsed = reinterpret_cast<size_t *>(R_alloc(static_cast<size_t>(n), sizeof(size_t)));
  for (int j = 0; j < n; ++j)
    collapsed[j] = static_cast<size_t>(counts[j]);
  int done = 0;
  tarn_status st = tarn_lexp_batch_done(m, p, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                                        REAL(VECTOR_ELT(out, 2)), collapsed, N, &done);
  if (st != TARN_OK)
    raise_step_failure(m, st, done + 1.0, NA_REAL, REAL(VECTOR_ELT(out, 0)));
  for (int j = 0; j < n; ++j)
    counts[j] = static_cast<double>(collapsed[j]);
  Rf_unprotect(1);
  return out;
}

/* The spectrum of a flow by the tangent equations with catalogue stepper
 * `stepper` (0-based): `transient` steps of the state, then `steps` steps
 * of state and frame, all of size `step`; counts are whole doubles. */
SEXP rozuz_lexp_flow(SEXP handle, SEXP par, SEXP var, SEXP stepper, SEXP step, SEXP transient,
                     SEXP steps)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = state_vector(var, m->var_len, "var");
  const int method = flow_stepper(stepper);
  const double h = real_scalar(step, "step");
  const size_t skip = step_count(transient, "transient");
  const size_t K = step_count(steps, "steps");
  if (m->var_len < 1)
    Rf_error("the model has no state variables, so no Lyapunov exponents");
  if (!std::isfinite(h) || h <= 0)
    Rf_error("'step' must be finite and positive");
  const int n = m->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP state = copy_state(v, n);
  tarn_status st = tarn_lexp_flow(m, p, REAL(state), REAL(out), method, h, skip, K);
  Rf_unprotect(2);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

SEXP rozuz_lexp_ode(SEXP handle, SEXP par, SEXP var, SEXP time, SEXP step)
{
  Flow f = read_flow(handle, par, var, time, step, "time");
  const int n = f.model->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP state = copy_state(f.var, n);
  tarn_status st = tarn_lexp_ode(f.model, f.par, REAL(state), REAL(out), f.T, f.h);
  Rf_unprotect(2);
  if (st != TARN_OK)
    raise_model_status(st, f.model->error_message);
  return out;
}

/* The state after `iterations` applications of the map. */
SEXP rozuz_lexp_transient(SEXP handle, SEXP par, SEXP var, SEXP iterations)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = state_vector(var, m->var_len, "var");
  const int N = count_scalar(iterations, "transient");
  SEXP out = copy_state(v, m->var_len);
  int64_t done = 0;
  tarn_status st = tarn_model_iterate(m, p, REAL(out), N, nullptr, &done);
  if (st != TARN_OK)
    raise_step_failure(m, st, static_cast<double>(done) + 1, NA_REAL, REAL(out));
  Rf_unprotect(1);
  return out;
}

/* The state after integrating the flow for `time` with the exponents' steps. */
SEXP rozuz_lexp_ode_transient(SEXP handle, SEXP par, SEXP var, SEXP time, SEXP step)
{
  Flow f = read_flow(handle, par, var, time, step, "transient");
  SEXP out = copy_state(f.var, f.model->var_len);
  tarn_status st = tarn_lexp_ode_transient(f.model, f.par, REAL(out), f.T, f.h);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, f.model->error_message);
  return out;
}

/* One batch of a flow's transient before its exponents by the tangent
 * equations: `count` steps of size `step` of the state alone with catalogue
 * stepper `stepper`, the first of them the step numbered `first`. */
SEXP rozuz_lexp_flow_transient(SEXP handle, SEXP par, SEXP var, SEXP stepper, SEXP step,
                               SEXP first, SEXP count)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = state_vector(var, m->var_len, "var");
  const int method = flow_stepper(stepper);
  const double h = real_scalar(step, "step");
  const size_t k0 = step_count(first, "first");
  const size_t K = step_count(count, "count");
  if (m->var_len < 1)
    Rf_error("the model has no state variables, so no Lyapunov exponents");
  if (!std::isfinite(h) || h <= 0)
    Rf_error("'step' must be finite and positive");
  SEXP out = copy_state(v, m->var_len);
  tarn_status st = tarn_lexp_flow_transient(m, p, REAL(out), method, h, k0, K);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

/* One batch of a flow's exponents by the tangent equations: `count` steps
 * from the state list(y, sums), y the state and the frame (n + n * n
 * values, the frame row-major with the frame vectors as its columns), the
 * first step the one numbered `first`; returned as a new list of the same
 * shape, the caller's left as it was. */
SEXP rozuz_lexp_flow_batch(SEXP handle, SEXP par, SEXP state, SEXP stepper, SEXP step,
                           SEXP first, SEXP count)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const int method = flow_stepper(stepper);
  const double h = real_scalar(step, "step");
  const size_t k0 = step_count(first, "first");
  const size_t K = step_count(count, "count");
  const int n = m->var_len;
  if (n < 1)
    Rf_error("the model has no state variables, so no Lyapunov exponents");
  if (!std::isfinite(h) || h <= 0)
    Rf_error("'step' must be finite and positive");
  const R_xlen_t sizes[2] = {n + static_cast<R_xlen_t>(n) * n, n};
  SEXP out = copy_state_list(state, sizes, 2, "the state with its frame, and the sums");
  tarn_status st = tarn_lexp_flow_batch(m, p, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                                        method, h, k0, K);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

/* One batch of a flow's exponents by the continuous QR method: up to `count`
 * steps while the time is below `time`, from the state list(var, frame,
 * sums, t, steps) (the frame n x n row-major, its columns the frame
 * vectors; steps the count taken so far), returned as a new list of the
 * same shape, the caller's left as it was. */
SEXP rozuz_lexp_ode_batch(SEXP handle, SEXP par, SEXP state, SEXP time, SEXP step, SEXP count)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double T = real_scalar(time, "time");
  const double h = real_scalar(step, "step");
  const size_t K = step_count(count, "count");
  check_time(m, T, h, "time");
  const int n = m->var_len;
  const R_xlen_t sizes[5] = {n, static_cast<R_xlen_t>(n) * n, n, 1, 1};
  SEXP out = copy_state_list(state, sizes, 5,
                             "the state, the frame, the sums, the time and the steps");
  size_t taken = 0;
  tarn_status st = tarn_lexp_ode_batch(m, p, REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                                       REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)), T, h,
                                       K, &taken);
  REAL(VECTOR_ELT(out, 4))[0] += static_cast<double>(taken);
  if (st != TARN_OK)
    raise_step_failure(m, st, REAL(VECTOR_ELT(out, 4))[0], NA_REAL, REAL(VECTOR_ELT(out, 0)));
  Rf_unprotect(1);
  return out;
}

/* One batch of the transient before them: up to `count` steps of the state
 * while the time is below `time`, from list(var, t, steps). */
SEXP rozuz_lexp_ode_transient_batch(SEXP handle, SEXP par, SEXP state, SEXP time, SEXP step,
                                    SEXP count)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double T = real_scalar(time, "transient");
  const double h = real_scalar(step, "step");
  const size_t K = step_count(count, "count");
  check_time(m, T, h, "transient");
  const R_xlen_t sizes[3] = {m->var_len, 1, 1};
  SEXP out = copy_state_list(state, sizes, 3, "the state, the time and the steps");
  size_t taken = 0;
  tarn_status st = tarn_lexp_ode_transient_batch(m, p, REAL(VECTOR_ELT(out, 0)),
                                                 REAL(VECTOR_ELT(out, 1)), T, h, K, &taken);
  REAL(VECTOR_ELT(out, 2))[0] += static_cast<double>(taken);
  if (st != TARN_OK)
    raise_step_failure(m, st, REAL(VECTOR_ELT(out, 2))[0], NA_REAL, REAL(VECTOR_ELT(out, 0)));
  Rf_unprotect(1);
  return out;
}

} // extern "C"
