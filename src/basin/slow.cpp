/*
 * Basins of attraction, slow sampled algorithm.  The search draws start
 * cells from the model clone's script generator, so a seeded basin gives the
 * same picture again; hits on known attractors are counted over the first
 * attractor_span evaluations of each try.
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

using tarn_detail::cell_index;

namespace {

struct SlowFree {
  void operator()(tarn_basin_slow *b) const { tarn_basin_slow_free(b); }
};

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
  b->counters = static_cast<int *>(std::calloc(tries > 0 ? static_cast<size_t>(tries) : 1, sizeof(int)));
  if (!b->start_point || !b->current_point || !b->work_point || !b->counters)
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
  const long long span = b->attractor_span, total = b->transient + span;
  int found = 0;
  for (int t = 0; t < b->tries; ++t) {
    /* only the counters of attractors found so far can be hit */
    for (int k = 0; k < found; ++k)
      b->counters[k] = 0;
    const int c = static_cast<int>(gsl_rng_uniform(rng) * r->xres);
    const int row = static_cast<int>(gsl_rng_uniform(rng) * r->yres);
    double p[2] = {(c + 0.5) * r->xstep + r->xmin, (row + 0.5) * r->ystep + r->ymin};
    bool escaped = false;
    for (long long n = 1; n <= total; ++n) {
      tarn_model_f(b->model, b->par, p, p);
      if (p[0] > DBL_MAX || p[1] > DBL_MAX) {
        escaped = true;
        break;
      }
      if (n <= span) {
        const int i = cell_index(r, p[0], p[1]);
        if (i >= 0 && data[i] >= 2)
          ++b->counters[(data[i] - 2) / 2];
      }
    }
    if (escaped)
      continue;
    bool known = false;
    for (int k = 0; k < found && !known; ++k)
      known = b->counters[k] > 0.1 * static_cast<double>(span);
    if (known)
      continue;
    fillRasterTrack(r, b->model, b->par, p, b->attractor_span, 2 * found + 2, b->work_point);
    ++found;
  }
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
    const int i = cell_index(r, p[0], p[1]);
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
    tarn_model_f(b->model, b->par, p, p);
    ++j;
    if (j >= total)
      break;
  }
  const int count = j < INT_MAX ? static_cast<int>(j) : INT_MAX;
  fillRasterTrack(r, b->model, b->par, start, count, code, b->work_point);
  return TARN_OK;
}

} // extern "C"
