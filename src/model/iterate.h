/*
 * The one loop that applies a model's map many times in a row.  Batched
 * trajectory steps, bifurcation transients and records and the transients of
 * the analyses all go through it, so it is the one place to make fast.
 * Internal to the library: not part of the public header.
 */
#ifndef ROZUZ_MODEL_ITERATE_H
#define ROZUZ_MODEL_ITERATE_H

#include <stdint.h>

#include "model.h"

/* Applies f n times to var, in place.  With `states` non-null, the state
 * after step k (0-based) is also written to states + k * var_len.  Stops at
 * the first failing evaluation and returns its status; *done (when non-null)
 * receives the number of steps that succeeded.  After a failure var holds
 * whatever the failed evaluation left in it; the rows of `states` written so
 * far are the good states. */
tarn_status tarn_model_iterate(tarn_model *model, const double *par, double *var, int64_t n,
                               double *states, int64_t *done);

#endif
