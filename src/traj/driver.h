/*
 * The fixed-step flow driver for the library's own analyses: a
 * tarn_traj_ctrajectory record opened on a model, parameters and a state
 * that stay the caller's, advanced by tarn_traj_ctrajectory_run_strided
 * like a trajectory.  Set `origin` and `steps` for the clock of the next
 * step.  A set interrupt flag of the model ends a run, as a request does.
 * Internal to the library.
 */
#ifndef ROZUZ_TRAJ_DRIVER_H
#define ROZUZ_TRAJ_DRIVER_H

#include "traj.h"

namespace tarn_detail {

/* Fills *d (any contents) with par_len values at par and var_len at var
 * borrowed; TARN_E_MEMORY, with nothing kept, when a part cannot be made. */
tarn_status flow_driver_open(tarn_traj_ctrajectory *d, tarn_model *model, double *par,
                             double *var, double step_size, const gsl_odeiv_step_type *step_type);
/* The driver on a system of the caller's (the state with a tangent frame,
 * say) of system->dimension values at var: GSL's stepper on it, the clock
 * passed to its function, no generated code. */
tarn_status flow_driver_open_system(tarn_traj_ctrajectory *d, tarn_model *model, double *par,
                                    double *var, double step_size,
                                    const gsl_odeiv_step_type *step_type,
                                    const gsl_odeiv_system *system);
/* Frees what open made; the model, parameters and state stay. */
void flow_driver_close(tarn_traj_ctrajectory *d);

} // namespace tarn_detail

#endif
