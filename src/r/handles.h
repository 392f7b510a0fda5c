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

enum class HandleKind { Model, DTrajectory, CTrajectory, Basin, BasinSlow, Adaptive, Poincare,
                        Attract };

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

/* ---- failures --------------------------------------------------------
 *
 * Every failure a binding reports is a Failure: its kind, the core status
 * whose name its text carries, what the script or the core said, and where
 * it happened.  raise_failure() signals it as an R error condition of class
 * "rozuz_failure" whose message is the documented binding text and whose
 * fields say the rest; a batch that keeps its good results hands the same
 * record back with mark_failed() instead.  The package's R code reads only
 * the fields, never the text. */

enum class FailureKind { Script, Solver, Escape, Budget, Interrupt, Memory, Internal };

struct Failure {
  FailureKind kind = FailureKind::Internal;
  tarn_status status = -1;          /* its name heads the binding text; -1: none */
  const char *text = "";            /* what the script or the core said */
  /* the status on a line of its own, then the text on the next */
  bool detail = false;
  /* the script's own message when `text` says more (where the failure was) */
  const char *script_text = nullptr;
  const char *during = nullptr;     /* what was running: "section"; null for a step */
  double step = NA_REAL, time = NA_REAL;
  const double *state = nullptr;
  int state_len = 0;
  int cell[2] = {0, 0};             /* 1-based; 0: none */
  const double *point = nullptr;
  int point_len = 0;
};

/* The failure of a core status, with the model's message (or a detail). */
Failure status_failure(tarn_status status, const char *text = "", bool detail = false);

/* The binding's text of a failure: "[tarnlib error] <status>\n<detail>" or
 * "[tarnlib error: <status>] <text>\n"; without the last newline when
 * `newline` is false.  The one place these strings are made. */
int failure_text(char *out, size_t size, tarn_status status, const char *text, bool detail,
                 bool newline = true);

/* The record of a failure (see above), a new unprotected R list. */
SEXP failure_record(const Failure &f);
/* Signals it; an interrupt is R's interrupt condition instead. */
[[noreturn]] void raise_failure(const Failure &f);
/* Signals it as it is, an interrupt too (the end of raise_interrupt()). */
[[noreturn]] void signal_failure(const Failure &f);
/* Hands a batch's failure back with its results: the attributes status
 * (`code`) and message, as documented for direct callers, and failure, the
 * record, which the package reads. */
void mark_failed(SEXP out, int code, const Failure &f);

/* The failure of a core status with the model's message: raised.  An
 * interrupt is R's interrupt condition. */
[[noreturn]] void raise_model_status(tarn_status status, const char *model_message);
/* The same, the status alone or with a detail line. */
[[noreturn]] void raise_status(tarn_status status, const char *detail = "");
/* The record raise_model_status() would raise, for R to raise itself (R's
 * interrupt is raised here, as there). */
SEXP model_status_record(tarn_status status, const char *model_message);

#endif
