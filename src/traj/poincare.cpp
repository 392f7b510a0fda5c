/*
 * Poincare sections of a flow integrated with fixed steps.  Reference for
 * the root finder: M. Dowell, P. Jarratt, A modified regula falsi method for
 * computing the root of an equation, BIT 11 (1971) 168-174.
 */
#include "poincare.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gsl/gsl_errno.h>

#include "values.h"

namespace {

/* Steps per batch of the integration when its stepper keeps nothing from
 * one step to the next (the generated explicit ones), so that a batch
 * can be cut back to the step of a crossing; one step otherwise. */
constexpr int64_t BATCH = 64;
constexpr int MAX_REFINE = 100;

struct PoincareFree {
  void operator()(tarn_traj_poincare *p) const { tarn_traj_poincare_free(p); }
};

tarn_model *model_of(const tarn_traj_poincare *p)
{
  return p->flow ? p->flow->model : p->traj->model;
}

const double *par_of(const tarn_traj_poincare *p) { return p->flow ? p->flow->par : p->traj->par; }

int64_t batch_size(const tarn_traj_poincare *p)
{
  return p->traj->lua_method >= 0 ? BATCH : 1;
}

/* Whether the distance going from s0 to s1 is a crossing of the run. */
bool crosses(int direction, double s0, double s1)
{
  const bool up = s0 < 0 && s1 >= 0, down = s0 > 0 && s1 <= 0;
  return direction > 0 ? up : direction < 0 ? down : up || down;
}

bool finite_state(int32_t n, const double *x)
{
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i]))
      return false;
  return true;
}

/* The section's s at state x and time t into *s: 0,
 * TARN_TRAJ_POINCARE_SECTION_FAILED when the script failed (its message in
 * the clone), or TARN_TRAJ_POINCARE_ESCAPED for a state beyond double.  A plane's s is its distance, which is beyond double
 * exactly when the state is; a function of the script that gives no finite
 * number at a finite state fails. */
int surface(tarn_traj_poincare *p, double t, const double *x, double *s)
{
  if (p->kind == TARN_SECTION_PLANE) {
    *s = tarn_detail::section_distance(p, x);
    return std::isfinite(*s) ? 0 : TARN_TRAJ_POINCARE_ESCAPED;
  }
  tarn_model *m = model_of(p);
  if (!finite_state(m->var_len, x))
    return TARN_TRAJ_POINCARE_ESCAPED;
  m->clock = t;
  tarn_status st;
  if (p->kind == TARN_SECTION_FUNCTION) {
    st = tarn_model_call(m, p->function, par_of(p), x, s, 1);
  } else {
    st = tarn_model_f(m, par_of(p), x, p->field);
    *s = p->field[p->variable];
  }
  if (st != TARN_OK)
    return TARN_TRAJ_POINCARE_SECTION_FAILED;
  if (!std::isfinite(*s)) {
    const char *value = std::isnan(*s) ? "NaN" : *s > 0 ? "Inf" : "-Inf";
    if (p->kind == TARN_SECTION_FUNCTION)
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "the section function '%s' gave %s at t = %.17g, not a finite number",
                    p->function, value, t);
    else
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "the rate of change of '%s' is %s at t = %.17g, not a finite number",
                    m->var_names[p->variable], value, t);
    return TARN_TRAJ_POINCARE_SECTION_FAILED;
  }
  return 0;
}

/* The size of the terms of a.x - c, below which the distance is rounding;
 * unknown (0) for other sections, whose crossings the bracket's width ends. */
double distance_scale(const tarn_traj_poincare *p, const double *x)
{
  if (p->kind != TARN_SECTION_PLANE)
    return 0;
  double s = std::fabs(p->offset);
  for (int32_t i = 0; i < model_of(p)->var_len; ++i)
    s += std::fabs(p->normal[i] * x[i]);
  return s;
}

/* One step of length h from y0 at t0 into the trial state: 5 when the
 * model failed, as for the catalogue's steppers. */
