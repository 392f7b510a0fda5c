/*
 * R entry points for Poincare sections (a flow's crossings of a plane, found
 * in batches of steps) and for Poincare and stroboscopic maps, which are
 * models.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "handles.h"

namespace {

constexpr int BATCH_CROSSINGS = 65536;

// It is given to make_handle before there is a section to free, so once rozuz_poincare_alloc
// stores the address, cleanup is already in place.
constexpr R_CFinalizer_t finalize_poincare =
    finalize_handle<HandleKind::Poincare, tarn_traj_poincare, tarn_traj_poincare_free>;

/* A map made here is owned by its handle, like a loaded model. */
void finalize_map(SEXP handle)
{
  // The address is still null when building the map failed after its handle was made; there is
  // then nothing to free.
  auto *m = static_cast<tarn_model *>(handle_address_or_null(handle, HandleKind::Model));
  // A borrowed handle points at a model that a trajectory owns, so freeing it here would leave
  // that trajectory with a dangling pointer.
  if (m && !handle_is_borrowed(handle)) {
    // Cleared before the free, so the handle never holds the address of a freed model and a second
    // call finds null.
    R_ClearExternalPtr(handle);
    tarn_model_free(m);
  }
}

tarn_traj_poincare *poincare(SEXP handle)
{
  return static_cast<tarn_traj_poincare *>(
      handle_address(handle, HandleKind::Poincare, "section"));
}

int direction_scalar(SEXP x)
{
  // NA_INTEGER is the smallest int, so the lower bound below would refuse it too.
  const int d = int_scalar(x, "direction");
  if (d < -1 || d > 1)
    Rf_error("'direction' must be 1, -1 or 0, not %d", d);
  return d;
}

const gsl_odeiv_step_type *stepper_type(SEXP stepper)
{
  const int index = int_scalar(stepper, "stepper");
  // The lookup doubles as the range check: a null type means the index names no stepper.
  const gsl_odeiv_step_type *type = tarn_traj_stepper_type(index);
  if (!type)
    Rf_error("'stepper' must be a stepper index from 0 to %d, not %d", tarn_traj_n_steppers - 1,
             index);
  return type;
}

double step_scalar(SEXP step)
{
  const double h = real_scalar(step, "step");
  // A negative step passes; NaN, NA and the infinities fail R_FINITE.
  if (!R_FINITE(h) || h == 0)
    Rf_error("'step' must be a finite non-zero number, not %g", h);
  return h;
}

/* A plane with at least one finite non-zero coefficient, all finite. */
const double *plane_vector(SEXP normal, int n)
{
  const double *a = double_vector(normal, n, "normal", "coefficients");
  // Stays false for all-zero coefficients, which describe no plane, and for n = 0. So (0, 0, 1) is
  // accepted and (0, 0, 0) refused.
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (!R_FINITE(a[i]))
      Rf_error("'normal' must be finite");
    any = any || a[i] != 0;
  }
  if (!any)
    Rf_error("'normal' must have a non-zero coefficient");
  return a;
}

/* list(times, states, code, message, time): the crossings of a batch, the
 * run's code (0, a stepper's code, or -1 for a state beyond double), the
 * model's message when the code is not 0, and the time reached; a failure
 * rides along as the attribute failure (and status, message), as for every
 * batch. */
SEXP batch_result(const double *times, const double *states, int64_t found, int nv, int code,
                  const char *message, double now, const double *var)
{
  const char *names[] = {"times", "states", "code", "message", "time", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SEXP t = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(found));
  SET_VECTOR_ELT(out, 0, t);
  if (found > 0)
    std::memcpy(REAL(t), times, static_cast<size_t>(found) * sizeof(double));
  SEXP s = Rf_allocMatrix(REALSXP, static_cast<int>(found), nv);
  SET_VECTOR_ELT(out, 1, s);
  double *dst = REAL(s);
  for (int64_t r = 0; r < found; ++r)
    for (int c = 0; c < nv; ++c)
      dst[r + c * found] = states[r * nv + c];
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(code));
  SET_VECTOR_ELT(out, 3, Rf_mkString(code != 0 ? message : ""));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(now));
  if (code != 0) {
    /* code 5: the model failed; the section's own evaluation is the
     * script's failure too */
    Failure f;
    char why[64];
    if (code == TARN_TRAJ_POINCARE_ESCAPED) {
      f.kind = FailureKind::Escape;
    } else {
      f.kind = code == 5 || code == TARN_TRAJ_POINCARE_SECTION_FAILED ? FailureKind::Script
                                                                      : FailureKind::Solver;
      if (code == TARN_TRAJ_POINCARE_SECTION_FAILED)
        f.during = "section";
    }
    f.text = message;
    if (!message[0] && f.kind != FailureKind::Escape) {
      std::snprintf(why, sizeof why, "the stepper failed with code %d", code);
      f.text = why;
    }
    f.time = now;
    f.state = var;
    f.state_len = nv;
    mark_failed(out, code, f);
  }
  Rf_unprotect(1);
  return out;
}

