/*
 * R entry points for discrete and continuous trajectories: creation, single
 * steps, batched runs, the current state and the model each one runs on.
 */
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <R_ext/Random.h>

#include "convert.h"
#include "handles.h"

namespace {

constexpr R_CFinalizer_t finalize_dtrajectory =
    finalize_handle<HandleKind::DTrajectory, tarn_traj_trajectory, tarn_traj_trajectory_free>;
constexpr R_CFinalizer_t finalize_ctrajectory =
    finalize_handle<HandleKind::CTrajectory, tarn_traj_ctrajectory, tarn_traj_ctrajectory_free>;

tarn_traj_trajectory *dtrajectory(SEXP handle)
{
  return static_cast<tarn_traj_trajectory *>(
      handle_address(handle, HandleKind::DTrajectory, "trajectory"));
}

tarn_traj_ctrajectory *ctrajectory(SEXP handle)
{
  return static_cast<tarn_traj_ctrajectory *>(
      handle_address(handle, HandleKind::CTrajectory, "trajectory"));
}

/* The step counter wraps rather than overflows on very long runs. */
int32_t advance(int32_t step, int64_t by)
{
  return static_cast<int32_t>(static_cast<uint32_t>(step) + static_cast<uint32_t>(by));
}

/* The matrix of `rows` states held row after row in `block`, one row per
 * step. */
SEXP states_matrix(const double *block, int64_t rows, int nv)
{
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, static_cast<int>(rows), nv));
  double *dst = REAL(out);
  for (int64_t r = 0; r < rows; ++r)
    for (int c = 0; c < nv; ++c)
      dst[r + c * rows] = block[r * nv + c];
  Rf_unprotect(1);
  return out;
}

/* A flow's failed step: the model's failure (a stepper's code 5), or the
 * stepper's own, which says why in the message or by its code alone
 * (written into `why`). */
Failure flow_failure(int code, const char *message, bool model_failed, char *why, size_t size)
{
  Failure f;
  f.kind = model_failed ? FailureKind::Script : FailureKind::Solver;
  if (message[0]) {
    f.text = message;
  } else {
    std::snprintf(why, size, "the stepper failed with code %d", code);
    f.text = why;
  }
  return f;
}

bool finite_state(const double *v, int nv, R_xlen_t stride)
{
  for (int c = 0; c < nv; ++c)
    if (!std::isfinite(v[c * stride]))
      return false;
  return true;
}

/* After a batch whose last state is not finite: the 1-based number within
 * the batch of the first state that is not, as the attribute nonfinite of
 * `out` (0 when the batch kept no states); its states are row k at
 * states[k * ss + c * sv].  Looked for only then, so that a batch that
 * stays finite costs one check of one state. */
void mark_nonfinite(SEXP out, const tarn_traj_ctrajectory *t, const double *states, int64_t done,
                    R_xlen_t ss, R_xlen_t sv)
{
  const int nv = t->model->var_len;
  if (done == 0 || finite_state(t->var, nv, 1))
    return;
  int64_t first = 0;
  if (states)
    for (int64_t k = 0; k < done; ++k)
      if (!finite_state(states + k * ss, nv, sv)) {
        first = k + 1;
        break;
      }
  SEXP at = Rf_protect(Rf_ScalarReal(static_cast<double>(first)));
  Rf_setAttrib(out, Rf_install("nonfinite"), at);
  Rf_unprotect(1);
}

double *state_block(int count, int nv)
{
  const size_t cells = static_cast<size_t>(count) * static_cast<size_t>(nv);
  return reinterpret_cast<double *>(R_alloc(cells > 0 ? cells : 1, sizeof(double)));
}

/* A handle on a trajectory's own model clone that keeps the trajectory alive
 * (its protected value) and frees nothing. */
SEXP borrowed_model(tarn_model *clone, SEXP owner)
{
  return make_handle(clone, HandleKind::Model, nullptr, owner);
}

/* A map's failed step, from the state it started from. */
Failure map_failure(tarn_status st, const tarn_traj_trajectory *t, char *why, size_t size)
{
  Failure f = status_failure(st, t->model->error_message);
  if (!f.text[0]) {
    std::snprintf(why, size, "the stepper failed with code %d", st);
    f.text = why;
  }
  f.state = t->var;
  f.state_len = t->model->var_len;
  return f;
}

/* A fixed step of a flow that failed (the stepper's code 5: the model
 * did), from the state and time it started from. */
