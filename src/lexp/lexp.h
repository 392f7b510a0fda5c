/*
 * Lyapunov spectra: of a map, by Gram-Schmidt re-orthonormalisation of a
 * tangent frame carried along the orbit, and of a flow, by the tangent
 * equations (the state and its frame advanced together by an explicit
 * stepper, tangent.h) or by the continuous QR method (the frame integrated
 * beside the trajectory with fixed rk2 steps).
 */
#ifndef ROZUZ_LEXP_LEXP_H
#define ROZUZ_LEXP_LEXP_H

#include <stddef.h>

#include <gsl/gsl_odeiv.h>

#include "../model/model.h"
#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The spectrum of a map over `iterations` iterations from var (n values),
 * which is advanced in place to the last state reached.  lexp receives the n
 * exponents in frame order, unsorted.  Fewer than one iteration is
 * TARN_E_ALGORITHM with lexp untouched; a model too large for the frame
 * TARN_E_MEMORY; a failed evaluation returns its status, with the completed
 * sums divided by `iterations` in lexp.  A frame direction mapped to length
 * exactly 0 is handled as tarn_lexp_counted() says. */
tarn_status tarn_lexp(tarn_model *model, const double *par, double *var, double *lexp,
                      int iterations);
/* tarn_lexp that also counts, per frame direction, the iterations at which
 * the Jacobian mapped it to length 0 (collapsed: n counts, out): after the
 * reduction against the directions before it, nothing is left but rounding
 * (at most 8 n DBL_EPSILON times the length of its image).
 * Such a direction is replaced by a unit vector orthogonal to the directions
 * before it, so the others go on unharmed; a direction that collapses at
 * any iteration has exponent -Inf.  The iterations stop with TARN_E_INTERRUPTED when the model's
 * interrupt flag is set. */
tarn_status tarn_lexp_counted(tarn_model *model, const double *par, double *var, double *lexp,
                              int iterations, size_t *collapsed);
/* One batch of tarn_lexp_counted(): `iterations` more iterations from var
 * (advanced in place) with the frame (n x n, row-major, rows the frame
 * vectors; in and out), adding the logarithms of the reduced lengths to sums
 * (n) and the collapses to collapsed (n).  Batches that start from the
 * identity frame and zero sums and counts, followed by sums / N (-Inf for a
 * direction that collapsed), give tarn_lexp_counted()'s exponents over the N
 * iterations bit for bit. */
tarn_status tarn_lexp_batch(tarn_model *model, const double *par, double *var, double *frame,
                            double *sums, size_t *collapsed, int iterations);
/* The same, with the iterations completed in *done: after a failure, the
 * one that failed is the next. */
tarn_status tarn_lexp_batch_done(tarn_model *model, const double *par, double *var,
                                 double *frame, double *sums, size_t *collapsed, int iterations,
                                 int *done);

/* Scratch of the flow algorithm, passed as the parameter pointer of both ODE
 * systems. */
typedef struct lexp_ode_context {
  tarn_model *model;
  int n;
  const double *par;
  double *step_ends;  /* t_a, y_a (n), t_b, y_b (n) */
  double *jac_work;   /* n * n */
  double *frame_work; /* J(t), Q^T, J Q, S: n * n each */
  double *qr_work;    /* R, tau (n), copy of Q, Q^T, J, Q^T J, Q^T J Q */
} lexp_ode_context;

/* Doubles in the work block of either flow entry point; it wraps for huge
 * n, which tarn_lexp_ode_work_size() refuses. */
#define TARN_LEXP_ODE_WORK(n) \
  ((size_t)13 * (size_t)(n) * (size_t)(n) + (size_t)4 * (size_t)(n) + 2)
/* TARN_LEXP_ODE_WORK(n) into *out and 1, or 0 when it does not fit in a
 * block of memory (or n is negative). */
int tarn_lexp_ode_work_size(int n, size_t *out);
/* An upper bound of the doubles tarn_lexp_flow() needs for n variables
 * into *out and 1, or 0 when that does not fit. */
int tarn_lexp_flow_work_size(int n, size_t *out);

/* The spectrum of a flow by the tangent equations: x' = f(x) and Y' = J Y
 * advanced together by the explicit stepper `stepper` of the trajectory
 * catalogue (0 rk2, 1 rk4, 2 rkf45, 3 rkck, 4 rk8pd) for `steps` steps of h,
 * the frame Y re-orthonormalised by QR after every step and ln |R_ii|
 * summed; the sums are divided by steps * h, the time integrated (zeros for
 * no step).  `transient` steps of the state alone, with the same stepper,
 * come first, and a forced model's clock runs on through both: step k
 * starts at k h.  var is advanced in place.  Stops at the first failed
 * evaluation with its status, and with TARN_E_INTERRUPTED when the model's
 * interrupt flag is set; lexp is then untouched.  A model with too many
 * variables is refused with TARN_E_MEMORY before anything is allocated. */
