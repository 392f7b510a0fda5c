/*
 * Continuation of branches: equilibria of a flow (f(x, p) = 0), fixed points
 * of the k-th iterate of a map (F^k(x, p) = x, return maps of flows
 * included), and curves of their fold, Hopf, period-doubling and
 * Neimark-Sacker points in two parameters.
 *
 * Pseudo-arclength continuation (Keller): the unknowns y = (x, p) satisfy
 * R(y) = 0, N equations in N + 1 unknowns.  From a point y with unit
 * tangent t the predictor is y + h t; the corrector is Newton's method on
 * R(y) = 0, t . (y - y - h t) = 0.  The step h grows after quick corrections
 * and halves after failed ones or a tangent that turns too far.  Along a
 * one-parameter branch, test functions are watched for a change of sign and
 * their zeros located by the secant (Illinois) method along the predictor
 * line: the parameter component of the tangent (fold), the determinant of
 * the bordered Jacobian (branch point), prod (l_i + l_j) over pairs of
 * eigenvalues (Hopf), det(M + I) (period doubling), prod (m_i m_j - 1)
 * (Neimark-Sacker).  Along a curve the test functions are those of its
 * points of codimension two: on a fold curve the fold coefficient a (cusp),
 * the product of the eigenvalues but the critical one (Bogdanov-Takens;
 * for maps of mu_i - 1, 1:1 resonance) and for maps det(M + I) (fold-flip);
 * on a Hopf curve the product of the critical pair (omega^2, negative past
 * a Bogdanov-Takens point where the curve goes on as neutral saddles); on
 * a flip curve the product of mu_i + 1 but the critical one (1:2) and
 * det(M - I) (fold-flip); on a Neimark-Sacker curve k - 1, k + 1, k + 1/2
 * and k, k = cos theta of the critical pair (resonances 1:1 to 1:4).
 * The derivatives in the parameters are central
 * differences; those in the state the model's Jacobian.
 */
#ifndef ROZUZ_CONT_BRANCH_H
#define ROZUZ_CONT_BRANCH_H

#include <stdint.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Labels of special points. */
enum {
  TARN_CONT_NONE = 0,
  TARN_CONT_LP = 1,
  TARN_CONT_H = 2,
  TARN_CONT_BP = 3,
  TARN_CONT_PD = 4,
  TARN_CONT_NS = 5,
  /* points of codimension two, met along curves */
  TARN_CONT_BT = 6,   /* Bogdanov-Takens: a double zero eigenvalue */
  TARN_CONT_CP = 7,   /* cusp: a fold whose coefficient a vanishes */
  TARN_CONT_R1 = 8,   /* 1:1 resonance: a double multiplier 1 */
  TARN_CONT_R2 = 9,   /* 1:2 resonance: a double multiplier -1 */
  TARN_CONT_R3 = 10,  /* 1:3 resonance: multipliers exp(+-2 pi i / 3) */
  TARN_CONT_R4 = 11,  /* 1:4 resonance: multipliers +-i */
  TARN_CONT_LPPD = 12 /* fold-flip: multipliers 1 and -1 */
};

/* Why a run ended. */
enum {
  TARN_CONT_RUNNING = 0,  /* the points asked for were made */
  TARN_CONT_LEFT = 1,     /* the branch reached the end of a parameter range */
  TARN_CONT_STALLED = 2,  /* the corrector failed at the least step */
  TARN_CONT_SINGULAR = 3  /* no tangent (a start at a singular point) */
};

typedef struct tarn_cont_settings {
  double step, min_step, max_step; /* arclength steps */
  double residual_tol;             /* max |R| at which the corrector has converged */
  double lo, hi;                   /* range of the (first) varied parameter */
  double lo2, hi2;                 /* range of the second one, for curves */
  int32_t direction;               /* 1 or -1: the sign of the first step in the parameter */
  int32_t max_newton;              /* corrector iterations per step */
} tarn_cont_settings;

typedef struct tarn_cont tarn_cont;

/* A continuation of the model's equilibria (a flow, period ignored) or of
 * the fixed points of F^period (a map) in parameter `vary` (0-based); with
 * vary2 >= 0 and `curve` one of LP, H, PD, NS, the curve of such points in
 * (vary, vary2).  par holds every parameter's value. */
tarn_status tarn_cont_alloc(tarn_model *m, const double *par, int32_t vary, int32_t vary2,
                            int32_t period, int32_t curve, const tarn_cont_settings *s,
                            tarn_cont **out);
void tarn_cont_free(tarn_cont *c);

/* Unknowns per point: var_len + 1 (a branch) or var_len + 2 (a curve). */
int32_t tarn_cont_unknowns(const tarn_cont *c);

/* The first point: Newton's method from y (the state, then the varied
 * parameters) with the last parameter held, then the tangent whose last
 * parameter component has the sign of `direction`.  The point is stored. */
tarn_status tarn_cont_start(tarn_cont *c, const double *y);
/* Start on another branch through the branch point y, on which the branch
 * followed had tangent t_old: the new tangent is the null direction of the
 * bordered Jacobian orthogonal to t_old.  For a period doubling of a
 * period-k branch, continue one of period 2k (alloc'ed with that period)
 * along the eigenvector of multiplier -1 instead (t_old unused).  The
 * point y is stored first, labelled as given. */
tarn_status tarn_cont_start_switch(tarn_cont *c, const double *y, const double *t_old,
                                   int32_t label);
/* Go on from a point already stored by an earlier object: y, its tangent t
 * and the step h (nothing is stored). */
tarn_status tarn_cont_resume(tarn_cont *c, const double *y, const double *t, double h);

/* Up to `points` more points (special points located on the way are extra
 * points).  *why receives a TARN_CONT_* reason. */
tarn_status tarn_cont_run(tarn_cont *c, int32_t points, int32_t *why);

int32_t tarn_cont_size(const tarn_cont *c);
/* Point i: y and t (unknowns each), the real and imaginary parts of the
 * eigenvalues (flows) or multipliers (maps) (var_len each), label, the
 * normal-form coefficient (NaN where none), the flow time of a return map's
 * period (NaN otherwise), stability (1 stable, 0 unstable, -1 a special
 * point) and the stability type (a TARN_STAB_* of stability.h).  The
 * eigenvalues are sorted as tarn_cont_eigen sorts them: by real part for a
 * flow, by modulus for a map. */
tarn_status tarn_cont_get(const tarn_cont *c, int32_t i, double *y, double *t, double *re,
                          double *im, int32_t *label, double *coef, double *flow_time,
                          int32_t *stable, int32_t *type);
/* The last point, its tangent and the step to take next. */
void tarn_cont_state(const tarn_cont *c, double *y, double *t, double *h);

#ifdef __cplusplus
}
#endif

#endif
