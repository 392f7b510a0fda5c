/* Newton's method for f(x) = 0 and F^k(x) = x, with a backtracking line
 * search on the summed residual, and the linearisation at the root. */
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "equilibria.h"
#include "../cycles/cycles.h"
#include "../model/autodiff.h"

namespace {

double sum_abs(const std::vector<double> &v)
{
  double s = 0;
  for (double e : v)
    s += std::fabs(e);
  return s;
}

/* Solves a d = b in place (a destroyed, d in b) by elimination with
 * partial pivoting; false for a matrix singular to working precision. */
bool solve(size_t n, std::vector<double> &a, std::vector<double> &b)
{
  double scale = 0;
  for (double e : a)
    scale = std::fmax(scale, std::fabs(e));
  const double tiny = scale * 1e-15 * static_cast<double>(n);
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c]))
        p = r;
    if (!(std::fabs(a[p * n + c]) > tiny))
      return false;
    if (p != c) {
      for (size_t k = 0; k < n; ++k)
        std::swap(a[c * n + k], a[p * n + k]);
      std::swap(b[c], b[p]);
    }
    for (size_t r = c + 1; r < n; ++r) {
      const double l = a[r * n + c] / a[c * n + c];
      for (size_t k = c; k < n; ++k)
        a[r * n + k] -= l * a[c * n + k];
      b[r] -= l * b[c];
    }
  }
  for (size_t c = n; c-- > 0;) {
    double s = b[c];
    for (size_t k = c + 1; k < n; ++k)
      s -= a[c * n + k] * b[k];
    b[c] = s / a[c * n + c];
  }
  return true;
}

bool all_finite(const std::vector<double> &v)
{
  for (double e : v)
    if (!std::isfinite(e))
      return false;
  return true;
}

tarn_status residual(tarn_model *m, const double *par, const double *x, int32_t period,
                     double *out)
{
  const size_t n = static_cast<size_t>(m->var_len);
  if (period == 0)
    return tarn_model_f(m, par, x, out);
  tarn_status st = tarn_cycles_powf(m, period, par, x, out);
  if (st == TARN_OK)
    for (size_t i = 0; i < n; ++i)
      out[i] -= x[i];
  return st;
}

tarn_status jacobian(tarn_model *m, const double *par, const double *x, int32_t period,
                     double *jac, int32_t *method)
{
  if (period > 0) {
    if (method)
      *method = tarn_model_jacobian_method(m);
    return tarn_cycles_powJac(m, period, par, x, jac);
  }
  const size_t n = static_cast<size_t>(m->var_len);
  std::vector<double> work(3 * n);
  int taken = TARN_JACOBIAN_SCRIPT;
  tarn_status st = tarn_model_jacobian(m, par, x, jac, work.data(), work.data() + n,
                                       work.data() + 2 * n, &taken);
  if (method)
    *method = taken;
  return st;
}

bool refuse(tarn_model *m, int32_t period, double tol, int32_t max_iter)
{
  const char *why = nullptr;
  if (m->var_len < 1)
    why = "the model has no state variables";
  else if (period < 0)
    why = "the period must be at least 0";
  else if (!std::isfinite(tol) || tol < 0)
    why = "the tolerance must be a finite number of at least 0";
  else if (max_iter < 0)
    why = "the number of iterations must be at least 0";
  if (why)
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", why);
  return why != nullptr;
}

