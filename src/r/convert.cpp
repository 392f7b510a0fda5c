/*
 * Copies doubles between C arrays and R vectors and wraps C text as an R string; a zero length
 * skips the memcpy, so neither array is read.
 */
#include "convert.h"

#include <cstring>

extern "C" SEXP pdToNumVec(const double *values, int n)
{
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  if (n > 0)
    std::memcpy(REAL(out), values, static_cast<size_t>(n) * sizeof(double));
  return out;
}

extern "C" double *numVecToPd(SEXP vec, int *n)
{
  *n = Rf_length(vec);
  double *copy = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(*n), sizeof(double)));
  if (*n > 0)
    std::memcpy(copy, REAL(vec), static_cast<size_t>(*n) * sizeof(double));
  return copy;
}

extern "C" SEXP pcToStrVec(const char *text)
{
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
  // Rf_mkChar allocates, so out must be protected already.
  SET_STRING_ELT(out, 0, Rf_mkChar(text));
  return out;
}