int trial_step(tarn_traj_poincare *p, double t0, double h, const double *y0, double *y,
               double *yerr)
{
  const int32_t n = model_of(p)->var_len;
  std::memcpy(y, y0, static_cast<size_t>(n) * sizeof(double));
  if (p->flow)
    return tarn_detail::adaptive_trial(p->flow, t0, h, y0, y, yerr);
  gsl_odeiv_step_reset(p->refine);
  return gsl_odeiv_step_apply(p->refine, t0, h, y, yerr, nullptr, nullptr, &p->traj->system);
}

/* The crossing between y0 (time t0, distance s0) and y1 (one step h later,
 * distance s1): the step length r in (0, h] at whose end the distance is 0,
 * found by the Illinois variant of regula falsi on g(r) = distance of one
 * step of length r from y0.  g(0) = s0 and g(h) = s1 bracket the root.
 * Writes the crossing state to out and its time to *t. */
int locate(tarn_traj_poincare *p, double t0, double h, const double *y0, double s0,
           const double *y1, double s1, double *out, double *t, double lo = 0)
{
  const int32_t n = model_of(p)->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  if (s1 == 0) {
    std::memcpy(out, y1, bytes);
    *t = t0 + h;
    return 0;
  }
  double *yerr = p->work + 2 * n;
  /* with lo > 0 the bracket starts there, s0 being the distance at lo */
  double a = lo, fa = s0, b = h, fb = s1;
  int side = 0;
  double r = h;
  for (int it = 0; it < MAX_REFINE; ++it) {
    r = (fa * b - fb * a) / (fa - fb);
    /* rounding can put the secant's point on or outside the bracket */
    if (!((r - a) * (r - b) < 0))
      r = 0.5 * (a + b);
    const int code = trial_step(p, t0, r, y0, out, yerr);
    if (code != 0) {
      if (code != 5)
        std::snprintf(model_of(p)->error_message, TARN_ERROR_MESSAGE_SIZE,
                      "the implicit equation of the step that locates the crossing after "
                      "t = %g was not solved; a smaller step may help", t0);
      return code;
    }
    double fr = 0;
    const int got = surface(p, t0 + r, out, &fr);
    if (got != 0)
      return got;
    if (std::fabs(fr) <= 4 * DBL_EPSILON * distance_scale(p, out))
      break;
    if ((fr > 0) == (fb > 0)) {
      b = r;
      fb = fr;
      if (side == -1)
        fa *= 0.5;
      side = -1;
    } else {
      a = r;
      fa = fr;
      if (side == 1)
        fb *= 0.5;
      side = 1;
    }
    /* the bracket is as narrow as the step length can tell */
    if (std::fabs(b - a) <= 2 * DBL_EPSILON * std::fabs(h))
      break;
  }
  *t = t0 + r;
  return 0;
}

/* Puts the integration back at the end of step `k` (from 0) of a batch that
 * started with `base` steps: the batch ran ahead of the last crossing
 * wanted.  Only batches of explicit steppers, which remember nothing
 * between steps, are cut back. */
void cut_back(tarn_traj_poincare *p, int64_t base, int64_t k, const double *state)
{
  std::memcpy(p->traj->var, state,
              static_cast<size_t>(p->traj->model->var_len) * sizeof(double));
  p->traj->steps = base + k + 1;
}

/* The section's own fields from `section`, the integration made; false
 * when out of memory. */
bool take_section(tarn_traj_poincare *p, const tarn_traj_section *section, const double *var)
{
  const int32_t n = model_of(p)->var_len;
  p->kind = section->kind;
  p->direction = section->direction;
  if (p->kind == TARN_SECTION_PLANE) {
    p->normal = tarn_detail::copy_values(section->normal, n);
    if (!p->normal)
      return false;
    p->offset = section->offset;
    p->distance = tarn_detail::section_distance(p, var);
    p->known = 1;
  } else if (p->kind == TARN_SECTION_FUNCTION) {
    const size_t len = std::strlen(section->function) + 1;
    p->function = static_cast<char *>(std::malloc(len));
    if (!p->function)
      return false;
    std::memcpy(p->function, section->function, len);
  } else {
    p->variable = section->variable;
    p->field = tarn_detail::copy_values(nullptr, n);
    if (!p->field)
      return false;
  }
  return true;
}

