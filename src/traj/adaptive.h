/*
 * Error-controlled integration of a flow: GSL's evolve with the standard
 * control on the state (local error below atol + rtol |y| in every
 * component), on a stepper that estimates its error.  The object follows one
 * orbit on its own clone of the model, from one output time to the next; it
 * keeps no history.  Alloc, apply, free, as GSL's objects.
 */
#ifndef ROZUZ_TRAJ_ADAPTIVE_H
#define ROZUZ_TRAJ_ADAPTIVE_H

#include <stdint.h>
#include <gsl/gsl_odeiv.h>
#include <gsl/gsl_odeiv2.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_traj_adaptive {
  tarn_model *model;                     /* own clone */
  double *par;                           /* par_len values */
  double *var;                           /* var_len values, the state at t */
  double t;                              /* the time of var */
  double h;                              /* the next step the control proposes; 0: not chosen yet */
  double rtol, atol;
  int32_t method;                        /* index into tarn_traj_adaptive_methods */
  gsl_odeiv2_driver *driver;             /* owns the stepper, the control and the evolve */
  gsl_odeiv2_system system;              /* params points at this record */
  double *work;                          /* 4 var_len values for forward differences */
  int64_t evaluations;                   /* of f, those of numeric Jacobians included */
  int64_t jacobians;                     /* Jacobians, the script's or by differences */
  int64_t accepted;                      /* steps kept */
  int64_t rejected;                      /* steps tried again with a smaller size */
  int64_t mark;                          /* accepted when the last output time was reached */
  gsl_odeiv2_control guard;              /* rejects non-finite steps, else the driver's control */
  int32_t nonfinite;                     /* the guard rejected a step since it was cleared */
  double mark_time;                      /* the last output time reached, or t0 */
  int64_t max_between;                   /* accepted steps allowed from mark to the next output time; 0: no bound */
  /* explicit methods in LuaJIT: each trial step one entry into the
   * generated stepper, the control in C; -1: GSL's evolve */
  int32_t lua_method;
  int32_t lua_evaluations;               /* of f in one such step */
  int32_t order;                         /* of the error estimate, for the control */
  gsl_odeiv2_step *trial;                /* GSL's steps of the method from a given state; made on first use */
  double *prev;                          /* the state at the start of the last accepted step */
  double prev_t;
  /* method "auto": the explicit method runs until the step size is held
   * down by stability rather than by the error, then auto_target takes over */
  int32_t auto_switch;                   /* 1: watching for stiffness */
  int32_t auto_target;                   /* the implicit method switched to */
  int32_t switch_pending;                /* stiffness seen: switch at the next chance */
  int32_t stiff_streak;                  /* consecutive checks that found the step at the stability limit */
  int64_t next_check;                    /* accepted steps at the next check */
  int64_t check_gap;                     /* accepted steps from one check to the next */
  double window_h;                       /* the longest accepted step since the last check */
  double boundary;                       /* the explicit method's stability limit of h |lambda| on the negative real axis */
  double switched_at;                    /* the time of the switch, NaN: none */
  int64_t first_counts[4];               /* evaluations, Jacobians, accepted, rejected at the switch */
  double *jac;                           /* var_len^2 + 5 var_len values for the checks; made on first use */
} tarn_traj_adaptive;

/* Codes of tarn_traj_adaptive_apply besides 0 (t1 reached) and GSL's own,
 * which lie between -2 and 32. */
enum {
  TARN_ADAPTIVE_BUDGET = 1000, /* max_steps steps taken, t1 not reached yet */
  TARN_ADAPTIVE_FAILED = 1001, /* the model failed: its message is in the clone */
  TARN_ADAPTIVE_NONFINITE = 1002, /* no step that changes t keeps the state finite */
  TARN_ADAPTIVE_TOLERANCE = 1003, /* the tolerance is below the rounding of the state */
  TARN_ADAPTIVE_EXHAUSTED = 1004  /* max_between steps since mark, t1 not reached */
};

/* Copies par and var (the state at time t0); the model is cloned.
 * TARN_E_ALGORITHM, with nothing allocated, unless the model is a flow
 * ("C...") with at least one variable, method is one of the table below and
 * rtol, atol are finite and positive; TARN_E_MEMORY when anything cannot be
 * made; a clone that fails gives tarn_model_copy's status. */
tarn_status tarn_traj_adaptive_alloc(const tarn_model *model, const double *par,
                                     const double *var, double t0, int method, double rtol,
                                     double atol, tarn_traj_adaptive **out);
/* Advances var and t towards t1 (> t, or = t: nothing to do) in at most
 * max_steps accepted steps; t is then exactly t1 when it is reached, and
 * mark (mark_time) the count of accepted steps (and t1).  With max_between
 * set, TARN_ADAPTIVE_EXHAUSTED when that many steps since mark have not
 * reached t1, the clone's error_message saying where they ended; the object
 * may then be applied again with a larger bound.  A step whose state or error estimate
 * is not finite is tried again with a smaller size.  Returns 0 at t1,
 * TARN_ADAPTIVE_BUDGET when the steps ran out first, TARN_ADAPTIVE_FAILED
 * when an evaluation failed, TARN_ADAPTIVE_NONFINITE when no step size
 * resolvable at t keeps the state finite, TARN_ADAPTIVE_TOLERANCE when
 * atol + rtol |y| is below the rounding of a component of the state, or
 * GSL's code when no step size resolvable at t meets the tolerance; var and
 * t then hold the last good state and, but for the model's own failure, the
 * clone's error_message says why.  After a failure the object is not to be
 * applied again. */
