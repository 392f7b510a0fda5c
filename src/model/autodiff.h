/*
 * Exact Jacobians of a model's f without a hand-written Jf: forward-mode
 * automatic differentiation, f evaluated once on dual numbers (a value and
 * its partial derivatives with respect to every variable), and the choice
 * between the script's Jf, that and forward differences.
 */
#ifndef ROZUZ_MODEL_AUTODIFF_H
#define ROZUZ_MODEL_AUTODIFF_H

#include <stddef.h>
#include <stdint.h>

#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which Jacobian an evaluation took. */
enum { TARN_JACOBIAN_SCRIPT = 0, TARN_JACOBIAN_AUTO = 1, TARN_JACOBIAN_NUMERIC = 2 };

/* The Jacobian of f at var by dual numbers: f_base (var_len values)
 * receives f(var) from a plain evaluation, jac the var_len x var_len
 * derivatives, row-major.  The dual numbers run the script's chunk twice
 * more, the first time (for the usual and the careful rules below), each
 * time in an environment of its own whose `math` is
 * derivative-aware, so locals bound at load (`local sin = math.sin`) see it
 * too; its f draws the same random numbers as the plain one, and the
 * generator is left where one evaluation of f leaves it.
 *
 * When the duals cannot follow the script (a library function without a
 * derivative rule is given a variable, a variable is turned into text, used
 * as a table key or compared with a number under Lua 5.1, a result is not a
 * number, or the values of the dual evaluation are not those of f),
 * returns TARN_E_ALGORITHM with the reason in error_message, and jac is not
 * to be used.  A refused attempt leaves the generator where it was.  Rows
 * of components whose value is not finite are NaN, as their differences.
 * Along a variable that a quantity does not depend on, its partial is 0
 * even where a slope on the way is infinite or undefined (sqrt at 0, the
 * exponent of a negative base): where the usual evaluation gives a partial
 * that is not a number in a finite component, a careful one runs again.
 * A failing plain evaluation returns its own status. */
tarn_status tarn_model_AutoJf(tarn_model *model, const double *par, const double *var,
                              double *jac, double *f_base);

/* The Jacobian of f the best way the model offers: its Jf, else the
 * automatic one, else forward differences (tarn_model_NumJf, with the three
 * work arrays of var_len values) where the duals cannot follow the script
 * at this state.  *method (when non-null) receives the TARN_JACOBIAN_*
 * taken; with AUTO and NUMERIC, f_base holds f(var).  The choice depends
 * on the state alone; tarn_model_jacobian_usage says why it fell back. */
tarn_status tarn_model_jacobian(tarn_model *model, const double *par, const double *var,
                                double *jac, double *f_base, double *var_step, double *f_step,
                                int *method);

/* The Jacobian tarn_model_jacobian (and tarn_model_Jf) takes for the model:
 * TARN_JACOBIAN_SCRIPT with Jf; without, TARN_JACOBIAN_NUMERIC for a forced
 * model, a map made from a flow, and a model of more variables than the
 * dual numbers take (200 under LuaJIT); else TARN_JACOBIAN_AUTO, from which
 * a state that the duals cannot follow still falls back to differences. */
int tarn_model_jacobian_method(const tarn_model *model);

/* For a model without Jf: how many Jacobians the automatic method and
 * forward differences gave since the last reset (counts[0], counts[1]), and
 * in `why` (why_size bytes) the reason the automatic one was refused, or "".
 * With reset non-zero the counts start again from 0. */
tarn_status tarn_model_jacobian_usage(tarn_model *model, int64_t counts[2], char *why,
                                      size_t why_size, int reset);

#ifdef __cplusplus
}

namespace tarn_detail {
/* tarn_model_jacobian for a model without Jf, in work arrays of its own:
 * what tarn_model_Jf does for such a model. */
tarn_status jacobian_without_script(tarn_model *m, const double *par, const double *var,
                                    double *jac);
} // namespace tarn_detail
#endif

#endif
