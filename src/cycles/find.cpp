/*
 * Periodic points: F^k(x) - x = 0 solved from a guess with GSL's scaled
 * hybrid method (Powell's dogleg with finite-difference Jacobians, as in
 * MINPACK's hybrd), then the stability of the cycle from the eigenvalues of
 * the Jacobian of F^k at the point found, the product of the one-step
 * Jacobians along the cycle.  Differences of F^k itself lose the small
 * moduli of a long unstable cycle in the rounding of its large ones.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multiroots.h>
#include <gsl/gsl_vector.h>

#include "checks.h"

namespace {

/* The root finder's params. */
struct cycles_find_params {
  tarn_model *model;
  std::vector<double> par; /* the finder's own copy */
  int32_t period;
  std::vector<double> work;
  tarn_status status; /* of the evaluation that failed, for the caller */
};

/* F^k(x) - x.  A failing evaluation keeps its status in the params and
 * reports a plain failure to GSL, which stops the search. */
int cycles_find_residual(const gsl_vector *x, void *params, gsl_vector *f)
{
  auto *p = static_cast<cycles_find_params *>(params);
  const size_t n = x->size;
  for (size_t i = 0; i < n; ++i)
    p->work[i] = gsl_vector_get(x, i);
  tarn_status st =
      tarn_cycles_detail::iterate(p->model, p->par.data(), p->work.data(), p->period);
  if (st != TARN_OK) {
    p->status = st;
    return GSL_EFAILED;
  }
  for (size_t i = 0; i < n; ++i)
    gsl_vector_set(f, i, p->work[i] - gsl_vector_get(x, i));
  return GSL_SUCCESS;
}

struct VectorFree {
  void operator()(gsl_vector *v) const { gsl_vector_free(v); }
};
struct SolverFree {
  void operator()(gsl_multiroot_fsolver *s) const { gsl_multiroot_fsolver_free(s); }
};

void set_message(tarn_model *m, const char *text)
{
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", text);
}

/* GSL ends the process on a zero dimension or a negative tolerance: such
 * requests stop here. */
bool refuse(tarn_model *m, int32_t period, double eps, int32_t max_iter)
{
  if (m->var_len < 1) {
    set_message(m, "the model has no state variables");
    return true;
  }
  if (tarn_cycles_detail::refuse_period(m, period))
    return true;
  if (!std::isfinite(eps) || eps < 0) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "the tolerance must be a finite number of at least 0, not %g", eps);
    return true;
  }
  if (max_iter < 0) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "the iteration limit must be at least 0, not %d", static_cast<int>(max_iter));
    return true;
  }
  return false;
}

/* The search proper; result receives the last iterate. */
tarn_status search(tarn_model *m, const double *par, const double *var, int32_t period,
                   double eps, int32_t max_iter, double *result)
{
  const size_t n = static_cast<size_t>(m->var_len);
  cycles_find_params params{m, std::vector<double>(par, par + m->par_len), period,
                            std::vector<double>(n), TARN_OK};
  std::unique_ptr<gsl_vector, VectorFree> x(gsl_vector_alloc(n));
  if (!x)
    return TARN_E_MEMORY;
  for (size_t i = 0; i < n; ++i)
    gsl_vector_set(x.get(), i, var[i]);
  std::unique_ptr<gsl_multiroot_fsolver, SolverFree> s(
      gsl_multiroot_fsolver_alloc(gsl_multiroot_fsolver_hybrids, n));
  if (!s)
    return TARN_E_MEMORY;
  gsl_multiroot_function fn{cycles_find_residual, n, &params};
  gsl_multiroot_fsolver_set(s.get(), &fn, x.get());
  /* A failure while setting up leaves the solver without a Jacobian to
   * iterate on: stop at the guess. */
  if (params.status != TARN_OK) {
    std::memcpy(result, var, n * sizeof(double));
    return params.status;
  }

  int status;
  int32_t iter = 0;
  do {
    status = gsl_multiroot_fsolver_iterate(s.get());
    if (status != GSL_SUCCESS || m->interrupt)
      break;
    ++iter;
    status = gsl_multiroot_test_residual(s->f, eps);
  } while (status == GSL_CONTINUE && iter < max_iter);

  for (size_t i = 0; i < n; ++i)
    result[i] = gsl_vector_get(s->x, i);
  if (m->interrupt)
    return TARN_E_INTERRUPTED;
  if (params.status != TARN_OK)
    return params.status;
  /* GSL_EBADFUNC without a failed evaluation cannot happen; anything else
   * (converged, out of iterations, no progress) is the caller's to judge. */
  return status == GSL_EBADFUNC ? TARN_E_ALGORITHM : TARN_OK;
}

tarn_status find(tarn_model *m, const double *par, const double *var, int32_t period,
                 double eps, int32_t max_iter, double *result, double *eigvals)
{
  if (refuse(m, period, eps, max_iter))
    return TARN_E_ALGORITHM;
  tarn_status st = search(m, par, var, period, eps, max_iter, result);
  if (st != TARN_OK)
    return st;
  tarn_cycles_detail::OrbitJacobian fact;
  st = tarn_cycles_detail::orbit_jacobian(m, period, par, result, fact);
  if (st != TARN_OK)
    return st;
  const size_t n = static_cast<size_t>(m->var_len);
  /* R Q = Q^T (Q R) Q has the eigenvalues of the product, graded */
  std::vector<double> similar(n * n), moduli(n);
  tarn_cycles_detail::multiply(n, fact.r.data(), fact.q.data(), similar.data());
  st = tarn_cycles_eigval(similar.data(), m->var_len, moduli.data());
  if (st == TARN_E_ALGORITHM)
    set_message(m, "the eigenvalues of the Jacobian at the point found were not all found");
  if (st != TARN_OK)
    return st;
  /* the moduli of the scaled product, scaled back; past the range of double
   * they are infinite or 0 */
  const int e = tarn_cycles_detail::clamp_exponent(fact.scale);
  for (size_t i = 0; i < n; ++i)
    eigvals[i] = std::ldexp(moduli[i], e);
  return TARN_OK;
}

} // namespace

extern "C" tarn_status tarn_cycles_find(tarn_model *m, const double *par, const double *var,
                                        int32_t period, double eps, int32_t max_iter,
                                        double *result, double *eigvals)
{
  try {
    return find(m, par, var, period, eps, max_iter, result, eigvals);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    set_message(m, "unexpected failure");
    return TARN_E_ALGORITHM;
  }
}
