/*
 * The fixed-step flow driver for the library's own analyses: a
 * tarn_traj_ctrajectory record opened on a model, parameters and a state
 * that stay the caller's, advanced by tarn_traj_ctrajectory_run_strided
 * like a trajectory.  Set `origin` and `steps` for the clock of the next
 * step.  Internal to the library.
 */
#ifndef ROZUZ_TRAJ_DRIVER_H
#define ROZUZ_TRAJ_DRIVER_H

#include "traj.h"

namespace tarn_detail {

/* Fills *d (any contents) with par_len values at par and var_len at var
 * borrowed; TARN_E_MEMORY, with nothing kept, when a part cannot be made. */
tarn_status flow_driver_open(tarn_traj_ctrajectory *d, tarn_model *model, double *par,
                             double *var, double step_size, const gsl_odeiv_step_type *step_type);
/* Frees what open made; the model, parameters and state stay. */
void flow_driver_close(tarn_traj_ctrajectory *d);

} // namespace tarn_detail

#endif
