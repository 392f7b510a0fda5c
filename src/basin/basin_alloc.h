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

/* fillRasterTrack with the status of the evaluation that stopped it, and
 * the model's interrupt flag polled: TARN_OK when the count ran out or the
 * orbit left the box. */
tarn_status fill_track(tarn_raster *raster, tarn_model *model, const double *par,
                       const double *start, long long count, int code, double *work);

/* One evaluation of f in place, with its status; the model's interrupt
 * flag is read after every one (a load beside a call into Lua), so an
 * expensive script is stopped as soon as a cheap one. */
inline tarn_status step_map(tarn_model *model, const double *par, double *p)
{
  const tarn_status st = tarn_model_f(model, par, p, p);
  if (st != TARN_OK)
    return st;
  return model->interrupt ? TARN_E_INTERRUPTED : TARN_OK;
}

} // namespace tarn_detail

#endif
