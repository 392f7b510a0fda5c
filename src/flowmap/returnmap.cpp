/* Maps made from flows: the Poincare map, the stroboscopic map, and what
 * every such map shares. */
#include "returnmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gsl/gsl_errno.h>

#include "../model/ops.h"
#include "../traj/driver.h"
#include "../traj/poincare.h"
#include "../traj/steppers.h"
#include "variational.h"

namespace {

struct ModelFree {
  void operator()(tarn_model *m) const { tarn_model_free(m); }
};

/* ---- the Poincare map ---- */

struct Section {
  tarn_traj_poincare *scan; /* on the flow's clone; holds the plane */
  int32_t drop;             /* the variable the plane fixes */
  int32_t stepper;          /* catalogue index, for copies */
  double max_time;
  int64_t max_steps;
  double *full;             /* the flow's state at the start, then at the crossing */
  tarn_detail::variational *var; /* on the scan's clone of the flow */
  double *work;             /* 4 n + 2 n^2 values for the Jacobian */
  bool adaptive;            /* error-controlled steps: stepper is the adaptive method */
  double rtol, atol;
};

void section_release(void *data)
{
  auto *s = static_cast<Section *>(data);
  if (!s)
    return;
  tarn_detail::variational_free(s->var);
  tarn_traj_poincare_free(s->scan);
  std::free(s->full);
  std::free(s->work);
  std::free(s);
}

tarn_status section_seed(void *data, int seed)
{
  return tarn_model_setGslRngSeed(tarn_traj_poincare_model(static_cast<Section *>(data)->scan), seed);
}

void set_message(tarn_model *m, const char *text)
{
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", text);
}

/* The point y of the plane whose other coordinates are var. */
void on_plane(const Section *s, const double *var, double *y)
{
  const tarn_traj_poincare *p = s->scan;
  const int32_t n = tarn_traj_poincare_model(p)->var_len, d = s->drop;
  double rest = p->offset;
  for (int32_t i = 0, k = 0; i < n; ++i) {
    if (i == d)
      continue;
    y[i] = var[k++];
    rest -= p->normal[i] * y[i];
  }
  y[d] = rest / p->normal[d];
}

tarn_status section_apply(tarn_model *m, const double *par, const double *var, double *out)
{
  auto *s = static_cast<Section *>(m->flowmap->data);
  tarn_traj_poincare *p = s->scan;
  tarn_model *flow = tarn_traj_poincare_model(p);
  const int32_t n = flow->var_len, d = s->drop;
  double *y = s->full;
  on_plane(s, var, y);
  tarn_detail::poincare_restart(p, par, y, true);
  m->flowmap->flow_time = NAN;

  double t = 0;
  int64_t found = 0, done = 0;
  flow->error_message[0] = '\0';
  const int code = tarn_traj_poincare_run(p, s->max_steps, 1, &t, y, &found, &done);
  if (code == TARN_TRAJ_POINCARE_ESCAPED) {
    for (int32_t k = 0; k < m->var_len; ++k)
      out[k] = INFINITY;
    m->flowmap->flow_time = INFINITY;
    return TARN_OK;
  }
  if (code != 0) {
    if (tarn_interrupt_pending() || flow->interrupt) {
      set_message(m, "interrupted");
      return TARN_E_INTERRUPTED;
    }
    if (flow->error_message[0])
      set_message(m, flow->error_message);
    else
      std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "the flow's stepper failed (code %d) before the next crossing", code);
    return code == 5 ? TARN_E_LUA_RUNTIME : TARN_E_ALGORITHM;
  }
  if (found == 0) {
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "the orbit did not cross the section within max_time = %g of the start", 
                  s->max_time);
    return TARN_E_ALGORITHM;
  }
  for (int32_t i = 0, k = 0; i < n; ++i)
    if (i != d)
      out[k++] = y[i];
  m->flowmap->flow_time = t;
  return TARN_OK;
}

tarn_status section_copy(const tarn_model *m, tarn_model **out)
{
  const auto *s = static_cast<const Section *>(m->flowmap->data);
  const tarn_traj_poincare *p = s->scan;
  tarn_model *flow = tarn_traj_poincare_model(p);
  const tarn_status st =
      s->adaptive ? tarn_model_poincare_map_adaptive(flow, p->normal, p->offset, p->direction,
                                                     s->stepper, s->rtol, s->atol, s->max_time,
                                                     out)
                  : tarn_model_poincare_map(flow, p->normal, p->offset, p->direction,
                                            p->traj->step_size, s->stepper, s->max_time, out);
  if (st != TARN_OK)
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", flow->error_message);
  return st;
}

