/* Moduli of the eigenvalues of a real non-symmetric matrix (GSL's Francis
 * double-shift QR after balancing and Hessenberg reduction). */
#include <cmath>
#include <memory>
#include <new>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "cycles.h"

namespace {

struct VectorComplexFree {
  void operator()(gsl_vector_complex *v) const { gsl_vector_complex_free(v); }
};
struct NonsymmFree {
  void operator()(gsl_eigen_nonsymm_workspace *w) const { gsl_eigen_nonsymm_free(w); }
};

/* A non-finite entry sends the balancing into an endless loop (an infinite
 * column norm never shrinks) or the QR sweeps to their iteration limit. */
bool all_finite(const double *a, size_t count)
{
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(a[i]))
      return false;
  return true;
}

tarn_status eigval(double *jac, int32_t n, double *out)
{
  if (n < 1)
    return TARN_E_ALGORITHM;
  const size_t size = static_cast<size_t>(n);
  if (!all_finite(jac, size * size))
    return TARN_E_ALGORITHM;
  std::unique_ptr<gsl_vector_complex, VectorComplexFree> eval(gsl_vector_complex_alloc(size));
  if (!eval)
    return TARN_E_MEMORY;
  gsl_matrix_view a = gsl_matrix_view_array(jac, size, size);
  std::unique_ptr<gsl_eigen_nonsymm_workspace, NonsymmFree> w(gsl_eigen_nonsymm_alloc(size));
  if (!w)
    return TARN_E_MEMORY;
  gsl_eigen_nonsymm_params(0, 1, w.get());
  /* GSL reports QR sweeps that run out of iterations through its error
   * handler, which by default ends the process: silence it for this one
   * call and read the status instead. */
  gsl_error_handler_t *previous = gsl_set_error_handler_off();
  const int status = gsl_eigen_nonsymm(&a.matrix, eval.get(), w.get());
  gsl_set_error_handler(previous);
  if (status != GSL_SUCCESS)
    return TARN_E_ALGORITHM;
  gsl_vector_view re = gsl_vector_complex_real(eval.get());
  gsl_vector_view im = gsl_vector_complex_imag(eval.get());
  for (size_t i = 0; i < size; ++i)
    out[i] = std::hypot(gsl_vector_get(&re.vector, i), gsl_vector_get(&im.vector, i));
  return TARN_OK;
}

} // namespace

extern "C" tarn_status tarn_cycles_eigval(double *jac, int32_t n, double *out)
{
  try {
    return eigval(jac, n, out);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return TARN_E_ALGORITHM;
  }
}
