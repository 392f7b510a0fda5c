/* Discrete trajectory: the orbit of a start point under the model's map. */
#include <cstdlib>
#include <memory>

#include "traj.h"
#include "values.h"

using tarn_detail::copy_values;

namespace {

// Lets a half-built record clean up after itself when the allocation below returns early.
struct TrajectoryFree {
  void operator()(tarn_traj_trajectory *t) const { tarn_traj_trajectory_free(t); }
};

} // namespace

extern "C" {

tarn_status tarn_traj_trajectory_alloc(const tarn_model *model, const double *par,
                                       const double *var, tarn_traj_trajectory **out)
{
  // Zeroed memory leaves each pointer null until it is filled, so an early return does not free
  // garbage.
  std::unique_ptr<tarn_traj_trajectory, TrajectoryFree> t(
      static_cast<tarn_traj_trajectory *>(std::calloc(1, sizeof(tarn_traj_trajectory))));
  if (!t)
    return TARN_E_MEMORY;
  // The clone comes first because the lengths of both copies are read from it.
  const tarn_status copied = tarn_model_copy(model, &t->model);
  if (copied != TARN_OK)
    return copied;
  t->par = copy_values(par, t->model->par_len);
  t->var = copy_values(var, t->model->var_len);
  // copy_values gives a non-null block even for length 0, so null here means that memory ran out.
  if (!t->par || !t->var)
    return TARN_E_MEMORY;
  t->step = 0;
  *out = t.release();
  return TARN_OK;
}

tarn_status tarn_traj_trajectory_step(tarn_traj_trajectory *traj)
{
  // The state is both argument and result of f, so no second buffer is needed.
  const tarn_status st = tarn_model_f(traj->model, traj->par, traj->var, traj->var);
  // A failed step leaves the clock alone although step still counts it, so the two can differ.
  if (st == TARN_OK && traj->model->forced)
    traj->model->clock += 1;
  /* wraps instead of overflowing after 2^31 steps */
  traj->step = static_cast<int32_t>(static_cast<uint32_t>(traj->step) + 1u);
  return st;
}

void tarn_traj_trajectory_free(tarn_traj_trajectory *traj)
{
  if (!traj)
    return;
  tarn_model_free(traj->model);
  std::free(traj->par);
  std::free(traj->var);
  std::free(traj);
}

} // extern "C"
