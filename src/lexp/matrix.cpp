/* The dense-matrix toolkit: one GSL call over views of the caller's arrays. */
#include "matrix.h"

#include <cstdlib>
#include <cstring>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

namespace {

// Int sizes are checked first, then the caller's pointers are wrapped in GSL views, and a GSL
// routine does the arithmetic on the caller's memory; nothing is kept between calls. Most
// operations pass GSL's status straight back, while asym walks the matrix diagonal by diagonal and
// qr_columns feeds a right-hand matrix to GSL one column at a time. The QR routines depend on
// order: qr_coded must fill the array and tau before qr_decomp or the two products read them, with
// the same m and n.
bool positive(int a) { return a > 0; }
bool positive(int a, int b) { return a > 0 && b > 0; }
bool positive(int a, int b, int c) { return a > 0 && b > 0 && c > 0; }

int min_int(int a, int b) { return a < b ? a : b; }

// The casts would turn a negative size into a huge size_t, so callers check sizes before building
// a view.
gsl_matrix_view mview(double *a, int rows, int cols)
{
  return gsl_matrix_view_array(a, static_cast<size_t>(rows), static_cast<size_t>(cols));
}

gsl_matrix_const_view cmview(const double *a, int rows, int cols)
{
  return gsl_matrix_const_view_array(a, static_cast<size_t>(rows), static_cast<size_t>(cols));
}

gsl_vector_view vview(double *a, int n) { return gsl_vector_view_array(a, static_cast<size_t>(n)); }

gsl_vector_const_view cvview(const double *a, int n)
{
  return gsl_vector_const_view_array(a, static_cast<size_t>(n));
}

using ColumnFn = int (*)(const gsl_matrix *, const gsl_vector *, gsl_vector *);

/* Applies a Householder product to the p columns of B in place. */
void qr_columns(const double *QR, const double *tau, double *B, int m, int n, int p, ColumnFn fn)
{
  if (!positive(m, n, p))
    return;
  gsl_matrix_const_view qr = cmview(QR, m, n);
  // GSL expects exactly min(m, n) coefficients: a 5 x 3 factorisation has 3.
  gsl_vector_const_view t = cvview(tau, min_int(m, n));
  gsl_matrix_view b = mview(B, m, p);
  for (int j = 0; j < p; ++j) {
    // A column of a row-major array is a strided view: with p = 3, column 1 is entries 1, 4, 7 and
    // so on, so fn changes B itself.
    gsl_vector_view col = gsl_matrix_column(&b.matrix, static_cast<size_t>(j));
    fn(&qr.matrix, &t.vector, &col.vector);
  }
}

} // namespace

extern "C" {

gsl_matrix *clone_matrix(const gsl_matrix *m)
{
  if (!m)
    return nullptr;
  gsl_matrix *copy = gsl_matrix_alloc(m->size1, m->size2);
  // Null gets here only if GSL's error handler returns; the default one aborts on a failed
  // allocation.
  if (copy)
    gsl_matrix_memcpy(copy, m);
  return copy;
}

double *clone_array(const double *src, int n)
{
  if (n < 1)
    return nullptr;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  auto *copy = static_cast<double *>(std::malloc(bytes));
  if (copy)
    std::memcpy(copy, src, bytes);
  return copy;
}

int mvproduct(const double *A, const double *x, double *y, int rows, int cols)
{
  if (!positive(rows, cols))
    return GSL_EINVAL;
  gsl_matrix_const_view a = cmview(A, rows, cols);
  gsl_vector_const_view xv = cvview(x, cols);
  gsl_vector_view yv = vview(y, rows);
  // With beta 0.0 the old contents of y don't matter, but y must not overlap A or x, which are
  // still being read while y is written.
  return gsl_blas_dgemv(CblasNoTrans, 1.0, &a.matrix, &xv.vector, 0.0, &yv.vector);
}

int sum(double *a, const double *b, int n)
{
  if (!positive(n))
    return GSL_EINVAL;
  gsl_vector_view av = vview(a, n);
  gsl_vector_const_view bv = cvview(b, n);
  return gsl_vector_add(&av.vector, &bv.vector);
}

int mmproduct(const double *A, const double *B, double *out, int m, int k, int p)
{
  if (!positive(m, k, p))
    return GSL_EINVAL;
  gsl_matrix_const_view a = cmview(A, m, k);
  gsl_matrix_const_view b = cmview(B, k, p);
  gsl_matrix_view o = mview(out, m, p);
  return gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, &a.matrix, &b.matrix, 0.0, &o.matrix);
}

