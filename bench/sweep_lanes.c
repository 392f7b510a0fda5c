/* The throughput limit of a sweep: native loops that advance 8 points at
 * once, so that the dependency chains of their orbits overlap.  The
 * references of the sweep rows of bench/ratios.R (loaded with dyn.load()
 * and called through .C()) and of bench/iterate_bench.cpp (included). */
#include <math.h>

#define LANES 8

/* The logistic diagram: for each r, `transient` steps from 0.5, then n
 * kept, point i's at out[i * n ..]. */
void logistic_lanes(const double *r, const int *nr, const int *transient, const int *n,
                    double *out)
{
  const int N = *n, T = *transient, V = *nr;
  int i = 0;
  for (; i + LANES <= V; i += LANES) {
    double p[LANES], x[LANES];
    for (int l = 0; l < LANES; ++l) {
      p[l] = r[i + l];
      x[l] = 0.5;
    }
    for (int k = 0; k < T; ++k)
      for (int l = 0; l < LANES; ++l)
        x[l] = p[l] * x[l] * (1 - x[l]);
    for (int k = 0; k < N; ++k)
      for (int l = 0; l < LANES; ++l) {
        x[l] = p[l] * x[l] * (1 - x[l]);
        out[(long)(i + l) * N + k] = x[l];
      }
  }
  for (; i < V; ++i) {
    double x = 0.5;
    for (int k = 0; k < T; ++k)
      x = r[i] * x * (1 - x);
    for (int k = 0; k < N; ++k) {
      x = r[i] * x * (1 - x);
      out[(long)i * N + k] = x;
    }
  }
}

static int same_state(const double *u, const double *v, double eps)
{
  return fabs(u[0] - v[0]) <= eps && fabs(u[1] - v[1]) <= eps;
}

/* The least p <= P with which each of the first P of the 2P rows returns,
 * 0 for none, -1 when a row is not finite (escaped). */
static int henon_period(const double *rows, int P, double eps)
{
  for (int k = 0; k < 4 * P; ++k)
    if (!isfinite(rows[k]))
      return -1;
  for (int p = 1; p <= P; ++p) {
    int k = 0;
    while (k < P && same_state(rows + 2 * k, rows + 2 * (k + p), eps))
      ++k;
    if (k == P)
      return p;
  }
  return 0;
}

/* The Henon period map over the pairs (a[i], b[j]), j fastest: transient
 * steps from (x0, y0), then 2P kept and the least period of return; out
 * [i + j * na] as period_map() lays it out (0: none, -1: escaped).  `rows`
 * holds 8 * 4P values. */
void henon_periods_lanes(const double *a, const int *na, const double *b, const int *nb,
                         const double *start, const int *transient, const int *P_,
                         const double *eps, double *rows, int *out)
{
  const int A = *na, B = *nb, T = *transient, P = *P_;
  const long points = (long)A * B;
  long i = 0;
  for (; i < points; i += LANES) {
    const int lanes = points - i >= LANES ? LANES : (int)(points - i);
    double pa[LANES], pb[LANES], x[LANES], y[LANES];
    for (int l = 0; l < LANES; ++l) {
      const long q = i + (l < lanes ? l : 0);
      pa[l] = a[q / B];
      pb[l] = b[q % B];
      x[l] = start[0];
      y[l] = start[1];
    }
    for (int k = 0; k < T; ++k)
      for (int l = 0; l < LANES; ++l) {
        const double nx = 1 - pa[l] * x[l] * x[l] + y[l];
        y[l] = pb[l] * x[l];
        x[l] = nx;
      }
    for (int k = 0; k < 2 * P; ++k)
      for (int l = 0; l < LANES; ++l) {
        const double nx = 1 - pa[l] * x[l] * x[l] + y[l];
        y[l] = pb[l] * x[l];
        x[l] = nx;
        rows[l * 4 * P + 2 * k] = x[l];
        rows[l * 4 * P + 2 * k + 1] = y[l];
      }
    for (int l = 0; l < lanes; ++l) {
      const long q = i + l;
      out[q / B + (q % B) * (long)A] = henon_period(rows + l * 4 * P, P, *eps);
    }
  }
}