/* The section argument of the allocs: NULL for the plane normal . x =
 * offset, a string naming a function of the script, or the number (from 1)
 * of the variable whose rate of change is the section. */
tarn_traj_section section_arg(const tarn_model *m, SEXP normal, SEXP offset, SEXP direction,
                              SEXP section)
{
  tarn_traj_section sec = {};
  sec.direction = direction_scalar(direction);
  if (Rf_isNull(section)) {
    sec.kind = TARN_SECTION_PLANE;
    sec.normal = plane_vector(normal, m->var_len);
    sec.offset = real_scalar(offset, "offset", true);
  } else if (TYPEOF(section) == STRSXP) {
    if (XLENGTH(section) != 1 || STRING_ELT(section, 0) == NA_STRING ||
        !CHAR(STRING_ELT(section, 0))[0])
      Rf_error("'section' must be the name of a function of the script");
    sec.kind = TARN_SECTION_FUNCTION;
    sec.function = CHAR(STRING_ELT(section, 0));
  } else {
    const int k = int_scalar(section, "section");
    if (k < 1 || k > m->var_len)
      Rf_error("'section' must be a variable's number from 1 to %d, not %d", m->var_len, k);
    sec.kind = TARN_SECTION_RATE;
    sec.variable = k - 1;
  }
  return sec;
}

/* Wraps a section just made, and seeds its copy's generator as a
 * trajectory's is. */
SEXP section_handle(SEXP handle, tarn_status st, tarn_model *m, tarn_traj_poincare *made, int seed)
{
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, made);
  tarn_model *copy = tarn_traj_poincare_model(made);
  const tarn_status seeded = tarn_model_setGslRngSeed(copy, seed);
  if (seeded != TARN_OK)
    raise_model_status(seeded, copy->error_message);
  return handle;
}

} // namespace