/* The derivative of the return: the flow's Phi from the start y0 to the
 * crossing time T, integrated with the map's own steps (as many whole ones
 * as the map took before the crossing, then the located part r of one),
 * and corrected for the crossing time, which moves with the start: with s
 * the plane's normal and g the derivative of the crossing state y(T) with
 * respect to r (the field there, to the stepper's error; taken from the
 * step itself, so that DP is the derivative of the map as computed),
 *
 *   DP = (I - g s^T / (s . g)) Phi,
 *
 * whose rows annihilate g's direction off the plane.  The map's Jacobian is
 * DP between the free coordinates: the start's dropped coordinate moves
 * with the others (-s_j / s_d), the image's is left out.  Its determinant
 * is det Phi (s . f(y0)) / (s . g), kept as a logarithm from the trace of
 * Df along the orbit. */
tarn_status section_jacobian(tarn_model *m, const double *par, const double *var, double *jac)
{
  auto *s = static_cast<Section *>(m->flowmap->data);
  const tarn_traj_poincare *p = s->scan;
  tarn_model *flow = tarn_traj_poincare_model(p);
  const int32_t n = flow->var_len, d = s->drop, nm = n - 1;
  const size_t un = static_cast<size_t>(n);
  double *start = s->work, *x = start + n, *g = x + n, *f0 = g + n, *phi = f0 + n,
         *dp = phi + un * un;
  m->flowmap->log_det = NAN;
  tarn_status st = section_apply(m, par, var, x);
  if (st != TARN_OK)
    return st;
  const double T = m->flowmap->flow_time;
  if (!std::isfinite(T)) {
    /* escaped: no derivative */
    for (int32_t k = 0; k < nm * nm; ++k)
      jac[k] = NAN;
    return TARN_OK;
  }
  tarn_detail::variational_end end = {x, phi, NAN, g};
  on_plane(s, var, start);
  if (s->adaptive) {
    /* the derivative of the very steps the evaluation took: the whole ones
     * before the crossing's, then the located part of that one */
    if (p->sizes_len < 1)
      return TARN_E_MEMORY;
    const int64_t whole = p->sizes_len - 1;
    double t = 0;
    for (int64_t j = 0; j < whole; ++j)
      t += p->sizes[j];
    st = tarn_detail::variational_run_sizes(s->var, m, par, start, 0, p->sizes, whole, T - t,
                                            &end);
  } else {
    const double h = p->traj->step_size;
    const double whole = std::floor(T / h);
    st = tarn_detail::variational_run(s->var, m, par, start, 0, h, static_cast<int64_t>(whole),
                                      T - whole * h, &end);
  }
  if (st == TARN_OK)
    st = tarn_detail::variational_field(s->var, par, 0, start, f0);
  if (st != TARN_OK) {
    if (flow->error_message[0])
      set_message(m, flow->error_message);
    return st;
  }
  const double *a = p->normal;
  double speed = 0, start_speed = 0; /* s . g, s . f(y0): the rates of crossing */
  for (int32_t i = 0; i < n; ++i) {
    speed += a[i] * g[i];
    start_speed += a[i] * f0[i];
  }
  for (int32_t j = 0; j < n; ++j) {
    double along = 0; /* s . Phi e_j */
    for (int32_t k = 0; k < n; ++k)
      along += a[k] * phi[k * n + j];
    for (int32_t i = 0; i < n; ++i)
      dp[i * n + j] = phi[i * n + j] - g[i] * along / speed;
  }
  for (int32_t i = 0, r = 0; i < n; ++i) {
    if (i == d)
      continue;
    for (int32_t j = 0, c = 0; j < n; ++j) {
      if (j == d)
        continue;
      jac[r * nm + c] = dp[i * n + j] - dp[i * n + d] * a[j] / a[d];
      ++c;
    }
    ++r;
  }
  m->flowmap->log_det = end.log_det + std::log(std::fabs(start_speed / speed));
  return TARN_OK;
}

constexpr tarn_detail::flowmap_kind POINCARE = {"Poincare map", section_apply, section_jacobian,
                                                section_copy, section_release, section_seed};