void mark_step_failed(SEXP out, int code, const tarn_traj_ctrajectory *t)
{
  char why[64];
  Failure f = flow_failure(code, t->model->error_message, code == 5, why, sizeof why);
  f.time = static_cast<double>(t->steps) * t->step_size;
  f.state = t->var;
  f.state_len = t->model->var_len;
  mark_failed(out, code, f);
}

} // namespace

extern "C" {

SEXP rozuz_dtrajectory_free(SEXP handle)
{
  return free_handle(handle, HandleKind::DTrajectory, "trajectory", finalize_dtrajectory);
}

SEXP rozuz_ctrajectory_free(SEXP handle)
{
  return free_handle(handle, HandleKind::CTrajectory, "trajectory", finalize_ctrajectory);
}

SEXP rozuz_dtrajectory_alloc(SEXP model, SEXP par, SEXP var)
{
  tarn_model *m = model_from_handle(model);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  /* The handle exists before the trajectory, so no R allocation can fail
   * while the trajectory is held only by this frame. */
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::DTrajectory, finalize_dtrajectory,
                                       R_NilValue));
  tarn_traj_trajectory *t = nullptr;
  tarn_status st = tarn_traj_trajectory_alloc(m, p, v, &t);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, t);
  return handle;
}

SEXP rozuz_ctrajectory_alloc(SEXP model, SEXP par, SEXP var, SEXP step, SEXP stepper)
{
  tarn_model *m = model_from_handle(model);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const double h = real_scalar(step, "step");
  if (!R_FINITE(h) || h == 0)
    Rf_error("'step' must be a finite non-zero number, not %g", h);
  const int index = int_scalar(stepper, "stepper");
  const gsl_odeiv_step_type *type = tarn_traj_stepper_type(index);
  if (!type)
    Rf_error("'stepper' must be a stepper index from 0 to %d, not %d", tarn_traj_n_steppers - 1,
             index);
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::CTrajectory, finalize_ctrajectory,
                                       R_NilValue));
  tarn_traj_ctrajectory *t = nullptr;
  tarn_status st = tarn_traj_ctrajectory_alloc(m, p, v, h, type, &t);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, t);
  return handle;
}

SEXP rozuz_dtrajectory_step(SEXP handle)
{
  tarn_traj_trajectory_step(dtrajectory(handle));
  return R_NilValue;
}

SEXP rozuz_ctrajectory_step(SEXP handle)
{
  tarn_traj_ctrajectory_step(ctrajectory(handle));
  return R_NilValue;
}

SEXP rozuz_dtrajectory_getValue(SEXP handle)
{
  tarn_traj_trajectory *t = dtrajectory(handle);
  SEXP out = pdToNumVec(t->var, t->model->var_len);
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_ctrajectory_getValue(SEXP handle)
{
  tarn_traj_ctrajectory *t = ctrajectory(handle);
  SEXP out = pdToNumVec(t->var, t->model->var_len);
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_dtrajectory_getModel(SEXP handle)
{
  return borrowed_model(dtrajectory(handle)->model, handle);
}

SEXP rozuz_ctrajectory_getModel(SEXP handle)
{
  return borrowed_model(ctrajectory(handle)->model, handle);
}

/* The matrix of a map trajectory's states, rows x length(names), named by
 * columns and left unfilled: the batches write every cell, and the R code
 * hands out only rows they wrote. */
SEXP rozuz_dtrajectory_statesMatrix(SEXP rows, SEXP names)
{
  const int nr = count_scalar(rows, "rows");
  if (TYPEOF(names) != STRSXP)
    Rf_error("'names' must be a character vector");
  const int nc = static_cast<int>(Rf_xlength(names));
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, nr, nc));
  SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 1, names);
  Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  Rf_unprotect(2);
  return out;
}

/* n steps written straight into `out`, the double matrix of the states
 * kept (one column per variable), which the R code allocated for the whole
 * trajectory and shares with no other R object.  `row` (0-based) is the row
 * of the current state: it is written there and the n states after it go to
 * the rows below; NA keeps nothing (a transient).  Returns the number of
 * steps that succeeded, with the status and the model's message as
 * attributes after a failure; the good states are in place. */
