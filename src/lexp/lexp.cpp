/*
 * Lyapunov spectrum of a map: an orthonormal frame is mapped by the Jacobian
 * at every iteration and re-orthonormalised by classical Gram-Schmidt; the
 * logarithms of the reduced lengths are averaged (Benettin et al. 1980).
 */
#include "lexp.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

/* Storage of one run; std::vector frees it on every path. */
struct MapWork {
  explicit MapWork(size_t n)
      : jac(n * n, 0.0), a(n * n), q(n * n), w(n * n), scratch(n), f_base(n), var_step(n),
        f_step(n)
  {
  }
  std::vector<double> jac, a, q, w, scratch, f_base, var_step, f_step;
};

tarn_status jacobian(tarn_model *m, const double *par, const double *var, MapWork &k)
{
  if (m->has_Jf)
    return tarn_model_Jf(m, par, var, k.jac.data());
  return tarn_model_NumJf(m, par, var, k.jac.data(), k.f_base.data(), k.var_step.data(),
                          k.f_step.data());
}

/* Renews the frame: row j of q becomes the normalised reduction of A q_j
 * against the rows already renewed, with every coefficient taken from the
 * unreduced image (classical Gram-Schmidt); the log lengths go to sums. */
void renew_frame(MapWork &k, size_t n, double *sums)
{
  const double *A = k.a.data();
  double *Q = k.q.data();
  double *W = k.w.data();
  double *tmp = k.scratch.data();
  for (size_t j = 0; j < n; ++j) {
    double *w = W + j * n;
    double *qj = Q + j * n;
    for (size_t r = 0; r < n; ++r) {
      double s = 0;
      for (size_t c = 0; c < n; ++c)
        s += A[r * n + c] * qj[c];
      w[r] = s;
    }
    std::memcpy(qj, w, n * sizeof(double));
    for (size_t m = 0; m < j; ++m) {
      const double *qm = Q + m * n;
      double dot = 0;
      for (size_t i = 0; i < n; ++i)
        dot += w[i] * qm[i];
      for (size_t i = 0; i < n; ++i)
        tmp[i] = -dot * qm[i];
      for (size_t i = 0; i < n; ++i)
        qj[i] += tmp[i];
    }
    double len2 = 0;
    for (size_t i = 0; i < n; ++i)
      len2 += qj[i] * qj[i];
    const double rho = std::sqrt(len2);
    const double inv = 1.0 / rho;
    for (size_t i = 0; i < n; ++i)
      qj[i] *= inv;
    sums[j] += std::log(rho);
  }
}

tarn_status run(tarn_model *m, const double *par, double *var, double *lexp, int iterations)
{
  const size_t n = static_cast<size_t>(m->var_len);
  MapWork k(n);
  for (size_t j = 0; j < n; ++j)
    k.q[j * n + j] = 1.0;
  for (size_t j = 0; j < n; ++j)
    lexp[j] = 0.0;
  tarn_status st = TARN_OK;
  for (int it = 0; it < iterations; ++it) {
    st = jacobian(m, par, var, k);
    if (st != TARN_OK)
      break;
    std::memcpy(k.a.data(), k.jac.data(), n * n * sizeof(double));
    st = tarn_model_f(m, par, var, var);
    if (st != TARN_OK)
      break;
    renew_frame(k, n, lexp);
  }
  const double count = static_cast<double>(iterations);
  for (size_t j = 0; j < n; ++j)
    lexp[j] /= count;
  return st;
}

} // namespace

extern "C" tarn_status tarn_lexp(tarn_model *model, const double *par, double *var, double *lexp,
                                 int iterations)
{
  if (iterations < 1)
    return TARN_E_ALGORITHM;
  try {
    return run(model, par, var, lexp, iterations);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  }
}
