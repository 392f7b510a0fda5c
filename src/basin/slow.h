/*
 * Basins of attraction of a map of the plane, slow sampled algorithm: a
 * search follows the orbits of randomly drawn cells and paints the
 * attractors it finds; then every cell's orbit is followed until it reaches
 * an attractor cell, escapes, or runs out of evaluations.  Cell codes as for
 * the fast algorithm (1 also stands for undecided).
 */
#ifndef ROZUZ_BASIN_SLOW_H
#define ROZUZ_BASIN_SLOW_H

#include "../model/model.h"
#include "raster.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_basin_slow {
  tarn_model *model;      /* own clone; its script generator drives the search */
  double *par;
  tarn_raster *raster;
  int transient;
  int attractor_span;
  int tries;
  int cell_count;
  int index;
  double *start_point;
  double *current_point;
  double *work_point;
  int *counters;          /* tries hit marks of the search, one per attractor */
  int initialized;
  int *merged;            /* tries entries: the attractor each one was merged into */
} tarn_basin_slow;

/* TARN_E_ALGORITHM for a model without exactly two state variables, an
 * empty grid or rectangle, negative counts, or transient + attractor_span
 * below 1 (no cell would ever be classified). */
tarn_status tarn_basin_slow_alloc(tarn_model *model, const double *par, double xmin,
                                  double xmax, int xres, double ymin, double ymax, int yres,
                                  int transient, int attractor_span, int tries,
                                  tarn_basin_slow **out);
void tarn_basin_slow_free(tarn_basin_slow *basin);
/* The attractor search; the first step runs it.  Each try settles for
 * transient evaluations, then watches attractor_span more: the attractors
 * whose cells it meets there are one attractor with it and are merged, and
 * the next attractor_span points of its orbit are painted with that
 * attractor's code (a new one when it met none).  When the search is over
 * the codes are 2, 4, ... in the order the attractors were found.
 *
 * A failed evaluation of f, or the model's interrupt flag, ends the search
 * or the step with that status and leaves nothing of it behind: the picture
 * is cleared (the search) or unchanged (a step), and start_point holds the
 * centre of the cell whose orbit was being followed. */
tarn_status tarn_basin_slow_init(tarn_basin_slow *basin);
tarn_status tarn_basin_slow_step(tarn_basin_slow *basin);
int tarn_basin_slow_finished(const tarn_basin_slow *basin);

#ifdef __cplusplus
}
#endif

#endif
