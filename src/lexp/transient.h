/*
 * The transient of a flow before its exponents are measured: the same
 * fixed-step rk2 integration as the trajectory part of the exponent run, so
 * that the run continues the discretised orbit.  The host runs it in
 * batches of its own, through the public header.
 */
#ifndef ROZUZ_LEXP_TRANSIENT_H
#define ROZUZ_LEXP_TRANSIENT_H

#include "../model/model.h"

/* Integrates var (n values, in place) while t < T, t growing from 0 by h.
 * Refuses the arguments tarn_lexp_ode refuses; a failed evaluation stops the
 * integration with TARN_E_ALGORITHM and the model's message. */
tarn_status tarn_lexp_ode_transient(tarn_model *model, const double *par, double *var, double T,
                                    double h);

/* The same integration in batches of up to `count` steps from *t while
 * T > *t, the caller keeping var and *t; *taken says how many steps. */
tarn_status tarn_lexp_ode_transient_batch(tarn_model *model, const double *par, double *var,
                                          double *t, double T, double h, size_t count,
                                          size_t *taken);

#endif
