/*
 * Eigenvalues of a real n x n matrix and the stability type of a fixed point
 * they describe: of a flow (x' = f(x), eigenvalues of the Jacobian, the
 * boundary is the imaginary axis) or of a map (x -> f(x), the boundary is the
 * unit circle).  An eigenvalue counts as on the boundary when it lies within
 * tol * max(1, largest eigenvalue modulus) of it; such a point is flagged
 * degenerate, since its linearisation does not decide its stability.
 */
#ifndef ROZUZ_CONT_STABILITY_H
#define ROZUZ_CONT_STABILITY_H

#include <stdint.h>

#include "../model/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Order of the eigenvalues handed out. */
enum {
  TARN_EIG_BY_REAL = 0,    /* decreasing real part, then decreasing imaginary part */
  TARN_EIG_BY_MODULUS = 1  /* decreasing modulus, then decreasing imaginary part */
};

/* Stability types.  Flows: the node/focus/saddle/centre names; maps use
 * ATTRACTING, REPELLING, SADDLE and NEUTRAL. */
enum {
  TARN_STAB_STABLE_NODE = 0,
  TARN_STAB_UNSTABLE_NODE = 1,
  TARN_STAB_STABLE_FOCUS = 2,
  TARN_STAB_UNSTABLE_FOCUS = 3,
  TARN_STAB_SADDLE = 4,
  TARN_STAB_CENTRE = 5,     /* flows: boundary eigenvalues all non-real, none unstable */
  TARN_STAB_NEUTRAL = 6,    /* a boundary eigenvalue decides, none unstable */
  TARN_STAB_ATTRACTING = 7,
  TARN_STAB_REPELLING = 8
};

#define TARN_N_STAB 9

typedef struct {
  int32_t type;       /* one of TARN_STAB_* */
  int32_t degenerate; /* 1 when some eigenvalue is on the boundary */
  int32_t n_stable;   /* eigenvalues strictly inside the stable side */
  int32_t n_unstable; /* strictly on the unstable side */
  int32_t n_boundary; /* on the boundary within the tolerance */
} tarn_stability;

/* Eigenvalues of the n x n row-major matrix a (destroyed), re[i] + i im[i],
 * sorted in the given order; complex pairs are adjacent, positive imaginary
 * part first.  When vre and vim are not NULL they receive the eigenvectors
 * (n x n row-major, column j belongs to eigenvalue j, unit Euclidean norm).
 * A non-finite entry, n < 1, an unknown order, or a QR iteration that fails
 * gives TARN_E_ALGORITHM and leaves the outputs as they were. */
tarn_status tarn_cont_eigen(double *a, int32_t n, int32_t order, double *re, double *im,
                            double *vre, double *vim);

/* Classifies the n eigenvalues re + i im as those of a flow (is_map 0) or
 * of a map (is_map 1).  tol must be finite and non-negative.  Flows: a
 * strictly unstable and a strictly stable eigenvalue make a saddle; else
 * any unstable one an unstable node (all unstable ones real) or focus; else
 * all stable a stable node or focus (by whether any stable one is non-real
 * beyond the tolerance); else a centre when every boundary eigenvalue is
 * non-real, a neutral point otherwise.  Maps: saddle, repelling, attracting
 * and neutral alike by the moduli. */
tarn_status tarn_cont_classify(const double *re, const double *im, int32_t n, int32_t is_map,
                               double tol, tarn_stability *out);

/* "stable node", "unstable focus", "saddle", "attracting", ...; "unknown"
 * for a number outside the table. */
const char *tarn_cont_stability_name(int32_t type);

#ifdef __cplusplus
}
#endif

#endif
