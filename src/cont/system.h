/*
 * The system a continuation follows, seen from inside src/cont: its
 * evaluation, small dense linear algebra, and the normal-form coefficients.
 */
#ifndef ROZUZ_CONT_SYSTEM_H
#define ROZUZ_CONT_SYSTEM_H

#include <complex>
#include <vector>

#include "branch.h"

namespace tarn_cont_detail {

using cplx = std::complex<double>;

struct System {
  tarn_model *m = nullptr;
  std::vector<double> par; /* every parameter; the varied ones overwritten from y */
  int n = 0;               /* state variables */
  int k = 1;               /* period of a map */
  bool flow = false;
  int iv = 0, iv2 = -1;
  int curve = TARN_CONT_NONE;

  /* the parameters of the point y */
  const double *params(const double *y);
  /* phi(x): f for a flow, F^k for a map */
  tarn_status phi(const double *p, const double *x, double *out);
  /* A: the Jacobian of phi at x (n x n, row-major) */
  tarn_status dphi(const double *p, const double *x, double *A);
};

/* Gaussian elimination with partial pivoting, a (n x n, row-major) and b
 * overwritten; false for a singular or non-finite matrix. */
template <class T>
bool solve(std::vector<T> &a, std::vector<T> &b, int n);
double det(std::vector<double> a, int n);
/* eigenvalues of A (n x n, copied); false when the QR sweeps fail */
bool eigenvalues(const double *A, int n, double *re, double *im);

/* A unit null vector of (A - lambda I) (transposed: of A^T - lambda I) by
 * inverse iteration. */
bool null_vector(const double *A, int n, cplx lambda, bool transposed, std::vector<cplx> &v);

/* Normal-form coefficients at a located point x (the state) with parameter
 * values p, from differences of phi along the critical eigenvectors:
 * the fold's a, the flip's c, Hopf's first Lyapunov coefficient l1 and the
 * Neimark-Sacker coefficient d (theta the multiplier's argument).
 * NaN when a vector or a solve fails; a model failure is returned. */
tarn_status fold_coefficient(System &s, const double *p, const double *x, const double *A,
                             double *out, std::vector<double> *q_out = nullptr);
tarn_status flip_coefficient(System &s, const double *p, const double *x, const double *A,
                             double *out);
tarn_status hopf_coefficient(System &s, const double *p, const double *x, const double *A,
                             double omega, double *out);
tarn_status ns_coefficient(System &s, const double *p, const double *x, const double *A,
                           double theta, double *out);

} // namespace tarn_cont_detail

#endif
