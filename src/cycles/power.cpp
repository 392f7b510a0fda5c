/* The k-th iterate of a map and its Jacobian: by forward differences of F^k,
 * and by the chain rule along the orbit. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <gsl/gsl_linalg.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "checks.h"
#include "../model/autodiff.h"
#include "../model/iterate.h"

namespace tarn_cycles_detail {

bool refuse_period(tarn_model *m, int32_t period)
{
  if (period >= 1)
    return false;
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                "the period must be at least 1, not %d", static_cast<int>(period));
  return true;
}

tarn_status iterate(tarn_model *m, const double *par, double *var, int64_t steps)
{
  /* well under a millisecond of a cheap map, so Ctrl-C is answered at once */
  const int64_t piece = 4096;
  // With steps = 10000 the pieces are 4096, 4096 and 1808. A count of 0 or less skips the loop and
  // leaves var as it is.
  while (steps > 0) {
    const int64_t now = std::min(steps, piece);
    tarn_status st = tarn_model_iterate(m, par, var, now, nullptr, nullptr);
    if (st != TARN_OK)
      return st;
    steps -= now;
    // The flag counts only while steps remain, so a run that has just finished is returned as
    // complete even if the flag was set during its last piece.
    if (steps > 0 && m->interrupt)
      return TARN_E_INTERRUPTED;
  }
  return TARN_OK;
}

// Entries of a are written while b and c are still being read, which is why a must be separate
// storage.
void multiply(size_t n, const double *b, const double *c, double *a)
{
  for (size_t r = 0; r < n; ++r)
    for (size_t col = 0; col < n; ++col) {
      double s = 0;
      for (size_t i = 0; i < n; ++i)
        s += b[r * n + i] * c[i * n + col];
      a[r * n + col] = s;
    }
}

// The bound also keeps the narrowing to the int that ldexp takes from wrapping.
int clamp_exponent(int64_t e) { return static_cast<int>(std::clamp<int64_t>(e, -100000, 100000)); }

namespace {

/* Scales a by a power of 2 (exact) so that its largest entry lies in
 * [0.5, 1), and returns the exponent taken out; a zero matrix is left. */
int normalise(double *a, size_t count)
{
  double big = 0;
  for (size_t i = 0; i < count; ++i)
    big = std::max(big, std::fabs(a[i]));
  if (big == 0)
    return 0;
  int e;
  // For big = 6, frexp gives 0.75 * 2^3, so e = 3 and the entry 6 becomes 0.75.
  std::frexp(big, &e);
  for (size_t i = 0; i < count; ++i)
    a[i] = std::ldexp(a[i], -e);
  return e;
}

void identity(std::vector<double> &a, size_t n)
{
  a.assign(n * n, 0.0);
  for (size_t i = 0; i < n; ++i)
    a[i * n + i] = 1;
}

} // namespace

// Rescaling at every step keeps the factors within range however long the orbit is, the exponents
// collecting in out.scale. With n = 1 and derivatives 6 then 4: 6 becomes 0.75 with scale 3; 4
// becomes 0.5 with scale 6; their product 0.375 is rescaled to 0.75 with scale 5, and 0.75 * 2^5 =
// 24.
tarn_status orbit_jacobian(tarn_model *m, int32_t period, const double *par, const double *var,
                           OrbitJacobian &out)
{
  const size_t n = static_cast<size_t>(m->var_len), nn = n * n;
  std::vector<double> x(var, var + n), step(nn), a(nn), r_step(nn), next(nn), tau(n);
  std::vector<double> f_base(n), var_step(n), f_step(n);
  identity(out.q, n);
  identity(out.r, n);
  out.scale = 0;
  // The views point into the vectors' own storage, so a, out.q, r_step and tau must not be resized
  // or swapped from here on. out.r and next have no view, which is what allows the swap below.
  gsl_matrix_view av = gsl_matrix_view_array(a.data(), n, n);
  gsl_matrix_view qv = gsl_matrix_view_array(out.q.data(), n, n);
  gsl_matrix_view rv = gsl_matrix_view_array(r_step.data(), n, n);
  gsl_vector_view tv = gsl_vector_view_array(tau.data(), n);
  for (int32_t k = 0; k < period; ++k) {
    if (m->interrupt)
      return TARN_E_INTERRUPTED;
    int method = TARN_JACOBIAN_SCRIPT;
    tarn_status st = tarn_model_jacobian(m, par, x.data(), step.data(), f_base.data(),
                                         var_step.data(), f_step.data(), &method);
    if (st != TARN_OK)
      return st;
    // This has to come before normalise: std::max there passes over a NaN, and frexp gives no
    // usable exponent for an infinity.
    for (double v : step)
      if (!std::isfinite(v)) {
        std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                      "the Jacobian at the point found is not finite");
        return TARN_E_ALGORITHM;
      }
    /* J Q = Q' R', so J (Q R) = Q' (R' R) */
    out.scale += normalise(step.data(), nn);
    // Once the product is in a, the old Q is no longer needed and the unpacking below may
    // overwrite it. The decomposition works in place in a.
    multiply(n, step.data(), out.q.data(), a.data());
    gsl_linalg_QR_decomp(&av.matrix, &tv.vector);
    gsl_linalg_QR_unpack(&av.matrix, &tv.vector, &qv.matrix, &rv.matrix);
    // The new factor goes on the left, as later Jacobians do in the chain rule; a product of upper
    // triangular matrices stays upper triangular.
    multiply(n, r_step.data(), out.r.data(), next.data());
    out.scale += normalise(next.data(), nn);
    out.r.swap(next);
    // The image of the last point is not needed, so no evaluation of f is spent on it.
    if (k + 1 == period)
      break;
    /* the automatic Jacobian and forward differences evaluated f(x) already */
    if (method == TARN_JACOBIAN_SCRIPT) {
      st = tarn_model_f(m, par, x.data(), x.data());
      if (st != TARN_OK)
        return st;
    } else {
      x = f_base;
    }
  }
  return TARN_OK;
}

} // namespace tarn_cycles_detail

