/*
 * Lyapunov spectrum of a map: an orthonormal frame is mapped by the Jacobian
 * at every iteration and re-orthonormalised by classical Gram-Schmidt; the
 * logarithms of the reduced lengths are averaged (Benettin et al. 1980).
 */
#include "lexp.h"

#include "../model/autodiff.h"
#include "../flowmap/returnmap.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
  return tarn_model_jacobian(m, par, var, k.jac.data(), k.f_base.data(), k.var_step.data(),
                             k.f_step.data(), nullptr);
}

/* A unit vector orthogonal to rows 0 .. j-1 of Q, into row j: the unit
 * coordinate vector that keeps the most length after two classical
 * Gram-Schmidt passes.  Among n coordinate vectors at least one keeps
 * sqrt((n - j) / n) of its length, so the choice never fails. */
void orthogonal_unit(double *Q, size_t n, size_t j, double *tmp)
{
  double *qj = Q + j * n;
  double best = -1;
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i)
      tmp[i] = i == k ? 1.0 : 0.0;
    for (int pass = 0; pass < 2; ++pass)
      for (size_t m = 0; m < j; ++m) {
        const double *qm = Q + m * n;
        double dot = 0;
        for (size_t i = 0; i < n; ++i)
          dot += tmp[i] * qm[i];
        for (size_t i = 0; i < n; ++i)
          tmp[i] -= dot * qm[i];
      }
    double len2 = 0;
    for (size_t i = 0; i < n; ++i)
      len2 += tmp[i] * tmp[i];
    if (len2 > best) {
      best = len2;
      std::memcpy(qj, tmp, n * sizeof(double));
    }
  }
  const double inv = 1.0 / std::sqrt(best);
  for (size_t i = 0; i < n; ++i)
    qj[i] *= inv;
}

/* Renews the frame: row j of q becomes the normalised reduction of A q_j
 * against the rows already renewed, with every coefficient taken from the
 * unreduced image (classical Gram-Schmidt); the log lengths go to sums.  A
 * reduction of length 0, or no more than the rounding of the reduction
 * (8 n DBL_EPSILON times the image's length), adds nothing: it is counted
 * in collapsed, and the row is replaced by a unit vector orthogonal to those
 * before it.  With a finite log_det (log |det A|, known better than A's
 * entries tell it), the last direction's log length is log_det less the
 * others', the volume's contraction that the reduction cannot resolve. */