tarn_status newton(tarn_model *m, const double *par, double *x, int32_t period, double tol,
                   int32_t max_iter, tarn_cont_newton_info *info)
{
  if (refuse(m, period, tol, max_iter))
    return TARN_E_ALGORITHM;
  const size_t n = static_cast<size_t>(m->var_len);
  std::vector<double> cur(x, x + n), g(n), trial(n), gt(n), jac(n * n), d(n);
  tarn_cont_newton_info out{0, 0, 0};
  tarn_status st = residual(m, par, cur.data(), period, g.data());
  if (st != TARN_OK)
    return st;
  double r = sum_abs(g);
  bool polished = false;
  while (std::isfinite(r)) {
    if (r <= tol) {
      out.converged = 1;
      if (polished || r == 0)
        break;
    } else if (out.iterations >= max_iter) {
      break;
    }
    if (m->interrupt)
      return TARN_E_INTERRUPTED;
    st = jacobian(m, par, cur.data(), period, jac.data(), nullptr);
    if (st != TARN_OK)
      return st;
    if (period > 0)
      for (size_t i = 0; i < n; ++i)
        jac[i * n + i] -= 1;
    for (size_t i = 0; i < n; ++i)
      d[i] = -g[i];
    if (!all_finite(jac) || !solve(n, jac, d) || !all_finite(d))
      break;
    /* halve the step until the residual falls */
    bool taken = false;
    double t = 1;
    for (int half = 0; half <= 30 && !taken; ++half, t *= 0.5) {
      for (size_t i = 0; i < n; ++i)
        trial[i] = cur[i] + t * d[i];
      st = residual(m, par, trial.data(), period, gt.data());
      if (st != TARN_OK)
        return st;
      const double rt = sum_abs(gt);
      taken = std::isfinite(rt) && rt < r;
      if (taken) {
        cur.swap(trial);
        g.swap(gt);
        r = rt;
      }
      /* the polishing step is tried at full length only */
      if (out.converged)
        break;
    }
    if (taken)
      ++out.iterations;
    if (out.converged) {
      polished = true;
      break;
    }
    if (!taken)
      break;
  }
  if (!std::isfinite(r))
    out.converged = 0;
  out.residual = r;
  for (size_t i = 0; i < n; ++i)
    x[i] = cur[i];
  *info = out;
  return TARN_OK;
}

tarn_status linearise(tarn_model *m, const double *par, const double *x, int32_t period,
                      double tol, double *jac_out, double *re, double *im, tarn_stability *s,
                      int32_t *method)
{
  if (refuse(m, period, 0, 0))
    return TARN_E_ALGORITHM;
  const size_t n = static_cast<size_t>(m->var_len);
  std::vector<double> jac(n * n);
  tarn_status st = jacobian(m, par, x, period, jac.data(), method);
  if (st != TARN_OK)
    return st;
  if (jac_out)
    for (size_t i = 0; i < n * n; ++i)
      jac_out[i] = jac[i];
  const int32_t order = period > 0 ? TARN_EIG_BY_MODULUS : TARN_EIG_BY_REAL;
  st = tarn_cont_eigen(jac.data(), m->var_len, order, re, im, nullptr, nullptr);
  if (st == TARN_OK)
    st = tarn_cont_classify(re, im, m->var_len, period > 0, tol, s);
  if (st != TARN_OK)
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s",
                  "the eigenvalues of the Jacobian could not be found (a non-finite entry?)");
  return st;
}

template <class F> tarn_status guarded(F &&body)
{
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return TARN_E_ALGORITHM;
  }
}

} // namespace

extern "C" tarn_status tarn_cont_residual(tarn_model *model, const double *par, const double *x,
                                          int32_t period, double *out)
{
  return guarded([&]() -> tarn_status {
    if (refuse(model, period, 0, 0))
      return TARN_E_ALGORITHM;
    return residual(model, par, x, period, out);
  });
}

extern "C" tarn_status tarn_cont_jacobian(tarn_model *model, const double *par, const double *x,
                                          int32_t period, double *jac, int32_t *method)
{
  return guarded([&]() -> tarn_status {
    if (refuse(model, period, 0, 0))
      return TARN_E_ALGORITHM;
    return jacobian(model, par, x, period, jac, method);
  });
}

extern "C" tarn_status tarn_cont_newton(tarn_model *model, const double *par, double *x,
                                        int32_t period, double tol, int32_t max_iter,
                                        tarn_cont_newton_info *info)
{
  return guarded(
      [&]() -> tarn_status { return newton(model, par, x, period, tol, max_iter, info); });
}

extern "C" tarn_status tarn_cont_linearise(tarn_model *model, const double *par, const double *x,
                                           int32_t period, double tol, double *jac, double *re,
                                           double *im, tarn_stability *stability,
                                           int32_t *method)
{
  return guarded(
      [&]() -> tarn_status { return linearise(model, par, x, period, tol, jac, re, im, stability, method); });
}