/* ---- the stroboscopic map ---- */

struct Strobe {
  tarn_model *flow;        /* own clone, whose clock the steps set */
  tarn_traj_ctrajectory drive; /* the flow's driver on the clone, y and the map's parameters */
  bool driven;             /* drive is open */
  const double *par;       /* during an evaluation */
  double period, phase;
  int64_t steps;           /* per period */
  int32_t stepper_index;   /* catalogue index, for copies */
  double *y, *kept;        /* the state; the states of a stretch of steps */
  tarn_detail::variational *var; /* on the clone */
};

/* Steps per stretch: a state that is not finite ends the map, and is looked
 * for among the states of each stretch. */
constexpr int64_t STRETCH = 256;

void strobe_release(void *data)
{
  auto *s = static_cast<Strobe *>(data);
  if (!s)
    return;
  if (s->driven)
    tarn_detail::flow_driver_close(&s->drive);
  tarn_detail::variational_free(s->var);
  tarn_model_free(s->flow);
  std::free(s->y);
  std::free(s->kept);
  std::free(s);
}

tarn_status strobe_seed(void *data, int seed)
{
  return tarn_model_setGslRngSeed(static_cast<Strobe *>(data)->flow, seed);
}

bool finite_values(const double *x, int32_t n)
{
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i]))
      return false;
  return true;
}

tarn_status strobe_apply(tarn_model *m, const double *par, const double *var, double *out)
{
  auto *s = static_cast<Strobe *>(m->flowmap->data);
  tarn_model *flow = s->flow;
  tarn_traj_ctrajectory *d = &s->drive;
  const int32_t n = flow->var_len;
  double *y = s->y;
  std::memcpy(y, var, static_cast<size_t>(n) * sizeof(double));
  s->par = par;
  d->par = const_cast<double *>(par); /* read only */
  m->flowmap->flow_time = NAN;
  flow->error_message[0] = '\0';
  gsl_odeiv_step_reset(d->stepper);
  /* the time from the phase, not summed step by step */
  d->origin = s->phase;
  d->steps = 0;
  d->field_step = -1;
  for (int64_t j = 0; j < s->steps;) {
    const int64_t want = std::min(STRETCH, s->steps - j);
    int64_t done = 0;
    const int code = tarn_traj_ctrajectory_run_strided(d, want, s->kept, n, 1, &done);
    for (int64_t k = 0; k < done; ++k)
      if (!finite_values(s->kept + k * n, n)) {
        for (int32_t i = 0; i < n; ++i)
          out[i] = INFINITY;
        m->flowmap->flow_time = INFINITY;
        return TARN_OK;
      }
    if (code != 0) {
      if (tarn_interrupt_pending() || flow->interrupt) {
        set_message(m, "interrupted");
        return TARN_E_INTERRUPTED;
      }
      if (code == 5) {
        set_message(m, flow->error_message);
        return TARN_E_LUA_RUNTIME;
      }
      /* the driver's own account of an implicit step left unsolved */
      set_message(m, flow->error_message);
      return TARN_E_ALGORITHM;
    }
    j += done;
  }
  std::memcpy(out, y, static_cast<size_t>(n) * sizeof(double));
  m->flowmap->flow_time = s->period;
  return TARN_OK;
}

tarn_status strobe_copy(const tarn_model *m, tarn_model **out)
{
  const auto *s = static_cast<const Strobe *>(m->flowmap->data);
  const tarn_status st = tarn_model_stroboscopic_map(s->flow, s->period, s->phase, s->steps,
                                                     s->stepper_index, out);
  if (st != TARN_OK)
    std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", s->flow->error_message);
  return st;
}

/* The derivative of the map is the flow's Phi over the period, with the
 * map's own steps: nothing moves the end time. */
tarn_status strobe_jacobian_of_map(tarn_model *m, const double *par, const double *var,
                                   double *jac)
{
  auto *s = static_cast<Strobe *>(m->flowmap->data);
  const int32_t n = s->flow->var_len;
  m->flowmap->flow_time = NAN;
  m->flowmap->log_det = NAN;
  tarn_detail::variational_end end = {s->y, jac, NAN, nullptr};
  const tarn_status st = tarn_detail::variational_run(
      s->var, m, par, var, s->phase, s->period / static_cast<double>(s->steps), s->steps, 0,
      &end);
  if (st != TARN_OK)
    return st;
  bool finite = true;
  for (int32_t i = 0; i < n; ++i)
    finite = finite && std::isfinite(s->y[i]);
  if (!finite) {
    /* escaped: no derivative */
    for (int32_t k = 0; k < n * n; ++k)
      jac[k] = NAN;
    m->flowmap->flow_time = INFINITY;
    return TARN_OK;
  }
  m->flowmap->flow_time = s->period;
  m->flowmap->log_det = end.log_det;
  return TARN_OK;
}