bool section_valid(const tarn_model *model, const tarn_traj_section *section)
{
  const int32_t kind = section->kind;
  return !(model->type[0] != 'C' || section->direction < -1 || section->direction > 1 ||
           kind < TARN_SECTION_PLANE || kind > TARN_SECTION_RATE ||
           (kind == TARN_SECTION_PLANE && !section->normal) ||
           (kind == TARN_SECTION_FUNCTION && (!section->function || !section->function[0])) ||
           (kind == TARN_SECTION_RATE &&
            (section->variable < 0 || section->variable >= model->var_len)));
}

/* The codes of the error-controlled steps as the run reports them: the
 * model's failure as a stepper's (5), no finite step as an escape. */
int section_code(int code)
{
  if (code == TARN_ADAPTIVE_FAILED)
    return 5;
  if (code == TARN_ADAPTIVE_NONFINITE)
    return TARN_TRAJ_POINCARE_ESCAPED;
  return code;
}

void keep_size(tarn_traj_poincare *p, double h)
{
  if (!p->keep_sizes || p->sizes_len < 0)
    return;
  if (p->sizes_len == p->sizes_cap) {
    const int64_t cap = p->sizes_cap ? 2 * p->sizes_cap : 256;
    auto *grown = static_cast<double *>(
        std::realloc(p->sizes, static_cast<size_t>(cap) * sizeof(double)));
    if (!grown) {
      p->sizes_len = -1;
      return;
    }
    p->sizes = grown;
    p->sizes_cap = cap;
  }
  p->sizes[p->sizes_len++] = h;
}

/* a . f(t, y): the rate at which the state moves across a plane. */
int plane_rate(tarn_traj_poincare *p, double t, const double *y, double *rate)
{
  tarn_traj_adaptive *a = p->flow;
  double *field = p->work + 3 * a->model->var_len;
  if (a->system.function(t, y, field, a->system.params) != GSL_SUCCESS)
    return 5;
  double r = 0;
  for (int32_t i = 0; i < a->model->var_len; ++i)
    r += p->normal[i] * field[i];
  *rate = r;
  return 0;
}

/* Where in a step of length h the cubic through the distances s0, s1 with
 * the rates d0, d1 at its ends comes back to the side it left: a step that
 * crosses a plane twice shows no change of sign at its ends.  The fraction
 * u in (0, 1) of the turn beyond the plane, or -1 where the cubic does not
 * reach it. */
double turn_beyond(double s0, double s1, double d0, double d1, double h)
{
  if (s0 == 0 || s1 == 0 || (s0 > 0) != (s1 > 0))
    return -1;
  /* p(u) = s0 + m0 u + (3 (s1 - s0) - 2 m0 - m1) u^2 + (2 (s0 - s1) + m0 + m1) u^3 */
  const double m0 = h * d0, m1 = h * d1;
  const double c2 = 3 * (s1 - s0) - 2 * m0 - m1, c3 = 2 * (s0 - s1) + m0 + m1;
  auto value = [&](double u) { return s0 + u * (m0 + u * (c2 + u * c3)); };
  /* p'(u) = m0 + 2 c2 u + 3 c3 u^2 */
  double roots[2];
  int count = 0;
  if (c3 == 0) {
    if (c2 != 0)
      roots[count++] = -m0 / (2 * c2);
  } else {
    const double disc = c2 * c2 - 3 * c3 * m0;
    if (disc >= 0) {
      const double q = -(c2 + std::copysign(std::sqrt(disc), c2));
      roots[count++] = q / (3 * c3);
      if (q != 0)
        roots[count++] = m0 / q;
    }
  }
  double best = -1, depth = 0;
  for (int k = 0; k < count; ++k) {
    const double u = roots[k];
    if (!(u > 0 && u < 1))
      continue;
    const double v = value(u);
    /* beyond the plane: of the other sign than the ends */
    const double beyond = s0 > 0 ? -v : v;
    if (beyond >= 0 && beyond >= depth) {
      best = u;
      depth = beyond;
    }
  }
  return best;
}

