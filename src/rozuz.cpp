/* R entry points of the library as a whole: its version and handle checks.
 * The module bindings live in r/. */
#include "r/handles.h"

extern "C" {

SEXP rozuz_version(void)
{
  SEXP out = Rf_protect(Rf_allocVector(INTSXP, 3));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
  INTEGER(out)[0] = tarn_version_major();
  INTEGER(out)[1] = tarn_version_minor();
  INTEGER(out)[2] = tarn_version_micro();
  SET_STRING_ELT(names, 0, Rf_mkChar("major"));
  SET_STRING_ELT(names, 1, Rf_mkChar("minor"));
  SET_STRING_ELT(names, 2, Rf_mkChar("micro"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}

/* TRUE for a live handle of any kind (a restored handle has a NULL address). */
SEXP rozuz_handle_isValid(SEXP handle)
{
  return Rf_ScalarLogical(TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrAddr(handle) != nullptr &&
                          !owner_released(handle));
}

} // extern "C"