constexpr tarn_detail::flowmap_kind STROBOSCOPIC = {"stroboscopic map", strobe_apply,
                                                    strobe_jacobian_of_map, strobe_copy,
                                                    strobe_release, strobe_seed};

/* Replaces the flow's names by all but the one of variable `drop`, in the
 * layout of a load: one block of the names, one array pointing into it. */
bool drop_variable(tarn_model *m, int32_t drop)
{
  const int32_t n = m->var_len;
  if (n < 2)
    return false;
  size_t total = 0;
  for (int32_t i = 0; i < n; ++i)
    if (i != drop)
      total += std::strlen(m->var_names[i]) + 1;
  char **names = static_cast<char **>(std::malloc(static_cast<size_t>(n - 1) * sizeof(char *)));
  char *block = static_cast<char *>(std::malloc(total));
  if (!names || !block) {
    std::free(names);
    std::free(block);
    return false;
  }
  char *at = block;
  for (int32_t i = 0, k = 0; i < n; ++i) {
    if (i == drop)
      continue;
    const size_t len = std::strlen(m->var_names[i]) + 1;
    std::memcpy(at, m->var_names[i], len);
    names[k++] = at;
    at += len;
  }
  std::free(m->var_names[0]);
  std::free(m->var_names);
  m->var_names = names;
  m->var_len = n - 1;
  return true;
}

bool replace_string(char **field, const char *text)
{
  const size_t len = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(len));
  if (!copy)
    return false;
  std::memcpy(copy, text, len);
  std::free(*field);
  *field = copy;
  return true;
}

/* "z = 27", "x - 0.5 y = 0" */
void describe_plane(char *buf, size_t size, const tarn_model *flow, const double *normal,
                    double offset)
{
  size_t at = 0;
  auto put = [&](const char *fmt, auto... args) {
    if (at < size) {
      const int w = std::snprintf(buf + at, size - at, fmt, args...);
      if (w > 0)
        at += static_cast<size_t>(w);
    }
  };
  bool first = true;
  for (int32_t i = 0; i < flow->var_len; ++i) {
    if (normal[i] == 0)
      continue;
    const double size = std::fabs(normal[i]);
    if (first)
      put("%s", normal[i] < 0 ? "-" : "");
    else
      put(" %s ", normal[i] < 0 ? "-" : "+");
    if (size != 1)
      put("%g ", size);
    put("%s", flow->var_names[i]);
    first = false;
  }
  put(" = %g", offset);
}

/* The operations of every map made from a flow, defined below. */
extern const tarn_model_ops FLOWMAP_OPS;

/* A copy of the flow with an empty flowmap record of `kind` and data of
 * `data_size` bytes, both zeroed; freed whole by ModelFree on any failure. */
tarn_status new_flowmap(const tarn_model *flow, const tarn_detail::flowmap_kind *kind,
                        size_t data_size, std::unique_ptr<tarn_model, ModelFree> *out)
{
  tarn_model *made = nullptr;
  tarn_status st = tarn_model_copy(flow, &made);
  if (st != TARN_OK)
    return st;
  std::unique_ptr<tarn_model, ModelFree> m(made);
  auto *fm = static_cast<tarn_flowmap *>(std::calloc(1, sizeof(tarn_flowmap)));
  if (!fm)
    return TARN_E_MEMORY;
  m->flowmap = fm;
  m->ops = &FLOWMAP_OPS;
  fm->kind = kind;
  fm->flow_time = NAN;
  fm->log_det = NAN;
  fm->data = std::calloc(1, data_size);
  if (!fm->data)
    return TARN_E_MEMORY;
  *out = std::move(m);
  return TARN_OK;
}

/* Its Jf (flowmap_jacobian without f_base) is the derivative of the
 * integration, from the flow's variational equations (variational.h), exact
 * to the integration: the map has has_Jf set.  Its NumJf (with f_base) is
 * by central differences of the map (the step 2^-17 max(1, |x_j|) along
 * column j): the map is only as smooth as the integration, and forward
 * differences with the square root of the machine epsilon would keep little
 * of it. */