int tarn_traj_adaptive_apply(tarn_traj_adaptive *a, double t1, int64_t max_steps);
/* The states at times[first], times[first + 1], ... (increasing, the
 * first not before t) into block, row after row, at most `room` of them and
 * within about max_steps accepted steps; *rows receives their number.
 * Dense output: the steps go on towards the last output time (landed on
 * exactly) without being cut at the others, and the state at an output time
 * within a step is a step of the method from that step's start, as accurate
 * as the steps are.  Codes as tarn_traj_adaptive_apply's (0 also when the
 * steps or the rows ran out); max_between bounds the steps from one output
 * time to the next, the message naming the output time not reached.  For
 * one-step methods only. */
int tarn_traj_adaptive_dense(tarn_traj_adaptive *a, const double *times, int count, int first,
                             int64_t max_steps, double *block, int room, int *rows);
void tarn_traj_adaptive_free(tarn_traj_adaptive *a);
/* Automatic choice: the object (made with an explicit one-step method)
 * estimates the spectral radius of the Jacobian every few steps and, once
 * the step has stayed at the method's stability limit, goes on with the
 * implicit method `target` from the state reached (switched_at; the counts
 * of the explicit part in first_counts).  Models that may draw random
 * numbers or keep values between calls are never checked (a check
 * evaluates f), so their results stay those of the explicit method.  TARN_E_ALGORITHM unless the method is
 * explicit and one-step and the target implicit. */
tarn_status tarn_traj_adaptive_set_auto(tarn_traj_adaptive *a, int target);

#ifdef __cplusplus
}

struct tarn_traj_adaptive_method {
  const char *name;
  /* GSL's types are pointer variables: the table holds their addresses */
  const gsl_odeiv2_step_type *const *type;
  bool implicit; /* solves an equation for the new state (made for stiff systems) */
  bool jacobian; /* uses the Jacobian */
  int order;     /* of the state a step returns; 0: it changes as the method goes */
  bool multistep = false; /* a step builds on the ones before it */
  /* the same step in GSL's first ODE interface, which the variational
   * equations of return maps are integrated with; null: none */
  const gsl_odeiv_step_type *const *twin = nullptr;
};

/* The steppers that estimate their local error, explicit then implicit.
 * "rk4" estimates by step doubling; the multistep methods and the
 * extrapolation of "bsimp" change their order as they go. */
inline constexpr tarn_traj_adaptive_method tarn_traj_adaptive_methods[] = {
  /* name, type, implicit, jacobian, order, multistep, twin */
  {"rk2", &gsl_odeiv2_step_rk2, false, false, 3, false, &gsl_odeiv_step_rk2},     /* Runge-Kutta (2, 3) */
  {"rk4", &gsl_odeiv2_step_rk4, false, false, 4, false, &gsl_odeiv_step_rk4},     /* classical 4th order, step doubling */
  {"rkf45", &gsl_odeiv2_step_rkf45, false, false, 5, false, &gsl_odeiv_step_rkf45}, /* Runge-Kutta-Fehlberg (4, 5) */
  {"rkck", &gsl_odeiv2_step_rkck, false, false, 5, false, &gsl_odeiv_step_rkck},  /* Cash-Karp (4, 5) */
  {"rk8pd", &gsl_odeiv2_step_rk8pd, false, false, 8, false, &gsl_odeiv_step_rk8pd}, /* Prince-Dormand (8, 9) */
  {"msadams", &gsl_odeiv2_step_msadams, false, false, 0, true},  /* Adams, orders 1 to 12 */
  {"rk1imp", &gsl_odeiv2_step_rk1imp, true, true, 1},             /* implicit Euler */
  {"rk2imp", &gsl_odeiv2_step_rk2imp, true, true, 2, false, &gsl_odeiv_step_rk2imp}, /* implicit midpoint */
  {"rk4imp", &gsl_odeiv2_step_rk4imp, true, true, 4, false, &gsl_odeiv_step_rk4imp}, /* implicit Gauss, 4th order */
  {"bsimp", &gsl_odeiv2_step_bsimp, true, true, 0, false, &gsl_odeiv_step_bsimp},  /* Bulirsch-Stoer, Bader-Deuflhard */
  {"msbdf", &gsl_odeiv2_step_msbdf, true, true, 0, true},         /* backward differences, orders 1 to 5 */
};

inline constexpr int tarn_traj_n_adaptive_methods = static_cast<int>(
    sizeof tarn_traj_adaptive_methods / sizeof tarn_traj_adaptive_methods[0]);

namespace tarn_detail {

/* The pieces of tarn_traj_adaptive_apply, for drivers that look at every
 * step (sections), with GSL's error handler off around them.  Begin checks
 * the tolerance and chooses the first step for a run over `span`; step
 * takes one accepted step towards t1 (GSL's control retries rejected
 * ones), or fails with apply's codes, var and t back at the last good
 * state and the reason in the clone. */
int adaptive_begin(tarn_traj_adaptive *a, double span);
int adaptive_step(tarn_traj_adaptive *a, double t1);
/* One step of the method of length h from y0 at t0 into y (and its error
 * estimate into yerr), as the control would take it, for locating a
 * crossing or an output time within an accepted step: 0, 5 when the model
 * failed (its message in the clone), or GSL's code.  Not for multistep
 * methods. */
int adaptive_trial(tarn_traj_adaptive *a, double t0, double h, const double *y0, double *y,
                   double *yerr);

} // namespace tarn_detail
#endif

#endif
