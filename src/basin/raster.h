/*
 * A rectangle of the plane cut into xres x yres cells of one int each: the
 * picture the basin algorithms paint.  Lower-case xy operations take plane
 * coordinates, upper-case XY ones cell indices (X from the left, Y from the
 * bottom, both from 0).  Memory holds the top row first.
 */
#ifndef ROZUZ_BASIN_RASTER_H
#define ROZUZ_BASIN_RASTER_H

#include <stdint.h>

#include "../model/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_raster {
  int32_t *data;   /* xres * yres cells, top row first */
  double xmin;
  double xrange;
  double xstep;
  int xres;
  double ymin;
  double yrange;
  double ystep;
  int yres;
} tarn_raster;

/* The cells are left uninitialised.  A grid of no cells, or of more than
 * INT_MAX, cannot be made: TARN_E_MEMORY. */
tarn_status tarn_raster_alloc(double xmin, double xmax, int xres, double ymin, double ymax,
                              int yres, tarn_raster **out);
/* Frees the cell array, if there is one (data not null), and the record. */
void tarn_raster_free(tarn_raster *raster);
/* Makes the raster keep its cells in `cells` (xres * yres ints, which keep
 * the values they hold) and frees its own array.  The caller owns `cells`,
 * keeps them for as long as the raster uses them, and sets data to null
 * before the raster is freed.  A host lends the raster its own memory this
 * way, so that the finished picture needs no copy. */
void tarn_raster_useCells(tarn_raster *raster, int32_t *cells);

/* The set and get operations expect a cell inside the grid. */
void tarn_raster_setxy(tarn_raster *raster, double x, double y, int value);
int tarn_raster_getxy(const tarn_raster *raster, double x, double y);
void tarn_raster_setXY(tarn_raster *raster, int X, int Y, int value);
int tarn_raster_getXY(const tarn_raster *raster, int X, int Y);
/* A byte fill with the low 8 bits of value. */
void tarn_raster_set(tarn_raster *raster, int value);
int tarn_raster_isXYInsideBounds(const tarn_raster *raster, int X, int Y);
/* NaN, infinities and points beyond the int range are outside. */
int tarn_raster_isxyInsideBounds(const tarn_raster *raster, double x, double y);

#ifdef __cplusplus
}
#endif

#endif
