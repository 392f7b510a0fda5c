/*
 * A small dense linear-algebra toolkit over plain arrays of doubles.
 *
 * A matrix of r rows and c columns is r * c doubles in row-major order,
 * entry (i, j) at index i * c + j; sizes are ints, rows first.  Every
 * operation wraps the caller's arrays in GSL views for the duration of the
 * call; only the two clone operations create storage.
 *
 * A packed QR pair is what qr_coded leaves: R on and above the diagonal of
 * the array, the Householder vectors below it, and their coefficients in
 * tau (min(m, n) values), so that Q = H_0 H_1 ... H_{k-1}.
 *
 * Sizes must be positive and consistent with the arrays.  A size that is not
 * positive is refused before GSL sees it (whose default error handler would
 * end the process): the operation then returns GSL_EINVAL, or does nothing
 * when it returns no status.
 */
#ifndef ROZUZ_LEXP_MATRIX_H
#define ROZUZ_LEXP_MATRIX_H

#include <gsl/gsl_matrix.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new GSL matrix (gsl_matrix_free releases it) holding a copy of m; null
 * for a null m. */
gsl_matrix *clone_matrix(const gsl_matrix *m);
/* n doubles from malloc (free releases them) holding a copy of src; null
 * when n < 1 or the storage cannot be obtained. */
double *clone_array(const double *src, int n);

/* y = A x; A is rows x cols, x has cols values, y rows. */
int mvproduct(const double *A, const double *x, double *y, int rows, int cols);
/* a = a + b, n values each. */
int sum(double *a, const double *b, int n);
/* out = A B; A is m x k, B k x p, out m x p and a separate array. */
int mmproduct(const double *A, const double *B, double *out, int m, int k, int p);
/* A = c A. */
int mcproduct(double *A, double c, int rows, int cols);
/* v = c v. */
int vcproduct(double *v, double c, int n);
/* dst (cols x rows) = transpose of src (rows x cols). */
int transpose(const double *src, double *dst, int rows, int cols);
/* Skew-symmetric from the strict lower triangle: A[i][j] = -A[j][i] for
 * i < j, zero diagonal, the lower triangle kept. */
void asym(double *A, int n);

/* Householder QR of the m x n array A, in place, into the packed form. */
int qr_coded(double *A, double *tau, int m, int n);
/* Unpacks a packed pair into Q (m x m, orthogonal) and R (m x n). */
int qr_decomp(const double *QR, const double *tau, double *Q, double *R, int m, int n);
/* B = Q B and B = Q^T B for the m x p array B, column by column. */
void qr_qmproduct(const double *QR, const double *tau, double *B, int m, int n, int p);
void qr_qtmproduct(const double *QR, const double *tau, double *B, int m, int n, int p);

#ifdef __cplusplus
}
#endif

#endif
