/*
 * Maps made from flows, evaluated behind the model's own f: a model whose
 * operations are those of a map made from a flow (its `flowmap` field
 * holds the map's record) is a map whose f integrates a flow, so that every
 * analysis of maps (trajectories, basins, cycles, exponents, bifurcation
 * diagrams) runs on it unchanged.  The model is a load of the flow's script
 * (its Lua state gives it a generator and a place among the live models)
 * with the map's own variables, names and type; the flow itself is
 * integrated on a clone of its own.  Each kind of map is one constant record
 * of functions: the Poincare map (the next crossing of a plane) and the
 * stroboscopic map (the state one forcing period later).
 */
#ifndef ROZUZ_FLOWMAP_RETURNMAP_H
#define ROZUZ_FLOWMAP_RETURNMAP_H

#include <stdint.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Poincare map of the continuous model `flow` on the plane
 * normal . x = offset: x on the plane goes to the next crossing of the
 * plane, in `direction` (1: normal . x increasing, -1: decreasing, 0: either
 * way), of the flow integrated from x with fixed steps of size step_size of
 * catalogue stepper `stepper`.  The map's variables are the flow's but one,
 * in order: the plane fixes the variable with the largest |coefficient| (the
 * first of them), which the map drops.  An evaluation that finds no
 * crossing within max_time fails with TARN_E_ALGORITHM and says so; one
 * whose state leaves the range of double returns +Inf in every component,
 * as a map's escape; one whose flow fails returns the flow's message.
 * TARN_E_ALGORITHM for a flow of fewer than two variables, not
 * continuous or forced (its return to the plane depends on the time it
 * starts at, so it is no map of the plane), a plane with no finite non-zero coefficient, or a bad step,
 * stepper, direction or max_time; otherwise a failed copy of the flow's
 * script gives its status, with the reason in flow's error_message. */
tarn_status tarn_model_poincare_map(const tarn_model *flow, const double *normal, double offset,
                                    int32_t direction, double step_size, int32_t stepper,
                                    double max_time, tarn_model **out);

/* The same map integrated with error-controlled steps of adaptive method
 * `method` (one that takes one step at a time and has a twin of the first
 * ODE interface, whose steps its Jacobian differentiates) to the
 * tolerances rtol and atol, each evaluation giving up at flow time
 * max_time.  Its Jacobian is the derivative of the steps the evaluation
 * took. */
tarn_status tarn_model_poincare_map_adaptive(const tarn_model *flow, const double *normal,
                                             double offset, int32_t direction, int32_t method,
                                             double rtol, double atol, double max_time,
                                             tarn_model **out);

/* The stroboscopic map of the continuous model `flow`: x goes to the flow's
 * state one period later, integrated from time `phase` to phase + period in
 * `steps` fixed steps of period / steps of catalogue stepper `stepper`.  A
 * forced flow's functions see the time phase + j period / steps at step j:
 * every application starts at `phase`, which is the same map as starting
 * the k-th one at phase + k period when the forcing has that period, and
 * keeps the clock from growing.  The map has the flow's variables and
 * parameters.  A state that leaves the range of double gives +Inf in every
 * component, as a map's escape; a failing flow gives the flow's message.
 * TARN_E_ALGORITHM for a flow that is not continuous or has no variables, a
 * period that is not positive and finite, a phase that is not finite, fewer
 * than one step or a bad stepper; otherwise a failed copy of the flow's
 * script gives its status, with the reason in flow's error_message. */
tarn_status tarn_model_stroboscopic_map(const tarn_model *flow, double period, double phase,
                                        int64_t steps, int32_t stepper, tarn_model **out);

/* The flow time of the last evaluation of a map made from a flow (for a
 * Poincare map the return time, for a stroboscopic map the period); NaN
 * for other models or before the first. */
double tarn_model_flow_time(const tarn_model *m);

/* log |det| of the Jacobian of the last tarn_model_Jf of a map made from a
 * flow, from the trace of the flow's Jacobian along the orbit (Liouville's
 * formula): it keeps a contraction that the Jacobian's own entries lose to
 * rounding (a return that shrinks volumes by e^-40).  NaN for other models,
 * before the first, or when the last failed or escaped. */
double tarn_model_flow_log_det(const tarn_model *m);

#ifdef __cplusplus
}

namespace tarn_detail {

/* One kind of map made from a flow. */
struct flowmap_kind {
  const char *name;
  /* the map at var into out (which may alias var) */
  tarn_status (*apply)(tarn_model *m, const double *par, const double *var, double *out);
  /* its Jacobian at var, from the variational equations of the flow */
  tarn_status (*jacobian)(tarn_model *m, const double *par, const double *var, double *jac);
  /* an independent copy, made from the settings the model holds */
  tarn_status (*copy)(const tarn_model *m, tarn_model **out);
  void (*release)(void *data);
  /* seeds the generators of the flow's clones */
  tarn_status (*seed)(void *data, int seed);
};

} // namespace tarn_detail

struct tarn_flowmap {
  const tarn_detail::flowmap_kind *kind;
  void *data;         /* the kind's own record */
  double flow_time;   /* of the last evaluation */
  double log_det;     /* of the last Jacobian, or NaN */
  double *scratch;    /* 3 * var_len values for the Jacobian */
};

#endif

#endif
