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

enum class HandleKind { Model, DTrajectory, CTrajectory, Basin, BasinSlow, Adaptive, Poincare };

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

/* The finalizer of `Kind` handles that own a T released by Free.  The handle
 * is cleared first, so nothing reaches the freed object again; model
 * handles borrowed from it read as released from then on. */
template <HandleKind Kind, class T, void (*Free)(T *)>
void finalize_handle(SEXP handle)
{
  T *object = static_cast<T *>(handle_address_or_null(handle, Kind));
  if (!object)
    return;
  R_ClearExternalPtr(handle);
  Free(object);
}

/* An explicit free through `finalizer`; a second free, or the free of a
 * released handle, is harmless. */
SEXP free_handle(SEXP handle, HandleKind kind, const char *arg, R_CFinalizer_t finalizer);

tarn_model *model_from_handle(SEXP handle, const char *arg = "model");

/* Argument checks: an R error naming `arg` unless the vector fits. */
const double *double_vector(SEXP x, int length, const char *arg, const char *what);
int int_scalar(SEXP x, const char *arg);
/* An integer scalar of at least `min`: a count, a period, a size. */
int count_scalar(SEXP x, const char *arg, int min = 0);
/* A double vector of length 1, finite when asked. */
double real_scalar(SEXP x, const char *arg, bool finite = false);
/* A finite number of at least 0. */
double tolerance_scalar(SEXP x, const char *arg);

/* "[tarnlib error] %s\n" with the status message. */
[[noreturn]] void raise_status(tarn_status status);
/* The same first line, then a line that says more. */
[[noreturn]] void raise_status_detail(tarn_status status, const char *detail);
/* "[tarnlib error: %s] %s\n" with the status message and a model's message. */
[[noreturn]] void raise_model_status(tarn_status status, const char *model_message);
/* The message raise_model_status() would raise, as a character vector for R
 * to raise itself (R's interrupt is raised here, as there). */
SEXP model_status_string(tarn_status status, const char *model_message);

#endif
