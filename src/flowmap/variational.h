/*
 * The variational equations of a flow: its state x together with the
 * derivative Phi = dx(t) / dx(t0) of the state with respect to the start
 * and the logarithm l of det Phi (Liouville: the integral of the trace of
 * Df, which keeps the volume's contraction when Phi's own determinant is
 * lost to rounding),
 *
 *   x' = f(t, x),   Phi' = Df(t, x) Phi,   l' = tr Df(t, x),
 *
 * integrated as one system with a catalogue stepper.  A Runge-Kutta step
 * of the joint system is the step of x and, for Phi, the derivative of that
 * very step with respect to its start (an implicit step's equation is
 * solved to rounding), so Phi is the derivative of the integration, not an
 * approximation of it.  Df is the flow's Jf, else its automatic Jacobian,
 * else central differences of f (the step cbrt(eps) max(1, |x_j|)), far
 * more accurate than the forward ones of a model's NumJf.
 */
#ifndef ROZUZ_FLOWMAP_VARIATIONAL_H
#define ROZUZ_FLOWMAP_VARIATIONAL_H

#ifdef __cplusplus

#include <stdint.h>

#include <gsl/gsl_odeiv.h>

#include "../model/model.h"

namespace tarn_detail {

struct variational;

/* An integrator of the variational equations of `flow` (continuous; kept,
 * not copied, and its clock set at every evaluation) with steps of `type`.
 * TARN_E_MEMORY when it cannot be made. */
tarn_status variational_alloc(tarn_model *flow, const gsl_odeiv_step_type *type,
                              variational **out);
void variational_free(variational *v);

/* What a run gives: the state (n), Phi (n x n, row-major: phi[i * n + j] =
 * dx_i / dx0_j), log |det Phi|, and with a last step, the derivative of
 * the end state with respect to that step's length (n). */
struct variational_end {
  double *x, *phi, log_det, *dx_dlast;
};

/* From x0 at time t0 with Phi = I: `steps` steps of h, then, when `last` is
 * not 0, one step of length `last` from a stepper started afresh, as a
 * crossing is located.  That step is taken in a time scaled by its length,
 * so that its length is a parameter of the system and its derivative comes
 * out of the step exactly.  On failure the status says what failed and
 * `owner`'s error_message why: the flow's own message (TARN_E_LUA_RUNTIME),
 * an interrupt, or an implicit equation left unsolved (TARN_E_ALGORITHM). */
tarn_status variational_run(variational *v, tarn_model *owner, const double *par,
                            const double *x0, double t0, double h, int64_t steps, double last,
                            variational_end *end);

/* The same with steps of the lengths sizes[0..steps-1] (those an
 * error-controlled run took), the time summed step by step as that run
 * summed it. */
tarn_status variational_run_sizes(variational *v, tarn_model *owner, const double *par,
                                  const double *x0, double t0, const double *sizes,
                                  int64_t steps, double last, variational_end *end);

/* f of the flow at (t, x) into out. */
tarn_status variational_field(variational *v, const double *par, double t, const double *x,
                              double *out);

} // namespace tarn_detail

#endif

#endif