using tarn_cycles_detail::iterate;
using tarn_cycles_detail::refuse_period;

extern "C" {

tarn_status tarn_cycles_powf(tarn_model *m, int32_t period, const double *par, const double *var,
                             double *out)
{
  if (refuse_period(m, period))
    return TARN_E_ALGORITHM;
  // memmove rather than memcpy, since out may be var itself.
  std::memmove(out, var, static_cast<size_t>(m->var_len) * sizeof(double));
  return iterate(m, par, out, period);
}

// Costs n + 1 runs of F^period. If a perturbed run fails, the columns of jac before it are already
// filled.
tarn_status tarn_cycles_powNumJac(tarn_model *m, int32_t period, const double *par,
                                  const double *var, double *jac, double *work)
{
  if (refuse_period(m, period))
    return TARN_E_ALGORITHM;
  const int n = m->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  double *base = work, *step = work + n, *image = work + 2 * n;
  std::memcpy(base, var, bytes);
  tarn_status st = iterate(m, par, base, period);
  if (st != TARN_OK)
    return st;
  /* sqrt(DBL_EPSILON), relative from 1 up; negative components take it as is */
  const double root_eps = 1.4901161193847656e-08;
  for (int j = 0; j < n; ++j) {
    // Copying var afresh undoes the perturbation of the previous column.
    std::memcpy(step, var, bytes);
    // A component of 4 gives h = 2^-24, while 0.5 and -300 both give 2^-26.
    const double h = var[j] < 1.0 ? root_eps : var[j] * root_eps;
    step[j] = var[j] + h;
    std::memcpy(image, step, bytes);
    st = iterate(m, par, image, period);
    if (st != TARN_OK)
      return st;
    for (int l = 0; l < n; ++l)
      jac[l * n + j] = (image[l] - base[l]) / h;
  }
  return TARN_OK;
}

// jac is written only after the whole orbit has succeeded. The vectors inside may throw, and the
// handlers turn that into a status before it reaches a C caller.
tarn_status tarn_cycles_powJac(tarn_model *m, int32_t period, const double *par,
                               const double *var, double *jac)
{
  if (refuse_period(m, period))
    return TARN_E_ALGORITHM;
  try {
    tarn_cycles_detail::OrbitJacobian f;
    tarn_status st = tarn_cycles_detail::orbit_jacobian(m, period, par, var, f);
    if (st != TARN_OK)
      return st;
    const size_t n = static_cast<size_t>(m->var_len);
    // The power of 2 is applied last, to the finished product, so intermediate results do not
    // overflow when the final entries fit.
    tarn_cycles_detail::multiply(n, f.q.data(), f.r.data(), jac);
    const int e = tarn_cycles_detail::clamp_exponent(f.scale);
    for (size_t i = 0; i < n * n; ++i)
      jac[i] = std::ldexp(jac[i], e);
    return TARN_OK;
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "unexpected failure");
    return TARN_E_ALGORITHM;
  }
}

} // extern "C"