tarn_status flowmap_f(tarn_model *m, const double *par, const double *var, double *out)
{
  return m->flowmap->kind->apply(m, par, var, out);
}

tarn_status flowmap_jacobian(tarn_model *m, const double *par, const double *var, double *jac,
                             double *f_base)
{
  const int32_t n = m->var_len;
  tarn_flowmap *fm = m->flowmap;
  if (!f_base)
    return fm->kind->jacobian(m, par, var, jac);
  fm->log_det = NAN; /* the differences do not know it */
  double *x = fm->scratch, *up = x + n, *down = up + n;
  tarn_status st = TARN_OK;
  double time = NAN;
  if (f_base) {
    st = flowmap_f(m, par, var, f_base);
    if (st != TARN_OK)
      return st;
    time = fm->flow_time;
  }
  const double scale = 1.0 / 131072; /* 2^-17, near the cube root of the machine epsilon */
  for (int32_t i = 0; i < n && st == TARN_OK; ++i) {
    std::memcpy(x, var, static_cast<size_t>(n) * sizeof(double));
    const double h = scale * std::fmax(1.0, std::fabs(var[i]));
    const double hi = var[i] + h, lo = var[i] - h;
    x[i] = hi;
    st = flowmap_f(m, par, x, up);
    if (st != TARN_OK)
      break;
    x[i] = lo;
    st = flowmap_f(m, par, x, down);
    if (st != TARN_OK)
      break;
    for (int32_t j = 0; j < n; ++j)
      jac[j * n + i] = (up[j] - down[j]) / (hi - lo);
  }
  fm->flow_time = time;
  return st;
}

tarn_status flowmap_Jf(tarn_model *m, const double *par, const double *var, double *jac)
{
  return flowmap_jacobian(m, par, var, jac, nullptr);
}

tarn_status flowmap_NumJf(tarn_model *m, const double *par, const double *var, double *jac,
                          double *f_base, double *, double *)
{
  return flowmap_jacobian(m, par, var, jac, f_base);
}

tarn_status flowmap_no_inverse(tarn_model *m)
{
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "a %s has no inverse map 'g'",
                m->flowmap->kind->name);
  return TARN_E_ALGORITHM;
}

tarn_status flowmap_g(tarn_model *m, const double *, const double *, double *)
{
  return flowmap_no_inverse(m);
}

tarn_status flowmap_copy(const tarn_model *m, tarn_model **out)
{
  *out = nullptr;
  return m->flowmap->kind->copy(m, out);
}

void flowmap_free(tarn_model *m)
{
  tarn_flowmap *fm = m->flowmap;
  m->flowmap = nullptr;
  if (fm->kind && fm->kind->release)
    fm->kind->release(fm->data);
  std::free(fm->scratch);
  std::free(fm);
}

/* the flow's clones, then the map's own generator as a script model's */
tarn_status flowmap_seed(tarn_model *m, int seed)
{
  const tarn_status st = m->flowmap->kind->seed(m->flowmap->data, seed);
  if (st != TARN_OK)
    return st;
  return tarn_detail::script_ops.seed(m, seed);
}

/* Name ("<flow> <kind>"), description and type of a map made from `flow`;
 * such a map has no inverse, and the Jacobian of the variational equations
 * stands for a script's Jf.  False when out of memory. */
bool label_map(tarn_model *m, const tarn_model *flow, const char *kind, const char *desc)
{
  char name[1024];
  std::snprintf(name, sizeof name, "%s %s", flow->name, kind);
  if (!replace_string(&m->name, name) || !replace_string(&m->desc, desc) ||
      !replace_string(&m->type, kind))
    return false;
  m->has_g = 0;
  m->has_Jf = 1;
  return true;
}

const tarn_model_ops FLOWMAP_OPS = {"map made from a flow", flowmap_f,    flowmap_g,
                                    flowmap_Jf,             flowmap_g,    flowmap_NumJf,
                                    flowmap_seed,           flowmap_copy, flowmap_free,
                                    0};

/* How a Poincare map integrates: fixed steps of a catalogue stepper, or
 * error-controlled steps of an adaptive method (stepper is then its index). */
struct SectionSteps {
  bool adaptive = false;
  double step_size = 0;
  int32_t stepper = -1;
  double rtol = 0, atol = 0;
};

