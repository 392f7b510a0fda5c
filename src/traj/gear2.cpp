/*
 * Second-order Gear (BDF2) stepper, as a gsl_odeiv_step_type of our own.
 *
 *   y[n+1] - 4/3 y[n] + 1/3 y[n-1] = 2/3 h f(t + h, y[n+1])
 *
 * The formula needs the state of the step before, so a start, a change of
 * step size or a jump in t (anything but t = end of the last step) takes one
 * rk4imp step instead and remembers where it started.  The implicit equation
 * is solved by Newton's method with the system's Jacobian when it has one
 * (a numeric one otherwise, or when the given one does not bring the
 * iteration to converge) until the estimated error of the iterate is at the
 * level of rounding.  A failed evaluation or an equation left unsolved
 * returns a non-zero code and leaves y as it was.
 *
 * Reference: C. W. Gear, Numerical Initial Value Problems in Ordinary
 * Differential Equations, Prentice-Hall, 1971; E. Hairer, G. Wanner, Solving
 * Ordinary Differential Equations II, Springer, 1996, sections IV.8 and V.1.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <gsl/gsl_errno.h>

#include "steppers.h"

namespace {

constexpr int max_iterations = 50;
/* the iteration stops once its estimated error is below this, relative to
 * the size of the terms of the equation */
constexpr double tolerance = 1e-13;
/* an increment this small, relative to the same size, is rounding noise */
constexpr double noise = 16 * DBL_EPSILON;

struct Bdf2 {
  size_t n = 0;
  gsl_odeiv_step *primer = nullptr; /* rk4imp, for the first step */
  bool primed = false;              /* prev, t_end and h_last describe the last step */
  double t_end = 0;                 /* where the last step ended */
  double h_last = 0;
  std::vector<double> prev;         /* y[n-1]: the state the last step started from */
  std::vector<double> start, fn, rhs, pred, z, fz, dz, dfdt, work;
  std::vector<double> jac, lu;      /* n x n, row-major */
  std::vector<size_t> perm;
};

double norm_inf(const std::vector<double> &v)
{
  double m = 0;
  for (double x : v)
    m = std::fmax(m, std::fabs(x));
  return m;
}

bool all_finite(const double *v, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return false;
  return true;
}

/* LU factorization with partial pivoting of s.lu in place; false when a
 * pivot is zero or not finite. */
bool factorize(Bdf2 &s)
{
  const size_t n = s.n;
  double *a = s.lu.data();
  for (size_t i = 0; i < n; ++i)
    s.perm[i] = i;
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k]))
        p = i;
    if (!(std::fabs(a[p * n + k]) > 0) || !std::isfinite(a[p * n + k]))
      return false;
    if (p != k) {
      for (size_t j = 0; j < n; ++j)
        std::swap(a[k * n + j], a[p * n + j]);
      std::swap(s.perm[k], s.perm[p]);
    }
    for (size_t i = k + 1; i < n; ++i) {
      const double l = a[i * n + k] / a[k * n + k];
      a[i * n + k] = l;
      for (size_t j = k + 1; j < n; ++j)
        a[i * n + j] -= l * a[k * n + j];
    }
  }
  return true;
}

/* x = (LU)^-1 b, with b taken in pivot order. */
void solve(const Bdf2 &s, const std::vector<double> &b, std::vector<double> &x)
{
  const size_t n = s.n;
  const double *a = s.lu.data();
  for (size_t i = 0; i < n; ++i) {
    double v = b[s.perm[i]];
    for (size_t j = 0; j < i; ++j)
      v -= a[i * n + j] * x[j];
    x[i] = v;
  }
  for (size_t i = n; i-- > 0;) {
    double v = x[i];
    for (size_t j = i + 1; j < n; ++j)
      v -= a[i * n + j] * x[j];
    x[i] = v / a[i * n + i];
  }
}

/* s.jac = df/dy at (t, z), whose field value is fz: the system's own when
 * `analytic`, else forward differences. */
