/*
 * External-pointer handles and the R errors of the bindings.
 *
 * Every handle carries a tag naming its kind, so a handle of one kind is
 * never read as another record.  Reading a handle checks its type, kind and
 * address before anything is dereferenced; a NULL address means the object
 * was freed, or the handle was restored from a saved session.
 */
#ifndef ROZUZ_R_HANDLES_H
#define ROZUZ_R_HANDLES_H

#include <Rinternals.h>

#include "../rozuz.h"

enum class HandleKind { Model, DTrajectory, CTrajectory, Basin, BasinSlow };

/* A new handle around `object`.  With a finalizer it owns the object; without
 * one it lends an object owned by `owner`, which it keeps alive. */
SEXP make_handle(void *object, HandleKind kind, R_CFinalizer_t finalizer, SEXP owner);
/* The object behind a handle of that kind; an R error names `arg` otherwise. */
void *handle_address(SEXP handle, HandleKind kind, const char *arg);
/* The address, or null when `handle` is not a live handle of that kind. */
void *handle_address_or_null(SEXP handle, HandleKind kind);
bool handle_is_borrowed(SEXP handle);
/* The owner of a borrowed handle has been released. */
bool owner_released(SEXP handle);
/* A handle of that kind whose object is gone. */
bool is_released_handle(SEXP handle, HandleKind kind);

tarn_model *model_from_handle(SEXP handle, const char *arg = "model");

/* Argument checks: an R error naming `arg` unless the vector fits. */
const double *double_vector(SEXP x, int length, const char *arg, const char *what);
int int_scalar(SEXP x, const char *arg);

/* "[tarnlib error] %s\n" with the status message. */
[[noreturn]] void raise_status(tarn_status status);
/* The same first line, then a line that says more. */
[[noreturn]] void raise_status_detail(tarn_status status, const char *detail);
/* "[tarnlib error: %s] %s\n" with the status message and a model's message. */
[[noreturn]] void raise_model_status(tarn_status status, const char *model_message);

#endif