tarn_status section_map(const tarn_model *flow, const double *normal, double offset,
                        int32_t direction, double max_time, const SectionSteps &how,
                        tarn_model **out)
{
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  const int32_t n = flow ? flow->var_len : 0;
  const gsl_odeiv_step_type *type = nullptr;
  if (how.adaptive) {
    if (how.stepper >= 0 && how.stepper < tarn_traj_n_adaptive_methods &&
        tarn_traj_adaptive_methods[how.stepper].twin)
      type = *tarn_traj_adaptive_methods[how.stepper].twin;
  } else {
    type = tarn_traj_stepper_type(how.stepper);
  }
  if (!flow || !flow->type || flow->type[0] != 'C' || flow->forced || n < 2 || !type ||
      direction < -1 || direction > 1 || !std::isfinite(offset) || !(max_time > 0) ||
      !std::isfinite(max_time))
    return TARN_E_ALGORITHM;
  if (how.adaptive ? !(how.rtol > 0 && how.atol > 0 && std::isfinite(how.rtol) &&
                       std::isfinite(how.atol))
                   : !std::isfinite(how.step_size) || how.step_size == 0)
    return TARN_E_ALGORITHM;
  int32_t drop = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(normal[i]))
      return TARN_E_ALGORITHM;
    if (normal[i] != 0 && (drop < 0 || std::fabs(normal[i]) > std::fabs(normal[drop])))
      drop = i;
  }
  if (drop < 0)
    return TARN_E_ALGORITHM;
  /* error-controlled steps end at max_time instead */
  const double steps = how.adaptive ? 9e18 : std::ceil(max_time / std::fabs(how.step_size) - 1e-9);
  if (!how.adaptive && !(steps < 9e18))
    return TARN_E_ALGORITHM;
  try {
    std::unique_ptr<tarn_model, ModelFree> m;
    tarn_status st = new_flowmap(flow, &POINCARE, sizeof(Section), &m);
    if (st != TARN_OK)
      return st;
    tarn_flowmap *fm = m->flowmap;
    auto *s = static_cast<Section *>(fm->data);
    s->drop = drop;
    s->stepper = how.stepper;
    s->adaptive = how.adaptive;
    s->rtol = how.rtol;
    s->atol = how.atol;
    s->max_time = max_time;
    s->max_steps = steps < 1 ? 1 : static_cast<int64_t>(steps);
    s->full = static_cast<double *>(std::calloc(static_cast<size_t>(n), sizeof(double)));
    fm->scratch = static_cast<double *>(std::calloc(3 * static_cast<size_t>(n), sizeof(double)));
    std::unique_ptr<double[], decltype(&std::free)> zeros(
        static_cast<double *>(std::calloc(static_cast<size_t>(n) + flow->par_len + 1,
                                          sizeof(double))),
        &std::free);
    if (!s->full || !fm->scratch || !zeros)
      return TARN_E_MEMORY;
    if (how.adaptive) {
      tarn_traj_section plane = {};
      plane.kind = TARN_SECTION_PLANE;
      plane.normal = normal;
      plane.offset = offset;
      plane.direction = direction;
      st = tarn_traj_poincare_alloc_adaptive(flow, zeros.get(), zeros.get(), 0, how.stepper,
                                             how.rtol, how.atol, &plane, &s->scan);
      if (st == TARN_OK) {
        tarn_traj_poincare_set_until(s->scan, max_time);
        s->scan->keep_sizes = 1;
      }
    } else {
      st = tarn_traj_poincare_alloc(flow, zeros.get(), zeros.get(), how.step_size, type, normal,
                                    offset, direction, &s->scan);
    }
    if (st != TARN_OK)
      return st;
    s->work = static_cast<double *>(
        std::calloc(2 * static_cast<size_t>(n) * (2 + static_cast<size_t>(n)), sizeof(double)));
    if (!s->work ||
        tarn_detail::variational_alloc(tarn_traj_poincare_model(s->scan), type, &s->var) != TARN_OK)
      return TARN_E_MEMORY;

    char plane[512], desc[1024], steps_text[256];
    describe_plane(plane, sizeof plane, flow, normal, offset);
    const char *way = direction > 0 ? "upwards" : direction < 0 ? "downwards" : "either way";
    if (how.adaptive)
      std::snprintf(steps_text, sizeof steps_text, "%s error-controlled steps (rtol %g, atol %g)",
                    tarn_traj_adaptive_methods[how.stepper].name, how.rtol, how.atol);
    else
      std::snprintf(steps_text, sizeof steps_text, "%s steps of %g",
                    tarn_traj_steppers[how.stepper].name, how.step_size);
    std::snprintf(desc, sizeof desc, "Poincare map of %s on the plane %s, crossed %s; %s",
                  flow->name, plane, way, steps_text);
    if (!label_map(m.get(), flow, "Poincare map", desc) || !drop_variable(m.get(), drop))
      return TARN_E_MEMORY;
    *out = m.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

} // namespace

