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
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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

/* The number of a sweep's first point: a whole double. */
SEXP first_arg(SEXP x)
{
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1 || !(REAL(x)[0] >= 0) ||
      !(REAL(x)[0] < 9007199254740992.0) || REAL(x)[0] != std::floor(REAL(x)[0]))
    Rf_error("'first' must be a whole number from 0 to 2^53");
  return x;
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


/* The seed of point `index` of a sweep whose base seed, mixed, is `b`.  For
 * one base, points below 2^32 get distinct seeds: a Weyl step is one to one
 * modulo 2^32, and so is the mix.  INT_MIN, which R reads as NA, is moved
 * to INT_MAX. */
int point_seed(uint32_t b, double index)
{
  const uint32_t step = static_cast<uint32_t>(static_cast<uint64_t>(index));
  const uint32_t h = mix32(b + 0x9e3779b9u * step);
  return h == 0x80000000u ? INT32_MAX : static_cast<int>(static_cast<int32_t>(h));
}

/* Where the seeds of a sweep's points come from: none, a vector of one per
 * point, or the sweep's base seed and each point's number.  A model that
 * can never draw is not seeded at all: no result of it could show a seed. */
struct Seeding {
  const int *given = nullptr;
  bool derive = false;
  uint32_t base = 0;
};

Seeding seeding(const tarn_model *m, const int *given, SEXP base)
{
  Seeding s;
  if (base != R_NilValue) {
    const int b = int_scalar(base, "base");
    s.derive = tarn_model_may_draw(m) != 0;
    s.base = mix32(static_cast<uint32_t>(b));
  } else if (given && tarn_model_may_draw(m)) {
    s.given = given;
  }
  return s;
}

/* Points to run at a time between R's interrupt checks: whole groups of
 * the lanes, with their kept states within about 128 kB (R's memory, which
 * a sweep should not add much to), or one point at a time. */
R_xlen_t batch_points(const tarn_model *m, int nswept, size_t per_point)
{
  const R_xlen_t lanes = tarn_model_sweep_lanes(m, nswept);
  R_xlen_t b = static_cast<R_xlen_t>((size_t(1) << 17) / (per_point * sizeof(double) + 16));
  if (b > 1024)
    b = 1024;
  // points too large for a group of lanes within that run one at a time
  if (b < lanes)
    return 1;
  return b - b % lanes;
}

/* The one-parameter diagram without a chain: the points in batches through
 * the core's sweep; point i's block of res is NA when it fails, and its
 * number (from 1) goes to bad. */
void run_diagram(tarn_model *m, double *p, const double *start, int k, const double *vals,
                 R_xlen_t nvals, int skip, int keep, int rec, const Seeding &seeds,
                 double first, double *res, double *bad, Failures *failed)
{
  const R_xlen_t batch = batch_points(m, 1, 1);
  int *seedbuf = seeds.derive ? reinterpret_cast<int *>(R_alloc(batch, sizeof(int))) : nullptr;
  const int32_t comp = rec;
  tarn_sweep s{};
  s.par = p;
  s.start = start;
  s.nswept = 1;
  s.swept[0] = k;
  s.skip = skip;
  s.keep = keep;
  s.ncomp = 1;
  s.comps = &comp;
  s.point_stride = keep;
  s.row_stride = 1;
  s.col_stride = 1;
  for (R_xlen_t g = 0; g < nvals; g += batch) {
    R_CheckUserInterrupt();
    const R_xlen_t len = nvals - g < batch ? nvals - g : batch;
    s.values = vals + g;
    s.states = res + g * keep;
    s.seeds = seeds.given ? seeds.given + g : nullptr;
    if (seedbuf) {
      for (R_xlen_t b = 0; b < len; ++b)
        seedbuf[b] = point_seed(seeds.base, first + static_cast<double>(g + b));
      s.seeds = seedbuf;
    }
    for (int64_t at = 0; at < len;) {
      int64_t done = 0;
      const tarn_status st = tarn_model_sweep(m, &s, at, len - at, &done);
      at += done;
      if (st == TARN_OK)
        break;
      const R_xlen_t i = g + at;
      bad[failed->count] = static_cast<double>(i + 1);
      failed->add(m, st);
      for (int j = 0; j < keep; ++j)
        res[i * keep + j] = NA_REAL;
      ++at;
    }
  }
}

