/*
 * The point-to-cell lookup shared by the raster operations and the inner
 * loops of the basin algorithms.  Internal: not part of the public header.
 */
#ifndef ROZUZ_BASIN_CELL_H
#define ROZUZ_BASIN_CELL_H

#include "raster.h"

namespace tarn_detail {

/* The memory index of the cell holding (x, y), or -1 when the point has no
 * cell.  trunc(q) lies in [0, n) exactly when -1 < q < n, so the test is made
 * on the quotient before any conversion: NaN fails both comparisons, and no
 * out-of-range double is ever converted to int. */
inline int cell_index(const tarn_raster *r, double x, double y)
{
  const double qx = (x - r->xmin) / r->xstep;
  const double qy = (y - r->ymin) / r->ystep;
  if (!(qx > -1.0 && qx < r->xres && qy > -1.0 && qy < r->yres))
    return -1;
  const int X = static_cast<int>(qx);
  const int Y = static_cast<int>(qy);
  return (r->yres - 1 - Y) * r->xres + X;
}

/* The memory index of the cell of the basin pictures holding (x, y), or -1
 * when the point lies outside the half-open box [xmin, xmax) x [ymin, ymax).
 * Unlike cell_index, a point less than a cell left of xmin or below ymin is
 * outside: truncation would put it into the first column or row, and an
 * attractor just outside the box would be painted inside. */
inline int grid_cell(const tarn_raster *r, double x, double y)
{
  const double qx = (x - r->xmin) / r->xstep;
  const double qy = (y - r->ymin) / r->ystep;
  if (!(qx >= 0.0 && qx < r->xres && qy >= 0.0 && qy < r->yres))
    return -1;
  const int X = static_cast<int>(qx);
  const int Y = static_cast<int>(qy);
  return (r->yres - 1 - Y) * r->xres + X;
}

/* The centre of the cell at memory index i. */
inline void cell_centre(const tarn_raster *r, int i, double *point)
{
  const int X = i % r->xres;
  const int Y = r->yres - 1 - i / r->xres;
  point[0] = (X + 0.5) * r->xstep + r->xmin;
  point[1] = (Y + 0.5) * r->ystep + r->ymin;
}

} // namespace tarn_detail

#endif
