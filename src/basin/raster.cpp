/* The raster grid of the basin pictures. */
#include "raster.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cell.h"

namespace {

// Flips Y because the top row comes first: in a grid 4 wide and 3 high, X = 1, Y = 0 lies at (3 -
// 1 - 0) * 4 + 1 = 9.
int index_of(const tarn_raster *r, int X, int Y) { return (r->yres - 1 - Y) * r->xres + X; }

size_t cell_count(const tarn_raster *r) { return static_cast<size_t>(r->xres) * static_cast<size_t>(r->yres); }

} // namespace

extern "C" {

tarn_status tarn_raster_alloc(double xmin, double xmax, int xres, double ymin, double ymax,
                              int yres, tarn_raster **out)
{
  // Keeping the count within INT_MAX lets every cell index fit an int.
  if (xres < 1 || yres < 1 || static_cast<long long>(xres) * yres > INT_MAX)
    return TARN_E_MEMORY;
  tarn_raster *r = static_cast<tarn_raster *>(std::malloc(sizeof(tarn_raster)));
  if (!r)
    return TARN_E_MEMORY;
  r->data = static_cast<int32_t *>(std::malloc(static_cast<size_t>(xres) * yres * sizeof(int32_t)));
  if (!r->data) {
    std::free(r);
    return TARN_E_MEMORY;
  }
  r->xmin = xmin;
  r->xrange = xmax - xmin;
  r->xstep = r->xrange / xres;
  r->xres = xres;
  r->ymin = ymin;
  r->yrange = ymax - ymin;
  r->ystep = r->yrange / yres;
  r->yres = yres;
  *out = r;
  return TARN_OK;
}

void tarn_raster_free(tarn_raster *r)
{
  if (!r)
    return;
  std::free(r->data);
  std::free(r);
}

void tarn_raster_useCells(tarn_raster *r, int32_t *cells)
{
  // Frees whatever data holds, a borrowed array included, so data must be set to null before a
  // second array is lent.
  std::free(r->data);
  r->data = cells;
}

void tarn_raster_setxy(tarn_raster *r, double x, double y, int value)
{
  r->data[tarn_detail::cell_index(r, x, y)] = value;
}

int tarn_raster_getxy(const tarn_raster *r, double x, double y)
{
  return r->data[tarn_detail::cell_index(r, x, y)];
}

void tarn_raster_setXY(tarn_raster *r, int X, int Y, int value) { r->data[index_of(r, X, Y)] = value; }

int tarn_raster_getXY(const tarn_raster *r, int X, int Y) { return r->data[index_of(r, X, Y)]; }

void tarn_raster_set(tarn_raster *r, int value)
{
  // Each of a cell's four bytes gets the same value: 0 clears the cells and 255 makes them -1, but
  // 1 gives 16843009.
  std::memset(r->data, value & 0xff, cell_count(r) * sizeof(int32_t));
}

int tarn_raster_isXYInsideBounds(const tarn_raster *r, int X, int Y)
{
  return X >= 0 && X < r->xres && Y >= 0 && Y < r->yres;
}

int tarn_raster_isxyInsideBounds(const tarn_raster *r, double x, double y)
{
  // Uses the truncating lookup, so a point less than one cell left of xmin or below ymin counts as
  // inside: with xmin 0 and xstep 1, x = -0.5 falls in column 0.
  return tarn_detail::cell_index(r, x, y) >= 0;
}

} // extern "C"
