/* R entry points of the equilibrium finder: one Newton search from a start,
 * and the linearisation at a point. */
#include "handles.h"

namespace {

tarn_model *model_with_state(SEXP handle)
{
  tarn_model *m = model_from_handle(handle);
  if (m->var_len < 1)
    Rf_error("'model' has no state variables, so it has no equilibria");
  return m;
}

SEXP named_list(SEXP *values, const char *const *names, int n)
{
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP keys = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, values[i]);
    SET_STRING_ELT(keys, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, keys);
  Rf_unprotect(2);
  return out;
}

} // namespace

extern "C" {

/* Newton's method from `start` for f(x) = 0 (period 0) or F^period(x) = x:
 * list(point, converged, iterations, residual). */
SEXP rozuz_cont_newton(SEXP handle, SEXP par, SEXP start, SEXP period, SEXP tol, SEXP max_iter)
{
  tarn_model *m = model_with_state(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *s = double_vector(start, m->var_len, "start", "state values");
  const int k = count_scalar(period, "period", 0);
  const double eps = tolerance_scalar(tol, "tol");
  const int limit = count_scalar(max_iter, "max_iter");

  SEXP point = Rf_protect(Rf_allocVector(REALSXP, m->var_len));
  for (int i = 0; i < m->var_len; ++i)
    REAL(point)[i] = s[i];
  tarn_cont_newton_info info{0, 0, 0};
  tarn_status st = tarn_cont_newton(m, p, REAL(point), k, eps, limit, &info);
  if (st != TARN_OK) {
    Rf_unprotect(1);
    raise_model_status(st, m->error_message);
  }
  SEXP values[4] = {point, Rf_protect(Rf_ScalarLogical(info.converged)),
                    Rf_protect(Rf_ScalarInteger(info.iterations)),
                    Rf_protect(Rf_ScalarReal(info.residual))};
  static const char *const names[4] = {"point", "converged", "iterations", "residual"};
  SEXP out = named_list(values, names, 4);
  Rf_unprotect(4);
  return out;
}

/* The Jacobian at x (of f, or of F^period), its eigenvalues and the
 * stability type they give with boundary tolerance `tol`: list(re, im,
 * type, degenerate, jacobian (row-major values), method). */
SEXP rozuz_cont_linearise(SEXP handle, SEXP par, SEXP x, SEXP period, SEXP tol)
{
  tarn_model *m = model_with_state(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(x, m->var_len, "var", "state values");
  const int k = count_scalar(period, "period", 0);
  const double eps = tolerance_scalar(tol, "tol");
  const int n = m->var_len;

  SEXP re = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP im = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP jac = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n) * n));
  tarn_stability s{};
  int32_t method = 0;
  tarn_status st = tarn_cont_linearise(m, p, v, k, eps, REAL(jac), REAL(re), REAL(im), &s, &method);
  if (st != TARN_OK) {
    Rf_unprotect(3);
    raise_model_status(st, m->error_message);
  }
  SEXP values[6] = {re, im, Rf_protect(Rf_mkString(tarn_cont_stability_name(s.type))),
                    Rf_protect(Rf_ScalarLogical(s.degenerate)), jac,
                    Rf_protect(Rf_ScalarInteger(method))};
  static const char *const names[6] = {"re", "im", "type", "degenerate", "jacobian", "method"};
  SEXP out = named_list(values, names, 6);
  Rf_unprotect(6);
  return out;
}

/* f(x) (period 0) or F^period(x) - x. */
SEXP rozuz_cont_residual(SEXP handle, SEXP par, SEXP x, SEXP period)
{
  tarn_model *m = model_with_state(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(x, m->var_len, "var", "state values");
  const int k = count_scalar(period, "period", 0);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, m->var_len));
  tarn_status st = tarn_cont_residual(m, p, v, k, REAL(out));
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

} // extern "C"
