/*
 * Bifurcation diagrams by brute-force iteration: one parameter swept with
 * one variable recorded along each orbit, and two parameters swept with the
 * number of distinct states after a transient counted (a map of periods).
 *
 * The parameter vector handed in is the working vector: the swept values
 * are written into it.  Every value (pair) restarts from the start point, a
 * failed evaluation does not stop the orbit, and R may interrupt between
 * values.  All scratch memory is taken before the loops.
 */
#include <cmath>
#include <cstring>

#include "handles.h"
#include "../model/iterate.h"

namespace {

/* Applies f n times through the iteration primitive, writing each state to
 * `states` when given, and carries on past failed evaluations: the state a
 * failed evaluation left stands for that step. */
void iterate_through(tarn_model *m, const double *par, double *var, int64_t n, double *states)
{
  const size_t bytes = static_cast<size_t>(m->var_len) * sizeof(double);
  int64_t k = 0;
  while (k < n) {
    int64_t done = 0;
    double *rows = states ? states + k * m->var_len : nullptr;
    tarn_status st = tarn_model_iterate(m, par, var, n - k, rows, &done);
    k += done;
    if (st == TARN_OK)
      break;
    if (states)
      std::memcpy(states + k * m->var_len, var, bytes);
    ++k;
  }
}

/* The largest coordinate difference; fmax passes over NaN differences, so
 * the result is NaN only when every difference is. */
bool same_state(const double *a, const double *b, int n, double eps)
{
  double d = NAN;
  for (int c = 0; c < n; ++c) {
    d = std::fmax(d, std::fabs(a[c] - b[c]));
    if (d > eps)
      return false;
  }
  return d <= eps;
}

/* How many of the first `p` rows of `rows` are more than eps away from every
 * earlier one.  The distinct rows are gathered at the front as they are
 * found, so each row is compared with the distinct ones in order. */
int count_distinct(double *rows, int p, int n, double eps)
{
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  int count = 0;
  for (int k = 0; k < p; ++k) {
    const double *s = rows + static_cast<size_t>(k) * n;
    bool seen = false;
    for (int c = 0; c < count && !seen; ++c)
      seen = same_state(rows + static_cast<size_t>(c) * n, s, n, eps);
    if (!seen) {
      if (count != k)
        std::memcpy(rows + static_cast<size_t>(count) * n, s, bytes);
      ++count;
    }
  }
  return count;
}

/* Element `pos` of an integer vector already checked for type and length. */
int index_at(SEXP x, R_xlen_t pos, int len, const char *arg, const char *what)
{
  int v = INTEGER(x)[pos];
  if (len == 0)
    Rf_error("'%s': the model has no %s to index", arg, what);
  if (v == NA_INTEGER || v < 0 || v >= len)
    Rf_error("'%s' must hold 0-based %s indices below %d", arg, what, len);
  return v;
}

int index_scalar(SEXP x, int len, const char *arg, const char *what)
{
  int_scalar(x, arg);
  return index_at(x, 0, len, arg, what);
}

const double *values_arg(SEXP x, const char *arg)
{
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector of parameter values, not a %s", arg,
             Rf_type2char(TYPEOF(x)));
  return REAL(x);
}

/* The working parameter vector: written to, so it must be the model's
 * length exactly. */
double *working_par(SEXP par, const tarn_model *m)
{
  double_vector(par, m->par_len, "par", "parameter values");
  return REAL(par);
}

double *scratch(size_t n)
{
  return reinterpret_cast<double *>(R_alloc(n > 0 ? n : 1, sizeof(double)));
}

} // namespace

extern "C" {

SEXP rozuz_bifurcation(SEXP handle, SEXP record, SEXP par, SEXP var, SEXP vary, SEXP values,
                       SEXP transient, SEXP n)
{
  tarn_model *m = model_from_handle(handle);
  const int nv = m->var_len;
  const int rec = index_scalar(record, nv, "record", "variable");
  double *p = working_par(par, m);
  const double *start = double_vector(var, nv, "var", "state values");
  const int k = index_scalar(vary, m->par_len, "vary", "parameter");
  const double *vals = values_arg(values, "values");
  const R_xlen_t nvals = Rf_xlength(values);
  const int skip = count_scalar(transient, "transient");
  const int keep = count_scalar(n, "n");
  if (keep > 0 && nvals > R_XLEN_T_MAX / keep)
    Rf_error("'values' and 'n' ask for more recorded states than an R vector holds");

  SEXP out = Rf_protect(Rf_allocVector(REALSXP, nvals * keep));
  double *res = REAL(out);
  double *state = scratch(static_cast<size_t>(nv));
  double *rows = scratch(static_cast<size_t>(keep) * static_cast<size_t>(nv));
  const size_t bytes = static_cast<size_t>(nv) * sizeof(double);
  for (R_xlen_t i = 0; i < nvals; ++i) {
    R_CheckUserInterrupt();
    p[k] = vals[i];
    std::memcpy(state, start, bytes);
    iterate_through(m, p, state, skip, nullptr);
    iterate_through(m, p, state, keep, rows);
    double *block = res + i * keep;
    for (int j = 0; j < keep; ++j)
      block[j] = rows[static_cast<size_t>(j) * nv + rec];
  }
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_bifurcation_map(SEXP handle, SEXP par, SEXP var, SEXP vary, SEXP values1,
                           SEXP values2, SEXP transient, SEXP max_period, SEXP eps)
{
  tarn_model *m = model_from_handle(handle);
  const int nv = m->var_len;
  double *p = working_par(par, m);
  const double *start = double_vector(var, nv, "var", "state values");
  if (TYPEOF(vary) != INTSXP || Rf_xlength(vary) != 2)
    Rf_error("'vary' must be an integer vector of length 2");
  const int k1 = index_at(vary, 0, m->par_len, "vary", "parameter");
  const int k2 = index_at(vary, 1, m->par_len, "vary", "parameter");
  const double *vals1 = values_arg(values1, "values1");
  const double *vals2 = values_arg(values2, "values2");
  const R_xlen_t n1 = Rf_xlength(values1), n2 = Rf_xlength(values2);
  const int skip = count_scalar(transient, "transient");
  const int period = count_scalar(max_period, "max_period");
  const double tol = tolerance_scalar(eps, "eps");
  if (n2 > 0 && n1 > R_XLEN_T_MAX / n2)
    Rf_error("'values1' and 'values2' make more pairs than an R vector holds");

  SEXP out = Rf_protect(Rf_allocVector(INTSXP, n1 * n2));
  int *res = INTEGER(out);
  double *state = scratch(static_cast<size_t>(nv));
  double *rows = scratch(static_cast<size_t>(period) * static_cast<size_t>(nv));
  const size_t bytes = static_cast<size_t>(nv) * sizeof(double);
  for (R_xlen_t i = 0; i < n1; ++i) {
    p[k1] = vals1[i];
    for (R_xlen_t j = 0; j < n2; ++j) {
      R_CheckUserInterrupt();
      p[k2] = vals2[j];
      std::memcpy(state, start, bytes);
      iterate_through(m, p, state, skip, nullptr);
      iterate_through(m, p, state, period, rows);
      res[i * n2 + j] = count_distinct(rows, period, nv, tol);
    }
  }
  Rf_unprotect(1);
  return out;
}

} // extern "C"
