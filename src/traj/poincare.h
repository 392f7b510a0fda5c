/*
 * Poincare sections: the crossings of a hypersurface s(x) = 0 by a flow
 * integrated with fixed steps of a catalogue stepper.  The surface is a
 * hyperplane a.x = c, the zero of a function of the script, or the zero of
 * one component of the flow's field (the turning points of that variable:
 * its maxima and minima).  A crossing is found between two steps by the
 * change of sign of s, and located by stepping again from the state before
 * it with a step of its own, whose length a bracketing root finder
 * (Illinois) brings to where s is zero: the crossing state is then the
 * stepper's own value at the crossing time, as accurate as any state of the
 * trajectory.
 */
#ifndef ROZUZ_TRAJ_POINCARE_H
#define ROZUZ_TRAJ_POINCARE_H

#include <stdint.h>

#include "traj.h"
#include "adaptive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The run's code when the state left the range of double (an overflow or
 * a NaN); the stepper's own codes are positive. */
#define TARN_TRAJ_POINCARE_ESCAPED (-1)
/* ... and when the section's own evaluation (a function of the script, or
 * the field) failed, its message in the clone. */
#define TARN_TRAJ_POINCARE_SECTION_FAILED (-2)

/* The kinds of section surface. */
enum {
  TARN_SECTION_PLANE = 0,    /* normal . x - offset */
  TARN_SECTION_FUNCTION = 1, /* the script's function `function`, called as f is */
  TARN_SECTION_RATE = 2      /* component `variable` of f: the variable's turning points */
};

typedef struct tarn_traj_section {
  int32_t kind;             /* TARN_SECTION_* */
  const double *normal;     /* a plane: var_len coefficients, and its offset */
  double offset;
  const char *function;     /* a function: the global's name */
  int32_t variable;         /* a rate: the variable, from 0 */
  int32_t direction;        /* 1: s increasing, -1: decreasing, 0: either way */
} tarn_traj_section;

typedef struct tarn_traj_poincare {
  tarn_traj_ctrajectory *traj; /* the integration, on its own clone of the model */
  double *normal;              /* var_len coefficients a of the plane a.x = c */
  double offset;               /* c */
  int32_t direction;           /* 1: a.x increasing, -1: decreasing, 0: either way */
  double distance;             /* a.x - c at the current state (0 at a start on the plane) */
  gsl_odeiv_step *refine;      /* the stepper that locates a crossing */
  double *work;                /* the state before a batch, a trial state, its error, a batch */
  int32_t kind;                /* TARN_SECTION_*; a plane unless made by _alloc_section */
  char *function;              /* TARN_SECTION_FUNCTION: the global's name */
  int32_t variable;            /* TARN_SECTION_RATE: the variable */
  int32_t known;               /* distance holds s at the current state */
  double *field;               /* TARN_SECTION_RATE: var_len values of f */
  /* error-controlled sections (made by _alloc_adaptive; traj is null) */
  tarn_traj_adaptive *flow;    /* the integration, on its own clone of the model */
  double until;                /* the time a run goes to at most (Inf: no end) */
  /* with keep_sizes set, the lengths of the accepted steps since the last
   * restart (a return map differentiates its steps); sizes_len -1: out of
   * memory */
  int32_t keep_sizes;
  double *sizes;
  int64_t sizes_len, sizes_cap;
  /* a step crossed twice when the run had room for one: the second */
  int32_t pending;
  double pending_time;
} tarn_traj_poincare;

/* The flow must be continuous (TARN_E_ALGORITHM otherwise, as for a
 * trajectory); direction must be -1, 0 or 1 (TARN_E_ALGORITHM).  The model is
 * copied, par, var and normal are copied. */
tarn_status tarn_traj_poincare_alloc(const tarn_model *model, const double *par,
                                     const double *var, double step_size,
                                     const gsl_odeiv_step_type *step_type, const double *normal,
                                     double offset, int32_t direction,
                                     tarn_traj_poincare **out);
