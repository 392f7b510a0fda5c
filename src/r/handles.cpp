/*
 * Wraps C objects in tagged R external pointers, checks them on the way back, and turns bad
 * arguments and library statuses into R errors. A handle is usable while its tag matches the
 * requested kind, its address is non-null and its owner, if that is a handle too, has not been
 * cleared. Freeing runs the finalizer on a live handle and skips a released one. The argument
 * checks build on each other: count_scalar calls int_scalar, and tolerance_scalar calls
 * real_scalar.
 */
#include "handles.h"
#include "interrupt.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// Indexed by HandleKind, as is KIND_NAMES: both must keep the enum's order, so that
// HandleKind::Basin, value 3, finds "rozuz_basin" and "basin".
const char *const KIND_TAGS[] = {"rozuz_model", "rozuz_dtrajectory", "rozuz_ctrajectory",
                                 "rozuz_basin", "rozuz_basin_slow", "rozuz_adaptive",
                                 "rozuz_poincare"};
const char *const KIND_NAMES[] = {"model", "discrete trajectory", "continuous trajectory",
                                  "basin", "slow basin", "adaptive trajectory", "Poincare section"};

/* Symbols live as long as the session: each is looked up once. */
SEXP kind_tag(HandleKind kind)
{
  static SEXP tags[std::size(KIND_TAGS)] = {};
  SEXP &tag = tags[static_cast<int>(kind)];
  if (!tag)
    tag = Rf_install(KIND_TAGS[static_cast<int>(kind)]);
  return tag;
}

const char *kind_name(HandleKind kind) { return KIND_NAMES[static_cast<int>(kind)]; }

const char *tag_kind_name(SEXP tag)
{
  // Symbols are unique, so comparing pointers compares names; a foreign tag falls through to null
  // and gets the general error in handle_address.
  for (size_t k = 0; k < std::size(KIND_TAGS); ++k)
    if (tag == Rf_install(KIND_TAGS[k]))
      return KIND_NAMES[k];
  return nullptr;
}

const char *status_message(tarn_status status)
{
  return status >= 0 && status < TARN_N_STATUS ? tarn_err_message[status] : "unknown status";
}

} // namespace

SEXP make_handle(void *object, HandleKind kind, R_CFinalizer_t finalizer, SEXP owner)
{
  // The owner sits in the protected slot, so the collector keeps it alive as long as this handle;
  // registering a finalizer allocates, hence the protection of h.
  SEXP h = Rf_protect(R_MakeExternalPtr(object, kind_tag(kind), owner));
  if (finalizer)
    R_RegisterCFinalizer(h, finalizer);
  Rf_unprotect(1);
  return h;
}

/* A borrowed handle lends an object of its owner (its protected value);
 * once the owner is released, so is what it lent. */
bool owner_released(SEXP handle)
{
  // Looks one level up only; an owner that is not an external pointer, such as R_NilValue, counts
  // as not released.
  SEXP owner = R_ExternalPtrProtected(handle);
  return TYPEOF(owner) == EXTPTRSXP && R_ExternalPtrAddr(owner) == nullptr;
}

void *handle_address_or_null(SEXP handle, HandleKind kind)
{
  // The type test must come first: the accessors after it expect an external pointer.
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != kind_tag(kind) ||
      owner_released(handle))
    return nullptr;
  return R_ExternalPtrAddr(handle);
}

void *handle_address(SEXP handle, HandleKind kind, const char *arg)
{
  if (TYPEOF(handle) != EXTPTRSXP)
    Rf_error("'%s' must be a %s handle (an external pointer), not a %s", arg, kind_name(kind),
             Rf_type2char(TYPEOF(handle)));
  SEXP tag = R_ExternalPtrTag(handle);
  if (tag != kind_tag(kind)) {
    const char *other = tag_kind_name(tag);
    if (other)
      Rf_error("'%s' is a %s handle, not a %s handle", arg, other, kind_name(kind));
    Rf_error("'%s' is an external pointer that is not a %s handle", arg, kind_name(kind));
  }
  void *p = R_ExternalPtrAddr(handle);
  if (!p || owner_released(handle))
    Rf_error("'%s' is a released %s handle (freed, or restored from a saved session)", arg,
             kind_name(kind));
  return p;
}