int jacobian(Bdf2 &s, double t, bool analytic, const gsl_odeiv_system *sys)
{
  const size_t n = s.n;
  if (analytic)
    return GSL_ODEIV_JA_EVAL(sys, t, s.z.data(), s.jac.data(), s.dfdt.data());
  const double root_eps = std::sqrt(DBL_EPSILON);
  for (size_t j = 0; j < n; ++j) {
    const double zj = s.z[j];
    const double moved = zj + root_eps * std::fmax(std::fabs(zj), 1.0);
    const double d = moved - zj; /* the step actually taken */
    s.z[j] = moved;
    const int st = GSL_ODEIV_FN_EVAL(sys, t, s.z.data(), s.work.data());
    s.z[j] = zj;
    if (st != GSL_SUCCESS)
      return st;
    for (size_t i = 0; i < n; ++i)
      s.jac[i * n + j] = (s.work[i] - s.fz[i]) / d;
  }
  return GSL_SUCCESS;
}

/* lu = I - c jac, factorized. */
bool newton_matrix(Bdf2 &s, double c)
{
  const size_t n = s.n;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      s.lu[i * n + j] = (i == j ? 1.0 : 0.0) - c * s.jac[i * n + j];
  return factorize(s);
}

/* Solves z - rhs - c f(t1, z) = 0 for z, starting from s.z; on success s.fz
 * holds f at the last iterate but one. */
int solve_implicit(Bdf2 &s, double t1, double c, const gsl_odeiv_system *sys)
{
  const size_t n = s.n;
  bool analytic = sys->jacobian != nullptr;
  int st = GSL_ODEIV_FN_EVAL(sys, t1, s.z.data(), s.fz.data());
  if (st != GSL_SUCCESS)
    return st;
  /* (re)builds the Newton matrix at the current iterate; a singular one
   * from the system's Jacobian is given a second chance with differences */
  auto refresh = [&]() -> int {
    for (;;) {
      const int js = jacobian(s, t1, analytic, sys);
      if (js != GSL_SUCCESS)
        return js;
      if (newton_matrix(s, c))
        return GSL_SUCCESS;
      if (!analytic)
        return GSL_ESING;
      analytic = false;
    }
  };
  if ((st = refresh()) != GSL_SUCCESS)
    return st;
  bool fresh = true;
  double last = 0;
  for (int k = 0; k < max_iterations; ++k) {
    /* dz = -(I - c J)^-1 (z - rhs - c f(z)) */
    for (size_t i = 0; i < n; ++i)
      s.work[i] = -(s.z[i] - s.rhs[i] - c * s.fz[i]);
    solve(s, s.work, s.dz);
    for (size_t i = 0; i < n; ++i)
      s.z[i] += s.dz[i];
    if (!all_finite(s.z.data(), n))
      return GSL_EMAXITER;
    const double step = norm_inf(s.dz);
    const double size = std::fmax(std::fmax(norm_inf(s.z), norm_inf(s.rhs)),
                                  std::fmax(std::fabs(c) * norm_inf(s.fz), DBL_MIN));
    if (step <= noise * size)
      return GSL_SUCCESS;
    const double rate = k > 0 ? step / last : 1;
    if (k > 0 && rate < 1 && rate / (1 - rate) * step <= tolerance * size)
      return GSL_SUCCESS;
    last = step;
    if ((st = GSL_ODEIV_FN_EVAL(sys, t1, s.z.data(), s.fz.data())) != GSL_SUCCESS)
      return st;
    if (k > 0 && rate > 0.5) {
      /* slow: a Jacobian at the current iterate, and if the system's own
       * was just taken there, differences instead */
      if (fresh && analytic)
        analytic = false;
      if ((st = refresh()) != GSL_SUCCESS)
        return st;
      fresh = true;
    } else {
      fresh = false;
    }
  }
  return GSL_EMAXITER;
}

void *bdf2_alloc(size_t dim)
{
  Bdf2 *s = nullptr;
  try {
    s = new Bdf2;
    s->n = dim;
    for (auto *v : {&s->prev, &s->start, &s->fn, &s->rhs, &s->pred, &s->z, &s->fz, &s->dz,
                    &s->dfdt, &s->work})
      v->assign(dim, 0.0);
    s->jac.assign(dim * dim, 0.0);
    s->lu.assign(dim * dim, 0.0);
    s->perm.assign(dim, 0);
  } catch (const std::bad_alloc &) {
    delete s;
    return nullptr;
  }
  s->primer = gsl_odeiv_step_alloc(gsl_odeiv_step_rk4imp, dim);
  if (!s->primer) {
    delete s;
    return nullptr;
  }
  return s;
}

