/*
 * How a model evaluates: one constant table of operations, chosen when the
 * model is made and kept in its `ops` field.  The evaluation functions of
 * model.h dispatch through it and never ask what kind of model they hold;
 * a script model has the table of this layer, a derived system (a map made
 * from a flow) brings its own from the layer that builds it.
 */
#ifndef ROZUZ_MODEL_OPS_H
#define ROZUZ_MODEL_OPS_H

#include <stdint.h>

#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tarn_model_ops {
  const char *name; /* what the model is, for messages ("map made from a flow") */
  /* f and g at var into out (which may alias var) */
  tarn_status (*f)(tarn_model *m, const double *par, const double *var, double *out);
  tarn_status (*g)(tarn_model *m, const double *par, const double *var, double *out);
  /* the Jacobians of f and g, row-major */
  tarn_status (*Jf)(tarn_model *m, const double *par, const double *var, double *jac);
  tarn_status (*Jg)(tarn_model *m, const double *par, const double *var, double *jac);
  /* differences of f, with the work values of tarn_model_NumJf */
  tarn_status (*NumJf)(tarn_model *m, const double *par, const double *var, double *jac,
                       double *f_base, double *var_step, double *f_step);
  /* seeds every generator the evaluations draw from */
  tarn_status (*seed)(tarn_model *m, int seed);
  /* an independent model of the same kind; *out is null on entry */
  tarn_status (*copy)(const tarn_model *m, tarn_model **out);
  /* frees what the kind holds beyond the script model's own record */
  void (*release)(tarn_model *m);
  /* 1: f is the script's own Lua function, which the automatic Jacobian
   * differentiates, tarn_model_call's globals stand beside, and a batch may
   * run inside Lua */
  int32_t lua_f;
};

#ifdef __cplusplus
}

namespace tarn_detail {

/* The operations of a model loaded from a script; a derived kind may call
 * them for the script model underneath it (its generator, say). */
extern const tarn_model_ops script_ops;

/* A fresh load of the script that defines the same model, as
 * tarn_model_copy; on failure the model's error_message says why. */
tarn_status script_copy(const tarn_model *m, tarn_model **out);

} // namespace tarn_detail
#endif

#endif
