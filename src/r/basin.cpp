/* R entry points for basins of attraction: the fast algorithm (rozuz_basin_*)
 * and the slow sampled one (rozuz_basin_slow_*). */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "handles.h"

namespace {

/* Everything both allocs read, checked before the core sees any of it. */
struct Request {
  tarn_model *model;
  const double *par;
  double xmin, xmax;
  int xres;
  double ymin, ymax;
  int yres;
  int transient, attractor_span;
};

Request read_request(SEXP model, SEXP par, SEXP xmin, SEXP xmax, SEXP xres, SEXP ymin,
                     SEXP ymax, SEXP yres, SEXP transient, SEXP attractor_span, int min_span)
{
  Request q;
  q.model = model_from_handle(model);
  if (q.model->var_len != 2)
    Rf_error("'model' must have exactly two state variables, not %d", q.model->var_len);
  q.par = double_vector(par, q.model->par_len, "par", "parameter values");
  q.xmin = real_scalar(xmin, "xmin", true);
  q.xmax = real_scalar(xmax, "xmax", true);
  q.ymin = real_scalar(ymin, "ymin", true);
  q.ymax = real_scalar(ymax, "ymax", true);
  if (!(q.xmax > q.xmin) || !std::isfinite(q.xmax - q.xmin))
    Rf_error("'xmax' (%g) must be greater than 'xmin' (%g), by a finite width", q.xmax, q.xmin);
  if (!(q.ymax > q.ymin) || !std::isfinite(q.ymax - q.ymin))
    Rf_error("'ymax' (%g) must be greater than 'ymin' (%g), by a finite height", q.ymax, q.ymin);
  q.xres = count_scalar(xres, "xres", 1);
  q.yres = count_scalar(yres, "yres", 1);
  if (static_cast<long long>(q.xres) * q.yres > INT_MAX)
    Rf_error("a grid of %d x %d cells has more cells than an R integer matrix holds", q.xres,
             q.yres);
  q.transient = count_scalar(transient, "transient", 0);
  q.attractor_span = count_scalar(attractor_span, "attractor_span", min_span);
  return q;
}

tarn_basin *fast_from(SEXP h) { return static_cast<tarn_basin *>(handle_address(h, HandleKind::Basin, "basin")); }

tarn_basin_slow *slow_from(SEXP h)
{
  return static_cast<tarn_basin_slow *>(handle_address(h, HandleKind::BasinSlow, "basin"));
}

/* The picture of a basin lives in an R integer vector, the handle's
 * protected value, from alloc on: takeCells then hands it to R without a
 * copy, so a finished basin() needs the memory of one picture, not two.
 * The raster only borrows it. */
template <class B>
void release_basin(SEXP handle, B *b, void (*free)(B *))
{
  SEXP cells = R_ExternalPtrProtected(handle);
  if (b->raster && TYPEOF(cells) == INTSXP && INTEGER(cells) == b->raster->data)
    b->raster->data = nullptr;
  free(b);
}

template <HandleKind Kind, class B, void (*Free)(B *)>
void finalize_basin(SEXP handle)
{
  B *b = static_cast<B *>(handle_address_or_null(handle, Kind));
  if (!b)
    return;
  R_ClearExternalPtr(handle);
  release_basin(handle, b, Free);
}

constexpr R_CFinalizer_t finalize_fast = finalize_basin<HandleKind::Basin, tarn_basin, tarn_basin_free>;
constexpr R_CFinalizer_t finalize_slow =
    finalize_basin<HandleKind::BasinSlow, tarn_basin_slow, tarn_basin_slow_free>;

/* After the core alloc: the raster moves into an R vector of its own,
 * cleared.  The core's array is freed before the vector is written, so the
 * two are never both in memory. */
void lend_cells(SEXP handle, tarn_raster *r)
{
  SEXP cells = Rf_protect(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(r->xres) * r->yres));
  R_SetExternalPtrProtected(handle, cells);
  tarn_raster_useCells(r, INTEGER(cells));
  tarn_raster_set(r, 0);
  Rf_unprotect(1);
}

/* The finished picture in basin()'s orientation, column 1 the bottom row,
 * turned in place; the basin is released. */
