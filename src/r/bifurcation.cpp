/*
 * Bifurcation diagrams by brute-force iteration: one parameter swept with
 * one variable recorded along each orbit, and two parameters swept with the
 * least period to which the orbit returns after a transient (a map of
 * periods).
 *
 * The parameter vector handed in is the working vector: the swept values
 * are written into it.  Every value (pair) restarts from the start point,
 * or, for a diagram run as a chain, from the last state of the value before
 * it; the model's generator is reseeded from the point's own seed when
 * seeds are given, so that a point's result depends on nothing but its own
 * value, seed and start.  A point whose evaluation fails is marked as
 * failed, never recorded; R may interrupt between values.  All scratch
 * memory is taken before the loops.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "handles.h"
#include "interrupt.h"

namespace {

/* The outcome codes of a period-map point, in the order of the R factor's
 * levels. */
enum Outcome { PERIOD = 1, NONE = 2, ESCAPED = 3, FAILED = 4 };

/* The first failure of a call: its record for the package, and its text
 * as the binding's R error would word it. */
struct Failures {
  R_xlen_t count = 0;
  tarn_status status = TARN_OK;
  char said[TARN_ERROR_MESSAGE_SIZE] = "";

  void add(const tarn_model *m, tarn_status st)
  {
    if (st == TARN_E_INTERRUPTED)
      R_CheckUserInterrupt();
    if (count++ > 0)
      return;
    status = st;
    std::memcpy(said, m->error_message, TARN_ERROR_MESSAGE_SIZE);
    said[TARN_ERROR_MESSAGE_SIZE - 1] = '\0';
  }
};

/* Restarts the orbit of one point: seeds the generator when a seed is
 * given, and copies the start point into the state. */
tarn_status restart(tarn_model *m, const int *seeds, R_xlen_t point, double *state,
                    const double *start)
{
  std::memcpy(state, start, static_cast<size_t>(m->var_len) * sizeof(double));
  return seeds ? tarn_model_setGslRngSeed(m, seeds[point]) : TARN_OK;
}

/* The transient, then `keep` states into `rows`, in one batch; stops at the
 * first failed evaluation. */
tarn_status run_point(tarn_model *m, const double *par, double *state, int skip, int64_t keep,
                      double *rows)
{
  return tarn_model_iterate_into(m, par, state, static_cast<int64_t>(skip) + keep, skip, rows,
                                 m->var_len, 1, nullptr);
}

bool all_finite(const double *x, size_t n)
{
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(x[k]))
      return false;
  return true;
}

/* The largest coordinate difference is at most eps (the states are
 * finite). */
bool same_state(const double *a, const double *b, int n, double eps)
{
  for (int c = 0; c < n; ++c)
    if (std::fabs(a[c] - b[c]) > eps)
      return false;
  return true;
}

/* The least p in 1 .. period with which each of the first `period` rows
 * returns: row k + p within eps of row k for every k.  The rows hold
 * 2 * period states.  0 when there is none: an orbit still on its way to a
 * cycle (or chaotic) comes back to no row within eps, whatever the number
 * of distinct states among them. */
