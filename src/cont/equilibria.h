/*
 * Equilibria of a flow (f(x) = 0) and fixed points of a map's k-th iterate
 * (F^k(x) = x) by Newton's method with a backtracking line search, and their
 * linearisation: the Jacobian there, its eigenvalues and stability type.
 * Period 0 asks for f(x) = 0, a period k >= 1 for F^k(x) - x = 0.  The
 * Jacobian of f is the model's own choice (tarn_model_jacobian: its Jf,
 * else dual numbers, else differences); that of F^k the chain rule along
 * the orbit (tarn_cycles_powJac).
 */
#ifndef ROZUZ_CONT_EQUILIBRIA_H
#define ROZUZ_CONT_EQUILIBRIA_H

#include <stdint.h>

#include "../model/model.h"
#include "stability.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t converged;  /* 1 when the residual met the tolerance */
  int32_t iterations; /* Newton steps taken */
  double residual;    /* sum of |g| at the point handed back */
} tarn_cont_newton_info;

/* out = f(x) (period 0) or F^period(x) - x; x may not alias out. */
tarn_status tarn_cont_residual(tarn_model *model, const double *par, const double *x,
                               int32_t period, double *out);

/* jac (n x n, row-major) = the Jacobian of f (period 0) or of F^period at
 * x; *method (when not NULL) the TARN_JACOBIAN_* taken. */
tarn_status tarn_cont_jacobian(tarn_model *model, const double *par, const double *x,
                               int32_t period, double *jac, int32_t *method);

/* Newton's method from x (overwritten with the last iterate) until the sum
 * of |g| is at most tol, then one more step kept when it lowers the sum.
 * Each step is halved up to 30 times until the sum falls; a singular or
 * non-finite Jacobian, a residual that will not fall, a non-finite residual
 * or max_iter steps end the search unconverged with TARN_OK.  A failing
 * evaluation returns its status (message in the model); a set interrupt
 * flag TARN_E_INTERRUPTED.  A negative period or max_iter, or a tolerance
 * that is negative or not finite, gives TARN_E_ALGORITHM. */
tarn_status tarn_cont_newton(tarn_model *model, const double *par, double *x, int32_t period,
                             double tol, int32_t max_iter, tarn_cont_newton_info *info);

/* The eigenvalues (re, im: n values each, in decreasing real part for
 * period 0 and decreasing modulus for maps) of the Jacobian at x and the
 * stability type they give with boundary tolerance tol (see stability.h);
 * jac (n x n row-major, may be NULL) receives the Jacobian. */
tarn_status tarn_cont_linearise(tarn_model *model, const double *par, const double *x,
                                int32_t period, double tol, double *jac, double *re, double *im,
                                tarn_stability *stability, int32_t *method);

#ifdef __cplusplus
}
#endif

#endif
