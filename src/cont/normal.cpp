/* The continued system's evaluation, small dense linear algebra, and the
 * normal-form coefficients of folds, flips and Hopf points (the formulas of
 * Kuznetsov, Elements of Applied Bifurcation Theory, sections 3.5, 4.5, 4.7
 * and 5.4, with the multilinear forms B and C taken by central differences of
 * phi along the critical eigenvectors). */
#include <algorithm>
#include <cmath>
#include <memory>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "system.h"
#include "../cycles/cycles.h"

namespace tarn_cont_detail {

const double *System::params(const double *y)
{
  par[iv] = y[n];
  if (iv2 >= 0)
    par[iv2] = y[n + 1];
  return par.data();
}

tarn_status System::phi(const double *p, const double *x, double *out)
{
  if (flow)
    return tarn_model_f(m, p, x, out);
  return tarn_cycles_powf(m, k, p, x, out);
}

tarn_status System::dphi(const double *p, const double *x, double *A)
{
  if (flow)
    return tarn_model_Jf(m, p, x, A);
  return tarn_cycles_powJac(m, k, p, x, A);
}

template <class T>
bool solve(std::vector<T> &a, std::vector<T> &b, int n)
{
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[piv * n + c]))
        piv = r;
    const double big = std::abs(a[piv * n + c]);
    if (!(big > 0) || !std::isfinite(big))
      return false;
    if (piv != c) {
      for (int j = 0; j < n; ++j)
        std::swap(a[c * n + j], a[piv * n + j]);
      std::swap(b[c], b[piv]);
    }
    for (int r = c + 1; r < n; ++r) {
      const T f = a[r * n + c] / a[c * n + c];
      if (f == T(0))
        continue;
      for (int j = c; j < n; ++j)
        a[r * n + j] -= f * a[c * n + j];
      b[r] -= f * b[c];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    T sum = b[r];
    for (int j = r + 1; j < n; ++j)
      sum -= a[r * n + j] * b[j];
    b[r] = sum / a[r * n + r];
  }
  for (int r = 0; r < n; ++r)
    if (!std::isfinite(std::abs(b[r])))
      return false;
  return true;
}

template bool solve<double>(std::vector<double> &, std::vector<double> &, int);
template bool solve<cplx>(std::vector<cplx> &, std::vector<cplx> &, int);

double det(std::vector<double> a, int n)
{
  double d = 1;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c]))
        piv = r;
    if (a[piv * n + c] == 0)
      return 0;
    if (piv != c) {
      for (int j = 0; j < n; ++j)
        std::swap(a[c * n + j], a[piv * n + j]);
      d = -d;
    }
    d *= a[c * n + c];
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int j = c; j < n; ++j)
        a[r * n + j] -= f * a[c * n + j];
    }
  }
  return d;
}

namespace {
struct VecFree {
  void operator()(gsl_vector_complex *v) const { gsl_vector_complex_free(v); }
};
struct WorkFree {
  void operator()(gsl_eigen_nonsymm_workspace *w) const { gsl_eigen_nonsymm_free(w); }
};
} // namespace

bool eigenvalues(const double *A, int n, double *re, double *im)
{
  const size_t size = static_cast<size_t>(n);
  for (size_t i = 0; i < size * size; ++i)
    if (!std::isfinite(A[i]))
      return false;
  std::vector<double> copy(A, A + size * size);
  std::unique_ptr<gsl_vector_complex, VecFree> eval(gsl_vector_complex_alloc(size));
  std::unique_ptr<gsl_eigen_nonsymm_workspace, WorkFree> w(gsl_eigen_nonsymm_alloc(size));
  if (!eval || !w)
    throw std::bad_alloc();
  gsl_matrix_view a = gsl_matrix_view_array(copy.data(), size, size);
  gsl_eigen_nonsymm_params(0, 1, w.get());
  /* QR sweeps that run out of iterations would reach GSL's aborting handler */
  gsl_error_handler_t *previous = gsl_set_error_handler_off();
  const int status = gsl_eigen_nonsymm(&a.matrix, eval.get(), w.get());
  gsl_set_error_handler(previous);
  if (status != GSL_SUCCESS)
    return false;
  for (size_t i = 0; i < size; ++i) {
    gsl_complex z = gsl_vector_complex_get(eval.get(), i);
    re[i] = GSL_REAL(z);
    im[i] = GSL_IMAG(z);
  }
  return true;
}