SEXP rozuz_dtrajectory_runInto(SEXP handle, SEXP n, SEXP out, SEXP row)
{
  tarn_traj_trajectory *t = dtrajectory(handle);
  const int count = count_scalar(n, "n");
  const int nv = t->model->var_len;
  if (TYPEOF(row) != INTSXP || Rf_xlength(row) != 1)
    Rf_error("'row' must be an integer vector of length 1");
  const int at = INTEGER(row)[0];
  double *states = nullptr;
  R_xlen_t ld = 0;
  if (at != NA_INTEGER) {
    SEXP dim = Rf_getAttrib(out, R_DimSymbol);
    if (TYPEOF(out) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
        INTEGER(dim)[1] != nv)
      Rf_error("'out' must be a double matrix with %d columns", nv);
    ld = INTEGER(dim)[0];
    if (at < 0 || static_cast<int64_t>(at) + count >= static_cast<int64_t>(ld))
      Rf_error("'row' and 'n' must fit within the %lld rows of 'out'", static_cast<long long>(ld));
    double *cell = REAL(out) + at;
    for (int c = 0; c < nv; ++c)
      cell[c * ld] = t->var[c];
    states = cell + 1;
  }
  int64_t done = 0;
  const tarn_status st =
      tarn_model_iterate_into(t->model, t->par, t->var, count, 0, states, 1, ld, &done);
  /* a failed step counts, as with single steps */
  t->step = advance(t->step, done + (st != TARN_OK));
  SEXP got = Rf_protect(Rf_ScalarInteger(static_cast<int>(done)));
  if (st != TARN_OK) {
    char why[64];
    mark_failed(got, st, map_failure(st, t, why, sizeof why));
  }
  Rf_unprotect(1);
  return got;
}

