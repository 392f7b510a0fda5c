/* What the fast and the slow basin share when they are made.  Internal. */
#ifndef ROZUZ_BASIN_BASIN_ALLOC_H
#define ROZUZ_BASIN_BASIN_ALLOC_H

#include "../model/model.h"
#include "raster.h"

namespace tarn_detail {

/* A two-variable model and a grid of at least one cell over a finite,
 * non-empty rectangle. */
bool basin_arguments_ok(const tarn_model *model, double xmin, double xmax, int xres,
                        double ymin, double ymax, int yres);

/* The model's clone, a copy of its par_len parameters and a cleared raster,
 * stored into the three fields as they are made, so that the caller's free
 * releases whatever was made when a later one fails. */
tarn_status basin_common_alloc(const tarn_model *model, const double *par, double xmin,
                               double xmax, int xres, double ymin, double ymax, int yres,
                               tarn_model **clone, double **par_copy, tarn_raster **raster);

} // namespace tarn_detail

#endif