bool null_vector(const double *A, int n, cplx lambda, bool transposed, std::vector<cplx> &v)
{
  double scale = 1;
  for (int i = 0; i < n * n; ++i)
    scale = std::max(scale, std::fabs(A[i]));
  /* a shift just off lambda keeps the matrix invertible; two solves from
   * a generic start are enough for a simple eigenvalue */
  const cplx shift = lambda + cplx(1e-9 * scale, 1e-9 * scale);
  v.assign(n, cplx(1, 0));
  for (int i = 0; i < n; ++i)
    v[i] = cplx(1.0 + 0.1 * i, 0.05 * i);
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<cplx> a(static_cast<size_t>(n) * n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        a[r * n + c] = transposed ? A[c * n + r] : A[r * n + c];
    for (int r = 0; r < n; ++r)
      a[r * n + r] -= shift;
    if (!solve(a, v, n))
      return false;
    double norm = 0;
    for (const cplx &z : v)
      norm += std::norm(z);
    norm = std::sqrt(norm);
    if (!(norm > 0))
      return false;
    for (cplx &z : v)
      z /= norm;
  }
  return true;
}

namespace {

/* Second and third derivatives of phi at x along directions, by central
 * differences along the unit direction, scaled back by the norm. */
struct Forms {
  System &s;
  const double *p;
  const double *x;
  int n;
  std::vector<double> f0, a, b, c, d, pt;
  double h2, h3;
  tarn_status st = TARN_OK;

  Forms(System &sys, const double *par, const double *state)
      : s(sys), p(par), x(state), n(sys.n), f0(n), a(n), b(n), c(n), d(n), pt(n)
  {
    double big = 0;
    for (int i = 0; i < n; ++i)
      big = std::max(big, std::fabs(x[i]));
    h2 = 1e-4 * (1 + big);
    h3 = 1e-3 * (1 + big);
    st = s.phi(p, x, f0.data());
  }

  bool at(const std::vector<double> &u, double t, std::vector<double> &out)
  {
    for (int i = 0; i < n; ++i)
      pt[i] = x[i] + t * u[i];
    if (st == TARN_OK)
      st = s.phi(p, pt.data(), out.data());
    return st == TARN_OK;
  }

  static double norm(const std::vector<double> &u)
  {
    double sum = 0;
    for (double v : u)
      sum += v * v;
    return std::sqrt(sum);
  }

  /* B(w, w) */
  std::vector<double> Q(std::vector<double> w)
  {
    std::vector<double> out(n, 0.0);
    const double len = norm(w);
    if (len == 0)
      return out;
    for (double &v : w)
      v /= len;
    at(w, h2, a);
    at(w, -h2, b);
    for (int i = 0; i < n; ++i)
      out[i] = (a[i] - 2 * f0[i] + b[i]) / (h2 * h2) * len * len;
    return out;
  }

  /* C(w, w, w) */
  std::vector<double> K(std::vector<double> w)
  {
    std::vector<double> out(n, 0.0);
    const double len = norm(w);
    if (len == 0)
      return out;
    for (double &v : w)
      v /= len;
    at(w, 2 * h3, a);
    at(w, h3, b);
    at(w, -h3, c);
    at(w, -2 * h3, d);
    for (int i = 0; i < n; ++i)
      out[i] = (a[i] - 2 * b[i] + 2 * c[i] - d[i]) / (2 * h3 * h3 * h3) * len * len * len;
    return out;
  }

  static std::vector<double> comb(const std::vector<double> &u, double su,
                                  const std::vector<double> &v, double sv)
  {
    std::vector<double> out(u.size());
    for (size_t i = 0; i < u.size(); ++i)
      out[i] = su * u[i] + sv * v[i];
    return out;
  }

  /* B(u, v) by polarization */
  std::vector<double> B(const std::vector<double> &u, const std::vector<double> &v)
  {
    std::vector<double> plus = Q(comb(u, 1, v, 1)), minus = Q(comb(u, 1, v, -1));
    return comb(plus, 0.25, minus, -0.25);
  }