int bdf2_apply(void *state, size_t dim, double t, double h, double y[], double yerr[],
               const double dydt_in[], double dydt_out[], const gsl_odeiv_system *sys)
{
  Bdf2 &s = *static_cast<Bdf2 *>(state);
  const size_t bytes = dim * sizeof(double);
  std::memcpy(s.start.data(), y, bytes);

  const bool continues = s.primed && h == s.h_last && std::fabs(t - s.t_end) <= 1e-6 * std::fabs(h);
  if (!continues) {
    const int st = gsl_odeiv_step_apply(s.primer, t, h, y, yerr, dydt_in, dydt_out, sys);
    if (st != GSL_SUCCESS) {
      std::memcpy(y, s.start.data(), bytes);
      return st;
    }
    std::memcpy(s.prev.data(), s.start.data(), bytes);
    s.primed = true;
    s.t_end = t + h;
    s.h_last = h;
    return GSL_SUCCESS;
  }

  const double c = 2.0 / 3.0 * h;
  const double *fn = dydt_in;
  if (!fn) {
    const int st = GSL_ODEIV_FN_EVAL(sys, t, y, s.fn.data());
    if (st != GSL_SUCCESS)
      return st;
    fn = s.fn.data();
  }
  for (size_t i = 0; i < dim; ++i) {
    s.rhs[i] = (4 * y[i] - s.prev[i]) / 3;   /* 4/3 y[n] - 1/3 y[n-1] */
    s.pred[i] = s.prev[i] + 2 * h * fn[i];   /* explicit midpoint, also of order 2 */
    s.z[i] = 2 * y[i] - s.prev[i];           /* start: the line through both states */
  }

  if (all_finite(y, dim) && all_finite(s.prev.data(), dim)) {
    const int st = solve_implicit(s, t + h, c, sys);
    if (st != GSL_SUCCESS) {
      std::memcpy(y, s.start.data(), bytes);
      return st;
    }
  } else {
    /* a state that has left the numbers stays out: no equation to solve */
    const int st = GSL_ODEIV_FN_EVAL(sys, t + h, s.z.data(), s.fz.data());
    if (st != GSL_SUCCESS)
      return st;
    for (size_t i = 0; i < dim; ++i)
      s.z[i] = s.rhs[i] + c * s.fz[i];
  }

  if (dydt_out) {
    const int st = GSL_ODEIV_FN_EVAL(sys, t + h, s.z.data(), dydt_out);
    if (st != GSL_SUCCESS) {
      std::memcpy(y, s.start.data(), bytes);
      return st;
    }
  }
  /* Milne's estimate: the local errors of the midpoint predictor and of
   * BDF2 are h^3 y'''/3 and -2 h^3 y'''/9, so that of the result is
   * 2/5 (pred - z). */
  for (size_t i = 0; i < dim; ++i) {
    yerr[i] = 0.4 * (s.pred[i] - s.z[i]);
    y[i] = s.z[i];
  }
  std::memcpy(s.prev.data(), s.start.data(), bytes);
  s.t_end = t + h;
  return GSL_SUCCESS;
}

int bdf2_reset(void *state, size_t)
{
  Bdf2 &s = *static_cast<Bdf2 *>(state);
  s.primed = false;
  return gsl_odeiv_step_reset(s.primer);
}

unsigned int bdf2_order(void *) { return 2; }

void bdf2_free(void *state)
{
  Bdf2 *s = static_cast<Bdf2 *>(state);
  if (s->primer)
    gsl_odeiv_step_free(s->primer);
  delete s;
}

const gsl_odeiv_step_type bdf2_type = {
    "gear2",
    1, /* uses dydt_in as f(t, y[n]) */
    1, /* dydt_out is f at the new state */
    bdf2_alloc, bdf2_apply, bdf2_reset, bdf2_order, bdf2_free,
};

} // namespace

const gsl_odeiv_step_type *const tarn_traj_step_gear2 = &bdf2_type;
