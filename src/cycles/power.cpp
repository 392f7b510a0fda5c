/* The k-th iterate of a map and its forward-difference Jacobian. */
#include <cstdio>
#include <cstring>

#include "checks.h"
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

} // namespace tarn_cycles_detail

using tarn_cycles_detail::refuse_period;

extern "C" {

tarn_status tarn_cycles_powf(tarn_model *m, int32_t period, const double *par, const double *var,
                             double *out)
{
  if (refuse_period(m, period))
    return TARN_E_ALGORITHM;
  std::memmove(out, var, static_cast<size_t>(m->var_len) * sizeof(double));
  return tarn_model_iterate(m, par, out, period, nullptr, nullptr);
}

tarn_status tarn_cycles_powNumJac(tarn_model *m, int32_t period, const double *par,
                                  const double *var, double *jac, double *work)
{
  if (refuse_period(m, period))
    return TARN_E_ALGORITHM;
  const int n = m->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  double *base = work, *step = work + n, *image = work + 2 * n;
  std::memcpy(base, var, bytes);
  tarn_status st = tarn_model_iterate(m, par, base, period, nullptr, nullptr);
  if (st != TARN_OK)
    return st;
  /* sqrt(DBL_EPSILON), relative from 1 up; negative components take it as is */
  const double root_eps = 1.4901161193847656e-08;
  for (int j = 0; j < n; ++j) {
    std::memcpy(step, var, bytes);
    const double h = var[j] < 1.0 ? root_eps : var[j] * root_eps;
    step[j] = var[j] + h;
    std::memcpy(image, step, bytes);
    st = tarn_model_iterate(m, par, image, period, nullptr, nullptr);
    if (st != TARN_OK)
      return st;
    for (int l = 0; l < n; ++l)
      jac[l * n + j] = (image[l] - base[l]) / h;
  }
  return TARN_OK;
}

} // extern "C"
