/*
 * The catalogue of fixed-step ODE steppers a continuous trajectory can use,
 * chosen by a 0-based index.  Each record says what the stepper is; the code
 * asks the record, never a position, and the R layer builds its lists and
 * checks from the same table.
 */
#ifndef ROZUZ_TRAJ_STEPPERS_H
#define ROZUZ_TRAJ_STEPPERS_H

#include <gsl/gsl_odeiv.h>

/* Our second-order Gear (BDF2) stepper, named "gear2" (gear2.cpp). */
extern const gsl_odeiv_step_type *const tarn_traj_step_gear2;

struct tarn_traj_stepper {
  int index;
  const char *name;
  /* GSL publishes its stepper types as pointer variables, so the table holds
   * their addresses, which are constant. */
  const gsl_odeiv_step_type *const *type;
  bool implicit; /* solves an equation for the new state */
  bool jacobian; /* solves it by Newton's method with the model's Jacobian */
  int order;     /* of the state a step returns: the global error is O(h^order) */
};

/* GSL's rk2 advances with the third-order weights of its (2, 3) pair, and
 * its rkf45 and rkck with the fifth-order ones; GSL's fixed-step implicit
 * steppers iterate a fixed number of times without a Jacobian. */
inline constexpr tarn_traj_stepper tarn_traj_steppers[] = {
  /* index, name, type, implicit, jacobian, order */
  {0, "rk2", &gsl_odeiv_step_rk2, false, false, 3},      /* explicit Runge-Kutta (2, 3) */
  {1, "rk4", &gsl_odeiv_step_rk4, false, false, 4},      /* classical 4th order, step doubling */
  {2, "rkf45", &gsl_odeiv_step_rkf45, false, false, 5},  /* Runge-Kutta-Fehlberg (4, 5) */
  {3, "rkck", &gsl_odeiv_step_rkck, false, false, 5},    /* Runge-Kutta Cash-Karp (4, 5) */
  {4, "rk8pd", &gsl_odeiv_step_rk8pd, false, false, 8},  /* Prince-Dormand (8, 9) */
  {5, "rk2imp", &gsl_odeiv_step_rk2imp, true, false, 2}, /* implicit midpoint */
  {6, "rk4imp", &gsl_odeiv_step_rk4imp, true, false, 4}, /* implicit Gauss, 4th order */
  {7, "gear1", &gsl_odeiv_step_gear1, true, false, 1},   /* implicit Gear, M = 1 */
  {8, "gear2", &tarn_traj_step_gear2, true, true, 2},    /* implicit Gear (BDF2), M = 2, ours */
};

inline constexpr int tarn_traj_n_steppers =
    static_cast<int>(sizeof tarn_traj_steppers / sizeof tarn_traj_steppers[0]);

constexpr bool tarn_traj_steppers_in_order()
{
  for (int i = 0; i < tarn_traj_n_steppers; ++i)
    if (tarn_traj_steppers[i].index != i)
      return false;
  return true;
}
static_assert(tarn_traj_steppers_in_order(), "a stepper's index is its position");

/* The stepper type at `index`, or null outside 0 .. tarn_traj_n_steppers - 1. */
inline const gsl_odeiv_step_type *tarn_traj_stepper_type(int index)
{
  return index >= 0 && index < tarn_traj_n_steppers ? *tarn_traj_steppers[index].type : nullptr;
}

/* The record of a stepper type, or null for one outside the catalogue. */
inline const tarn_traj_stepper *tarn_traj_stepper_of(const gsl_odeiv_step_type *type)
{
  for (const tarn_traj_stepper &s : tarn_traj_steppers)
    if (type && type == *s.type)
      return &s;
  return nullptr;
}

#endif
