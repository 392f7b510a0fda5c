/*
 * Basins of attraction, fast algorithm.  Each unclassified cell starts one
 * orbit; the orbit paints the cells it visits and stops at the first cell
 * labelled by an earlier orbit (it then inherits that label), at escape, or
 * once it has settled onto a new attractor of its own.
 */
#include "basin.h"

#include <cfloat>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "basin_alloc.h"
#include "cell.h"

using tarn_detail::grid_cell;
using tarn_detail::step_map;

namespace {

struct BasinFree {
  void operator()(tarn_basin *b) const { tarn_basin_free(b); }
};

/* Room for the tracks of most orbits; longer ones grow the buffer. */
constexpr int TRACK_START = 1024;

/* Repaints the current orbit's track with code.  Every cell the orbit has
 * visited inside the grid up to the deciding point was either unclassified
 * when it came (and recorded then) or holds one of the orbit's own two codes,
 * which no other orbit uses, so it was recorded earlier: the recorded cells
 * are exactly the cells a re-run of the orbit would paint, without its
 * evaluations.  Each cell is recorded at most once, so cell_count is room
 * enough. */
void retrace(tarn_basin *b, int code)
{
  int32_t *data = b->raster->data;
  for (int k = 0; k < b->track_len; ++k)
    data[b->track[k]] = code;
}

/* Room for one more recorded cell; false when memory runs out. */
bool track_room(tarn_basin *b, int len)
{
  if (len < b->track_cap)
    return true;
  const long long cap = std::min<long long>(2LL * b->track_cap, b->cell_count);
  if (cap <= len)
    return false;
  int *grown = static_cast<int *>(std::realloc(b->track, static_cast<size_t>(cap) * sizeof(int)));
  if (!grown)
    return false;
  b->track = grown;
  b->track_cap = static_cast<int>(cap);
  return true;
}

} // namespace

extern "C" {

tarn_status tarn_basin_alloc(tarn_model *model, const double *par, double xmin, double xmax,
                             int xres, double ymin, double ymax, int yres, int transient,
                             int attractor_span, tarn_basin **out)
{
  if (!tarn_detail::basin_arguments_ok(model, xmin, xmax, xres, ymin, ymax, yres) ||
      transient < 0 || attractor_span < 1)
    return TARN_E_ALGORITHM;
  std::unique_ptr<tarn_basin, BasinFree> b(
    static_cast<tarn_basin *>(std::calloc(1, sizeof(tarn_basin))));
  if (!b)
    return TARN_E_MEMORY;
  tarn_status st = tarn_detail::basin_common_alloc(model, par, xmin, xmax, xres, ymin, ymax,
                                                   yres, &b->model, &b->par, &b->raster);
  if (st != TARN_OK)
    return st;
  b->start_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  b->current_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  b->track_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  b->track_cap = std::min(TRACK_START, xres * yres);
  b->track = static_cast<int *>(std::malloc(static_cast<size_t>(b->track_cap) * sizeof(int)));
  if (!b->start_point || !b->current_point || !b->track_point || !b->track)
    return TARN_E_MEMORY;
  b->transient = transient;
  b->attractor_span = attractor_span;
  b->cell_count = xres * yres;
  b->index = 0;
  b->attractor_code = 2;
  b->basin_code = 3;
  b->first_return = -1;
  b->paint_code = 3;
  *out = b.release();
  return TARN_OK;
}

void tarn_basin_free(tarn_basin *b)
{
  if (!b)
    return;
  tarn_model_free(b->model);
  std::free(b->par);
  tarn_raster_free(b->raster);
  std::free(b->start_point);
  std::free(b->current_point);
  std::free(b->track_point);
  std::free(b->track);
  std::free(b);
}

int tarn_basin_finished(const tarn_basin *b) { return b->index >= b->cell_count; }

tarn_status tarn_basin_step(tarn_basin *b)
{
  tarn_raster *r = b->raster;
  int32_t *data = r->data;
  while (b->index < b->cell_count && data[b->index] != 0)
    ++b->index;
  if (b->index >= b->cell_count)
    return TARN_OK;

  double *start = b->start_point, *p = b->current_point;
  tarn_detail::cell_centre(r, b->index, start);
  p[0] = start[0];
  p[1] = start[1];
  data[b->index] = b->basin_code;
  int *track = b->track;
  int len = 0;
  track[len++] = b->index;

  /* 64-bit counts: transient + span may exceed the int range, and so may the
   * evaluations of a long orbit */
  const long long transient = b->transient, span = b->attractor_span;
  const int basin_code = b->basin_code, attractor_code = b->attractor_code;
  long long first = -1;     /* first return onto the orbit's own track */
  int paint = basin_code;
  int outcome = 0;          /* the code the track takes, or 0 for a new attractor */
  tarn_status st = TARN_OK;
  for (long long n = 1;; ++n) {
    const double before_x = p[0], before_y = p[1];
    st = step_map(b->model, b->par, p);
    if (st != TARN_OK)
      break;
    if (p[0] > DBL_MAX || p[1] > DBL_MAX) {
      outcome = 1;
      break;
    }
    const int i = grid_cell(r, p[0], p[1]);
    if (i < 0) {
      /* Outside on a fixed point of the map, such as (-inf, -inf) for an
       * orbit that has run away: it would still be there after the
       * transient, so it escapes now. */
      if (n >= transient || (p[0] == before_x && p[1] == before_y)) {
        outcome = 1;
        break;
      }
      continue;
    }
    /* A window that met none of the orbit's own cells painted no attractor
     * cell, so none could ever be met: the next window follows at once. */
    if (first >= 0 && paint == basin_code)
      while (n - first >= transient + span)
        first += span;

    const int v = data[i];
    if (v == 0) {
      if (!track_room(b, len)) {
        st = TARN_E_MEMORY;
        break;
      }
      track = b->track;
      data[i] = paint;
      track[len++] = i;
    } else if (v == basin_code) {
      if (first < 0) {
        first = n;
      } else if (n - first >= transient && n - first < transient + span) {
        paint = attractor_code;
        data[i] = attractor_code;
      }
    } else if (v == attractor_code) {
      if (first < 0 || n - first >= transient + span)
        break;
    } else {
      /* 1, or the label of an earlier orbit: its basin code */
      outcome = (v & 1) ? v : v + 1;
      break;
    }
  }
  b->track_len = len;
  b->first_return = first > INT_MAX ? INT_MAX : static_cast<int>(first);
  b->paint_code = paint;
  if (st != TARN_OK) {
    /* nothing of a failed or stopped orbit stays: its cells are
     * unclassified again, and a later step starts it anew */
    retrace(b, 0);
    return st;
  }
  if (outcome) {
    retrace(b, outcome);
  } else {
    b->attractor_code += 2;
    b->basin_code += 2;
  }
  return TARN_OK;
}

void fillRasterTrack(tarn_raster *r, tarn_model *model, const double *par, const double *start,
                     int count, int code, double *work)
{
  tarn_detail::fill_track(r, model, par, start, count, code, work);
}

} // extern "C"

namespace tarn_detail {

tarn_status fill_track(tarn_raster *r, tarn_model *model, const double *par, const double *start,
                       long long count, int code, double *work)
{
  std::memcpy(work, start, static_cast<size_t>(model->var_len) * sizeof(double));
  for (long long k = 0; k < count; ++k) {
    const int i = grid_cell(r, work[0], work[1]);
    if (i < 0)
      return TARN_OK;
    r->data[i] = code;
    const tarn_status st = step_map(model, par, work);
    if (st != TARN_OK)
      return st;
  }
  return TARN_OK;
}

} // namespace tarn_detail