void renew_frame(MapWork &k, size_t n, double *sums, size_t *collapsed, double log_det)
{
  const double *A = k.a.data();
  double *Q = k.q.data();
  double *W = k.w.data();
  double *tmp = k.scratch.data();
  bool by_volume = std::isfinite(log_det);
  double rest = log_det;
  for (size_t j = 0; j < n; ++j) {
    double *w = W + j * n;
    double *qj = Q + j * n;
    double image2 = 0;
    for (size_t r = 0; r < n; ++r) {
      double s = 0;
      for (size_t c = 0; c < n; ++c)
        s += A[r * n + c] * qj[c];
      w[r] = s;
      image2 += s * s;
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
    const bool last_by_volume = by_volume && j + 1 == n;
    // nothing left but the rounding of the reduction: the direction is gone
    if (rho <= 8.0 * static_cast<double>(n) * DBL_EPSILON * std::sqrt(image2)) {
      orthogonal_unit(Q, n, j, tmp);
      if (last_by_volume) {
        sums[j] += rest;
        continue;
      }
      ++collapsed[j];
      by_volume = false;
      continue;
    }
    const double inv = 1.0 / rho;
    for (size_t i = 0; i < n; ++i)
      qj[i] *= inv;
    const double log_rho = std::log(rho);
    sums[j] += last_by_volume ? rest : log_rho;
    rest -= log_rho;
  }
}

/* `iterations` iterations of the frame k.q along the orbit from var, adding
 * to the log sums and the collapse counts; *done: those completed. */
tarn_status advance(tarn_model *m, const double *par, double *var, MapWork &k, double *sums,
                    int iterations, size_t *collapsed, int *done)
{
  const size_t n = static_cast<size_t>(m->var_len);
  for (int it = 0; it < iterations; *done = ++it) {
    if (m->interrupt)
      return TARN_E_INTERRUPTED;
    tarn_status st = jacobian(m, par, var, k);
    if (st != TARN_OK)
      return st;
    /* a map made from a flow keeps its volume's contraction apart */
    const double log_det = tarn_model_flow_log_det(m);
    std::memcpy(k.a.data(), k.jac.data(), n * n * sizeof(double));
    st = tarn_model_f(m, par, var, var);
    if (st != TARN_OK)
      return st;
    renew_frame(k, n, sums, collapsed, log_det);
  }
  return TARN_OK;
}

tarn_status run(tarn_model *m, const double *par, double *var, double *lexp, int iterations,
                size_t *collapsed)
{
  const size_t n = static_cast<size_t>(m->var_len);
  MapWork k(n);
  for (size_t j = 0; j < n; ++j)
    k.q[j * n + j] = 1.0;
  for (size_t j = 0; j < n; ++j) {
    lexp[j] = 0.0;
    collapsed[j] = 0;
  }
  int done = 0;
  tarn_status st = advance(m, par, var, k, lexp, iterations, collapsed, &done);
  const double count = static_cast<double>(iterations);
  for (size_t j = 0; j < n; ++j) {
    // a direction the Jacobian annihilated, even once, has shrunk to nothing
    // along this orbit: its finite-time exponent is -Inf
    if (collapsed[j] == 0)
      lexp[j] /= count;
    else
      lexp[j] = -HUGE_VAL;
  }
  return st;
}

/* The four n x n work arrays must fit in memory, their sizes in a size_t;
 * otherwise the model's message says so. */
bool too_large(tarn_model *m)
{
  const size_t n = m->var_len > 0 ? static_cast<size_t>(m->var_len) : 0;
  if (n == 0 || n <= static_cast<size_t>(PTRDIFF_MAX) / (4 * sizeof(double)) / n)
    return false;
  std::strncpy(m->error_message,
               "the model has too many state variables for the frame to fit in memory",
               TARN_ERROR_MESSAGE_SIZE - 1);
  m->error_message[TARN_ERROR_MESSAGE_SIZE - 1] = '\0';
  return true;
}

} // namespace

extern "C" {

tarn_status tarn_lexp_counted(tarn_model *model, const double *par, double *var, double *lexp,
                              int iterations, size_t *collapsed)
{
  if (iterations < 1)
    return TARN_E_ALGORITHM;
  if (too_large(model))
    return TARN_E_MEMORY;
  try {
    return run(model, par, var, lexp, iterations, collapsed);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    std::strncpy(model->error_message, "an unexpected failure in the Lyapunov computation",
                 TARN_ERROR_MESSAGE_SIZE - 1);
    return TARN_E_ALGORITHM;
  }
}

tarn_status tarn_lexp_batch(tarn_model *model, const double *par, double *var, double *frame,
                            double *sums, size_t *collapsed, int iterations)
{
  int done = 0;
  return tarn_lexp_batch_done(model, par, var, frame, sums, collapsed, iterations, &done);
}

tarn_status tarn_lexp_batch_done(tarn_model *model, const double *par, double *var,
                                 double *frame, double *sums, size_t *collapsed, int iterations,
                                 int *done)
{
  *done = 0;
  if (iterations < 0)
    return TARN_E_ALGORITHM;
  if (too_large(model))
    return TARN_E_MEMORY;
  try {
    const size_t n = static_cast<size_t>(model->var_len);
    MapWork k(n);
    std::memcpy(k.q.data(), frame, n * n * sizeof(double));
    tarn_status st = advance(model, par, var, k, sums, iterations, collapsed, done);
    std::memcpy(frame, k.q.data(), n * n * sizeof(double));
    return st;
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  }
}

tarn_status tarn_lexp(tarn_model *model, const double *par, double *var, double *lexp,
                      int iterations)
{
  if (iterations < 1)
    return TARN_E_ALGORITHM;
  if (too_large(model))
    return TARN_E_MEMORY;
  try {
    std::vector<size_t> collapsed(model->var_len > 0 ? static_cast<size_t>(model->var_len) : 0);
    return tarn_lexp_counted(model, par, var, lexp, iterations, collapsed.data());
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  }
}

} // extern "C"