/* tarn_traj_poincare_run with error-controlled steps: each accepted step is
 * looked at, and a crossing in it located by steps of the method from the
 * state before it.  Across a plane a step may go and come back, which its
 * ends do not show: the rates at its ends tell, and a step to the turn
 * splits it in two brackets. */
int adaptive_run(tarn_traj_poincare *p, int64_t steps, int64_t max_crossings, double *times,
                 double *states, int64_t *found, int64_t *done)
{
  tarn_traj_adaptive *a = p->flow;
  const int32_t n = a->model->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  double *before = p->work, *mid = p->work + n, *yerr = p->work + 2 * n;
  const bool plane = p->kind == TARN_SECTION_PLANE;
  int64_t taken = 0, count = 0;
  *found = 0;
  *done = 0;
  if (!p->known) {
    const int got = surface(p, a->t, a->var, &p->distance);
    if (got != 0)
      return got;
    p->known = 1;
  }
  double *pending = p->work + 4 * n;
  if (p->pending && max_crossings > 0) {
    std::memcpy(states, pending, bytes);
    times[0] = p->pending_time;
    p->pending = 0;
    count = 1;
  }
  if (!(a->t < p->until) || count == max_crossings) {
    *found = count;
    return 0;
  }
  gsl_error_handler_t *old = gsl_set_error_handler_off();
  int code = tarn_detail::adaptive_begin(a, p->until - a->t);
  double rate0 = 0;
  if (code == 0 && plane)
    code = plane_rate(p, a->t, a->var, &rate0);
  while (code == 0 && taken < steps && count < max_crossings && a->t < p->until) {
    const double t0 = a->t, s0 = p->distance;
    std::memcpy(before, a->var, bytes);
    code = tarn_detail::adaptive_step(a, p->until);
    if (code != 0)
      break;
    ++taken;
    const double h = a->t - t0;
    keep_size(p, h);
    double s1 = 0;
    code = surface(p, a->t, a->var, &s1);
    if (code != 0) {
      p->known = 0;
      break;
    }
    p->distance = s1;
    double rate1 = 0;
    if (plane && (code = plane_rate(p, a->t, a->var, &rate1)) != 0)
      break;
    const double u = plane ? turn_beyond(s0, s1, rate0, rate1, h) : -1;
    rate0 = rate1;
    if (u > 0) {
      /* the state at the turn, and the crossings on either side of it */
      const double r = u * h;
      double sm = 0;
      code = trial_step(p, t0, r, before, mid, yerr);
      if (code == 0)
        code = surface(p, t0 + r, mid, &sm);
      if (code != 0)
        break;
      if (crosses(p->direction, s0, sm)) {
        code = locate(p, t0, r, before, s0, mid, sm, states + count * n, times + count);
        if (code != 0)
          break;
        ++count;
      }
      if (crosses(p->direction, sm, s1)) {
        /* no room left in this run: the next one hands it out first */
        const bool room = count < max_crossings;
        code = locate(p, t0, h, before, sm, a->var, s1, room ? states + count * n : pending,
                      room ? times + count : &p->pending_time, r);
        if (code != 0)
          break;
        if (room)
          ++count;
        else
          p->pending = 1;
      }
    } else if (crosses(p->direction, s0, s1)) {
      code = locate(p, t0, h, before, s0, a->var, s1, states + count * n, times + count);
      if (code != 0)
        break;
      ++count;
    }
  }
  gsl_set_error_handler(old);
  *found = count;
  *done = taken;
  return section_code(code);
}

/* tarn_traj_poincare_skip with error-controlled steps, to time 0 at most. */
int adaptive_skip(tarn_traj_poincare *p, int64_t steps, int64_t *done)
{
  tarn_traj_adaptive *a = p->flow;
  const int64_t before = a->accepted;
  p->known = 0;
  int code = tarn_traj_adaptive_apply(a, a->t < 0 ? 0 : a->t, steps);
  *done = a->accepted - before;
  if (code == TARN_ADAPTIVE_BUDGET)
    return 0;
  if (code != 0)
    return section_code(code);
  const int got = surface(p, a->t, a->var, &p->distance);
  p->known = got == 0;
  return got;
}

} // namespace

