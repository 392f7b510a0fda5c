/*
 * Periodic points of a map: x with F^k(x) = x, found from a guess with GSL's
 * scaled hybrid root finder, and the moduli of the eigenvalues of the
 * Jacobian of F^k there (all below 1: a stable cycle), which is the product
 * of the one-step Jacobians along the cycle.
 */
#ifndef ROZUZ_CYCLES_CYCLES_H
#define ROZUZ_CYCLES_CYCLES_H

#include <stdint.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* out = F^period(var); var is left as it was and may alias out.  A period
 * below 1 is refused with TARN_E_ALGORITHM.  Long periods look at the
 * model's interrupt flag every few thousand steps (TARN_E_INTERRUPTED). */
tarn_status tarn_cycles_powf(tarn_model *model, int32_t period, const double *par,
                             const double *var, double *out);

/* jac (n x n, row-major) = forward-difference Jacobian of F^period at var,
 * with the step 2^-26 * max(var_j, 1) along column j.  work holds 3n values:
 * F^period(var), the perturbed point, F^period of the perturbed point. */
tarn_status tarn_cycles_powNumJac(tarn_model *model, int32_t period, const double *par,
                                  const double *var, double *jac, double *work);

/* jac (n x n, row-major) = the Jacobian of F^period at var by the chain rule,
 * J(x_{k-1}) ... J(x_1) J(x_0) along the orbit x_0 = var, x_{i+1} = f(x_i),
 * each J the model's (tarn_model_jacobian: its Jf, else dual numbers, else
 * forward differences).  Unlike differences of F^k it keeps
 * the small moduli of long, strongly unstable cycles.  Entries beyond the
 * range of double become infinite or 0.  A one-step Jacobian with a
 * non-finite entry gives TARN_E_ALGORITHM. */
tarn_status tarn_cycles_powJac(tarn_model *model, int32_t period, const double *par,
                               const double *var, double *jac);

/* out = moduli of the n eigenvalues of the n x n row-major matrix jac, in
 * the order the eigenvalue routine finds them; jac is destroyed.  A matrix
 * with a non-finite entry, or whose eigenvalues are not all found, gives
 * TARN_E_ALGORITHM and leaves out as it was. */
tarn_status tarn_cycles_eigval(double *jac, int32_t n, double *out);

/* Searches F^period(x) = x from the guess var until the sum of |F^period(x)
 * - x| falls below eps or max_iter iterations are made (at least one is).
 * result receives the last iterate, converged or not; eigvals the moduli of
 * the Jacobian of F^period there (tarn_cycles_powJac's, computed without
 * overflow).  A failing model evaluation returns the model's status, with
 * its message in the model's error_message.  A set interrupt flag ends the
 * search with TARN_E_INTERRUPTED, result holding the last iterate. */
tarn_status tarn_cycles_find(tarn_model *model, const double *par, const double *var,
                             int32_t period, double eps, int32_t max_iter, double *result,
                             double *eigvals);

#ifdef __cplusplus
}
#endif

#endif