SEXP rozuz_dtrajectory_run(SEXP handle, SEXP n)
{
  tarn_traj_trajectory *t = dtrajectory(handle);
  const int count = count_scalar(n, "n");
  const int nv = t->model->var_len;
  double *block = state_block(count, nv);
  int64_t done = 0;
  tarn_status st = tarn_model_iterate(t->model, t->par, t->var, count, block, &done);
  /* a failed step counts, as with single steps */
  t->step = advance(t->step, done + (st != TARN_OK));
  SEXP out = Rf_protect(states_matrix(block, done, nv));
  if (st != TARN_OK) {
    char why[64];
    mark_failed(out, st, map_failure(st, t, why, sizeof why));
  }
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_ctrajectory_run(SEXP handle, SEXP n)
{
  tarn_traj_ctrajectory *t = ctrajectory(handle);
  const int count = count_scalar(n, "n");
  const int nv = t->model->var_len;
  double *block = state_block(count, nv);
  /* An older message must not pass for the cause of a stepper failure. */
  t->model->error_message[0] = '\0';
  int64_t done = 0;
  const int code = tarn_traj_ctrajectory_run(t, count, block, &done);
  SEXP out = Rf_protect(states_matrix(block, done, nv));
  mark_nonfinite(out, t, block, done, nv, 1);
  if (code != 0)
    mark_step_failed(out, code, t);
  Rf_unprotect(1);
  return out;
}

/* A flow's result matrix, `rows` x var_len, lives in the handle's protected
 * value from the first kept batch on, its first row the state that batch
 * starts from; each batch writes its states straight into their rows, so the
 * run makes no copy of the states.  rows = 0: the steps are not kept (a
 * transient).  Returns the number of good steps, with the status and the
 * model's message as attributes when a step failed. */
SEXP rozuz_ctrajectory_runKept(SEXP handle, SEXP n, SEXP rows, SEXP from)
{
  tarn_traj_ctrajectory *t = ctrajectory(handle);
  const int count = count_scalar(n, "n");
  const int nrow = count_scalar(rows, "rows");
  const int at = count_scalar(from, "from", 1);
  const int nv = t->model->var_len;
  double *states = nullptr;
  if (nrow > 0) {
    if (static_cast<int64_t>(at) + count > nrow)
      Rf_error("'from' (%d) and 'n' (%d) go past the %d rows", at, count, nrow);
    SEXP kept = R_ExternalPtrProtected(handle);
    if (TYPEOF(kept) != REALSXP || Rf_nrows(kept) != nrow) {
      kept = Rf_protect(Rf_allocMatrix(REALSXP, nrow, nv));
      for (int c = 0; c < nv; ++c)
        REAL(kept)[static_cast<R_xlen_t>(c) * nrow] = t->var[c];
      R_SetExternalPtrProtected(handle, kept);
      Rf_unprotect(1);
    }
    states = REAL(kept) + at;
  }
  t->model->error_message[0] = '\0';
  int64_t done = 0;
  const int code = tarn_traj_ctrajectory_run_strided(t, count, states, 1, nrow, &done);
  SEXP out = Rf_protect(Rf_ScalarInteger(static_cast<int>(done)));
  mark_nonfinite(out, t, states, done, 1, nrow);
  if (code != 0)
    mark_step_failed(out, code, t);
  Rf_unprotect(1);
  return out;
}

/* The first `rows` rows of the result matrix, which the handle lets go of:
 * the matrix itself when it has that many (no copy), else a copy of them;
 * one row of the current state when no batch was kept. */
SEXP rozuz_ctrajectory_takeKept(SEXP handle, SEXP rows)
{
  tarn_traj_ctrajectory *t = ctrajectory(handle);
  const int want = count_scalar(rows, "rows", 1);
  const int nv = t->model->var_len;
  SEXP kept = R_ExternalPtrProtected(handle);
  const bool any = TYPEOF(kept) == REALSXP;
  const int have = any ? Rf_nrows(kept) : 1;
  if (want > have)
    Rf_error("'rows' (%d) is more than the %d rows kept", want, have);
  Rf_protect(kept);
  R_SetExternalPtrProtected(handle, R_NilValue);
  SEXP out = kept;
  if (!any) {
    out = Rf_protect(Rf_allocMatrix(REALSXP, 1, nv));
    std::memcpy(REAL(out), t->var, static_cast<size_t>(nv) * sizeof(double));
    Rf_unprotect(1);
  } else if (want < have) {
    out = Rf_protect(Rf_allocMatrix(REALSXP, want, nv));
    for (int c = 0; c < nv; ++c)
      std::memcpy(REAL(out) + static_cast<R_xlen_t>(c) * want,
                  REAL(kept) + static_cast<R_xlen_t>(c) * have,
                  static_cast<size_t>(want) * sizeof(double));
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
  return out;
}

/* The table of methods as a data frame, one row each: the fixed-step
 * catalogue, then the error-controlled methods; `index` is the 0-based one
 * each kind is chosen by, `order` NA where the method changes it,
 * `multistep` (NA for fixed steps) whether a step builds on those before,
 * `differentiable` (NA for fixed steps) whether a return map can
 * differentiate its steps. */
SEXP rozuz_methods(void)
{
  const int nf = tarn_traj_n_steppers, n = nf + tarn_traj_n_adaptive_methods;
  const char *cols[] = {"name",  "adaptive", "index",     "implicit",
                        "jacobian", "order",  "multistep", "differentiable", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, cols));
  SEXP name = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 0, name);
  SEXPTYPE types[] = {LGLSXP, INTSXP, LGLSXP, LGLSXP, INTSXP, LGLSXP, LGLSXP};
  for (int c = 1; c < 8; ++c)
    SET_VECTOR_ELT(out, c, Rf_allocVector(types[c - 1], n));
  int *adaptive = LOGICAL(VECTOR_ELT(out, 1)), *index = INTEGER(VECTOR_ELT(out, 2)),
      *implicit = LOGICAL(VECTOR_ELT(out, 3)), *jacobian = LOGICAL(VECTOR_ELT(out, 4)),
      *order = INTEGER(VECTOR_ELT(out, 5)), *multistep = LOGICAL(VECTOR_ELT(out, 6)),
      *differentiable = LOGICAL(VECTOR_ELT(out, 7));
  for (int i = 0; i < n; ++i) {
    const bool fixed = i < nf;
    const int k = fixed ? i : i - nf;
    const tarn_traj_adaptive_method *a = fixed ? nullptr : &tarn_traj_adaptive_methods[k];
    const tarn_traj_stepper *s = fixed ? &tarn_traj_steppers[k] : nullptr;
    SET_STRING_ELT(name, i, Rf_mkChar(fixed ? s->name : a->name));
    adaptive[i] = !fixed;
    index[i] = k;
    implicit[i] = fixed ? s->implicit : a->implicit;
    jacobian[i] = fixed ? s->jacobian : a->jacobian;
    const int o = fixed ? s->order : a->order;
    order[i] = o > 0 ? o : NA_INTEGER;
    /* the fixed-step catalogue does not say */
    multistep[i] = fixed ? NA_LOGICAL : a->multistep;
    differentiable[i] = fixed ? NA_LOGICAL : a->twin != nullptr;
  }
  SEXP rows = Rf_protect(Rf_allocVector(INTSXP, 2));
  INTEGER(rows)[0] = NA_INTEGER;
  INTEGER(rows)[1] = -n;
  Rf_setAttrib(out, R_RowNamesSymbol, rows);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
  Rf_unprotect(2);
  return out;
}

