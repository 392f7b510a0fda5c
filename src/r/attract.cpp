/* R entry points of the recurrence-based attractor finder (rozuz_attract_*):
 * a finder lives behind a handle, labels the columns of a matrix of start
 * states in batches, and hands its attractors back. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "handles.h"

namespace {

tarn_attract *finder_from(SEXP h)
{
  return static_cast<tarn_attract *>(handle_address(h, HandleKind::Attract, "finder"));
}

constexpr R_CFinalizer_t finalize_finder =
    finalize_handle<HandleKind::Attract, tarn_attract, tarn_attract_free>;

/* A start whose orbit failed: the script's message and the start. */
[[noreturn]] void raise_label(tarn_attract *a, tarn_status st, const double *start, int n,
                              R_xlen_t column)
{
  tarn_model *m = tarn_attract_model(a);
  if (st == TARN_E_INTERRUPTED || st == TARN_E_MEMORY ||
      (st == TARN_E_ALGORITHM && !m->error_message[0]))
    raise_status(st);
  char message[TARN_ERROR_MESSAGE_SIZE + 160];
  std::snprintf(message, sizeof message, "%s\nthe orbit from start %lld failed",
                m->error_message, static_cast<long long>(column + 1));
  Failure f = status_failure(st, message);
  f.script_text = m->error_message;
  f.point = start;
  f.point_len = n;
  raise_failure(f);
}

} // namespace

extern "C" {

/* counts: recurrences, hits, escape, locate, sample, stepper; budget and
 * step as doubles. */
SEXP rozuz_attract_alloc(SEXP model, SEXP par, SEXP lo, SEXP hi, SEXP cells, SEXP counts,
                         SEXP budget, SEXP step)
{
  tarn_model *m = model_from_handle(model);
  const int n = m->var_len;
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *l = double_vector(lo, n, "lo", "lower limits");
  const double *h = double_vector(hi, n, "hi", "upper limits");
  if (TYPEOF(cells) != INTSXP || Rf_xlength(cells) != n)
    Rf_error("'cells' must be an integer vector of %d cell counts", n);
  if (TYPEOF(counts) != INTSXP || Rf_xlength(counts) != 6)
    Rf_error("'counts' must be an integer vector of 6 counts");
  const int *c = INTEGER(counts);
  tarn_attract_settings s;
  s.recurrences = c[0];
  s.hits = c[1];
  s.escape = c[2];
  s.locate = c[3];
  s.sample = c[4];
  s.stepper = c[5];
  const double b = real_scalar(budget, "budget", true);
  if (!(b >= 1) || b > 9e18)
    Rf_error("'budget' must be at least 1");
  s.budget = static_cast<int64_t>(b);
  s.step_size = real_scalar(step, "step");
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Attract, finalize_finder, R_NilValue));
  tarn_attract *a = nullptr;
  const tarn_status st = tarn_attract_alloc(m, p, l, h, INTEGER(cells), &s, &a);
  if (st != TARN_OK) {
    Rf_unprotect(1);
    if (st == TARN_E_ALGORITHM)
      Rf_error("the finder's grid, counts or step cannot be used");
    raise_status(st, m->error_message);
  }
  R_SetExternalPtrAddr(handle, a);
  Rf_unprotect(1);
  return handle;
}

/* Seeds the generator of the finder's copy of the model. */
SEXP rozuz_attract_setSeed(SEXP handle, SEXP seed)
{
  tarn_model_setGslRngSeed(tarn_attract_model(finder_from(handle)), int_scalar(seed, "seed"));
  return R_NilValue;
}

SEXP rozuz_attract_free(SEXP handle)
{
  return free_handle(handle, HandleKind::Attract, "finder", finalize_finder);
}

/* Labels columns from + 1 .. from + count of `starts`: an integer vector
 * of labels with the attribute "steps" (steps taken by each orbit). */
SEXP rozuz_attract_run(SEXP handle, SEXP starts, SEXP from, SEXP count)
{
  tarn_attract *a = finder_from(handle);
  const int n = tarn_attract_model(a)->var_len;
  if (TYPEOF(starts) != REALSXP || Rf_xlength(starts) % n != 0)
    Rf_error("'starts' must be a double matrix of %d rows", n);
  const R_xlen_t columns = Rf_xlength(starts) / n;
  const int f = count_scalar(from, "from", 0);
  const int k = count_scalar(count, "count", 0);
  if (static_cast<R_xlen_t>(f) + k > columns)
    Rf_error("'from' + 'count' (%d) exceeds the %lld starts", f + k,
             static_cast<long long>(columns));
  R_CheckUserInterrupt();
  SEXP labels = Rf_protect(Rf_allocVector(INTSXP, k));
  SEXP steps = Rf_protect(Rf_allocVector(REALSXP, k));
  const double *x = REAL(starts);
  for (int j = 0; j < k; ++j) {
    const double *start = x + static_cast<R_xlen_t>(f + j) * n;
    int32_t label = 0;
    int64_t taken = 0;
    const tarn_status st = tarn_attract_label(a, start, &label, &taken);
    if (st != TARN_OK) {
      Rf_unprotect(2);
      raise_label(a, st, start, n, f + j);
    }
    INTEGER(labels)[j] = label;
    REAL(steps)[j] = static_cast<double>(taken);
  }
  Rf_setAttrib(labels, Rf_install("steps"), steps);
  Rf_unprotect(2);
  return labels;
}

/* The attractors found: a list of lists (points: a matrix of one state per
 * row; kind; period; cells). */
SEXP rozuz_attract_found(SEXP handle)
{
  tarn_attract *a = finder_from(handle);
  const int n = tarn_attract_model(a)->var_len;
  const int count = tarn_attract_count(a);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, count));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(names, 0, Rf_mkChar("points"));
  SET_STRING_ELT(names, 1, Rf_mkChar("kind"));
  SET_STRING_ELT(names, 2, Rf_mkChar("period"));
  SET_STRING_ELT(names, 3, Rf_mkChar("cells"));
  for (int k = 1; k <= count; ++k) {
    int64_t rows = 0;
    const double *p = tarn_attract_points(a, k, &rows);
    SEXP one = Rf_allocVector(VECSXP, 4);
    SET_VECTOR_ELT(out, k - 1, one);
    Rf_setAttrib(one, R_NamesSymbol, names);
    SEXP pts = Rf_allocMatrix(REALSXP, static_cast<int>(rows), n);
    SET_VECTOR_ELT(one, 0, pts);
    double *dst = REAL(pts);
    for (int64_t r = 0; r < rows; ++r)
      for (int d = 0; d < n; ++d)
        dst[r + d * rows] = p[r * n + d];
    int32_t period = 0;
    const int32_t kind = tarn_attract_kind(a, k, &period);
    SET_VECTOR_ELT(one, 1, Rf_ScalarInteger(kind));
    SET_VECTOR_ELT(one, 2, Rf_ScalarInteger(period));
    SET_VECTOR_ELT(one, 3, Rf_ScalarReal(static_cast<double>(tarn_attract_cells(a, k))));
  }
  Rf_unprotect(2);
  return out;
}

} // extern "C"