int mcproduct(double *A, double c, int rows, int cols)
{
  if (!positive(rows, cols))
    return GSL_EINVAL;
  gsl_matrix_view a = mview(A, rows, cols);
  return gsl_matrix_scale(&a.matrix, c);
}

int vcproduct(double *v, double c, int n)
{
  if (!positive(n))
    return GSL_EINVAL;
  gsl_vector_view vv = vview(v, n);
  return gsl_vector_scale(&vv.vector, c);
}

int transpose(const double *src, double *dst, int rows, int cols)
{
  if (!positive(rows, cols))
    return GSL_EINVAL;
  gsl_matrix_const_view s = cmview(src, rows, cols);
  // The sizes swap, and dst must be separate: for a 2 x 3 src, entry (1, 0) moves from index 3 to
  // index 1, where src still holds (0, 1).
  gsl_matrix_view d = mview(dst, cols, rows);
  return gsl_matrix_transpose_memcpy(&d.matrix, &s.matrix);
}

void asym(double *A, int n)
{
  if (!positive(n))
    return;
  gsl_matrix_view a = mview(A, n, n);
  // Diagonals k above and below the main one both have n - k entries, paired as (i, i + k) and (i
  // + k, i). For n = 3, k = 1 sets (0, 1) and (1, 2) from (1, 0) and (2, 1).
  for (int k = 1; k < n; ++k) {
    gsl_vector_view sup = gsl_matrix_superdiagonal(&a.matrix, static_cast<size_t>(k));
    gsl_vector_view sub = gsl_matrix_subdiagonal(&a.matrix, static_cast<size_t>(k));
    gsl_vector_memcpy(&sup.vector, &sub.vector);
    // Negating after the copy leaves the source entries below the diagonal unchanged.
    gsl_vector_scale(&sup.vector, -1.0);
  }
  // Offset 0 is the main diagonal; for n = 1 this is the only entry written.
  gsl_vector_view diag = gsl_matrix_superdiagonal(&a.matrix, 0);
  gsl_vector_set_zero(&diag.vector);
}

int qr_coded(double *A, double *tau, int m, int n)
{
  if (!positive(m, n))
    return GSL_EINVAL;
  gsl_matrix_view a = mview(A, m, n);
  gsl_vector_view t = vview(tau, min_int(m, n));
  return gsl_linalg_QR_decomp(&a.matrix, &t.vector);
}

int qr_decomp(const double *QR, const double *tau, double *Q, double *R, int m, int n)
{
  if (!positive(m, n))
    return GSL_EINVAL;
  gsl_matrix_const_view qr = cmview(QR, m, n);
  gsl_vector_const_view t = cvview(tau, min_int(m, n));
  // Q is square even when m > n: a 5 x 3 input needs 25 doubles for Q and 15 for R.
  gsl_matrix_view q = mview(Q, m, m);
  gsl_matrix_view r = mview(R, m, n);
  return gsl_linalg_QR_unpack(&qr.matrix, &t.vector, &q.matrix, &r.matrix);
}

void qr_qmproduct(const double *QR, const double *tau, double *B, int m, int n, int p)
{
  // Since Q = H_0 ... H_{k-1}, the last reflector acts on each column first.
  qr_columns(QR, tau, B, m, n, p, gsl_linalg_QR_Qvec);
}

void qr_qtmproduct(const double *QR, const double *tau, double *B, int m, int n, int p)
{
  // The transpose takes the reflectors in the opposite order, so it undoes qr_qmproduct up to
  // rounding.
  qr_columns(QR, tau, B, m, n, p, gsl_linalg_QR_QTvec);
}

} // extern "C"