tarn_status tarn_lexp_flow(tarn_model *model, const double *par, double *var, double *lexp,
                           int stepper, double h, size_t transient, size_t steps);
/* The run of tarn_lexp_flow() in batches, for a caller that keeps control
 * between them.  tarn_lexp_flow_transient() takes `count` steps of the state
 * var (in place) alone, the k-th from t = (first + k) h; the batch entry
 * takes `count` steps of y = (x, Y) (n + n * n values, in place: the state,
 * then the frame row-major with the frame vectors as its columns), adding
 * ln |R_ii| to sums (n).  Transient batches of `transient` steps in all,
 * then frame batches of `steps` in all from y = (the state reached, the
 * identity) and zero sums, each batch's `first` the steps taken before it
 * (a frame batch's count the transient too; only a forced model's clock
 * reads it), followed by sums / (steps * h), give tarn_lexp_flow()'s
 * exponents bit for bit.  They refuse what it refuses and stop as it does;
 * a failed batch leaves var, y and sums part-way. */
tarn_status tarn_lexp_flow_transient(tarn_model *model, const double *par, double *var,
                                     int stepper, double h, size_t first, size_t count);
tarn_status tarn_lexp_flow_batch(tarn_model *model, const double *par, double *y, double *sums,
                                 int stepper, double h, size_t first, size_t count);

/* The spectrum of a flow integrated from t = 0 while t < T in steps of h,
 * from var (advanced in place), by the continuous QR method with rk2 steps.
 * The sums are divided by T + h.  A step that is not finite and positive or
 * too small to advance the time, a T that is negative or not finite, and a
 * model without variables are refused with TARN_E_ALGORITHM before any
 * work; a model too large for the work block with TARN_E_MEMORY.  The first
 * step with a failed evaluation ends the run with TARN_E_ALGORITHM; a set
 * interrupt flag ends it with TARN_E_INTERRUPTED (lexp then holds partial
 * sums). */
tarn_status tarn_lexp_ode(tarn_model *model, const double *par, double *var, double *lexp,
                          double T, double h);
/* One step of the same method on a frame Q (n x n, columns are the frame
 * vectors), running sums lexp, state var and time *t kept by the caller; a
 * run starts from the identity, zero sums and t = 0.  No division. */
tarn_status tarn_lexp_ode_step(tarn_model *model, const double *par, double *lexp, double *Q,
                               double *var, double *t, double h);

/* The run of tarn_lexp_ode() in batches, for a caller that keeps control
 * between them: up to `count` steps while T > *t, on the state var, the frame
 * Q (n x n, columns are the frame vectors), the running sums lexp and the
 * time *t, all kept by the caller; *taken says how many.  Batches from the
 * identity, zero sums and t = 0 until T > *t fails, then lexp * (1 / (T + h)),
 * give tarn_lexp_ode()'s exponents bit for bit.  Refuses what it refuses; a
 * failed batch leaves var, Q, lexp and *t part-way. */
tarn_status tarn_lexp_ode_batch(tarn_model *model, const double *par, double *var, double *Q,
                                double *lexp, double *t, double T, double h, size_t count,
                                size_t *taken);

/* The one-shot run on a work block of TARN_LEXP_ODE_WORK(n) doubles. */
tarn_status compute_lexp(tarn_model *model, const double *par, int n, double h, double *var,
                         double T, double *lexp, double *work);
/* One step, with steppers of its own, on a work block of the same size. */
tarn_status time_plot_step(tarn_model *model, int n, double h, double *t, const double *par,
                           double *var, double *Q, double *lexp, double *work);
/* One step of trajectory and frame, re-orthonormalisation and accumulation:
 * 0, or -1 when an evaluation failed (the step is completed all the same). */
int elementary_step(lexp_ode_context *ctx, double h, gsl_odeiv_step *traj_stepper,
                    gsl_odeiv_step *frame_stepper, const gsl_odeiv_system *traj_system, double *t,
                    double *var, double *Q, double *lexp, double *traj_err, double *frame_err);
/* Right-hand side of the frame equation dQ/dt = Q S(Q^T J Q). */
int Qsystem(double t, const double Q[], double dQ[], void *params);
/* The Jacobian at t, linear in time between its values at the step ends. */
int interpolated_jac(lexp_ode_context *ctx, double t_a, const double *y_a, double t_b,
                     const double *y_b, double t, double *out);
/* The model's vector field and Jacobian in the shape GSL calls them. */
int func(double t, const double y[], double dydt[], void *params);
int func_jac(double t, const double y[], double dfdy[], void *params);

#ifdef __cplusplus
}
#endif

#endif
