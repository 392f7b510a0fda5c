/*
 * Trajectories: the orbit of a map, one application of f per step, and the
 * fixed-step integration of a flow with a GSL stepper.  Each trajectory runs
 * on its own clone of the model and keeps no history.
 */
#ifndef ROZUZ_TRAJ_TRAJ_H
#define ROZUZ_TRAJ_TRAJ_H

#include <stdint.h>
#include <gsl/gsl_odeiv.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_traj_trajectory {
  tarn_model *model;  /* own clone */
  double *par;        /* par_len values, fixed at creation */
  double *var;        /* var_len values, the current state */
  int32_t step;       /* steps taken, failed ones included */
} tarn_traj_trajectory;

/* Copies par and var; the model is cloned, not kept.  TARN_E_MEMORY when
 * anything cannot be made; a clone that fails gives tarn_model_copy's
 * status, with the reason in the model's error_message. */
tarn_status tarn_traj_trajectory_alloc(const tarn_model *model, const double *par,
                                       const double *var, tarn_traj_trajectory **out);
/* One application of f in place; the step counts even when f fails. */
tarn_status tarn_traj_trajectory_step(tarn_traj_trajectory *traj);
void tarn_traj_trajectory_free(tarn_traj_trajectory *traj);

typedef struct tarn_traj_ctrajectory {
  tarn_model *model;                    /* own clone */
  double *par;                          /* par_len values */
  double *var;                          /* var_len values, the current state */
  double *yerr;                         /* the stepper's error estimate of the last step */
  double step_size;
  const gsl_odeiv_step_type *step_type; /* GSL's, not owned */
  gsl_odeiv_step *stepper;
  gsl_odeiv_system system;              /* params points at this record */
  int64_t steps;                        /* successful steps: the clock is steps * step_size */
  int32_t lua_method;                   /* the stepper as generated Lua code, or -1: GSL's */
  /* implicit steppers: f at (t, at) when steps == field_step, which the
   * next step evaluates first; the state a step started from */
  double *field, *field_at, *before, *field_next;
  int64_t field_step;
  double origin;    /* the clock at steps == 0: step k starts at origin + k * step_size */
  int32_t borrowed; /* model, par and var are the caller's (opened by flow_driver_open) */
} tarn_traj_ctrajectory;

/* TARN_E_ALGORITHM, with nothing allocated, unless the model's type begins
 * with "C"; TARN_E_MEMORY when anything cannot be made; a clone that fails
 * gives tarn_model_copy's status. */
tarn_status tarn_traj_ctrajectory_alloc(const tarn_model *model, const double *par,
                                        const double *var, double step_size,
                                        const gsl_odeiv_step_type *step_type,
                                        tarn_traj_ctrajectory **out);
/* One fixed step from t = origin + steps * step_size, so that a stepper with a memory
 * of its last step (gear2) sees the steps follow one another.  0 on success,
 * else the stepper's code: 5 when the model failed, with the state left as it
 * was; for an implicit equation left unsolved, or a step of an implicit
 * stepper whose iteration diverged (a state that is not finite, or one where
 * f would move it by far more than the step did), GSL_EMAXITER or
 * GSL_ESING with the state left as it was and the clone's error_message
 * saying so.  The explicit steppers keep whatever states they reach. */
int tarn_traj_ctrajectory_step(tarn_traj_ctrajectory *traj);
/* Up to n steps, stopping at the first that fails; with `states` non-null
 * the state after step k goes to states + k * var_len.  Returns what the
 * failed step returned, or 0; *done receives the number of good steps.  The
 * same states as n single steps, in fewer crossings into Lua. */
int tarn_traj_ctrajectory_run(tarn_traj_ctrajectory *traj, int64_t n, double *states,
                              int64_t *done);
/* The same, with component c of the state after step k going to
 * states[k * ss + c * sv]: (var_len, 1) is the layout above, (1, rows) a
 * column-major matrix of that many rows. */
int tarn_traj_ctrajectory_run_strided(tarn_traj_ctrajectory *traj, int64_t n, double *states,
                                      int64_t ss, int64_t sv, int64_t *done);
void tarn_traj_ctrajectory_free(tarn_traj_ctrajectory *traj);

#ifdef __cplusplus
}
#include "steppers.h"
#endif

#endif
