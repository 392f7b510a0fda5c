/*
 * Basins of attraction of a map of the plane, fast algorithm: one orbit per
 * unclassified cell, followed until it meets a labelled cell, whose label
 * its whole track inherits.  Cell codes: 0 unclassified, 1 escaping, 2k the
 * cells of the k-th attractor found, 2k + 1 its basin.
 */
#ifndef ROZUZ_BASIN_BASIN_H
#define ROZUZ_BASIN_BASIN_H

#include "../model/model.h"
#include "raster.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_basin {
  tarn_model *model;      /* own clone */
  double *par;            /* own copy, par_len values */
  tarn_raster *raster;
  int transient;
  int attractor_span;
  int cell_count;
  int index;              /* memory index of the next cell to examine */
  double *start_point;
  double *current_point;
  double *track_point;    /* scratch point; retrace repaints the recorded track */
  int attractor_code;     /* even code of the next attractor */
  int basin_code;         /* attractor_code + 1 */
  int first_return;       /* evaluation of the first return onto the track, or -1 */
  int paint_code;
  int *track;             /* memory indices the current orbit has painted */
  int track_len;
  int track_cap;          /* room in track; it grows with the longest orbit */
} tarn_basin;

/* TARN_E_ALGORITHM for arguments the algorithm cannot work with: a model
 * without exactly two state variables, an empty grid or rectangle, a
 * negative transient or an attractor_span below 1 (an orbit that settles
 * would then be followed without end). */
tarn_status tarn_basin_alloc(tarn_model *model, const double *par, double xmin, double xmax,
                             int xres, double ymin, double ymax, int yres, int transient,
                             int attractor_span, tarn_basin **out);
void tarn_basin_free(tarn_basin *basin);
/* Follows one orbit.  A failed evaluation of f, or the model's interrupt
 * flag, ends it with that status: the cells it had painted are unclassified
 * again, and start_point holds the centre of the cell it started from. */
tarn_status tarn_basin_step(tarn_basin *basin);
int tarn_basin_finished(const tarn_basin *basin);

/* Paints start and its next images, count points in all, with code, up to
 * the first that leaves the box [xmin, xmax) x [ymin, ymax) or whose
 * evaluation fails; work receives the orbit. */
void fillRasterTrack(tarn_raster *raster, tarn_model *model, const double *par,
                     const double *start, int count, int code, double *work);

#ifdef __cplusplus
}
#endif

#endif
