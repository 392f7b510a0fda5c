/* The declared order of every method against the order its steps reach on
 * a system with a closed-form solution: the error at the end of a fixed
 * span, its ratio as the step is halved. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv.h>
#include <gsl/gsl_odeiv2.h>
#include <gtest/gtest.h>

#include "traj/adaptive.h"
#include "traj/steppers.h"

namespace {

/* A linear part, whose error alone would show an order too high for
 * some steppers (their stability polynomial may match e^z further than
 * their order), a nonlinear equation and one that reads the clock:
 *   x' = -x/2 + y, y' = -x - y/2  from (1, 0): x = e^(-t/2) cos t, y = -e^(-t/2) sin t
 *   u' = u (1 - u)                from 1/2:    u = 1 / (1 + e^(-t))
 *   v' = v cos t                  from 1:      v = e^(sin t) */
constexpr size_t DIM = 4;
constexpr double SPAN = 2;
constexpr double START[DIM] = {1, 0, 0.5, 1};

int field(double t, const double y[], double f[], void *)
{
  f[0] = -0.5 * y[0] + y[1];
  f[1] = -y[0] - 0.5 * y[1];
  f[2] = y[2] * (1 - y[2]);
  f[3] = y[3] * std::cos(t);
  return GSL_SUCCESS;
}

int jacobian(double t, const double y[], double *J, double dfdt[], void *)
{
  const double a[DIM * DIM] = {-0.5, 1, 0, 0, -1, -0.5, 0, 0,
                               0, 0, 1 - 2 * y[2], 0, 0, 0, 0, std::cos(t)};
  for (size_t i = 0; i < DIM * DIM; ++i)
    J[i] = a[i];
  dfdt[0] = dfdt[1] = dfdt[2] = 0;
  dfdt[3] = -y[3] * std::sin(t);
  return GSL_SUCCESS;
}

double error_at_end(const double y[DIM])
{
  const double d = std::exp(-SPAN / 2);
  const double exact[DIM] = {d * std::cos(SPAN), -d * std::sin(SPAN),
                             1 / (1 + std::exp(-SPAN)), std::exp(std::sin(SPAN))};
  double worst = 0;
  for (size_t i = 0; i < DIM; ++i)
    worst = std::fmax(worst, std::fabs(y[i] - exact[i]));
  return worst;
}

/* The order seen between the finest two steps SPAN / 2^k, both solved,
 * whose errors stay well above rounding. */
template <class Run> double measured_order(Run run, std::string *trace)
{
  double coarse = NAN, order = NAN;
  for (long n = 1; n <= (1L << 16); n *= 2) {
    const double fine = run(n);
    char at[64];
    std::snprintf(at, sizeof at, " %ld: %.3g", n, fine);
    *trace += at;
    if (fine < 1e-10)
      break;
    order = std::log2(coarse / fine);
    coarse = fine;
  }
  return order;
}

TEST(MethodOrder, EachFixedStepperConvergesAtItsDeclaredOrder)
{
  gsl_odeiv_system sys = {field, jacobian, DIM, nullptr};
  for (const tarn_traj_stepper &s : tarn_traj_steppers) {
    auto run = [&](long n) {
      gsl_odeiv_step *step = gsl_odeiv_step_alloc(*s.type, DIM);
      double u[DIM], err[DIM];
      std::copy(START, START + DIM, u);
      const double h = SPAN / static_cast<double>(n);
      int code = GSL_SUCCESS;
      for (long i = 0; i < n && code == GSL_SUCCESS; ++i)
        code = gsl_odeiv_step_apply(step, static_cast<double>(i) * h, h, u, err, nullptr,
                                    nullptr, &sys);
      gsl_odeiv_step_free(step);
      return code == GSL_SUCCESS ? error_at_end(u) : NAN;
    };
    std::string trace;
    EXPECT_NEAR(measured_order(run, &trace), s.order, 0.2) << s.name << trace;
  }
}

TEST(MethodOrder, EachErrorControlledMethodOfFixedOrderConvergesAtIt)
{
  gsl_odeiv2_system sys = {field, jacobian, DIM, nullptr};
  /* a step too long for the implicit methods' equations is refused, not fatal */
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  for (const tarn_traj_adaptive_method &a : tarn_traj_adaptive_methods) {
    if (a.order == 0)
      continue;
    auto run = [&](long n) {
      const double h = SPAN / static_cast<double>(n);
      /* steps of the method alone, no control; the driver's tolerance only
       * sets how far the implicit methods solve their equations */
      gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&sys, *a.type, h, 1e-13, 0);
      double u[DIM], err[DIM];
      std::copy(START, START + DIM, u);
      int code = GSL_SUCCESS;
      for (long i = 0; i < n && code == GSL_SUCCESS; ++i)
        code = gsl_odeiv2_step_apply(d->s, static_cast<double>(i) * h, h, u, err, nullptr,
                                     nullptr, &sys);
      gsl_odeiv2_driver_free(d);
      return code == GSL_SUCCESS ? error_at_end(u) : NAN;
    };
    std::string trace;
    EXPECT_NEAR(measured_order(run, &trace), a.order, 0.2) << a.name << trace;
  }
  gsl_set_error_handler(old);
}

} // namespace