extern "C" {

/* section: see section_arg(); start: the step count at the start state, at
 * most 0. */
SEXP rozuz_poincare_alloc(SEXP model, SEXP par, SEXP var, SEXP step, SEXP stepper, SEXP normal,
                          SEXP offset, SEXP direction, SEXP seed, SEXP section, SEXP start)
{
  tarn_model *m = model_from_handle(model);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const double h = step_scalar(step);
  const gsl_odeiv_step_type *type = stepper_type(stepper);
  const tarn_traj_section sec = section_arg(m, normal, offset, direction, section);
  const double s0 = real_scalar(start, "start", true);
  if (s0 > 0 || s0 < -9e15 || s0 != std::floor(s0))
    Rf_error("'start' must be a whole number of steps, at most 0");
  const int s = int_scalar(seed, "seed");
  SEXP handle =
      Rf_protect(make_handle(nullptr, HandleKind::Poincare, finalize_poincare, R_NilValue));
  tarn_traj_poincare *out = nullptr;
  const tarn_status st = tarn_traj_poincare_alloc_section(m, p, v, h, type, &sec,
                                                          static_cast<int64_t>(s0), &out);
  Rf_unprotect(1);
  return section_handle(handle, st, m, out, s);
}

/* The same with error-controlled steps of adaptive method `method` (an
 * index), over `span`, c(t0, until): from time t0 (at most 0) to `until`
 * (Inf: no end); a run's steps are then accepted steps, a skip goes to
 * time 0. */
SEXP rozuz_poincare_allocAdaptive(SEXP model, SEXP par, SEXP var, SEXP method, SEXP rtol,
                                  SEXP atol, SEXP normal, SEXP offset, SEXP direction, SEXP seed,
                                  SEXP section, SEXP span)
{
  tarn_model *m = model_from_handle(model);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const int index = int_scalar(method, "method");
  if (index < 0 || index >= tarn_traj_n_adaptive_methods ||
      tarn_traj_adaptive_methods[index].multistep)
    Rf_error("'method' must be the index of an adaptive method that takes one step at a time");
  const double rt = real_scalar(rtol, "rtol", true), at = real_scalar(atol, "atol", true);
  if (!(rt > 0) || !(at > 0))
    Rf_error("'rtol' and 'atol' must be positive, not %g and %g", rt, at);
  const tarn_traj_section sec = section_arg(m, normal, offset, direction, section);
  if (TYPEOF(span) != REALSXP || Rf_xlength(span) != 2)
    Rf_error("'span' must be a double vector of length 2");
  const double start = REAL(span)[0], end = REAL(span)[1];
  if (!std::isfinite(start) || start > 0)
    Rf_error("'span' must start at a finite time of at most 0");
  if (std::isnan(end) || !(end >= 0))
    Rf_error("'span' must end at a time of at least 0, or Inf");
  const int s = int_scalar(seed, "seed");
  if (m->type[0] != 'C' || m->var_len < 1)
    Rf_error("a section needs a flow with at least one variable");
  SEXP handle =
      Rf_protect(make_handle(nullptr, HandleKind::Poincare, finalize_poincare, R_NilValue));
  tarn_traj_poincare *out = nullptr;
  const tarn_status st =
      tarn_traj_poincare_alloc_adaptive(m, p, v, start, index, rt, at, &sec, &out);
  Rf_unprotect(1);
  section_handle(handle, st, m, out, s);
  tarn_traj_poincare_set_until(out, end);
  return handle;
}

SEXP rozuz_poincare_run(SEXP handle, SEXP steps, SEXP crossings)
{
  tarn_traj_poincare *p = poincare(handle);
  const int n = count_scalar(steps, "steps");
  const int most = count_scalar(crossings, "crossings");
  tarn_model *m = tarn_traj_poincare_model(p);
  const int nv = m->var_len;
  /* at most one crossing a step, and no more than a batch's worth at once:
   * a run stopped by a full buffer goes on in the next batch */
  int room = n < most ? n : most;
  if (room > BATCH_CROSSINGS)
    room = BATCH_CROSSINGS;
  double *times = reinterpret_cast<double *>(R_alloc(room > 0 ? room : 1, sizeof(double)));
  double *states = reinterpret_cast<double *>(
      R_alloc(static_cast<size_t>(room > 0 ? room : 1) * static_cast<size_t>(nv > 0 ? nv : 1),
              sizeof(double)));
  /* an older message must not pass for the cause of this batch's failure */
  m->error_message[0] = '\0';
  int64_t found = 0, done = 0;
  const int code = tarn_traj_poincare_run(p, n, room, times, states, &found, &done);
  if (code != 0 && tarn_interrupt_pending())
    raise_status(TARN_E_INTERRUPTED);
  return batch_result(times, states, found, nv, code, m->error_message,
                      tarn_traj_poincare_time(p), tarn_traj_poincare_state(p));
}

SEXP rozuz_poincare_skip(SEXP handle, SEXP steps)
{
  tarn_traj_poincare *p = poincare(handle);
  const int n = count_scalar(steps, "steps");
  tarn_model *m = tarn_traj_poincare_model(p);
  m->error_message[0] = '\0';
  int64_t done = 0;
  const int code = tarn_traj_poincare_skip(p, n, &done);
  if (code != 0 && tarn_interrupt_pending())
    raise_status(TARN_E_INTERRUPTED);
  return batch_result(nullptr, nullptr, 0, m->var_len, code, m->error_message,
                      tarn_traj_poincare_time(p), tarn_traj_poincare_state(p));
}

SEXP rozuz_poincare_map(SEXP model, SEXP normal, SEXP offset, SEXP direction, SEXP step,
                        SEXP stepper, SEXP max_time)
{
  tarn_model *m = model_from_handle(model);
  const double *a = plane_vector(normal, m->var_len);
  const double c = real_scalar(offset, "offset", true);
  const int d = direction_scalar(direction);
  const double h = step_scalar(step);
  stepper_type(stepper);
  const int index = INTEGER(stepper)[0];
  const double most = real_scalar(max_time, "max_time", true);
  if (!(most > 0))
    Rf_error("'max_time' must be a positive finite number");
  if (m->var_len < 2)
    Rf_error("a Poincare map needs a flow of at least two variables");
  /* the core counts the steps of an evaluation in 64 bits */
  if (!(most / std::fabs(h) < 9e18))
    Rf_error("'max_time' (%g) is more steps of %g than an evaluation can count", most, h);
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Model, finalize_map, R_NilValue));
  tarn_model *out = nullptr;
  const tarn_status st = tarn_model_poincare_map(m, a, c, d, h, index, most, &out);
  Rf_unprotect(1);
  if (st == TARN_E_ALGORITHM)
    Rf_error("the flow and the section make no Poincare map: a flow that is not forced, of at "
             "least two variables, and a finite plane are needed");
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, out);
  return handle;
}

