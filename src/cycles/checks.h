/* Helpers shared by the cycle finder's files.  Internal. */
#ifndef ROZUZ_CYCLES_CHECKS_H
#define ROZUZ_CYCLES_CHECKS_H

#include <stdint.h>

#include <vector>

#include "cycles.h"

namespace tarn_cycles_detail {

/* True (with a message in the model) for a period below 1. */
bool refuse_period(tarn_model *m, int32_t period);

/* Applies f `steps` times to var, in place, looking at the model's interrupt
 * flag between pieces of a few thousand steps: a set flag ends it with
 * TARN_E_INTERRUPTED (var then holds some intermediate state).  Shorter runs
 * are one piece, never looked at. */
tarn_status iterate(tarn_model *m, const double *par, double *var, int64_t steps);

/* The Jacobian of F^period at var by the chain rule, J(x_{k-1}) ... J(x_0)
 * along the orbit x_0 = var, x_{i+1} = f(x_i), with the model's Jf when it
 * has one and forward differences of f otherwise, kept factored as
 * Q R 2^scale: Q orthogonal, R upper triangular (n x n, row-major each).
 * Multiplying the one-step Jacobians out loses the small moduli of an
 * unstable cycle in the rounding of its large ones; R Q, similar to the
 * product, is graded (its rows shrink downwards) and keeps them.  The
 * interrupt flag is looked at before every step; a one-step Jacobian with a
 * non-finite entry gives TARN_E_ALGORITHM with a message. */
struct OrbitJacobian {
  std::vector<double> q, r;
  int64_t scale;
};
tarn_status orbit_jacobian(tarn_model *m, int32_t period, const double *par, const double *var,
                           OrbitJacobian &out);

/* a = b c for n x n row-major matrices; a is neither b nor c. */
void multiply(size_t n, const double *b, const double *c, double *a);

/* 2^e as a factor, clamped to where every finite double over- or underflows. */
int clamp_exponent(int64_t e);

} // namespace tarn_cycles_detail

#endif
