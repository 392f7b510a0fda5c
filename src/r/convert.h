/* Conversions between R vectors and C arrays. */
#ifndef ROZUZ_R_CONVERT_H
#define ROZUZ_R_CONVERT_H

#include <Rinternals.h>

extern "C" {
/* Both return the new vector still protected: the caller unprotects one. */
SEXP pdToNumVec(const double *values, int n);
SEXP pcToStrVec(const char *text);
/* A copy in R_alloc memory, reclaimed when the .Call returns. */
double *numVecToPd(SEXP vec, int *n);
}

#endif