  /* C(u, u, v) by polarization of the cubic */
  std::vector<double> Cuuv(const std::vector<double> &u, const std::vector<double> &v)
  {
    std::vector<double> plus = K(comb(u, 1, v, 1)), minus = K(comb(u, 1, v, -1)), vv = K(v);
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i)
      out[i] = (plus[i] - minus[i] - 2 * vv[i]) / 6;
    return out;
  }

  /* B of complex arguments, from the real bilinear form */
  std::vector<cplx> Bc(const std::vector<cplx> &u, const std::vector<cplx> &v)
  {
    std::vector<double> ur(n), ui(n), vr(n), vi(n);
    for (int i = 0; i < n; ++i) {
      ur[i] = u[i].real();
      ui[i] = u[i].imag();
      vr[i] = v[i].real();
      vi[i] = v[i].imag();
    }
    std::vector<double> rr = B(ur, vr), ii = B(ui, vi), ri = B(ur, vi), ir = B(ui, vr);
    std::vector<cplx> out(n);
    for (int i = 0; i < n; ++i)
      out[i] = cplx(rr[i] - ii[i], ri[i] + ir[i]);
    return out;
  }
};

cplx dot_conj(const std::vector<cplx> &p, const std::vector<cplx> &v)
{
  cplx sum = 0;
  for (size_t i = 0; i < p.size(); ++i)
    sum += std::conj(p[i]) * v[i];
  return sum;
}

/* A real eigenvector pair (q, p) of the real eigenvalue lambda with
 * p . q = 1. */
bool real_pair(const double *A, int n, double lambda, std::vector<double> &q,
               std::vector<double> &p)
{
  std::vector<cplx> qc, pc;
  if (!null_vector(A, n, lambda, false, qc) || !null_vector(A, n, lambda, true, pc))
    return false;
  auto realify = [](const std::vector<cplx> &v, std::vector<double> &out) {
    size_t big = 0;
    for (size_t i = 1; i < v.size(); ++i)
      if (std::abs(v[i]) > std::abs(v[big]))
        big = i;
    const cplx phase = std::abs(v[big]) > 0 ? std::conj(v[big]) / std::abs(v[big]) : cplx(1);
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      out[i] = (v[i] * phase).real();
  };
  realify(qc, q);
  realify(pc, p);
  double pq = 0;
  for (size_t i = 0; i < q.size(); ++i)
    pq += p[i] * q[i];
  if (!(std::fabs(pq) > 1e-12))
    return false;
  for (double &v : p)
    v /= pq;
  return true;
}

double dot(const std::vector<double> &a, const std::vector<double> &b)
{
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += a[i] * b[i];
  return sum;
}

} // namespace

tarn_status fold_coefficient(System &s, const double *p, const double *x, const double *A,
                             double *out, std::vector<double> *q_out)
{
  *out = NAN;
  const int n = s.n;
  std::vector<double> q, w;
  if (!real_pair(A, n, s.flow ? 0.0 : 1.0, q, w))
    return TARN_OK;
  Forms f(s, p, x);
  std::vector<double> bqq = f.Q(q);
  if (f.st != TARN_OK)
    return f.st;
  *out = 0.5 * dot(w, bqq);
  if (q_out)
    *q_out = q;
  return TARN_OK;
}

tarn_status flip_coefficient(System &s, const double *p, const double *x, const double *A,
                             double *out)
{
  *out = NAN;
  const int n = s.n;
  std::vector<double> q, w;
  if (!real_pair(A, n, -1.0, q, w))
    return TARN_OK;
  Forms f(s, p, x);
  std::vector<double> bqq = f.Q(q), cqqq = f.K(q);
  if (f.st != TARN_OK)
    return f.st;
  /* (A - I)^-1 B(q, q) */
  std::vector<double> a(A, A + static_cast<size_t>(n) * n), r = bqq;
  for (int i = 0; i < n; ++i)
    a[i * n + i] -= 1;
  if (!solve(a, r, n))
    return TARN_OK;
  std::vector<double> bqr = f.B(q, r);
  if (f.st != TARN_OK)
    return f.st;
  *out = dot(w, cqqq) / 6 - 0.5 * dot(w, bqr);
  return TARN_OK;
}

