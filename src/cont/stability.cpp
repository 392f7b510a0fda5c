/* Eigenvalues of a real non-symmetric matrix (GSL's Francis double-shift QR
 * with Schur vectors after balancing) and the stability type they give. */
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "stability.h"

namespace {

struct VectorComplexFree {
  void operator()(gsl_vector_complex *v) const { gsl_vector_complex_free(v); }
};
struct MatrixComplexFree {
  void operator()(gsl_matrix_complex *m) const { gsl_matrix_complex_free(m); }
};
struct NonsymmvFree {
  void operator()(gsl_eigen_nonsymmv_workspace *w) const { gsl_eigen_nonsymmv_free(w); }
};

const char *const NAMES[TARN_N_STAB] = {
    "stable node", "unstable node", "stable focus", "unstable focus", "saddle",
    "centre",      "neutral",       "attracting",   "repelling"};

tarn_status eigen(double *a, int32_t n, int32_t order, double *re, double *im, double *vre,
                  double *vim)
{
  if (n < 1 || (order != TARN_EIG_BY_REAL && order != TARN_EIG_BY_MODULUS))
    return TARN_E_ALGORITHM;
  const size_t size = static_cast<size_t>(n);
  /* a non-finite entry loops the balancing forever */
  for (size_t i = 0; i < size * size; ++i)
    if (!std::isfinite(a[i]))
      return TARN_E_ALGORITHM;
  std::unique_ptr<gsl_vector_complex, VectorComplexFree> eval(gsl_vector_complex_alloc(size));
  std::unique_ptr<gsl_matrix_complex, MatrixComplexFree> evec(
      gsl_matrix_complex_alloc(size, size));
  std::unique_ptr<gsl_eigen_nonsymmv_workspace, NonsymmvFree> w(gsl_eigen_nonsymmv_alloc(size));
  if (!eval || !evec || !w)
    return TARN_E_MEMORY;
  gsl_matrix_view av = gsl_matrix_view_array(a, size, size);
  /* a QR that runs out of sweeps goes to GSL's error handler, which by
   * default ends the process: read the status instead */
  gsl_error_handler_t *previous = gsl_set_error_handler_off();
  const int status = gsl_eigen_nonsymmv(&av.matrix, eval.get(), evec.get(), w.get());
  gsl_set_error_handler(previous);
  if (status != GSL_SUCCESS)
    return TARN_E_ALGORITHM;

  std::vector<double> r(size), i(size);
  for (size_t k = 0; k < size; ++k) {
    const gsl_complex z = gsl_vector_complex_get(eval.get(), k);
    r[k] = GSL_REAL(z);
    i[k] = GSL_IMAG(z);
    if (!std::isfinite(r[k]) || !std::isfinite(i[k]))
      return TARN_E_ALGORITHM;
  }
  std::vector<size_t> idx(size);
  std::iota(idx.begin(), idx.end(), size_t{0});
  /* a pair's two members have the same real part and modulus, so the
   * imaginary part puts the positive one first */
  std::stable_sort(idx.begin(), idx.end(), [&](size_t p, size_t q) {
    const double kp = order == TARN_EIG_BY_REAL ? r[p] : std::hypot(r[p], i[p]);
    const double kq = order == TARN_EIG_BY_REAL ? r[q] : std::hypot(r[q], i[q]);
    if (kp != kq)
      return kp > kq;
    return i[p] > i[q];
  });
  for (size_t k = 0; k < size; ++k) {
    re[k] = r[idx[k]];
    im[k] = i[idx[k]];
  }
  if (vre && vim)
    for (size_t row = 0; row < size; ++row)
      for (size_t k = 0; k < size; ++k) {
        const gsl_complex z = gsl_matrix_complex_get(evec.get(), row, idx[k]);
        vre[row * size + k] = GSL_REAL(z);
        vim[row * size + k] = GSL_IMAG(z);
      }
  return TARN_OK;
}

tarn_status classify(const double *re, const double *im, int32_t n, int32_t is_map, double tol,
                     tarn_stability *out)
{
  if (n < 1 || !(tol >= 0) || !std::isfinite(tol) || (is_map != 0 && is_map != 1) || !out)
    return TARN_E_ALGORITHM;
  double scale = 1;
  for (int32_t k = 0; k < n; ++k) {
    if (!std::isfinite(re[k]) || !std::isfinite(im[k]))
      return TARN_E_ALGORITHM;
    scale = std::max(scale, std::hypot(re[k], im[k]));
  }
  const double eps = tol * scale;
  tarn_stability s{};
  bool complex_stable = false, complex_unstable = false, real_boundary = false;
  for (int32_t k = 0; k < n; ++k) {
    /* signed distance from the boundary, positive on the unstable side */
    const double d = is_map ? std::hypot(re[k], im[k]) - 1 : re[k];
    const bool complex = std::fabs(im[k]) > eps;
    if (d > eps) {
      ++s.n_unstable;
      complex_unstable = complex_unstable || complex;
    } else if (d < -eps) {
      ++s.n_stable;
      complex_stable = complex_stable || complex;
    } else {
      ++s.n_boundary;
      real_boundary = real_boundary || !complex;
    }
  }
  s.degenerate = s.n_boundary > 0;
  if (s.n_unstable > 0 && s.n_stable > 0)
    s.type = TARN_STAB_SADDLE;
  else if (s.n_unstable > 0)
    s.type = is_map ? TARN_STAB_REPELLING
                    : (complex_unstable ? TARN_STAB_UNSTABLE_FOCUS : TARN_STAB_UNSTABLE_NODE);
  else if (s.n_boundary == 0)
    s.type = is_map ? TARN_STAB_ATTRACTING
                    : (complex_stable ? TARN_STAB_STABLE_FOCUS : TARN_STAB_STABLE_NODE);
  else
    s.type = !is_map && !real_boundary ? TARN_STAB_CENTRE : TARN_STAB_NEUTRAL;
  *out = s;
  return TARN_OK;
}

} // namespace

extern "C" tarn_status tarn_cont_eigen(double *a, int32_t n, int32_t order, double *re,
                                       double *im, double *vre, double *vim)
{
  try {
    return eigen(a, n, order, re, im, vre, vim);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return TARN_E_ALGORITHM;
  }
}

extern "C" tarn_status tarn_cont_classify(const double *re, const double *im, int32_t n,
                                          int32_t is_map, double tol, tarn_stability *out)
{
  return classify(re, im, n, is_map, tol, out);
}

extern "C" const char *tarn_cont_stability_name(int32_t type)
{
  return type >= 0 && type < TARN_N_STAB ? NAMES[type] : "unknown";
}
