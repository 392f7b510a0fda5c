#include "handles.h"
#include "interrupt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

const char *const KIND_TAGS[] = {"rozuz_model", "rozuz_dtrajectory", "rozuz_ctrajectory",
                                 "rozuz_basin", "rozuz_basin_slow", "rozuz_adaptive",
                                 "rozuz_poincare",
                                 "rozuz_attract"};
const char *const KIND_NAMES[] = {"model", "discrete trajectory", "continuous trajectory",
                                  "basin", "slow basin", "adaptive trajectory", "Poincare section",
                                  "attractor finder"};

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

/* ---- failures ---- */

namespace {

const char *const FAILURE_KINDS[] = {"script", "solver", "escape", "budget",
                                     "interrupt", "memory", "internal"};

/* `text` without its trailing newlines, as R shows it. */
SEXP shown(const char *text, size_t len)
{
  while (len > 0 && text[len - 1] == '\n')
    --len;
  return Rf_mkCharLen(text, static_cast<int>(len));
}

SEXP real_or_na(double v) { return Rf_ScalarReal(v); }

} // namespace

Failure status_failure(tarn_status status, const char *text, bool detail)
{
  Failure f;
  f.status = status;
  f.text = text ? text : "";
  f.detail = detail;
  switch (status) {
  case TARN_E_MEMORY:
    f.kind = FailureKind::Memory;
    break;
  case TARN_E_LUA_SYNTAX:
  case TARN_E_LUA_RUNTIME:
  case TARN_E_MALFORMED_MODEL:
  case TARN_E_INCONSISTENT_STATE:
    f.kind = FailureKind::Script;
    break;
  case TARN_E_ALGORITHM:
    f.kind = FailureKind::Solver;
    break;
  case TARN_E_INTERRUPTED:
    f.kind = FailureKind::Interrupt;
    break;
  default:
    f.kind = FailureKind::Internal;
  }
  return f;
}

int failure_text(char *out, size_t size, tarn_status status, const char *text, bool detail,
                 bool newline)
{
  if (!text)
    text = "";
  if (status < 0)
    return std::snprintf(out, size, "%s", text);
  const char *name = status_message(status);
  if (detail)
    return std::snprintf(out, size, "[tarnlib error] %s%s%s", name,
                         newline || text[0] ? "\n" : "", text);
  return std::snprintf(out, size, "[tarnlib error: %s] %s%s", name, text, newline ? "\n" : "");
}

SEXP failure_record(const Failure &f)
{
  static const char *const names[] = {"message", "call", "kind", "status", "text", "said",
                                      "script_message", "line", "during", "step", "time",
                                      "state", "cell", "point"};
  const int n = static_cast<int>(std::size(names));
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP nm = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(out, R_NamesSymbol, nm);
  for (int i = 0; i < n; ++i)
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));

  const char *text = f.text ? f.text : "";
  char message[TARN_ERROR_MESSAGE_SIZE + 256];
  failure_text(message, sizeof message, f.status, text, f.detail);
  SET_VECTOR_ELT(out, 0, Rf_mkString(message));
  SET_VECTOR_ELT(out, 2, Rf_mkString(FAILURE_KINDS[static_cast<int>(f.kind)]));
  SEXP status = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(out, 3, status);
  SET_STRING_ELT(status, 0, f.status >= 0 ? Rf_mkChar(status_message(f.status)) : NA_STRING);

  /* what R shows: the text, the status where the text is empty, and the
   * status on a line of its own in front of a detail */
  SEXP shows = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(out, 4, shows);
  if (f.status >= 0 && (f.detail || !text[0])) {
    char both[TARN_ERROR_MESSAGE_SIZE + 128];
    std::snprintf(both, sizeof both, "%s%s%s", status_message(f.status), text[0] ? "\n" : "",
                  text);
    SET_STRING_ELT(shows, 0, shown(both, std::strlen(both)));
  } else {
    SET_STRING_ELT(shows, 0, shown(text, std::strlen(text)));
  }

  SEXP said = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(out, 5, said);
  SET_STRING_ELT(said, 0, shown(text, std::strlen(text)));

  /* a script's message and the line it names at its front ("7: ...") */
  if (f.kind == FailureKind::Script) {
    const char *said = f.script_text ? f.script_text : text;
    const char *p = said;
    while (*p >= '0' && *p <= '9')
      ++p;
    int line = NA_INTEGER;
    if (p > said && p[0] == ':' && p[1] == ' ' && p - said < 10) {
      line = std::atoi(said);
      said = p + 2;
    }
    SEXP sm = Rf_allocVector(STRSXP, 1);
    SET_VECTOR_ELT(out, 6, sm);
    SET_STRING_ELT(sm, 0, shown(said, std::strlen(said)));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(line));
  }
  if (f.during)
    SET_VECTOR_ELT(out, 8, Rf_mkString(f.during));
  SET_VECTOR_ELT(out, 9, real_or_na(f.step));
  SET_VECTOR_ELT(out, 10, real_or_na(f.time));
  if (f.state) {
    SEXP v = Rf_allocVector(REALSXP, f.state_len);
    SET_VECTOR_ELT(out, 11, v);
    if (f.state_len > 0)
      std::memcpy(REAL(v), f.state, static_cast<size_t>(f.state_len) * sizeof(double));
  }
  if (f.cell[0] > 0) {
    SEXP v = Rf_allocVector(INTSXP, 2);
    SET_VECTOR_ELT(out, 12, v);
    INTEGER(v)[0] = f.cell[0];
    INTEGER(v)[1] = f.cell[1];
  }
  if (f.point) {
    SEXP v = Rf_allocVector(REALSXP, f.point_len);
    SET_VECTOR_ELT(out, 13, v);
    if (f.point_len > 0)
      std::memcpy(REAL(v), f.point, static_cast<size_t>(f.point_len) * sizeof(double));
  }
  SEXP cls = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_ClassSymbol, cls);
  SET_STRING_ELT(cls, 0, Rf_mkChar("rozuz_failure"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
  Rf_unprotect(1);
  return out;
}

void signal_failure(const Failure &f)
{
  SEXP record = Rf_protect(failure_record(f));
  SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), record));
  Rf_eval(call, R_BaseEnv);
  /* stop() does not return */
  Rf_unprotect(2);
  Rf_error("%s", "unreachable");
}

void raise_failure(const Failure &f)
{
  if (f.kind == FailureKind::Interrupt)
    raise_interrupt();
  signal_failure(f);
}

void mark_failed(SEXP out, int code, const Failure &f)
{
  SEXP record = Rf_protect(failure_record(f));
  SEXP status = Rf_protect(Rf_ScalarInteger(code));
  SEXP msg = Rf_protect(Rf_mkString(f.text ? f.text : ""));
  Rf_setAttrib(out, Rf_install("status"), status);
  Rf_setAttrib(out, Rf_install("message"), msg);
  Rf_setAttrib(out, Rf_install("failure"), record);
  Rf_unprotect(3);
}

void raise_status(tarn_status status, const char *detail)
{
  raise_failure(status_failure(status, detail, true));
}

void raise_model_status(tarn_status status, const char *model_message)
{
  raise_failure(status_failure(status, model_message));
}

SEXP model_status_record(tarn_status status, const char *model_message)
{
  if (status == TARN_E_INTERRUPTED)
    raise_interrupt();
  return failure_record(status_failure(status, model_message));
}