/* The same for any section; `start_step` is the number of steps at the start
 * state, so that the clock (start_step + k) * step_size after step k can
 * start below 0 and read 0 where a transient ends.  A plane is checked as
 * above; a function needs a name, a rate a variable of the model
 * (TARN_E_ALGORITHM).  The section is first evaluated by the first run or
 * skip, whose failure it then is. */
tarn_status tarn_traj_poincare_alloc_section(const tarn_model *model, const double *par,
                                             const double *var, double step_size,
                                             const gsl_odeiv_step_type *step_type,
                                             const tarn_traj_section *section,
                                             int64_t start_step, tarn_traj_poincare **out);
/* A section of the flow integrated with error-controlled steps of adaptive
 * method `method` (one that takes one step at a time: not a multistep
 * method), from var at time t0, and integrated at most to `until` (which
 * tarn_traj_poincare_set_until changes).  A crossing is located within its
 * accepted step by steps of the method from the state before it, as for
 * fixed steps.  TARN_E_ALGORITHM for what _alloc_section refuses, a
 * multistep method or tolerances that are not positive and finite. */
tarn_status tarn_traj_poincare_alloc_adaptive(const tarn_model *model, const double *par,
                                              const double *var, double t0, int method,
                                              double rtol, double atol,
                                              const tarn_traj_section *section,
                                              tarn_traj_poincare **out);
void tarn_traj_poincare_set_until(tarn_traj_poincare *p, double until);
/* The model the section runs on (its clone). */
tarn_model *tarn_traj_poincare_model(const tarn_traj_poincare *p);
/* The current state. */
const double *tarn_traj_poincare_state(const tarn_traj_poincare *p);

/* Up to `steps` steps, stopping after the step that gives the
 * max_crossings-th crossing of this call.  Crossing k (from 0) goes to
 * times[k] and to states + k * var_len; *found receives their number and
 * *done the steps taken.  A state on the plane is not itself a crossing: the
 * distance must change sign, from strictly below 0 to 0 or above (upwards),
 * or the mirror of that.  Returns 0; the stepper's code when a step or a
 * located crossing failed (5: the model failed, its message in the clone),
 * the crossings found before it kept; or TARN_TRAJ_POINCARE_ESCAPED when the
 * state left the range of double, the integration stopped there; or
 * TARN_TRAJ_POINCARE_SECTION_FAILED. */
int tarn_traj_poincare_run(tarn_traj_poincare *p, int64_t steps, int64_t max_crossings,
                           double *times, double *states, int64_t *found, int64_t *done);
/* Up to `steps` steps whose crossings are not looked for (a transient); an
 * error-controlled section goes to time 0 at most.  For an
 * error-controlled section, the steps of these calls are accepted ones, and
 * the run also stops at `until`.  Its codes are those of fixed steps (5:
 * the model failed, TARN_TRAJ_POINCARE_ESCAPED: no step keeps the state
 * finite) or tarn_traj_adaptive_apply's, with the reason in the clone. */
int tarn_traj_poincare_skip(tarn_traj_poincare *p, int64_t steps, int64_t *done);
/* The time of the current state: the step count (start_step, then one more
 * a step) times the step size. */
double tarn_traj_poincare_time(const tarn_traj_poincare *p);
void tarn_traj_poincare_free(tarn_traj_poincare *p);

#ifdef __cplusplus
}

namespace tarn_detail {

/* a.x - c, of a plane */
double section_distance(const tarn_traj_poincare *p, const double *x);
/* Starts the integration again at var, time 0, as at creation, with the
 * parameters par; var is taken to lie on the plane when on_plane is set.
 * For a plane only; an error-controlled one chooses its first step again. */
void poincare_restart(tarn_traj_poincare *p, const double *par, const double *var,
                      bool on_plane);

} // namespace tarn_detail
#endif

#endif
