/*
 * The tangent batch of a flow: the state x and a frame Y (n x n, row-major,
 * the frame vectors its columns) advanced together as one system of
 * n + n^2 equations, x' = f(x), Y' = J(x) Y, in fixed steps of one explicit
 * stepper of the catalogue, the frame renewed by QR after every step with
 * ln |R_jj| added to sum j.  Under LuaJIT a batch runs as generated Lua code,
 * many steps per entry, with the renewal in C; otherwise GSL's stepper runs
 * on the flow driver.  Both give the same bits: the generated steps repeat
 * GSL's arithmetic, and both form J Y in the same order and renew with the
 * same code.  Internal to the Lyapunov exponents.
 */
#ifndef ROZUZ_LEXP_TANGENT_H
#define ROZUZ_LEXP_TANGENT_H

#include <stddef.h>

#include <string>

#include <gsl/gsl_odeiv.h>

#include "../model/model.h"

namespace tarn_detail {

/* Re-orthonormalises the frame Y (n x n, row-major, the frame vectors its
 * columns; in place) as Y = Q R with R's diagonal positive, Y becoming Q,
 * and adds ln R_jj to sums[j]: by modified Gram-Schmidt, or by Householder
 * QR where that would lose orthogonality (a direction reduced to almost
 * nothing by the ones before it).  A direction reduced to nothing adds
 * -Inf, and the frame stays orthonormal.  work holds n^2 + 2 n doubles. */
void tangent_renew(double *Y, double *sums, size_t n, double *work);

/* `count` tangent steps of y = (x, Y) (in place) with stepper type `type`,
 * step k of the batch from the clock (first + k) h, adding to sums (n).
 * Stops with TARN_E_INTERRUPTED when the model's interrupt flag is set,
 * and at the first failed evaluation with its status and message; y and
 * sums then hold the last complete step. */
tarn_status tangent_steps(tarn_model *m, const double *par, double *y, double *sums,
                          const gsl_odeiv_step_type *type, double h, size_t first, size_t count);

/* The generated chunk of the tangent batch of the stepper named `name` for
 * np parameters and nv variables (a forced model's clock with `forced`), or
 * "" when there is none; for the core suite's syntax check. */
std::string tangent_source(const char *name, int np, int nv, bool forced = false);

/* Whether batches of this model and stepper run as generated code. */
bool tangent_generated(const tarn_model *m, const gsl_odeiv_step_type *type);

} // namespace tarn_detail

#endif
