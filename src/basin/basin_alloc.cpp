/*
 * Vets the arguments of a new basin, then builds its parameter copy, model clone and zeroed raster
 * in that order, the first failure ending the sequence with its status.
 */
#include "basin_alloc.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarn_detail {

bool basin_arguments_ok(const tarn_model *model, double xmin, double xmax, int xres,
                        double ymin, double ymax, int yres)
{
  const double xrange = xmax - xmin, yrange = ymax - ymin;
  // The ranges are tested as well as the corners because finite corners can overflow: -1e308 to
  // 1e308 gives an infinite range. The cell count is multiplied in long long, so an oversized grid
  // is rejected rather than wrapped.
  return model && model->var_len == 2 && xres >= 1 && yres >= 1 &&
         static_cast<long long>(xres) * yres <= INT_MAX && std::isfinite(xmin) &&
         std::isfinite(ymin) && std::isfinite(xrange) && std::isfinite(yrange) && xrange > 0 &&
         yrange > 0;
}

tarn_status basin_common_alloc(const tarn_model *model, const double *par, double xmin,
                               double xmax, int xres, double ymin, double ymax, int yres,
                               tarn_model **clone, double **par_copy, tarn_raster **raster)
{
  const size_t npar = model->par_len > 0 ? static_cast<size_t>(model->par_len) : 0;
  *par_copy = static_cast<double *>(std::malloc((npar ? npar : 1) * sizeof(double)));
  if (!*par_copy)
    return TARN_E_MEMORY;
  // With no parameters par is not read, so it may be null.
  if (npar)
    std::memcpy(*par_copy, par, npar * sizeof(double));
  const tarn_status copied = tarn_model_copy(model, clone);
  if (copied != TARN_OK)
    return copied;
  tarn_status st = tarn_raster_alloc(xmin, xmax, xres, ymin, ymax, yres, raster);
  if (st != TARN_OK)
    return st;
  tarn_raster_set(*raster, 0);
  return TARN_OK;
}

} // namespace tarn_detail
