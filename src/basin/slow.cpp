/*
 * Basins of attraction, slow sampled algorithm.  The search draws start
 * cells from the model clone's script generator, so a seeded basin gives the
 * same picture again.  A settled orbit that meets the cells of several
 * attractors found so far shows them to be one: a chaotic attractor is met
 * a few cells at a time, by one try after another, and would otherwise be
 * split among them.
 */
#include "slow.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <gsl/gsl_rng.h>

#include "../model/rng.h"
#include "basin.h"
#include "basin_alloc.h"
#include "cell.h"

using tarn_detail::grid_cell;
using tarn_detail::step_map;

namespace {

struct SlowFree {
  void operator()(tarn_basin_slow *b) const { tarn_basin_slow_free(b); }
};

/* The attractor an attractor was merged into, after all merges. */
int merged_into(int *merged, int k)
{
  while (merged[k] != k) {
    merged[k] = merged[merged[k]];
    k = merged[k];
  }
  return k;
}

/* Paints count points of the orbit from p, every one inside the box (an
 * attractor may stick out of it), with code; p is left at the last one.
 * The number of cells painted in *painted. */
tarn_status paint_attractor(tarn_basin_slow *b, double *p, long long count, int code,
                            long long *painted)
{
  int32_t *data = b->raster->data;
  *painted = 0;
  for (long long k = 0; k < count; ++k) {
    if (k > 0) {
      const tarn_status st = step_map(b->model, b->par, p);
      if (st != TARN_OK)
        return st;
      if (p[0] > DBL_MAX || p[1] > DBL_MAX)
        return TARN_OK;
    }
    const int i = grid_cell(b->raster, p[0], p[1]);
    if (i >= 0) {
      data[i] = code;
      ++*painted;
    }
  }
  return TARN_OK;
}

} // namespace