/* The period map over n1 x n2 pairs, the second parameter fastest: count
 * and outcome of pair (i, j) at i * n2 + j, or with `by_column` at i + j *
 * n1 (an n1-row matrix).  The pair's seed is that of point (off1 + i) * N2
 * + off2 + j.  Returns the number (0-based, in the order of the pairs) of
 * the first failed pair, or -1. */
/* A packed period map keeps a point in one byte: its period, or past the
 * largest period a code of the other outcomes (none, escaped, failed). */
constexpr int PACKED_MAX_PERIOD = 252;

R_xlen_t run_map(tarn_model *m, double *p, const double *start, int k1, int k2,
                 const double *vals1, const double *vals2, R_xlen_t n1, R_xlen_t n2, int skip,
                 int period, double tol, const Seeding &seeds, const double *index,
                 bool by_column, int *res, int *kind, Rbyte *packed, Failures *failed)
{
  const int nv = m->var_len;
  // each of the period states after the transient, and the period after it
  const size_t stored = 2 * static_cast<size_t>(period) * static_cast<size_t>(nv);
  const R_xlen_t batch = batch_points(m, 2, stored);
  /* kept from call to call (batch_points() bounds it to about 128 KB): a
   * map swept in many chunks would otherwise allocate it for each */
  static std::vector<double> buffer;
  const size_t need = static_cast<size_t>(batch) * (stored + 2);
  if (need <= (size_t(1) << 15) && buffer.size() < need)
    buffer.resize(need);
  double *rows = need <= buffer.size() ? buffer.data() : scratch(need);
  double *vbuf = rows + static_cast<size_t>(batch) * stored;
  int *seedbuf = seeds.derive ? reinterpret_cast<int *>(R_alloc(batch, sizeof(int))) : nullptr;
  int32_t *comps = reinterpret_cast<int32_t *>(R_alloc(nv > 0 ? nv : 1, sizeof(int32_t)));
  for (int c = 0; c < nv; ++c)
    comps[c] = c;
  tarn_sweep s{};
  s.par = p;
  s.start = start;
  s.nswept = 2;
  s.swept[0] = k1;
  s.swept[1] = k2;
  s.values = vbuf;
  s.skip = skip;
  s.keep = 2 * static_cast<int64_t>(period);
  s.ncomp = nv;
  s.comps = comps;
  s.states = rows;
  s.point_stride = static_cast<int64_t>(stored);
  s.row_stride = nv;
  s.col_stride = 1;
  R_xlen_t first_failed = -1;
  const R_xlen_t total = n1 * n2;
  auto out_at = [&](R_xlen_t q) { return by_column ? q / n2 + (q % n2) * n1 : q; };
  // the count and outcome of a point, or its byte (see PACKED_MAX_PERIOD)
  auto put = [&](R_xlen_t o, int count, int outcome) {
    if (packed)
      packed[o] = static_cast<Rbyte>(outcome == PERIOD ? count : PACKED_MAX_PERIOD - 1 + outcome);
    else {
      res[o] = count;
      kind[o] = outcome;
    }
  };
  for (R_xlen_t g = 0; g < total; g += batch) {
    R_CheckUserInterrupt();
    const R_xlen_t len = total - g < batch ? total - g : batch;
    for (R_xlen_t b = 0; b < len; ++b) {
      const R_xlen_t q = g + b, i = q / n2, j = q % n2;
      vbuf[2 * b] = vals1[i];
      vbuf[2 * b + 1] = vals2[j];
      if (seedbuf)
        seedbuf[b] = point_seed(seeds.base, (index[0] + static_cast<double>(i)) * index[2] +
                                                 index[1] + static_cast<double>(j));
    }
    s.seeds = seeds.given ? seeds.given + g : seedbuf;
    for (int64_t at = 0; at < len;) {
      int64_t done = 0;
      const tarn_status st = tarn_model_sweep(m, &s, at, len - at, &done);
      for (int64_t b = at; b < at + done; ++b) {
        const double *r = rows + static_cast<size_t>(b) * stored;
        const R_xlen_t o = out_at(g + b);
        if (!all_finite(r, stored)) {
          put(o, NA_INTEGER, ESCAPED);
          continue;
        }
        const int found = least_period(r, period, nv, tol);
        put(o, found > 0 ? found : period, found > 0 ? PERIOD : NONE);
      }
      at += done;
      if (st == TARN_OK)
        break;
      const R_xlen_t o = out_at(g + at);
      if (first_failed < 0)
        first_failed = g + at;
      failed->add(m, st);
      put(o, NA_INTEGER, FAILED);
      ++at;
    }
  }
  // the working vector keeps the last values swept, as when every pair runs
  if (n1 > 0 && n2 == 0)
    p[k1] = vals1[n1 - 1];
  return first_failed;
}