namespace tarn_detail {

double section_distance(const tarn_traj_poincare *p, const double *x)
{
  double s = -p->offset;
  for (int32_t i = 0; i < model_of(p)->var_len; ++i)
    s += p->normal[i] * x[i];
  return s;
}

void poincare_restart(tarn_traj_poincare *p, const double *par, const double *var,
                      bool on_plane)
{
  if (tarn_traj_adaptive *a = p->flow) {
    const int32_t n = a->model->var_len;
    if (a->model->par_len > 0)
      std::memcpy(a->par, par, static_cast<size_t>(a->model->par_len) * sizeof(double));
    std::memcpy(a->var, var, static_cast<size_t>(n) * sizeof(double));
    a->t = 0;
    a->h = 0;
    a->mark = a->accepted;
    a->mark_time = 0;
    gsl_odeiv2_driver_reset(a->driver);
    p->sizes_len = 0;
    p->pending = 0;
    p->distance = on_plane ? 0.0 : section_distance(p, var);
    p->known = 1;
    return;
  }
  tarn_traj_ctrajectory *t = p->traj;
  if (t->model->par_len > 0) /* a model without parameters may pass none */
    std::memcpy(t->par, par, static_cast<size_t>(t->model->par_len) * sizeof(double));
  std::memcpy(t->var, var, static_cast<size_t>(t->model->var_len) * sizeof(double));
  t->steps = 0;
  gsl_odeiv_step_reset(t->stepper);
  p->distance = on_plane ? 0.0 : section_distance(p, var);
  p->known = 1;
}

} // namespace tarn_detail

