/* R entry points of the cycle finder. */
#include "handles.h"

namespace {

tarn_model *model_with_state(SEXP handle)
{
  tarn_model *m = model_from_handle(handle);
  // Checked before the result vectors are allocated, so rozuz_cycles_find works with at least one
  // state variable.
  if (m->var_len < 1)
    Rf_error("'model' has no state variables, so it has no cycles");
  return m;
}

} // namespace

extern "C" {

SEXP rozuz_cycles_find(SEXP handle, SEXP par, SEXP guess, SEXP period, SEXP eps, SEXP max_iter)
{
  tarn_model *m = model_with_state(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *g = double_vector(guess, m->var_len, "guess", "state values");
  const int k = count_scalar(period, "period", 1);
  const double tol = tolerance_scalar(eps, "eps");
  const int limit = count_scalar(max_iter, "max_iter");

  const R_xlen_t n = m->var_len;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP eigvals = Rf_protect(Rf_allocVector(REALSXP, n));
  // The finder writes straight into the two R vectors, var_len doubles each, so both must stay
  // protected while it runs.
  tarn_status st = tarn_cycles_find(m, p, g, k, tol, limit, REAL(result), REAL(eigvals));
  if (st != TARN_OK) {
    // raise_model_status never returns, so the two protections are dropped first and the vectors
    // are left to the collector.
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
  // Balances result, eigvals, out and names; the other three are reachable from out by now.
  Rf_unprotect(4);
  return out;
}

/* F^period(var), for judging a point the finder returned. */
SEXP rozuz_cycles_powf(SEXP handle, SEXP par, SEXP var, SEXP period)
{
  // Without model_with_state, a model with no variables passes this step and gets a zero-length
  // output vector.
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const int k = count_scalar(period, "period", 1);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, m->var_len));
  tarn_status st = tarn_cycles_powf(m, k, p, v, REAL(out));
  // Dropped before the test so that both exits are balanced; on success nothing allocates before
  // out is returned.
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

/* The Jacobian of F^period at var, as an n x n matrix: the product of the
 * one-step Jacobians along the orbit (the model's own dispatch). */
SEXP rozuz_cycles_powJac(SEXP handle, SEXP par, SEXP var, SEXP period)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  const int k = count_scalar(period, "period", 1);
  const int n = m->var_len;
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
  double *rows = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n) * n, sizeof(double)));
  tarn_status st = tarn_cycles_powJac(m, k, p, v, rows);
  /* row-major to R's column-major */
  if (st == TARN_OK)
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        REAL(out)[r + static_cast<R_xlen_t>(c) * n] = rows[static_cast<size_t>(r) * n + c];
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return out;
}

} // extern "C"
