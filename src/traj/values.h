/* Internal to the trajectories: owned copies of caller's vectors. */
#ifndef ROZUZ_TRAJ_VALUES_H
#define ROZUZ_TRAJ_VALUES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarn_detail {

/* A malloc'ed copy of n doubles (values may be null: zeros); never null on
 * success, even for n = 0. */
inline double *copy_values(const double *values, int32_t n)
{
  const size_t bytes = n > 0 ? static_cast<size_t>(n) * sizeof(double) : 1;
  auto *out = static_cast<double *>(std::malloc(bytes));
  if (out && n > 0) {
    if (values)
      std::memcpy(out, values, bytes);
    else
      std::memset(out, 0, bytes);
  }
  return out;
}

} // namespace tarn_detail

#endif