namespace {

/* The sum that the first coefficients of Hopf and Neimark-Sacker points
 * share, at a pair of eigenvalues lambda, conj(lambda) of A on the critical
 * set: with A q = lambda q, A^T w = conj(lambda) w, <w, q> = 1,
 *   h11 = (z11 I - A)^-1 B(q, qbar),  h20 = (z20 I - A)^-1 B(q, q),
 *   sum = <w, C(q, q, qbar)> + 2 <w, B(q, h11)> + <w, B(qbar, h20)>,
 * where z11 is 0 (flows) or 1 (maps) and z20 = 2 lambda or lambda^2.
 * *found is false (and *sum untouched) where the pair or a solve is
 * degenerate. */
tarn_status pair_sum(System &s, const double *p, const double *x, const double *A, cplx lambda,
                     double z11, cplx z20, cplx *sum, bool *found)
{
  *found = false;
  const int n = s.n;
  std::vector<cplx> q, w;
  if (!null_vector(A, n, lambda, false, q) || !null_vector(A, n, std::conj(lambda), true, w))
    return TARN_OK;
  /* <w, q> = 1 */
  const cplx wq = dot_conj(w, q);
  if (!(std::abs(wq) > 1e-12))
    return TARN_OK;
  for (cplx &z : w)
    z /= std::conj(wq);
  std::vector<cplx> qb(n);
  std::vector<double> qr(n), qi(n);
  for (int i = 0; i < n; ++i) {
    qb[i] = std::conj(q[i]);
    qr[i] = q[i].real();
    qi[i] = q[i].imag();
  }
  Forms f(s, p, x);
  /* B(q, qbar) is real: B(a, a) + B(b, b) */
  std::vector<double> aa = f.Q(qr), bb = f.Q(qi);
  std::vector<cplx> bqq = f.Bc(q, q);
  /* C(q, q, qbar) = C(a,a,a) + C(a,b,b) + i (C(a,a,b) + C(b,b,b)) */
  std::vector<double> caaa = f.K(qr), cbbb = f.K(qi), caab = f.Cuuv(qr, qi),
                      cbba = f.Cuuv(qi, qr);
  if (f.st != TARN_OK)
    return f.st;
  std::vector<double> a(static_cast<size_t>(n) * n), h11(n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      a[r * n + c] = (r == c ? z11 : 0.0) - A[r * n + c];
  for (int i = 0; i < n; ++i)
    h11[i] = aa[i] + bb[i];
  if (!solve(a, h11, n))
    return TARN_OK;
  std::vector<cplx> m(static_cast<size_t>(n) * n), h20 = bqq;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      m[r * n + c] = -A[r * n + c] + (r == c ? z20 : cplx(0));
  if (!solve(m, h20, n))
    return TARN_OK;
  std::vector<cplx> h11c(n), cqqqb(n);
  for (int i = 0; i < n; ++i) {
    h11c[i] = h11[i];
    cqqqb[i] = cplx(caaa[i] + cbba[i], caab[i] + cbbb[i]);
  }
  std::vector<cplx> b1 = f.Bc(q, h11c), b2 = f.Bc(qb, h20);
  if (f.st != TARN_OK)
    return f.st;
  *sum = dot_conj(w, cqqqb) + 2.0 * dot_conj(w, b1) + dot_conj(w, b2);
  *found = true;
  return TARN_OK;
}

} // namespace

tarn_status hopf_coefficient(System &s, const double *p, const double *x, const double *A,
                             double omega, double *out)
{
  *out = NAN;
  if (!(omega > 0))
    return TARN_OK;
  cplx sum;
  bool found = false;
  const tarn_status st =
      pair_sum(s, p, x, A, cplx(0, omega), 0.0, cplx(0, 2 * omega), &sum, &found);
  if (found)
    *out = sum.real() / (2 * omega);
  return st;
}

tarn_status ns_coefficient(System &s, const double *p, const double *x, const double *A,
                           double theta, double *out)
{
  *out = NAN;
  if (!(theta > 0))
    return TARN_OK;
  const cplx mu = std::polar(1.0, theta);
  cplx sum;
  bool found = false;
  const tarn_status st = pair_sum(s, p, x, A, mu, 1.0, mu * mu, &sum, &found);
  if (found)
    *out = 0.5 * (std::conj(mu) * sum).real();
  return st;
}

} // namespace tarn_cont_detail
