/*
 * The one loop that applies a model's map many times in a row.  Batched
 * trajectory steps, bifurcation transients and records and the transients of
 * the analyses all go through it, so it is the one place to make fast.
 * The host's batches call it too, through the public header; what is in
 * tarn_detail is the library's own.
 */
#ifndef ROZUZ_MODEL_ITERATE_H
#define ROZUZ_MODEL_ITERATE_H

#include <stdint.h>

#include "model.h"

/* Applies f n times to var, in place.  With `states` non-null, the state
 * after step k (0-based) is also written to states + k * var_len.  Stops at
 * the first failing evaluation and returns its status; *done (when non-null)
 * receives the number of steps that succeeded.  After a failure var holds
 * whatever the failed evaluation left in it; the rows of `states` written so
 * far are the good states.
 *
 * Three ways to run the batch give the same states, statuses, messages,
 * counts and evaluations of f: one protected call per evaluation; one
 * protected C frame for the batch that calls the global f by name each time
 * (Lua 5.1, and models too large for the next one); and, under LuaJIT, a Lua
 * loop generated for the model's sizes at load that calls the global f by
 * name each time, so that LuaJIT compiles the map into the loop. */
tarn_status tarn_model_iterate(tarn_model *model, const double *par, double *var, int64_t n,
                               double *states, int64_t *done);

/* The same, keeping only the steps from `skip` on (0-based), and where the
 * caller's matrix wants them: component c of step k at states + (k - skip) *
 * row_stride + c * col_stride (a column-major matrix with ld rows: row
 * stride 1, column stride ld).  A transient and the states after it in one
 * batch; tarn_model_iterate is skip 0, strides var_len and 1. */
tarn_status tarn_model_iterate_into(tarn_model *model, const double *par, double *var,
                                    int64_t n, int64_t skip, double *states,
                                    int64_t row_stride, int64_t col_stride, int64_t *done);

/* A sweep: many orbits of one map, each from `start` with its own values of
 * one or two parameters, run past a transient of `skip` steps and then for
 * `keep` steps whose states are kept.  Point i sets par[swept[s]] to
 * values[i * nswept + s]; component comps[c] of its kept step j goes to
 * states[i * point_stride + j * row_stride + c * col_stride].  With
 * `seeds`, the model's generator is seeded with seeds[i] before point i
 * runs. */
typedef struct tarn_sweep {
  double *par;            /* the working parameters; the swept ones are written */
  const double *start;    /* var_len values */
  int32_t nswept;         /* 1 or 2 */
  int32_t swept[2];
  const double *values;
  const int32_t *seeds;   /* null: the generator is left alone */
  int64_t skip, keep;
  int32_t ncomp;          /* 1 .. var_len */
  const int32_t *comps;
  double *states;
  int64_t point_stride, row_stride, col_stride;
} tarn_sweep;

/* Runs points first .. first + count - 1 of a sweep, in order, as each
 * would run alone through tarn_model_iterate_into: the same states, bit for
 * bit, and at a failing point the same status and message.  Stops at the
 * first point that fails and returns its status; *done (when non-null)
 * receives the number of points that succeeded before it.  The kept states
 * of a failed point are partly written.  After the call the swept elements
 * of par hold the values of the last point run.
 *
 * Under LuaJIT a map that never draws and is not forced runs in a loop
 * generated for the sweep that carries several points at once (lanes), so
 * that their evaluations overlap; a lane that meets anything but plain
 * numbers hands its group of points back to the one-point path, which
 * says what happened.  Groups start at whole multiples of the lanes
 * (counted from point 0), so a caller that goes on after a failed point
 * with the next one has each point run in lanes at most once. */
tarn_status tarn_model_sweep(tarn_model *model, const tarn_sweep *sweep, int64_t first,
                             int64_t count, int64_t *done);

/* The number of points the sweep loop carries at once for this model
 * (1: one point at a time). */
int tarn_model_sweep_lanes(const tarn_model *model, int32_t nswept);

#ifdef __cplusplus
#include <string>

namespace tarn_detail {

/* Before the script runs: keeps what the generated loop needs (the library's
 * own `type` and `select`; every model script sets the global `type`), and
 * reads the path to use.  Errors here are Lua errors of the load. */
void iterate_prepare(lua_State *L);
/* After the script ran: the generated loop for the model's sizes, or none
 * (Lua 5.1, a model too large, a path forced by the environment). */
void iterate_build(tarn_model *m);
/* The source of that loop (src/lua/iterate_driver.lua filled in), in
 * either Lua, for the core suite's syntax check. */
std::string iterate_driver_source(int npar, int nvar);
/* The source of the sweep loop for K lanes, the swept parameters and the
 * kept components (0-based), for the same check. */
std::string iterate_lanes_source(int npar, int nvar, int lanes, const int *swept, int nswept,
                                 const int *comps, int ncomp);

/* One protected C frame for a whole batch of evaluations of f (Lua 5.1, and
 * whatever the generated code cannot run).  run_frame calls body under one
 * lua_cpcall with the model's recovery point armed and returns the status of
 * a Lua error, a panic or a fault, or else *status, which body sets.  In
 * body, frame_open makes room on the stack and keeps the name "f" at index
 * 1 (a status with tarn_model_f's message when there is no room); then each
 * frame_f is one evaluation of the global f, looked up by name, into out,
 * with the checks and messages of tarn_model_f.  A Lua error in f jumps
 * straight back to run_frame: nothing between may hold a destructor. */
tarn_status run_frame(tarn_model *m, int (*body)(lua_State *), void *ud,
                      const tarn_status *status);
tarn_status frame_open(lua_State *L, tarn_model *m);
tarn_status frame_f(lua_State *L, tarn_model *m, const double *par, const double *var,
                    double *out);

/* The checks of one evaluation's results, at stack indices base + 1 ..
 * base + got, into res (nres values): the messages of a wrong count and of a
 * non-number, and the partial writes of the latter (eval.cpp). */
tarn_status take_results(tarn_model *m, int which, int base, int got, double *res, int nres);

} // namespace tarn_detail
#endif

#endif
