/* R entry point of continuation: one batch of points per call, so that R's
 * interrupt and the progress bar live between batches.  The continuation
 * object lives for one call only; it goes on from the last point, tangent
 * and step R hands back. */
#include <cmath>

#include "handles.h"

namespace {

void free_cont(SEXP ptr)
{
  tarn_cont *c = static_cast<tarn_cont *>(R_ExternalPtrAddr(ptr));
  if (!c)
    return;
  R_ClearExternalPtr(ptr);
  tarn_cont_free(c);
}

} // namespace

extern "C" {

/* ints: vary, vary2, period, curve, mode (0 start, 1 switch, 2 resume),
 * label, points, direction, max_newton (vary and vary2 0-based, vary2 -1
 * for a branch); reals: step, min_step, max_step, residual_tol, lo, hi,
 * lo2, hi2, the step to resume with; y and t: the start (and for a switch
 * the old tangent, for a resume the tangent). */
SEXP rozuz_cont_batch(SEXP handle, SEXP par, SEXP ints, SEXP reals, SEXP y, SEXP t)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  if (TYPEOF(ints) != INTSXP || XLENGTH(ints) != 9)
    Rf_error("'ints' must be an integer vector of length 9");
  if (TYPEOF(reals) != REALSXP || XLENGTH(reals) != 9)
    Rf_error("'reals' must be a double vector of length 9");
  const int *iv = INTEGER(ints);
  const double *rv = REAL(reals);
  for (int i = 0; i < 9; ++i)
    if (iv[i] == NA_INTEGER)
      Rf_error("'ints' must not hold NA");
  const int vary = iv[0], vary2 = iv[1], period = iv[2], curve = iv[3], mode = iv[4],
            label = iv[5], points = iv[6];
  if (m->var_len < 1)
    Rf_error("'model' has no state variables");
  if (vary < 0 || vary >= m->par_len || vary2 < -1 || vary2 >= m->par_len || vary2 == vary)
    Rf_error("'vary' must name parameters of the model");
  if (curve < 0 || curve > TARN_CONT_NS || (vary2 >= 0) != (curve != TARN_CONT_NONE))
    Rf_error("'curve' must be a label of a curve given with a second parameter");
  if (period < 1 || mode < 0 || mode > 2 || points < 0 || iv[8] < 1)
    Rf_error("'period', 'mode', 'points' and 'max_newton' are out of range");
  for (int i = 0; i < 9; ++i)
    if (std::isnan(rv[i]))
      Rf_error("'reals' must not hold NaN");
  const int unknowns = m->var_len + (vary2 >= 0 ? 2 : 1);
  const double *y0 = double_vector(y, unknowns, "y", "unknowns");
  const double *t0 = double_vector(t, unknowns, "t", "unknowns");
  tarn_cont_settings s;
  s.step = rv[0];
  s.min_step = rv[1];
  s.max_step = rv[2];
  s.residual_tol = rv[3];
  s.lo = rv[4];
  s.hi = rv[5];
  s.lo2 = rv[6];
  s.hi2 = rv[7];
  s.direction = iv[7] < 0 ? -1 : 1;
  s.max_newton = iv[8];
  if (!(s.step > 0) || !(s.min_step > 0) || !(s.max_step >= s.min_step) ||
      !(s.residual_tol > 0) || !(s.lo <= s.hi) || (vary2 >= 0 && !(s.lo2 <= s.hi2)))
    Rf_error("the steps, the tolerance and the ranges are out of range");

  tarn_cont *c = nullptr;
  tarn_status st = tarn_cont_alloc(m, p, vary, vary2, period, curve, &s, &c);
  if (st != TARN_OK)
    raise_model_status(st, "the continuation cannot follow this system");
  /* owned by the pointer's finalizer should an R allocation fail below */
  SEXP keep = Rf_protect(R_MakeExternalPtr(c, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(keep, free_cont, TRUE);
  if (mode == 0)
    st = tarn_cont_start(c, y0);
  else if (mode == 1)
    st = tarn_cont_start_switch(c, y0, t0, label);
  else
    st = tarn_cont_resume(c, y0, t0, rv[8]);
  int32_t why = TARN_CONT_RUNNING;
  if (st == TARN_OK && points > 0)
    st = tarn_cont_run(c, points, &why);
  if (st != TARN_OK) {
    free_cont(keep);
    Rf_unprotect(1);
    raise_model_status(st, m->error_message);
  }

  const int count = tarn_cont_size(c), n = m->var_len;
  SEXP Ym = Rf_protect(Rf_allocMatrix(REALSXP, count, unknowns));
  SEXP Tm = Rf_protect(Rf_allocMatrix(REALSXP, count, unknowns));
  SEXP REm = Rf_protect(Rf_allocMatrix(REALSXP, count, n));
  SEXP IMm = Rf_protect(Rf_allocMatrix(REALSXP, count, n));
  SEXP lab = Rf_protect(Rf_allocVector(INTSXP, count));
  SEXP coef = Rf_protect(Rf_allocVector(REALSXP, count));
  SEXP ftime = Rf_protect(Rf_allocVector(REALSXP, count));
  SEXP stab = Rf_protect(Rf_allocVector(INTSXP, count));
  SEXP types = Rf_protect(Rf_allocVector(STRSXP, count));
  double *row = reinterpret_cast<double *>(R_alloc(2 * static_cast<size_t>(unknowns + n), sizeof(double)));
  double *trow = row + unknowns, *re = trow + unknowns, *im = re + n;
  for (int i = 0; i < count; ++i) {
    int32_t type = 0;
    tarn_cont_get(c, i, row, trow, re, im, &INTEGER(lab)[i], &REAL(coef)[i], &REAL(ftime)[i],
                  &INTEGER(stab)[i], &type);
    SET_STRING_ELT(types, i, Rf_mkChar(tarn_cont_stability_name(type)));
    for (int j = 0; j < unknowns; ++j) {
      REAL(Ym)[i + static_cast<R_xlen_t>(j) * count] = row[j];
      REAL(Tm)[i + static_cast<R_xlen_t>(j) * count] = trow[j];
    }
    for (int j = 0; j < n; ++j) {
      REAL(REm)[i + static_cast<R_xlen_t>(j) * count] = re[j];
      REAL(IMm)[i + static_cast<R_xlen_t>(j) * count] = im[j];
    }
  }
  SEXP last_y = Rf_protect(Rf_allocVector(REALSXP, unknowns));
  SEXP last_t = Rf_protect(Rf_allocVector(REALSXP, unknowns));
  double h = 0;
  tarn_cont_state(c, REAL(last_y), REAL(last_t), &h);
  free_cont(keep);

  const char *names[] = {"y", "t", "re", "im", "label", "coef", "time", "stable",
                         "last_y", "last_t", "h", "why", "type"};
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 13));
  SET_VECTOR_ELT(out, 0, Ym);
  SET_VECTOR_ELT(out, 1, Tm);
  SET_VECTOR_ELT(out, 2, REm);
  SET_VECTOR_ELT(out, 3, IMm);
  SET_VECTOR_ELT(out, 4, lab);
  SET_VECTOR_ELT(out, 5, coef);
  SET_VECTOR_ELT(out, 6, ftime);
  SET_VECTOR_ELT(out, 7, stab);
  SET_VECTOR_ELT(out, 8, last_y);
  SET_VECTOR_ELT(out, 9, last_t);
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(h));
  SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(why));
  SET_VECTOR_ELT(out, 12, types);
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 13));
  for (int i = 0; i < 13; ++i)
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_unprotect(14);
  return out;
}

} // extern "C"
