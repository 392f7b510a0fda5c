/*
 * The explicit Runge-Kutta steppers of the catalogue written as Lua code, for
 * LuaJIT: a whole batch of steps runs inside the model's Lua state, in one
 * protected call, with f called from compiled Lua instead of across the C
 * boundary at every stage.  Each method repeats GSL's arithmetic
 * operation for operation, so the states are the same bits as GSL's, and
 * calls f in the same order; rk4 leaves out the full step that only feeds
 * GSL's error estimate for a script that never draws.  Internal to the
 * trajectories.
 */
#ifndef ROZUZ_TRAJ_LUASTEP_H
#define ROZUZ_TRAJ_LUASTEP_H

#include <stdint.h>

#include <string>

#include <gsl/gsl_odeiv.h>

#include "../model/model.h"

namespace tarn_detail {

/* The Lua method for a stepper type, or -1 when there is none (implicit
 * steppers, Lua 5.1, models too large for one generated function, forced
 * models with a method that has no clock). */
/* Compiles text and loads it again from its dump without line information
 * (so that an error a script raises at level 2 names no position of ours):
 * leaves the dump and above it the function; false, with the stack back at
 * base, when either fails. */
bool load_stripped(lua_State *L, const char *text, size_t len, const char *name, int base);

/* Pushes what generated code takes from the state it runs in: the saved
 * type, select, pcall and error, then the ffi table (loaded if need be);
 * false, with the stack back at base, when one is missing. */
bool push_generated_env(lua_State *L, int base);

int lua_stepper_method(const tarn_model *m, const gsl_odeiv_step_type *type,
                       bool with_error = false);

/* Up to n steps of size h with Lua method `method`, var (and yerr, for a
 * method that estimates its error) advanced in place after each good step;
 * a forced model's step k (from 0) starts at t0 + (k0 + k) * h; with
 * `states` non-null component c of the state after step k goes to
 * states[k * ss + c * sv].  Returns 0, or 5 when an evaluation failed
 * (var then holds the last good state, the message is in the model), or -1
 * when the method cannot run in this state, before anything was evaluated.
 * *done receives the number of good steps. */
int lua_stepper_run(tarn_model *m, int method, const double *par, double h, double t0,
                    int64_t k0, double *var, double *yerr, int64_t n, double *states,
                    int64_t ss, int64_t sv, int64_t *done);

/* The evaluations of f in one step of Lua method `method`. */
int lua_stepper_evaluations(int method);

/* Error-controlled steps of Lua method `method`, up to n trials in one
 * entry into Lua: each trial is a step of length io[0] from the state in
 * `accepted` at time io[1] (a forced model's clock), written to `trial`
 * with its error estimate in `yerr`; then control(io) judges it (io heads
 * the control's own record):
 * 0 accepted (`accepted` now holds the state to go on from, io the next
 * step and its time), 1 tried again with io[0], 2 accepted and done, 3
 * done, 4 a step from the same start again (io[0] its length: a state
 * within the step).  Returns 0 when the control said done or the trials ran
 * out, 5 when an evaluation failed (the message in the model), or -1 when
 * the method cannot run in this state, before anything was evaluated. */
int lua_adaptive_run(tarn_model *m, int method, const double *par, int64_t n,
                     int (*control)(double *), double *trial, double *yerr, double *accepted,
                     double *io);

/* The chunk of the Lua method of the stepper named `name` for np parameters
 * and nv variables (with the clock of a forced model; the error-controlled
 * chunk with `adaptive`), or "" for a stepper without one; for the core
 * suite's syntax check, in either Lua. */
std::string lua_stepper_source(const char *name, int np, int nv, bool forced = false,
                               bool adaptive = false);

/* A forced model's clock in the Lua method of the stepper named `name`: the
 * time of each evaluation of its template, in order, and the line run at
 * the start of each step; null for a method without one. */
const char *lua_stepper_clock(const char *name, const char *const **times, int *count);

} // namespace tarn_detail

#endif