void set_outcome_levels(SEXP outcome)
{
  static const char *const LEVELS[] = {"period", "none", "escaped", "failed"};
  SEXP levels = Rf_protect(Rf_allocVector(STRSXP, 4));
  for (int c = 0; c < 4; ++c)
    SET_STRING_ELT(levels, c, Rf_mkChar(LEVELS[c]));
  Rf_setAttrib(outcome, R_LevelsSymbol, levels);
  Rf_setAttrib(outcome, R_ClassSymbol, Rf_mkString("factor"));
  Rf_unprotect(1);
}

/* The first failed pair (0-based in the chunk, or -1) as a point of the
 * whole sweep, NA for none. */
double first_point(R_xlen_t first, const double *ix, R_xlen_t n2)
{
  return first < 0 ? NA_REAL
                   : (ix[0] + static_cast<double>(first / n2)) * ix[2] + ix[1] +
                         static_cast<double>(first % n2);
}

SEXP list_elt(SEXP list, const char *name)
{
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(list, k);
  return R_NilValue;
}

} // namespace

extern "C" {

/* The seed of point `index` (0-based) of a sweep seeded with `base`. */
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
  for (R_xlen_t k = 0; k < n; ++k)
    seeds[k] = point_seed(b, ix[k]);
  Rf_unprotect(1);
  return out;
}

} // extern "C"

namespace {

/* A diagram: `seeds` one per value or none, or `base` and the number of the
 * first value's point (`first`) to derive them from. */
SEXP diagram(SEXP handle, SEXP record, SEXP par, SEXP var, SEXP vary, SEXP values,
             SEXP transient, SEXP n, SEXP seeds, SEXP base, SEXP first, SEXP chain)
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
  const int *seed = seeds == R_NilValue ? nullptr : seeds_arg(seeds, nvals);
  double from = 0;
  if (base != R_NilValue) {
    from = REAL(first_arg(first))[0];
  }
  const Seeding seeding_of = seeding(m, seed, base);
  const int follow = int_scalar(chain, "chain");
  if (follow != 0 && follow != 1)
    Rf_error("'chain' must be 0 or 1");
  if (keep > 0 && nvals > R_XLEN_T_MAX / keep)
    Rf_error("'values' and 'n' ask for more recorded states than an R vector holds");