bool is_released_handle(SEXP handle, HandleKind kind)
{
  return TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == kind_tag(kind) &&
         (R_ExternalPtrAddr(handle) == nullptr || owner_released(handle));
}

SEXP free_handle(SEXP handle, HandleKind kind, const char *arg, R_CFinalizer_t finalizer)
{
  // An already released handle of this kind is skipped; for the rest, handle_address is called
  // only for its error, so a wrong kind stops before the finalizer.
  if (!is_released_handle(handle, kind)) {
    handle_address(handle, kind, arg);
    finalizer(handle);
  }
  return R_NilValue;
}

// Relies on owning handles having been made with R_NilValue as owner.
bool handle_is_borrowed(SEXP handle) { return R_ExternalPtrProtected(handle) != R_NilValue; }

tarn_model *model_from_handle(SEXP handle, const char *arg)
{
  return static_cast<tarn_model *>(handle_address(handle, HandleKind::Model, arg));
}

const double *double_vector(SEXP x, int length, const char *arg, const char *what)
{
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector of %d %s, not a %s", arg, length, what,
             Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) != length)
    Rf_error("'%s' must hold %d %s, not %lld", arg, length, what,
             static_cast<long long>(Rf_xlength(x)));
  return REAL(x);
}

int int_scalar(SEXP x, const char *arg)
{
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != 1)
    Rf_error("'%s' must be an integer vector of length 1", arg);
  int v = INTEGER(x)[0];
  if (v == NA_INTEGER)
    Rf_error("'%s' must not be NA", arg);
  return v;
}

/* No call in these errors: the user called an R function of the package,
 * not the internal one that reached the binding. */
int count_scalar(SEXP x, const char *arg, int min)
{
  const int v = int_scalar(x, arg);
  // NA, which is the smallest int, was already refused by int_scalar, so it never shows up as a
  // negative count.
  if (v < min) {
    if (min == 0)
      Rf_error("'%s' must not be negative, not %d", arg, v);
    Rf_error("'%s' must be at least %d, not %d", arg, min, v);
  }
  return v;
}

double real_scalar(SEXP x, const char *arg, bool finite)
{
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1)
    Rf_error("'%s' must be a double vector of length 1", arg);
  const double v = REAL(x)[0];
  // isfinite is false for NA, NaN and both infinities; with finite false they pass through.
  if (finite && !std::isfinite(v))
    Rf_error("'%s' must be finite, not %g", arg, v);
  return v;
}

double tolerance_scalar(SEXP x, const char *arg)
{
  const double v = real_scalar(x, arg);
  // Every comparison with NaN is false, so v < 0 alone would let it through; 0 is accepted.
  if (!std::isfinite(v) || v < 0)
    Rf_error("'%s' must be a finite number of at least 0", arg);
  return v;
}

/* An interrupt is R's interrupt condition, not an error. */
void raise_status(tarn_status status)
{
  if (status == TARN_E_INTERRUPTED)
    raise_interrupt();
  Rf_errorcall(R_NilValue, "[tarnlib error] %s\n", status_message(status));
}

void raise_status_detail(tarn_status status, const char *detail)
{
  if (status == TARN_E_INTERRUPTED)
    raise_interrupt();
  Rf_errorcall(R_NilValue, "[tarnlib error] %s\n%s", status_message(status), detail);
}

void raise_model_status(tarn_status status, const char *model_message)
{
  if (status == TARN_E_INTERRUPTED)
    raise_interrupt();
  Rf_errorcall(R_NilValue, "[tarnlib error: %s] %s\n", status_message(status), model_message);
}

SEXP model_status_string(tarn_status status, const char *model_message)
{
  if (status == TARN_E_INTERRUPTED)
    raise_interrupt();
  // The 64 extra bytes leave room for the fixed text and the status; snprintf cuts anything longer
  // instead of overrunning.
  char message[TARN_ERROR_MESSAGE_SIZE + 64];
  std::snprintf(message, sizeof message, "[tarnlib error: %s] %s\n", status_message(status),
                model_message);
  return Rf_mkString(message);
}