int least_period(const double *rows, int period, int n, double eps)
{
  const size_t stride = static_cast<size_t>(n);
  for (int p = 1; p <= period; ++p) {
    const double *ahead = rows + static_cast<size_t>(p) * stride;
    int k = 0;
    while (k < period && same_state(rows + k * stride, ahead + k * stride, n, eps))
      ++k;
    if (k == period)
      return p;
  }
  return 0;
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

/* One seed per point, or none (a vector of length 0). */
const int *seeds_arg(SEXP x, R_xlen_t points)
{
  if (TYPEOF(x) != INTSXP || (Rf_xlength(x) != 0 && Rf_xlength(x) != points))
    Rf_error("'seeds' must be an integer vector of length 0 or %lld",
             static_cast<long long>(points));
  return Rf_xlength(x) ? INTEGER(x) : nullptr;
}

/* The first failure, when there was one, as the attributes message (the
 * binding's text) and failure (its record). */
void attach_failure(SEXP out, const Failures &failed)
{
  if (failed.count == 0)
    return;
  char message[TARN_ERROR_MESSAGE_SIZE + 64];
  failure_text(message, sizeof message, failed.status, failed.said, !failed.said[0], false);
  SEXP msg = Rf_protect(Rf_mkString(message));
  Rf_setAttrib(out, Rf_install("message"), msg);
  SEXP record = Rf_protect(failure_record(status_failure(failed.status, failed.said)));
  Rf_setAttrib(out, Rf_install("failure"), record);
  Rf_unprotect(2);
}

/* A bijective 32-bit mix (the finalizer of MurmurHash3). */
uint32_t mix32(uint32_t h)
{
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

} // namespace

extern "C" {

/* The seed of point `index` (0-based) of a sweep seeded with `base`.  For
 * one base, points below 2^32 get distinct seeds: a Weyl step is one to one
 * modulo 2^32, and so is the mix.  INT_MIN, which R reads as NA, is moved
 * to INT_MAX. */
SEXP rozuz_sweep_seeds(SEXP base, SEXP index)
{
  const uint32_t b = mix32(static_cast<uint32_t>(int_scalar(base, "base")));
  if (TYPEOF(index) != REALSXP)
    Rf_error("'index' must be a double vector of point numbers");
  const R_xlen_t n = Rf_xlength(index);
  const double *ix = REAL(index);
  for (R_xlen_t k = 0; k < n; ++k)
    if (!(ix[k] >= 0 && ix[k] < 9007199254740992.0) || ix[k] != std::floor(ix[k]))
      Rf_error("'index' must hold whole numbers from 0 to 2^53");
  SEXP out = Rf_protect(Rf_allocVector(INTSXP, n));
  int *seeds = INTEGER(out);
  for (R_xlen_t k = 0; k < n; ++k) {
    const uint32_t step = static_cast<uint32_t>(static_cast<uint64_t>(ix[k]));
    const uint32_t h = mix32(b + 0x9e3779b9u * step);
    seeds[k] = h == 0x80000000u ? INT32_MAX : static_cast<int>(static_cast<int32_t>(h));
  }
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_bifurcation(SEXP handle, SEXP record, SEXP par, SEXP var, SEXP vary, SEXP values,
                       SEXP transient, SEXP n, SEXP seeds, SEXP chain)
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
  const int *seed = seeds_arg(seeds, nvals);
  const int follow = int_scalar(chain, "chain");
  if (follow != 0 && follow != 1)
    Rf_error("'chain' must be 0 or 1");
  if (keep > 0 && nvals > R_XLEN_T_MAX / keep)
    Rf_error("'values' and 'n' ask for more recorded states than an R vector holds");

  SEXP out = Rf_protect(Rf_allocVector(REALSXP, nvals * keep));
  double *res = REAL(out);
  double *state = scratch(static_cast<size_t>(nv));
  double *rows = scratch(static_cast<size_t>(keep) * static_cast<size_t>(nv));
  double *bad = scratch(static_cast<size_t>(nvals));
  Failures failed;
  // a chain goes on from the last state of the value before, when that
  // value ended on a finite state; otherwise it starts again
  bool carry = false;
  for (R_xlen_t i = 0; i < nvals; ++i) {
    R_CheckUserInterrupt();
    p[k] = vals[i];
    tarn_status st = restart(m, seed, i, state, carry ? state : start);
    if (st == TARN_OK)
      st = run_point(m, p, state, skip, keep, rows);
    carry = follow && st == TARN_OK && all_finite(state, static_cast<size_t>(nv));
    double *block = res + i * keep;
    if (st != TARN_OK) {
      bad[failed.count] = static_cast<double>(i + 1);
      failed.add(m, st);
      for (int j = 0; j < keep; ++j)
        block[j] = NA_REAL;
      continue;
    }
    for (int j = 0; j < keep; ++j)
      block[j] = rows[static_cast<size_t>(j) * nv + rec];
  }
  if (failed.count > 0) {
    SEXP at = Rf_protect(Rf_allocVector(REALSXP, failed.count));
    std::memcpy(REAL(at), bad, static_cast<size_t>(failed.count) * sizeof(double));
    Rf_setAttrib(out, Rf_install("failed"), at);
    Rf_unprotect(1);
    attach_failure(out, failed);
  }
  Rf_unprotect(1);
  return out;
}

SEXP rozuz_bifurcation_map(SEXP handle, SEXP par, SEXP var, SEXP vary, SEXP values1,
                           SEXP values2, SEXP transient, SEXP max_period, SEXP eps, SEXP seeds)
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
  const int *seed = seeds_arg(seeds, n1 * n2);

  SEXP out = Rf_protect(Rf_allocVector(INTSXP, n1 * n2));
  SEXP outcome = Rf_protect(Rf_allocVector(INTSXP, n1 * n2));
  int *res = INTEGER(out);
  int *kind = INTEGER(outcome);
  double *state = scratch(static_cast<size_t>(nv));
  // each of the period states after the transient, and the period after it
  const size_t stored = 2 * static_cast<size_t>(period) * static_cast<size_t>(nv);
  double *rows = scratch(stored);
  Failures failed;
  for (R_xlen_t i = 0; i < n1; ++i) {
    p[k1] = vals1[i];
    for (R_xlen_t j = 0; j < n2; ++j) {
      R_CheckUserInterrupt();
      p[k2] = vals2[j];
      const R_xlen_t at = i * n2 + j;
      tarn_status st = restart(m, seed, at, state, start);
      if (st == TARN_OK)
        st = run_point(m, p, state, skip, 2 * static_cast<int64_t>(period), rows);
      if (st == TARN_OK && !all_finite(rows, stored)) {
        res[at] = NA_INTEGER;
        kind[at] = ESCAPED;
        continue;
      }
      if (st == TARN_OK) {
        const int found = least_period(rows, period, nv, tol);
        res[at] = found > 0 ? found : period;
        kind[at] = found > 0 ? PERIOD : NONE;
      }
      if (st != TARN_OK) {
        failed.add(m, st);
        res[at] = NA_INTEGER;
        kind[at] = FAILED;
      }
    }
  }
  Rf_setAttrib(out, Rf_install("outcome"), outcome);
  attach_failure(out, failed);
  Rf_unprotect(2);
  return out;
}

SEXP rozuz_worker_mode()
{
  interrupt_worker_mode();
  return R_NilValue;
}

} // extern "C"