  SEXP out = Rf_protect(Rf_allocVector(REALSXP, nvals * keep));
  double *res = REAL(out);
  double *bad = scratch(static_cast<size_t>(nvals));
  Failures failed;
  if (!follow) {
    run_diagram(m, p, start, k, vals, nvals, skip, keep, rec, seeding_of, from, res, bad, &failed);
  } else {
    double *state = scratch(static_cast<size_t>(nv));
    double *rows = scratch(static_cast<size_t>(keep) * static_cast<size_t>(nv));
    int one = 0;
    // a chain goes on from the last state of the value before, when that
    // value ended on a finite state; otherwise it starts again
    bool carry = false;
    for (R_xlen_t i = 0; i < nvals; ++i) {
      R_CheckUserInterrupt();
      p[k] = vals[i];
      const int *own = seeding_of.given ? seeding_of.given + i : nullptr;
      if (seeding_of.derive) {
        one = point_seed(seeding_of.base, from + static_cast<double>(i));
        own = &one;
      }
      tarn_status st = restart(m, own, 0, state, carry ? state : start);
      if (st == TARN_OK)
        st = run_point(m, p, state, skip, keep, rows);
      carry = st == TARN_OK && all_finite(state, static_cast<size_t>(nv));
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

struct MapArgs {
  tarn_model *m;
  double *p;
  const double *start;
  int k1, k2;
  const double *vals1, *vals2;
  R_xlen_t n1, n2;
  int skip, period;
  double tol;
};

MapArgs map_args(SEXP handle, SEXP par, SEXP var, SEXP vary, SEXP values1, SEXP values2,
                 SEXP transient, SEXP max_period, SEXP eps)
{
  MapArgs a;
  a.m = model_from_handle(handle);
  a.p = working_par(par, a.m);
  a.start = double_vector(var, a.m->var_len, "var", "state values");
  if (TYPEOF(vary) != INTSXP || Rf_xlength(vary) != 2)
    Rf_error("'vary' must be an integer vector of length 2");
  a.k1 = index_at(vary, 0, a.m->par_len, "vary", "parameter");
  a.k2 = index_at(vary, 1, a.m->par_len, "vary", "parameter");
  a.vals1 = values_arg(values1, "values1");
  a.vals2 = values_arg(values2, "values2");
  a.n1 = Rf_xlength(values1);
  a.n2 = Rf_xlength(values2);
  a.skip = count_scalar(transient, "transient");
  a.period = count_scalar(max_period, "max_period");
  a.tol = tolerance_scalar(eps, "eps");
  if (a.n2 > 0 && a.n1 > R_XLEN_T_MAX / a.n2)
    Rf_error("'values1' and 'values2' make more pairs than an R vector holds");
  return a;
}

} // namespace

extern "C" {

SEXP rozuz_bifurcation(SEXP handle, SEXP record, SEXP par, SEXP var, SEXP vary, SEXP values,
                       SEXP transient, SEXP n, SEXP seeds, SEXP chain)
{
  return diagram(handle, record, par, var, vary, values, transient, n, seeds, R_NilValue,
                 R_NilValue, chain);
}

/* The diagram of bifurcation(): each value's seed derived here from the
 * sweep's base seed and the number of its point, the first value's `first`
 * (a model that never draws is not seeded). */
SEXP rozuz_sweep_bifurcation(SEXP handle, SEXP record, SEXP par, SEXP var, SEXP vary,
                             SEXP values, SEXP transient, SEXP n, SEXP base, SEXP first,
                             SEXP chain)
{
  if (base == R_NilValue)
    Rf_error("'base' must be an integer seed");
  return diagram(handle, record, par, var, vary, values, transient, n, R_NilValue, base, first,
                 chain);
}

SEXP rozuz_bifurcation_map(SEXP handle, SEXP par, SEXP var, SEXP vary, SEXP values1,
                           SEXP values2, SEXP transient, SEXP max_period, SEXP eps, SEXP seeds)
{
  const MapArgs a = map_args(handle, par, var, vary, values1, values2, transient, max_period, eps);
  const Seeding seeding_of = seeding(a.m, seeds_arg(seeds, a.n1 * a.n2), R_NilValue);
  SEXP out = Rf_protect(Rf_allocVector(INTSXP, a.n1 * a.n2));
  SEXP outcome = Rf_protect(Rf_allocVector(INTSXP, a.n1 * a.n2));
  Failures failed;
  run_map(a.m, a.p, a.start, a.k1, a.k2, a.vals1, a.vals2, a.n1, a.n2, a.skip, a.period, a.tol,
          seeding_of, nullptr, false, INTEGER(out), INTEGER(outcome), nullptr, &failed);
  Rf_setAttrib(out, Rf_install("outcome"), outcome);
  attach_failure(out, failed);
  Rf_unprotect(2);
  return out;
}

/* The period map of period_map(), laid out as its result: a list of the
 * counts (an n1 x n2 integer matrix), the outcomes (a factor with the same
 * dimensions), the number of failed pairs, the number of the first of them
 * (0-based, NA for none) and its failure record.  index: c(off1, off2, N2),
 * pair (i, j) being point (off1 + i) * N2 + off2 + j of the sweep, whose
 * seed derives from it and `base` (a model that never draws is not seeded).
 * With `packed`, the counts and outcomes are one byte matrix `packed` in
 * their place, a byte a pair (max_period at most PACKED_MAX_PERIOD). */
SEXP rozuz_sweep_period_map(SEXP handle, SEXP par, SEXP var, SEXP vary, SEXP values1,
                            SEXP values2, SEXP transient, SEXP max_period, SEXP eps, SEXP base,
                            SEXP index, SEXP packed)
{
  const MapArgs a = map_args(handle, par, var, vary, values1, values2, transient, max_period, eps);
  if (TYPEOF(index) != REALSXP || Rf_xlength(index) != 3)
    Rf_error("'index' must be a double vector of length 3");
  const double *ix = REAL(index);
  for (int c = 0; c < 3; ++c)
    if (!(ix[c] >= 0 && ix[c] < 9007199254740992.0) || ix[c] != std::floor(ix[c]))
      Rf_error("'index' must hold whole numbers from 0 to 2^53");
  if (a.n1 > INT_MAX || a.n2 > INT_MAX)
    Rf_error("'values1' and 'values2' must each hold fewer than 2^31 values");
  const bool pack = Rf_asLogical(packed) == TRUE;
  if (pack && a.period > PACKED_MAX_PERIOD)
    Rf_error("a packed period map holds periods up to %d", PACKED_MAX_PERIOD);
  const Seeding seeding_of = seeding(a.m, nullptr, base);
  const int r1 = static_cast<int>(a.n1), r2 = static_cast<int>(a.n2);
  SEXP periods = Rf_protect(pack ? R_NilValue : Rf_allocMatrix(INTSXP, r1, r2));
  SEXP outcome = Rf_protect(pack ? R_NilValue : Rf_allocMatrix(INTSXP, r1, r2));
  SEXP bytes = Rf_protect(pack ? Rf_allocMatrix(RAWSXP, r1, r2) : R_NilValue);
  Failures failed;
  const R_xlen_t first = run_map(a.m, a.p, a.start, a.k1, a.k2, a.vals1, a.vals2, a.n1, a.n2,
                                 a.skip, a.period, a.tol, seeding_of, ix, true,
                                 pack ? nullptr : INTEGER(periods),
                                 pack ? nullptr : INTEGER(outcome), pack ? RAW(bytes) : nullptr,
                                 &failed);
  /* the counts and outcomes, or the bytes in their place, then the failures */
  if (!pack)
    set_outcome_levels(outcome);
  const char *NAMES[] = {"periods", "outcome", "failed", "first", "failure", ""};
  const char *PACKED[] = {"packed", "failed", "first", "failure", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, pack ? PACKED : NAMES));
  int k = 0;
  if (pack) {
    SET_VECTOR_ELT(out, k++, bytes);
  } else {
    SET_VECTOR_ELT(out, k++, periods);
    SET_VECTOR_ELT(out, k++, outcome);
  }
  SET_VECTOR_ELT(out, k++, Rf_ScalarReal(static_cast<double>(failed.count)));
  SET_VECTOR_ELT(out, k++, Rf_ScalarReal(first_point(first, ix, a.n2)));
  if (failed.count > 0)
    SET_VECTOR_ELT(out, k, failure_record(status_failure(failed.status, failed.said)));
  Rf_unprotect(4);
  return out;
}

/* The counts and outcomes of a period map from its packed chunks: a list
 * of the n1 x n2 integer matrix and the factor of period_map(), made once
 * and filled chunk by chunk.  Each chunk is a list with `packed` (its rows,
 * along = 1, or columns, along = 2, of the map as bytes) and `idx` (their
 * numbers, contiguous from 1); max_period is the count of an orbit with
 * none. */
SEXP rozuz_period_unpack(SEXP chunks, SEXP n1_, SEXP n2_, SEXP along_, SEXP max_period)
{
  const int n1 = Rf_asInteger(n1_), n2 = Rf_asInteger(n2_), along = Rf_asInteger(along_),
            period = Rf_asInteger(max_period);
  if (TYPEOF(chunks) != VECSXP || n1 == NA_INTEGER || n2 == NA_INTEGER || n1 < 0 || n2 < 0 ||
      (along != 1 && along != 2) || period == NA_INTEGER || period < 1 ||
      period > PACKED_MAX_PERIOD)
    Rf_error("invalid arguments to rozuz_period_unpack");
  const int side = along == 1 ? n1 : n2, other = along == 1 ? n2 : n1;
  const R_xlen_t count = Rf_xlength(chunks);
  /* every chunk checked before anything is made: contiguous numbers within
   * the side, its bytes as many as its pairs, and all of them covering the
   * side once */
  double covered = 0;
  for (R_xlen_t c = 0; c < count; ++c) {
    SEXP ch = VECTOR_ELT(chunks, c);
    SEXP bytes = list_elt(ch, "packed"), idx = list_elt(ch, "idx");
    if (TYPEOF(bytes) != RAWSXP || TYPEOF(idx) != INTSXP || Rf_xlength(idx) < 1)
      Rf_error("chunk %d of the period map is not a packed chunk", static_cast<int>(c + 1));
    const R_xlen_t len = Rf_xlength(idx);
    const int *ix = INTEGER(idx);
    for (R_xlen_t k = 0; k < len; ++k)
      if (ix[k] == NA_INTEGER || ix[k] < 1 || ix[k] > side || (k > 0 && ix[k] != ix[k - 1] + 1))
        Rf_error("chunk %d of the period map does not fit the map", static_cast<int>(c + 1));
    if (Rf_xlength(bytes) != len * other)
      Rf_error("chunk %d of the period map does not fit the map", static_cast<int>(c + 1));
    covered += static_cast<double>(len);
  }
  if (covered != side)
    Rf_error("the chunks of the period map cover %.0f of its %d %s", covered, side,
             along == 1 ? "rows" : "columns");
  SEXP periods = Rf_protect(Rf_allocMatrix(INTSXP, n1, n2));
  SEXP outcome = Rf_protect(Rf_allocMatrix(INTSXP, n1, n2));
  int *res = INTEGER(periods), *kind = INTEGER(outcome);
  char *seen = R_alloc(static_cast<size_t>(side) + 1, 1);
  std::memset(seen, 0, static_cast<size_t>(side) + 1);
  for (R_xlen_t c = 0; c < count; ++c) {
    SEXP ch = VECTOR_ELT(chunks, c);
    SEXP bytes = list_elt(ch, "packed"), idx = list_elt(ch, "idx");
    const int len = static_cast<int>(Rf_xlength(idx)), from = INTEGER(idx)[0] - 1;
    for (int k = 0; k < len; ++k)
      if (seen[from + k]++)
        Rf_error("chunk %d of the period map overlaps another", static_cast<int>(c + 1));
    const Rbyte *b = RAW(bytes);
    // a chunk's bytes are its own len x other (along = 1) or other x len matrix
    for (int u = 0; u < len; ++u)
      for (int v = 0; v < other; ++v) {
        const Rbyte x = along == 1 ? b[u + static_cast<R_xlen_t>(v) * len]
                                   : b[v + static_cast<R_xlen_t>(u) * other];
        const R_xlen_t o = along == 1 ? (from + u) + static_cast<R_xlen_t>(v) * n1
                                      : v + static_cast<R_xlen_t>(from + u) * n1;
        if (x >= 1 && x <= PACKED_MAX_PERIOD) {
          res[o] = x;
          kind[o] = PERIOD;
          continue;
        }
        const int code = x - PACKED_MAX_PERIOD + 1;
        if (code < NONE || code > FAILED)
          Rf_error("chunk %d of the period map holds an unknown code", static_cast<int>(c + 1));
        kind[o] = code;
        res[o] = code == NONE ? period : NA_INTEGER;
      }
  }
  set_outcome_levels(outcome);
  const char *NAMES[] = {"periods", "outcome", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, NAMES));
  SET_VECTOR_ELT(out, 0, periods);
  SET_VECTOR_ELT(out, 1, outcome);
  Rf_unprotect(3);
  return out;
}

SEXP rozuz_worker_mode()
{
  interrupt_worker_mode();
  return R_NilValue;
}

} // extern "C"
