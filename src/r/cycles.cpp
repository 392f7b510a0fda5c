/* R entry points of the cycle finder. */
#include "handles.h"

namespace {

tarn_model *model_with_state(SEXP handle)
{
  tarn_model *m = model_from_handle(handle);
  if (m->var_len < 1)
    Rf_error("'model' has no state variables, so it has no cycles");
  return m;
}

int period_arg(SEXP period)
{
  int k = int_scalar(period, "period");
  if (k < 1)
    Rf_error("'period' must be at least 1, not %d", k);
  return k;
}

} // namespace

extern "C" {

SEXP rozuz_cycles_find(SEXP handle, SEXP par, SEXP guess, SEXP period, SEXP eps, SEXP max_iter)
{
  tarn_model *m = model_with_state(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *g = double_vector(guess, m->var_len, "guess", "state values");
  const int k = period_arg(period);
  const double tol = *double_vector(eps, 1, "eps", "value");
  if (!R_FINITE(tol) || tol < 0)
    Rf_error("'eps' must be a finite number of at least 0");
  const int limit = int_scalar(max_iter, "max_iter");
  if (limit < 0)
    Rf_error("'max_iter' must be at least 0, not %d", limit);

  const R_xlen_t n = m->var_len;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP eigvals = Rf_protect(Rf_allocVector(REALSXP, n));
  tarn_status st = tarn_cycles_find(m, p, g, k, tol, limit, REAL(result), REAL(eigvals));
  if (st != TARN_OK) {
    Rf_unprotect(2);
    raise_model_status(st, m->error_message);
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, result);
  SET_VECTOR_ELT(out, 1, eigvals);
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("result"));
  SET_STRING_ELT(names, 1, Rf_mkChar("eigvals"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(4);
  return out;
}

/* F^period(var), for judging a point the finder returned. */
SEXP rozuz_cycles_powf(SEXP handle, SEXP par, SEXP var, SEXP period)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const int k = period_arg(period);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, m->var_len));
  tarn_status st = tarn_cycles_powf(m, k, p, v, REAL(out));
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

} // extern "C"
