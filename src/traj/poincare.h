/*
 * Poincare sections: the crossings of a hyperplane a.x = c by a flow
 * integrated with fixed steps of a catalogue stepper.  A crossing is found
 * between two steps by the change of sign of the signed distance a.x - c,
 * and located by stepping again from the state before it with a step of its
 * own, whose length a bracketing root finder (Illinois) brings to where the
 * distance is zero: the crossing state is then the stepper's own value at
 * the crossing time, as accurate as any state of the trajectory.
 */
#ifndef ROZUZ_TRAJ_POINCARE_H
#define ROZUZ_TRAJ_POINCARE_H

#include <stdint.h>

#include "traj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The run's code when the state left the range of double (an overflow or
 * a NaN); the stepper's own codes are positive. */
#define TARN_TRAJ_POINCARE_ESCAPED (-1)

typedef struct tarn_traj_poincare {
  tarn_traj_ctrajectory *traj; /* the integration, on its own clone of the model */
  double *normal;              /* var_len coefficients a of the plane a.x = c */
  double offset;               /* c */
  int32_t direction;           /* 1: a.x increasing, -1: decreasing, 0: either way */
  double distance;             /* a.x - c at the current state (0 at a start on the plane) */
  gsl_odeiv_step *refine;      /* the stepper that locates a crossing */
  double *work;                /* the state before a batch, a trial state, its error, a batch */
} tarn_traj_poincare;

/* The flow must be continuous (TARN_E_ALGORITHM otherwise, as for a
 * trajectory); direction must be -1, 0 or 1 (TARN_E_ALGORITHM).  The model is
 * copied, par, var and normal are copied. */
tarn_status tarn_traj_poincare_alloc(const tarn_model *model, const double *par,
                                     const double *var, double step_size,
                                     const gsl_odeiv_step_type *step_type, const double *normal,
                                     double offset, int32_t direction,
                                     tarn_traj_poincare **out);
/* Up to `steps` steps, stopping after the step that gives the
 * max_crossings-th crossing of this call.  Crossing k (from 0) goes to
 * times[k] and to states + k * var_len; *found receives their number and
 * *done the steps taken.  A state on the plane is not itself a crossing: the
 * distance must change sign, from strictly below 0 to 0 or above (upwards),
 * or the mirror of that.  Returns 0; the stepper's code when a step or a
 * located crossing failed (5: the model failed, its message in the clone),
 * the crossings found before it kept; or TARN_TRAJ_POINCARE_ESCAPED when the
 * state left the range of double, the integration stopped there. */
int tarn_traj_poincare_run(tarn_traj_poincare *p, int64_t steps, int64_t max_crossings,
                           double *times, double *states, int64_t *found, int64_t *done);
/* Up to `steps` steps whose crossings are not looked for (a transient). */
int tarn_traj_poincare_skip(tarn_traj_poincare *p, int64_t steps, int64_t *done);
/* The time of the current state: steps taken times the step size. */
double tarn_traj_poincare_time(const tarn_traj_poincare *p);
void tarn_traj_poincare_free(tarn_traj_poincare *p);

#ifdef __cplusplus
}

namespace tarn_detail {

/* a.x - c */
double section_distance(const tarn_traj_poincare *p, const double *x);
/* Starts the integration again at var, time 0, as at creation, with the
 * parameters par; var is taken to lie on the plane when on_plane is set. */
void poincare_restart(tarn_traj_poincare *p, const double *par, const double *var,
                      bool on_plane);

} // namespace tarn_detail
#endif

#endif