/* The same with error-controlled steps of adaptive method `method` (an
 * index). */
SEXP rozuz_poincare_mapAdaptive(SEXP model, SEXP normal, SEXP offset, SEXP direction,
                                SEXP method, SEXP rtol, SEXP atol, SEXP max_time)
{
  tarn_model *m = model_from_handle(model);
  const double *a = plane_vector(normal, m->var_len);
  const double c = real_scalar(offset, "offset", true);
  const int d = direction_scalar(direction);
  const int index = int_scalar(method, "method");
  if (index < 0 || index >= tarn_traj_n_adaptive_methods ||
      !tarn_traj_adaptive_methods[index].twin)
    Rf_error("'method' must be the index of an adaptive method whose steps a return map "
             "differentiates");
  const double rt = real_scalar(rtol, "rtol", true), at = real_scalar(atol, "atol", true);
  if (!(rt > 0) || !(at > 0))
    Rf_error("'rtol' and 'atol' must be positive, not %g and %g", rt, at);
  const double most = real_scalar(max_time, "max_time", true);
  if (!(most > 0))
    Rf_error("'max_time' must be a positive finite number");
  if (m->var_len < 2)
    Rf_error("a Poincare map needs a flow of at least two variables");
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Model, finalize_map, R_NilValue));
  tarn_model *out = nullptr;
  const tarn_status st = tarn_model_poincare_map_adaptive(m, a, c, d, index, rt, at, most, &out);
  Rf_unprotect(1);
  if (st == TARN_E_ALGORITHM)
    Rf_error("the flow and the section make no Poincare map: a flow that is not forced, of at "
             "least two variables, and a finite plane are needed");
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, out);
  return handle;
}

SEXP rozuz_stroboscopic_map(SEXP model, SEXP period, SEXP phase, SEXP steps, SEXP stepper)
{
  tarn_model *m = model_from_handle(model);
  const double T = real_scalar(period, "period", true);
  // The negated comparison refuses NaN as well as zero and negatives; infinity passes it and is
  // caught by R_FINITE.
  if (!(T > 0) || !R_FINITE(T))
    Rf_error("'period' must be a positive finite number");
  const double t0 = real_scalar(phase, "phase", true);
  // Any finite phase will do, negative or zero included.
  if (!R_FINITE(t0))
    Rf_error("'phase' must be a finite number");
  const int n = count_scalar(steps, "steps");
  if (n < 1)
    Rf_error("'steps' must be at least 1");
  stepper_type(stepper);
  const int index = INTEGER(stepper)[0];
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Model, finalize_map, R_NilValue));
  tarn_model *out = nullptr;
  const tarn_status st = tarn_model_stroboscopic_map(m, T, t0, n, index, &out);
  Rf_unprotect(1);
  if (st == TARN_E_ALGORITHM)
    Rf_error("a stroboscopic map needs a flow with at least one variable");
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  // Reached only on success; after a failure the handle keeps its null address and finalize_map
  // does nothing.
  R_SetExternalPtrAddr(handle, out);
  return handle;
}

} // extern "C"