extern "C" {

tarn_status tarn_traj_poincare_alloc(const tarn_model *model, const double *par,
                                     const double *var, double step_size,
                                     const gsl_odeiv_step_type *step_type, const double *normal,
                                     double offset, int32_t direction,
                                     tarn_traj_poincare **out)
{
  tarn_traj_section plane = {};
  plane.kind = TARN_SECTION_PLANE;
  plane.normal = normal;
  plane.offset = offset;
  plane.direction = direction;
  return tarn_traj_poincare_alloc_section(model, par, var, step_size, step_type, &plane, 0, out);
}

tarn_status tarn_traj_poincare_alloc_section(const tarn_model *model, const double *par,
                                             const double *var, double step_size,
                                             const gsl_odeiv_step_type *step_type,
                                             const tarn_traj_section *section,
                                             int64_t start_step, tarn_traj_poincare **out)
{
  if (!section_valid(model, section))
    return TARN_E_ALGORITHM;
  try {
    std::unique_ptr<tarn_traj_poincare, PoincareFree> p(
        static_cast<tarn_traj_poincare *>(std::calloc(1, sizeof(tarn_traj_poincare))));
    if (!p)
      return TARN_E_MEMORY;
    const tarn_status st =
        tarn_traj_ctrajectory_alloc(model, par, var, step_size, step_type, &p->traj);
    if (st != TARN_OK)
      return st;
    const int32_t n = p->traj->model->var_len;
    p->work = tarn_detail::copy_values(nullptr, (3 + static_cast<int32_t>(BATCH)) * n);
    p->refine = gsl_odeiv_step_alloc(step_type, static_cast<size_t>(n));
    if (!p->work || !p->refine)
      return TARN_E_MEMORY;
    p->traj->steps = start_step;
    if (!take_section(p.get(), section, var))
      return TARN_E_MEMORY;
    *out = p.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

tarn_status tarn_traj_poincare_alloc_adaptive(const tarn_model *model, const double *par,
                                              const double *var, double t0, int method,
                                              double rtol, double atol,
                                              const tarn_traj_section *section,
                                              tarn_traj_poincare **out)
{
  if (!section_valid(model, section) || method < 0 || method >= tarn_traj_n_adaptive_methods ||
      tarn_traj_adaptive_methods[method].multistep)
    return TARN_E_ALGORITHM;
  try {
    std::unique_ptr<tarn_traj_poincare, PoincareFree> p(
        static_cast<tarn_traj_poincare *>(std::calloc(1, sizeof(tarn_traj_poincare))));
    if (!p)
      return TARN_E_MEMORY;
    const tarn_status st =
        tarn_traj_adaptive_alloc(model, par, var, t0, method, rtol, atol, &p->flow);
    if (st != TARN_OK)
      return st;
    const int32_t n = p->flow->model->var_len;
    p->until = INFINITY;
    p->work = tarn_detail::copy_values(nullptr, 5 * n);
    if (!p->work || !take_section(p.get(), section, var))
      return TARN_E_MEMORY;
    *out = p.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

void tarn_traj_poincare_set_until(tarn_traj_poincare *p, double until) { p->until = until; }

tarn_model *tarn_traj_poincare_model(const tarn_traj_poincare *p) { return model_of(p); }

const double *tarn_traj_poincare_state(const tarn_traj_poincare *p)
{
  return p->flow ? p->flow->var : p->traj->var;
}

int tarn_traj_poincare_run(tarn_traj_poincare *p, int64_t steps, int64_t max_crossings,
                           double *times, double *states, int64_t *found, int64_t *done)
{
  if (p->flow)
    return adaptive_run(p, steps, max_crossings, times, states, found, done);
  tarn_traj_ctrajectory *traj = p->traj;
  const int32_t n = traj->model->var_len;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  double *before = p->work, *batch = p->work + 3 * n;
  const double h = traj->step_size;
  int64_t taken = 0, count = 0;
  int code = 0;
  if (!p->known) {
    const int got = surface(p, tarn_traj_poincare_time(p), traj->var, &p->distance);
    *found = 0;
    *done = 0;
    if (got != 0)
      return got;
    p->known = 1;
  }
  while (taken < steps && count < max_crossings && code == 0) {
    const int64_t k = std::min(batch_size(p), steps - taken);
    const int64_t base = traj->steps;
    std::memcpy(before, traj->var, bytes);
    int64_t good = 0;
    code = tarn_traj_ctrajectory_run(traj, k, batch, &good);
    for (int64_t j = 0; j < good; ++j) {
      const double *y0 = j == 0 ? before : batch + (j - 1) * n;
      const double *y1 = batch + j * n;
      double s1 = 0;
      const int got = surface(p, static_cast<double>(base + j + 1) * h, y1, &s1);
      if (got != 0) {
        cut_back(p, base, j, y1);
        p->known = 0;
        *found = count;
        *done = taken + j + 1;
        return got;
      }
      if (crosses(p->direction, p->distance, s1)) {
        const double t0 = static_cast<double>(base + j) * h;
        const int located =
            locate(p, t0, h, y0, p->distance, y1, s1, states + count * n, times + count);
        if (located != 0) {
          cut_back(p, base, j, y1);
          p->distance = s1;
          *found = count;
          *done = taken + j + 1;
          return located;
        }
        ++count;
      }
      p->distance = s1;
      if (count == max_crossings && j + 1 < good) {
        /* a failure later in the batch comes back on the next run */
        cut_back(p, base, j, y1);
        good = j + 1;
        code = 0;
        break;
      }
    }
    taken += good;
  }
  *found = count;
  *done = taken;
  return code;
}

int tarn_traj_poincare_skip(tarn_traj_poincare *p, int64_t steps, int64_t *done)
{
  if (p->flow)
    return adaptive_skip(p, steps, done);
  const int code = tarn_traj_ctrajectory_run(p->traj, steps, nullptr, done);
  p->known = 0;
  if (code != 0)
    return code;
  const int got = surface(p, tarn_traj_poincare_time(p), p->traj->var, &p->distance);
  p->known = got == 0;
  return got;
}

double tarn_traj_poincare_time(const tarn_traj_poincare *p)
{
  if (p->flow)
    return p->flow->t;
  return static_cast<double>(p->traj->steps) * p->traj->step_size;
}

void tarn_traj_poincare_free(tarn_traj_poincare *p)
{
  if (!p)
    return;
  tarn_traj_ctrajectory_free(p->traj);
  tarn_traj_adaptive_free(p->flow);
  if (p->refine)
    gsl_odeiv_step_free(p->refine);
  std::free(p->normal);
  std::free(p->work);
  std::free(p->function);
  std::free(p->field);
  std::free(p->sizes);
  std::free(p);
}

} // extern "C"
