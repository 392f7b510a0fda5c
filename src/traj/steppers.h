/*
 * The catalogue of fixed-step ODE steppers a continuous trajectory can use,
 * chosen by a 0-based index.  The R binding and, through it, the R layer read
 * their names and order from this one table.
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
};

inline constexpr tarn_traj_stepper tarn_traj_steppers[] = {
  {0, "rk2", &gsl_odeiv_step_rk2},       /* explicit Runge-Kutta (2, 3) */
  {1, "rk4", &gsl_odeiv_step_rk4},       /* classical 4th-order Runge-Kutta */
  {2, "rkf45", &gsl_odeiv_step_rkf45},   /* Runge-Kutta-Fehlberg (4, 5) */
  {3, "rkck", &gsl_odeiv_step_rkck},     /* Runge-Kutta Cash-Karp (4, 5) */
  {4, "rk8pd", &gsl_odeiv_step_rk8pd},   /* Runge-Kutta Prince-Dormand (8, 9) */
  {5, "rk2imp", &gsl_odeiv_step_rk2imp}, /* implicit 2nd order at Gaussian points */
  {6, "rk4imp", &gsl_odeiv_step_rk4imp}, /* implicit 4th order at Gaussian points */
  {7, "gear1", &gsl_odeiv_step_gear1},   /* implicit Gear, M = 1 */
  {8, "gear2", &tarn_traj_step_gear2},  /* implicit Gear (BDF2), M = 2, ours */
};

inline constexpr int tarn_traj_n_steppers =
    static_cast<int>(sizeof tarn_traj_steppers / sizeof tarn_traj_steppers[0]);

static_assert(tarn_traj_n_steppers == 9, "nine steppers, indices 0 to 8");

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

#endif