extern "C" {

tarn_status tarn_model_poincare_map(const tarn_model *flow, const double *normal, double offset,
                                    int32_t direction, double step_size, int32_t stepper,
                                    double max_time, tarn_model **out)
{
  SectionSteps how;
  how.step_size = step_size;
  how.stepper = stepper;
  return section_map(flow, normal, offset, direction, max_time, how, out);
}

tarn_status tarn_model_poincare_map_adaptive(const tarn_model *flow, const double *normal,
                                             double offset, int32_t direction, int32_t method,
                                             double rtol, double atol, double max_time,
                                             tarn_model **out)
{
  SectionSteps how;
  how.adaptive = true;
  how.stepper = method;
  how.rtol = rtol;
  how.atol = atol;
  return section_map(flow, normal, offset, direction, max_time, how, out);
}

tarn_status tarn_model_stroboscopic_map(const tarn_model *flow, double period, double phase,
                                        int64_t steps, int32_t stepper, tarn_model **out)
{
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  const gsl_odeiv_step_type *type = tarn_traj_stepper_type(stepper);
  const int32_t n = flow ? flow->var_len : 0;
  if (!flow || !flow->type || flow->type[0] != 'C' || n < 1 || !type ||
      !(period > 0) || !std::isfinite(period) || !std::isfinite(phase) || steps < 1 ||
      !std::isfinite(period / static_cast<double>(steps)) ||
      !(period / static_cast<double>(steps) > 0))
    return TARN_E_ALGORITHM;
  try {
    std::unique_ptr<tarn_model, ModelFree> m;
    tarn_status st = new_flowmap(flow, &STROBOSCOPIC, sizeof(Strobe), &m);
    if (st != TARN_OK)
      return st;
    tarn_flowmap *fm = m->flowmap;
    auto *s = static_cast<Strobe *>(fm->data);
    s->period = period;
    s->phase = phase;
    s->steps = steps;
    s->stepper_index = stepper;
    s->y = static_cast<double *>(std::calloc(static_cast<size_t>(n), sizeof(double)));
    s->kept = static_cast<double *>(
        std::calloc(static_cast<size_t>(STRETCH) * static_cast<size_t>(n), sizeof(double)));
    fm->scratch = static_cast<double *>(std::calloc(3 * static_cast<size_t>(n), sizeof(double)));
    if (!s->y || !s->kept || !fm->scratch)
      return TARN_E_MEMORY;
    st = tarn_model_copy(flow, &s->flow);
    if (st != TARN_OK)
      return st;
    if (tarn_detail::flow_driver_open(&s->drive, s->flow, nullptr, s->y,
                                      period / static_cast<double>(steps), type) != TARN_OK)
      return TARN_E_MEMORY;
    s->driven = true;
    if (tarn_detail::variational_alloc(s->flow, type, &s->var) != TARN_OK)
      return TARN_E_MEMORY;

    char desc[1024];
    std::snprintf(desc, sizeof desc,
                  "Stroboscopic map of %s over the period %g from t = %g; %lld %s "
                  "steps of %g",
                  flow->name, period, phase, static_cast<long long>(steps),
                  tarn_traj_steppers[stepper].name, period / static_cast<double>(steps));
    if (!label_map(m.get(), flow, "stroboscopic map", desc))
      return TARN_E_MEMORY;
    /* the map itself is autonomous: the clock is the flow's */
    m->forced = 0;
    *out = m.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

double tarn_model_flow_time(const tarn_model *m)
{
  return m && m->flowmap ? m->flowmap->flow_time : NAN;
}

double tarn_model_flow_log_det(const tarn_model *m)
{
  return m && m->flowmap ? m->flowmap->log_det : NAN;
}

} // extern "C"