/* A whole number from 1 to INT_MAX drawn from R's generator as
 * sample.int(.Machine$integer.max, 1L) draws it (its hashed path: one
 * R_unif_index), so that the stream after it is the same, at a fraction of
 * the closure's cost. */
SEXP rozuz_draw_seed(void)
{
  GetRNGstate();
  const double v = R_unif_index(static_cast<double>(INT_MAX));
  PutRNGstate();
  return Rf_ScalarInteger(static_cast<int>(v) + 1);
}

} // extern "C"

/* ---- error-controlled integration, and the clock of forced models ---- */

namespace {

constexpr R_CFinalizer_t finalize_adaptive =
    finalize_handle<HandleKind::Adaptive, tarn_traj_adaptive, tarn_traj_adaptive_free>;

tarn_traj_adaptive *adaptive(SEXP handle)
{
  return static_cast<tarn_traj_adaptive *>(
      handle_address(handle, HandleKind::Adaptive, "trajectory"));
}

} // namespace

extern "C" {

SEXP rozuz_adaptive_free(SEXP handle)
{
  return free_handle(handle, HandleKind::Adaptive, "trajectory", finalize_adaptive);
}

SEXP rozuz_adaptive_alloc(SEXP model, SEXP par, SEXP var, SEXP t0, SEXP method, SEXP rtol,
                          SEXP atol)
{
  tarn_model *m = model_from_handle(model);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const double start = real_scalar(t0, "t0", true);
  const int index = int_scalar(method, "method");
  if (index < 0 || index >= tarn_traj_n_adaptive_methods)
    Rf_error("'method' must be an adaptive method index from 0 to %d, not %d",
             tarn_traj_n_adaptive_methods - 1, index);
  const double rt = real_scalar(rtol, "rtol", true), at = real_scalar(atol, "atol", true);
  if (!(rt > 0) || !(at > 0))
    Rf_error("'rtol' and 'atol' must be positive, not %g and %g", rt, at);
  if (m->type[0] != 'C' || m->var_len < 1)
    Rf_error("adaptive integration needs a flow with at least one variable");
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Adaptive, finalize_adaptive,
                                       R_NilValue));
  tarn_traj_adaptive *a = nullptr;
  const tarn_status st = tarn_traj_adaptive_alloc(m, p, v, start, index, rt, at, &a);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(handle, a);
  return handle;
}

/* The states at times[from], times[from + 1], ... (0-based from) as they are
 * reached within about max_steps accepted steps, row after row, with the
 * attributes time (where the last good state is) and since (the steps
 * accepted since the last output time reached).  At most `maxsteps` steps
 * (Inf: no bound) go from one output time to the next; past them the
 * batch fails with a failure of kind budget.  With `land` every output
 * time ends a step; without it (dense output) the steps run on and the
 * states between are steps of the method from a step's start.  A failure rides along as the
 * attributes status, message and failure, so the rows reached are not
 * lost. */
