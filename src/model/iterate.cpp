/* Repeated application of a model's map. */
#include "iterate.h"

#include <cstring>

tarn_status tarn_model_iterate(tarn_model *m, const double *par, double *var, int64_t n,
                               double *states, int64_t *done)
{
  const size_t bytes = static_cast<size_t>(m->var_len) * sizeof(double);
  int64_t k = 0;
  tarn_status st = TARN_OK;
  for (; k < n; ++k) {
    st = tarn_model_f(m, par, var, var);
    if (st != TARN_OK)
      break;
    if (states)
      std::memcpy(states + k * m->var_len, var, bytes);
  }
  if (done)
    *done = k;
  return st;
}