template <HandleKind Kind, class B, void (*Free)(B *)>
SEXP take_cells(SEXP handle, B *b)
{
  const tarn_raster *r = b->raster;
  SEXP cells = R_ExternalPtrProtected(handle);
  if (TYPEOF(cells) != INTSXP || INTEGER(cells) != r->data)
    Rf_error("'basin' holds no picture of its own to take");
  Rf_protect(cells);
  SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = r->xres;
  INTEGER(dim)[1] = r->yres;
  Rf_setAttrib(cells, R_DimSymbol, dim);
  /* no R allocation from here on: nothing can stop the hand-over midway */
  int *top = INTEGER(cells), *bottom = top + static_cast<size_t>(r->yres - 1) * r->xres;
  for (; top < bottom; top += r->xres, bottom -= r->xres)
    std::swap_ranges(top, top + r->xres, bottom);
  R_ClearExternalPtr(handle);
  release_basin(handle, b, Free);
  R_SetExternalPtrProtected(handle, R_NilValue);
  Rf_unprotect(2);
  return cells;
}

SEXP picture(const tarn_raster *r)
{
  SEXP out = Rf_allocMatrix(INTSXP, r->xres, r->yres);
  std::memcpy(INTEGER(out), r->data, static_cast<size_t>(r->xres) * r->yres * sizeof(int));
  return out;
}

/* A step that failed: the script's message and the cell whose orbit it was
 * following (the core leaves that cell's centre in start_point), as
 * cells[i, j] of basin()'s picture, whose column 1 is the bottom row.  An
 * interrupt and a lack of memory have no script message. */
template <class B>
[[noreturn]] void raise_step(const B *b, tarn_status st)
{
  /* a map made from a flow says why it failed (no crossing within its budget) */
  if (st == TARN_E_INTERRUPTED || st == TARN_E_MEMORY ||
      (st == TARN_E_ALGORITHM && !b->model->error_message[0]))
    raise_status(st);
  const tarn_raster *r = b->raster;
  const double x = b->start_point[0], y = b->start_point[1];
  const int X = static_cast<int>((x - r->xmin) / r->xstep);
  const int Y = static_cast<int>((y - r->ymin) / r->ystep);
  char message[TARN_ERROR_MESSAGE_SIZE + 160];
  std::snprintf(message, sizeof message,
                "%s\nf failed on the orbit from the cell centred at (%.17g, %.17g), "
                "cells[%d, %d] of the picture",
                b->model->error_message, x, y, X + 1, Y + 1);
  Failure f = status_failure(st, message);
  f.script_text = b->model->error_message;
  f.cell[0] = X + 1;
  f.cell[1] = Y + 1;
  f.point = b->start_point;
  f.point_len = 2;
  raise_failure(f);
}

/* Up to max_steps steps in one call.  Nothing of C++ is alive here when R
 * jumps out with an interrupt. */
template <class B>
SEXP run(B *b, SEXP max_steps, tarn_status (*step)(B *), int (*finished)(const B *))
{
  const int n = count_scalar(max_steps, "max_steps", 0);
  /* A Ctrl-C during the last batch is taken here, between two orbits: R's
   * own loop looks for one only every thousand rounds. */
  R_CheckUserInterrupt();
  tarn_status st = TARN_OK;
  for (int k = 0; k < n && st == TARN_OK && !finished(b); ++k)
    st = step(b);
  if (st != TARN_OK)
    raise_step(b, st);
  return Rf_ScalarLogical(finished(b));
}

/* The model's copy says why it failed to load or differs; other failures
 * are the status alone. */
[[noreturn]] void raise_alloc_status(tarn_status st, const tarn_model *m)
{
  if (st == TARN_E_MALFORMED_MODEL || st == TARN_E_INCONSISTENT_STATE || st == TARN_E_LUA_SYNTAX)
    raise_status(st, m->error_message);
  raise_status(st);
}

} // namespace

extern "C" {

SEXP rozuz_basin_alloc(SEXP model, SEXP par, SEXP xmin, SEXP xmax, SEXP xres, SEXP ymin,
                       SEXP ymax, SEXP yres, SEXP transient, SEXP attractor_span)
{
  /* With 0 an orbit that settles would be followed without end. */
  const Request q = read_request(model, par, xmin, xmax, xres, ymin, ymax, yres, transient,
                                 attractor_span, 1);
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::Basin, finalize_fast, R_NilValue));
  tarn_basin *b = nullptr;
  tarn_status st = tarn_basin_alloc(q.model, q.par, q.xmin, q.xmax, q.xres, q.ymin, q.ymax,
                                    q.yres, q.transient, q.attractor_span, &b);
  if (st != TARN_OK) {
    Rf_unprotect(1);
    raise_alloc_status(st, q.model);
  }
  R_SetExternalPtrAddr(handle, b);
  lend_cells(handle, b->raster);
  Rf_unprotect(1);
  return handle;
}