SEXP rozuz_adaptive_run(SEXP handle, SEXP times, SEXP from, SEXP max_steps, SEXP maxsteps,
                        SEXP land)
{
  tarn_traj_adaptive *a = adaptive(handle);
  if (TYPEOF(times) != REALSXP)
    Rf_error("'times' must be a double vector");
  const int count = static_cast<int>(Rf_xlength(times));
  const int first = count_scalar(from, "from");
  if (first > count)
    Rf_error("'from' (%d) is past the end of 'times' (%d values)", first, count);
  const double budget = real_scalar(max_steps, "max_steps", true);
  if (!(budget >= 1))
    Rf_error("'max_steps' must be at least 1");
  const double bound = real_scalar(maxsteps, "maxsteps");
  if (!(bound >= 1))
    Rf_error("'maxsteps' must be at least 1, or Inf");
  if (TYPEOF(land) != LGLSXP || Rf_xlength(land) != 1 || LOGICAL(land)[0] == NA_LOGICAL)
    Rf_error("'land' must be TRUE or FALSE");
  /* dense output for the explicit one-step methods; the others land */
  const tarn_traj_adaptive_method &how = tarn_traj_adaptive_methods[a->method];
  const bool dense = !LOGICAL(land)[0] && !how.multistep && !how.implicit;
  /* past 2^62 steps no run ends anyway */
  a->max_between = bound < 4.6e18 ? static_cast<int64_t>(bound) : 0;
  const double *ts = REAL(times);
  const int nv = a->model->var_len;
  /* landing, each output time takes at least one step; dense, a batch
   * ends early when its rows are full */
  const double left = count - first, most = dense && budget < 4096 ? 4096 : budget;
  const double rows = left < most ? left : most;
  /* the times this batch can reach */
  for (int i = first + 1; i < first + static_cast<int>(rows); ++i)
    if (!(ts[i] > ts[i - 1]))
      Rf_error("'times' must increase");
  double *block = state_block(static_cast<int>(rows), nv);
  a->model->error_message[0] = '\0';
  int reached = 0, code = 0;
  if (dense) {
    code = tarn_traj_adaptive_dense(a, ts, count, first, static_cast<int64_t>(budget), block,
                                    static_cast<int>(rows), &reached);
  } else {
    int64_t left_steps = static_cast<int64_t>(budget);
    for (int i = first; i < count && left_steps > 0 && reached < rows; ++i) {
      const int64_t before = a->accepted;
      code = tarn_traj_adaptive_apply(a, ts[i], left_steps);
      left_steps -= a->accepted - before;
      if (code != 0)
        break;
      std::memcpy(block + static_cast<size_t>(reached) * nv, a->var,
                  static_cast<size_t>(nv) * sizeof(double));
      ++reached;
    }
  }
  if (code == TARN_ADAPTIVE_BUDGET)
    code = 0;
  if (code != 0 && tarn_interrupt_pending())
    raise_status(TARN_E_INTERRUPTED);
  SEXP out = Rf_protect(states_matrix(block, reached, nv));
  if (code != 0) {
    char why[64];
    Failure f = flow_failure(code, a->model->error_message, code == TARN_ADAPTIVE_FAILED, why,
                             sizeof why);
    if (code == TARN_ADAPTIVE_EXHAUSTED) {
      f.kind = FailureKind::Budget;
      f.step = static_cast<double>(a->accepted);
    }
    f.time = a->t;
    f.state = a->var;
    f.state_len = nv;
    mark_failed(out, code, f);
  }
  SEXP at = Rf_protect(Rf_ScalarReal(a->t));
  Rf_setAttrib(out, Rf_install("time"), at);
  SEXP since = Rf_protect(Rf_ScalarReal(static_cast<double>(a->accepted - a->mark)));
  Rf_setAttrib(out, Rf_install("since"), since);
  Rf_unprotect(3);
  return out;
}

/* Automatic choice: the handle's explicit method until stiffness is seen,
 * then the implicit method of index `target`. */
SEXP rozuz_adaptive_setAuto(SEXP handle, SEXP target)
{
  tarn_traj_adaptive *a = adaptive(handle);
  const int index = int_scalar(target, "target");
  if (tarn_traj_adaptive_set_auto(a, index) != TARN_OK)
    Rf_error("no automatic switch from method '%s' to method index %d",
             tarn_traj_adaptive_methods[a->method].name, index);
  return R_NilValue;
}

/* evaluations of f, Jacobians, accepted and rejected steps; then the time
 * of an automatic switch (NaN: none) and the same four counts at it */
SEXP rozuz_adaptive_counts(SEXP handle)
{
  tarn_traj_adaptive *a = adaptive(handle);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 9));
  REAL(out)[0] = static_cast<double>(a->evaluations);
  REAL(out)[1] = static_cast<double>(a->jacobians);
  REAL(out)[2] = static_cast<double>(a->accepted);
  REAL(out)[3] = static_cast<double>(a->rejected);
  REAL(out)[4] = a->switched_at;
  for (int i = 0; i < 4; ++i)
    REAL(out)[5 + i] = static_cast<double>(a->first_counts[i]);
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_adaptive_getModel(SEXP handle)
{
  return borrowed_model(adaptive(handle)->model, handle);
}

/* The clock a forced model sees from the trajectory's start state on: a
 * map's step number, or for a fixed-step flow the number of steps whose
 * multiple of the step size is the time. */
SEXP rozuz_trajectory_setClock(SEXP handle, SEXP value)
{
  const double v = real_scalar(value, "value", true);
  if (tarn_traj_trajectory *d = static_cast<tarn_traj_trajectory *>(
          handle_address_or_null(handle, HandleKind::DTrajectory))) {
    d->model->clock = v;
  } else {
    tarn_traj_ctrajectory *c = ctrajectory(handle);
    c->steps = static_cast<int64_t>(std::llround(v));
  }
  return R_NilValue;
}

SEXP rozuz_model_isForced(SEXP model)
{
  return Rf_ScalarLogical(model_from_handle(model)->forced != 0);
}

} // extern "C"