extern "C" {

tarn_status tarn_basin_slow_alloc(tarn_model *model, const double *par, double xmin,
                                  double xmax, int xres, double ymin, double ymax, int yres,
                                  int transient, int attractor_span, int tries,
                                  tarn_basin_slow **out)
{
  if (!tarn_detail::basin_arguments_ok(model, xmin, xmax, xres, ymin, ymax, yres) ||
      transient < 0 || attractor_span < 0 || tries < 0 ||
      static_cast<long long>(transient) + attractor_span < 1)
    return TARN_E_ALGORITHM;
  std::unique_ptr<tarn_basin_slow, SlowFree> b(
    static_cast<tarn_basin_slow *>(std::calloc(1, sizeof(tarn_basin_slow))));
  if (!b)
    return TARN_E_MEMORY;
  tarn_status st = tarn_detail::basin_common_alloc(model, par, xmin, xmax, xres, ymin, ymax,
                                                   yres, &b->model, &b->par, &b->raster);
  if (st != TARN_OK)
    return st;
  b->start_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  b->current_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  b->work_point = static_cast<double *>(std::malloc(2 * sizeof(double)));
  const size_t room = tries > 0 ? static_cast<size_t>(tries) : 1;
  b->counters = static_cast<int *>(std::calloc(room, sizeof(int)));
  b->merged = static_cast<int *>(std::calloc(room, sizeof(int)));
  if (!b->start_point || !b->current_point || !b->work_point || !b->counters || !b->merged)
    return TARN_E_MEMORY;
  b->transient = transient;
  b->attractor_span = attractor_span;
  b->tries = tries;
  b->cell_count = xres * yres;
  b->index = 0;
  b->initialized = 0;
  *out = b.release();
  return TARN_OK;
}

void tarn_basin_slow_free(tarn_basin_slow *b)
{
  if (!b)
    return;
  tarn_model_free(b->model);
  std::free(b->par);
  tarn_raster_free(b->raster);
  std::free(b->start_point);
  std::free(b->current_point);
  std::free(b->work_point);
  std::free(b->counters);
  std::free(b->merged);
  std::free(b);
}

int tarn_basin_slow_finished(const tarn_basin_slow *b) { return b->index >= b->cell_count; }

tarn_status tarn_basin_slow_init(tarn_basin_slow *b)
{
  gsl_rng *rng = getGslRngState(b->model->L);
  if (!rng)
    return TARN_E_INCONSISTENT_STATE;
  tarn_raster *r = b->raster;
  int32_t *data = r->data;
  tarn_raster_set(r, 0);
  int *hit = b->counters, *merged = b->merged;
  const long long transient = b->transient, span = b->attractor_span;
  double *p = b->current_point;
  int found = 0;
  tarn_status st = TARN_OK;
  for (int t = 0; t < b->tries && st == TARN_OK; ++t) {
    for (int k = 0; k < found; ++k)
      hit[k] = 0;
    const int c = static_cast<int>(gsl_rng_uniform(rng) * r->xres);
    const int row = static_cast<int>(gsl_rng_uniform(rng) * r->yres);
    b->start_point[0] = (c + 0.5) * r->xstep + r->xmin;
    b->start_point[1] = (row + 0.5) * r->ystep + r->ymin;
    p[0] = b->start_point[0];
    p[1] = b->start_point[1];
    bool escaped = false;
    for (long long n = 1; n <= transient + span; ++n) {
      st = step_map(b->model, b->par, p);
      if (st != TARN_OK)
        break;
      if (p[0] > DBL_MAX || p[1] > DBL_MAX) {
        escaped = true;
        break;
      }
      if (n > transient) {
        const int i = grid_cell(r, p[0], p[1]);
        if (i >= 0 && data[i] >= 2)
          hit[merged_into(merged, (data[i] - 2) / 2)] = 1;
      }
    }
    if (st != TARN_OK || escaped)
      continue;
    /* only attractors that are not merged into another are marked */
    int target = -1;
    for (int k = 0; k < found; ++k) {
      if (!hit[k])
        continue;
      if (target < 0)
        target = k;
      else
        merged[k] = target;
    }
    const bool fresh = target < 0;
    if (fresh) {
      target = found++;
      merged[target] = target;
    }
    long long painted = 0;
    st = paint_attractor(b, p, span, 2 * target + 2, &painted);
    /* an attractor outside the box has no cells to show */
    if (st == TARN_OK && fresh && painted == 0)
      --found;
  }
  if (st != TARN_OK) {
    tarn_raster_set(r, 0);
    return st;
  }
  /* Codes 2, 4, ... for the attractors left after the merges that still
   * have cells (a later one may have painted over all of them), in order. */
  const size_t cells = static_cast<size_t>(b->cell_count);
  for (int k = 0; k < found; ++k)
    hit[k] = 0;
  for (size_t i = 0; i < cells; ++i)
    if (data[i] >= 2)
      hit[merged_into(merged, (data[i] - 2) / 2)] = 1;
  int next = 2;
  for (int k = 0; k < found; ++k)
    if (merged_into(merged, k) == k && hit[k]) {
      hit[k] = next;
      next += 2;
    }
  for (int k = 0; k < found; ++k)
    hit[k] = hit[merged_into(merged, k)];
  for (size_t i = 0; i < cells; ++i)
    if (data[i] >= 2)
      data[i] = hit[(data[i] - 2) / 2];
  b->initialized = 1;
  return TARN_OK;
}

tarn_status tarn_basin_slow_step(tarn_basin_slow *b)
{
  if (b->index >= b->cell_count)
    return TARN_OK;
  if (!b->initialized)
    return tarn_basin_slow_init(b);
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
  const long long transient = b->transient, total = transient + b->attractor_span;
  long long j = 0;
  int code = 1;
  double before_x = NAN, before_y = NAN;
  for (;;) {
    if (p[0] > DBL_MAX || p[1] > DBL_MAX)
      break;
    const int i = grid_cell(r, p[0], p[1]);
    if (i >= 0) {
      const int v = data[i];
      if (v != 0 && (v & 1) == 0) {
        code = v + 1;
        break;
      }
    } else if (j >= transient || (p[0] == before_x && p[1] == before_y)) {
      /* stuck outside on a fixed point of the map: the same end, sooner */
      break;
    }
    before_x = p[0];
    before_y = p[1];
    const tarn_status st = step_map(b->model, b->par, p);
    if (st != TARN_OK)
      return st;
    ++j;
    if (j >= total)
      break;
  }
  return tarn_detail::fill_track(r, b->model, b->par, start, j, code, b->work_point);
}

} // extern "C"