SEXP rozuz_basin_free(SEXP handle)
{
  return free_handle(handle, HandleKind::Basin, "basin", finalize_fast);
}

SEXP rozuz_basin_step(SEXP handle)
{
  tarn_basin *b = fast_from(handle);
  tarn_status st = tarn_basin_step(b);
  if (st != TARN_OK)
    raise_step(b, st);
  return R_NilValue;
}

SEXP rozuz_basin_finished(SEXP handle) { return Rf_ScalarInteger(tarn_basin_finished(fast_from(handle))); }

SEXP rozuz_basin_getData(SEXP handle) { return picture(fast_from(handle)->raster); }

SEXP rozuz_basin_run(SEXP handle, SEXP max_steps)
{
  return run(fast_from(handle), max_steps, tarn_basin_step, tarn_basin_finished);
}

SEXP rozuz_basin_progress(SEXP handle) { return Rf_ScalarInteger(fast_from(handle)->index); }

SEXP rozuz_basin_slow_alloc(SEXP model, SEXP par, SEXP xmin, SEXP xmax, SEXP xres, SEXP ymin,
                            SEXP ymax, SEXP yres, SEXP transient, SEXP attractor_span,
                            SEXP tries)
{
  const Request q = read_request(model, par, xmin, xmax, xres, ymin, ymax, yres, transient,
                                 attractor_span, 0);
  const int t = count_scalar(tries, "tries", 0);
  /* Otherwise no orbit is ever followed and no cell classified. */
  if (static_cast<long long>(q.transient) + q.attractor_span < 1)
    Rf_error("'transient' + 'attractor_span' must be at least 1");
  SEXP handle = Rf_protect(make_handle(nullptr, HandleKind::BasinSlow, finalize_slow, R_NilValue));
  tarn_basin_slow *b = nullptr;
  tarn_status st = tarn_basin_slow_alloc(q.model, q.par, q.xmin, q.xmax, q.xres, q.ymin, q.ymax,
                                         q.yres, q.transient, q.attractor_span, t, &b);
  if (st != TARN_OK) {
    Rf_unprotect(1);
    raise_alloc_status(st, q.model);
  }
  R_SetExternalPtrAddr(handle, b);
  lend_cells(handle, b->raster);
  Rf_unprotect(1);
  return handle;
}

SEXP rozuz_basin_slow_free(SEXP handle)
{
  return free_handle(handle, HandleKind::BasinSlow, "basin", finalize_slow);
}

SEXP rozuz_basin_slow_step(SEXP handle)
{
  tarn_basin_slow *b = slow_from(handle);
  tarn_status st = tarn_basin_slow_step(b);
  if (st != TARN_OK)
    raise_step(b, st);
  return R_NilValue;
}

SEXP rozuz_basin_slow_finished(SEXP handle)
{
  return Rf_ScalarInteger(tarn_basin_slow_finished(slow_from(handle)));
}

SEXP rozuz_basin_slow_getData(SEXP handle) { return picture(slow_from(handle)->raster); }

SEXP rozuz_basin_setGslRngSeed(SEXP handle, SEXP seed)
{
  tarn_model_setGslRngSeed(fast_from(handle)->model, int_scalar(seed, "seed"));
  return R_NilValue;
}

SEXP rozuz_basin_slow_setGslRngSeed(SEXP handle, SEXP seed)
{
  tarn_basin_slow *b = slow_from(handle);
  tarn_model_setGslRngSeed(b->model, int_scalar(seed, "seed"));
  return R_NilValue;
}

SEXP rozuz_basin_slow_run(SEXP handle, SEXP max_steps)
{
  return run(slow_from(handle), max_steps, tarn_basin_slow_step, tarn_basin_slow_finished);
}

SEXP rozuz_basin_slow_progress(SEXP handle) { return Rf_ScalarInteger(slow_from(handle)->index); }

SEXP rozuz_basin_takeCells(SEXP handle)
{
  return take_cells<HandleKind::Basin, tarn_basin, tarn_basin_free>(handle, fast_from(handle));
}

SEXP rozuz_basin_slow_takeCells(SEXP handle)
{
  return take_cells<HandleKind::BasinSlow, tarn_basin_slow, tarn_basin_slow_free>(
    handle, slow_from(handle));
}

} // extern "C"
