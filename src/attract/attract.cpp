/*
 * The recurrence-based attractor finder (attract.h).  The grid is never
 * allocated: a cell is a 64-bit mixed-radix index, and the cells that
 * matter (those of the attractors found, and those the current orbit has
 * visited) live in hash tables.
 */
#include "attract.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../traj/driver.h"

namespace {

constexpr uint64_t OUTSIDE = ~uint64_t(0);

struct Attractor {
  std::vector<double> points; /* locate states, var_len values each */
  int64_t cells = 0;
  int32_t kind = TARN_ATTRACT_OTHER;
  int32_t period = 0;
};

struct ModelFree {
  void operator()(tarn_model *m) const { tarn_model_free(m); }
};

} // namespace

struct tarn_attract {
  std::unique_ptr<tarn_model, ModelFree> model;
  std::vector<double> par, lo, width, x;
  std::vector<int32_t> cells;
  tarn_attract_settings s;
  bool flow = false;
  const gsl_odeiv_step_type *type = nullptr;
  std::unordered_map<uint64_t, int32_t> store; /* cell -> attractor number */
  std::unordered_set<uint64_t> track;          /* the current orbit's cells */
  std::vector<Attractor> found;
  double min_width = 0;
};

namespace {

uint64_t cell_of(const tarn_attract *a, const double *x)
{
  uint64_t key = 0, radix = 1;
  for (size_t d = 0; d < a->cells.size(); ++d) {
    const double u = (x[d] - a->lo[d]) / a->width[d];
    /* NaN fails both tests */
    if (!(u >= 0) || !(u < a->cells[d]))
      return OUTSIDE;
    int64_t i = static_cast<int64_t>(u);
    if (i >= a->cells[d]) /* rounding at the top edge */
      i = a->cells[d] - 1;
    key += static_cast<uint64_t>(i) * radix;
    radix *= static_cast<uint64_t>(a->cells[d]);
  }
  return key;
}

bool finite_state(const double *x, size_t n)
{
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(x[k]))
      return false;
  return true;
}

/* The status a failed step of the flow driver stands for. */
tarn_status flow_status(const tarn_attract *a, int code)
{
  if (a->model->interrupt)
    return TARN_E_INTERRUPTED;
  return code == 5 ? TARN_E_LUA_RUNTIME : TARN_E_ALGORITHM;
}

struct Driver {
  tarn_traj_ctrajectory d;
  bool open = false;
  ~Driver()
  {
    if (open)
      tarn_detail::flow_driver_close(&d);
  }
};

/* One state further: f once, or `sample` fixed steps of the flow. */
tarn_status advance(tarn_attract *a, Driver *drv)
{
  if (!a->flow)
    return tarn_model_f(a->model.get(), a->par.data(), a->x.data(), a->x.data());
  int64_t done = 0;
  const int code = tarn_traj_ctrajectory_run_strided(&drv->d, a->s.sample, nullptr, 0, 0, &done);
  return code == 0 ? TARN_OK : flow_status(a, code);
}

/* Fixed point or k-cycle when the kept states repeat within a small part
 * of a cell; a cycle longer than a quarter of the states is not plain. */
void classify(tarn_attract *a, Attractor *at)
{
  const size_t n = a->x.size();
  const size_t m = at->points.size() / n;
  const double tol = 1e-2 * a->min_width;
  const double *p = at->points.data();
  auto close = [&](size_t i, size_t j) {
    for (size_t d = 0; d < n; ++d)
      if (std::fabs(p[i * n + d] - p[j * n + d]) > tol)
        return false;
    return true;
  };
  for (size_t k = 1; k <= m / 4 && k <= 1024; ++k) {
    if (a->flow && k > 1)
      break;
    bool periodic = true;
    for (size_t i = 0; i + k < m && periodic; ++i)
      periodic = close(i, i + k);
    if (periodic) {
      at->kind = k == 1 ? TARN_ATTRACT_FIXED_POINT : TARN_ATTRACT_CYCLE;
      at->period = static_cast<int32_t>(k);
      return;
    }
  }
}

/* The orbit has come back to its own cells often enough: its next states
 * are a new attractor, unless they run into the cells of one already
 * known, which it then is (a chaotic attractor met in two places). */
tarn_status locate(tarn_attract *a, Driver *drv, int32_t *label, int64_t *steps)
{
  const size_t n = a->x.size();
  Attractor at;
  at.points.reserve(static_cast<size_t>(a->s.locate) * n);
  std::vector<uint64_t> mine;
  std::unordered_set<uint64_t> seen;
  int32_t known = 0;
  for (int32_t k = 0; k < a->s.locate; ++k) {
    if (!finite_state(a->x.data(), n)) {
      *label = TARN_ATTRACT_ESCAPING;
      return TARN_OK;
    }
    at.points.insert(at.points.end(), a->x.begin(), a->x.end());
    const uint64_t c = cell_of(a, a->x.data());
    if (c != OUTSIDE) {
      auto hit = a->store.find(c);
      if (hit != a->store.end() && !known)
        known = hit->second;
      else if (hit == a->store.end() && seen.insert(c).second)
        mine.push_back(c);
    }
    const tarn_status st = advance(a, drv);
    ++*steps;
    if (st != TARN_OK)
      return st;
  }
  const int32_t id = known ? known : static_cast<int32_t>(a->found.size()) + 1;
  if (!known) {
    classify(a, &at);
    a->found.push_back(std::move(at));
  }
  for (uint64_t c : mine)
    a->store.emplace(c, id);
  a->found[static_cast<size_t>(id) - 1].cells += static_cast<int64_t>(mine.size());
  *label = id;
  return TARN_OK;
}

tarn_status follow(tarn_attract *a, const double *start, int32_t *label, int64_t *steps)
{
  const size_t n = a->x.size();
  std::memcpy(a->x.data(), start, n * sizeof(double));
  a->track.clear();
  Driver drv;
  if (a->flow) {
    /* a fresh driver per orbit: the clock and a stepper's memory start anew */
    if (tarn_detail::flow_driver_open(&drv.d, a->model.get(), a->par.data(), a->x.data(),
                                      a->s.step_size, a->type) != TARN_OK)
      return TARN_E_MEMORY;
    drv.open = true;
  }
  int32_t again = 0, on = 0, on_label = 0, out = 0;
  for (int64_t k = 0;; ++k) {
    if (!finite_state(a->x.data(), n)) {
      *label = TARN_ATTRACT_ESCAPING;
      return TARN_OK;
    }
    const uint64_t c = cell_of(a, a->x.data());
    if (c == OUTSIDE) {
      again = on = 0;
      if (++out >= a->s.escape) {
        *label = TARN_ATTRACT_ESCAPING;
        return TARN_OK;
      }
    } else {
      out = 0;
      auto hit = a->store.find(c);
      if (hit != a->store.end()) {
        again = 0;
        on = hit->second == on_label ? on + 1 : 1;
        on_label = hit->second;
        if (on >= a->s.hits) {
          *label = on_label;
          return TARN_OK;
        }
      } else {
        on = 0;
        /* a new cell starts the count of revisits in a row again */
        if (a->track.insert(c).second)
          again = 0;
        else if (++again >= a->s.recurrences)
          return locate(a, &drv, label, steps);
      }
    }
    if (k >= a->s.budget) {
      *label = TARN_ATTRACT_UNDECIDED;
      return TARN_OK;
    }
    const tarn_status st = advance(a, &drv);
    ++*steps;
    if (st != TARN_OK)
      return st;
  }
}

} // namespace

extern "C" {

tarn_status tarn_attract_alloc(const tarn_model *model, const double *par, const double *lo,
                               const double *hi, const int32_t *cells,
                               const tarn_attract_settings *settings, tarn_attract **out)
{
  if (!out)
    return TARN_E_MEMORY;
  *out = nullptr;
  if (!model || !settings || model->var_len < 1)
    return TARN_E_ALGORITHM;
  const tarn_attract_settings &s = *settings;
  if (s.recurrences < 1 || s.hits < 1 || s.escape < 1 || s.budget < 1 || s.locate < 1)
    return TARN_E_ALGORITHM;
  const bool flow = model->type && model->type[0] == 'C';
  const gsl_odeiv_step_type *type = nullptr;
  if (flow) {
    type = tarn_traj_stepper_type(s.stepper);
    if (!type || !(s.step_size > 0) || !std::isfinite(s.step_size) || s.sample < 1)
      return TARN_E_ALGORITHM;
  }
  const int32_t n = model->var_len;
  /* every cell index must fit the 64-bit key, with OUTSIDE left over */
  double total = 1;
  for (int32_t d = 0; d < n; ++d) {
    if (cells[d] < 1 || !(hi[d] > lo[d]) || !std::isfinite(hi[d] - lo[d]))
      return TARN_E_ALGORITHM;
    total *= cells[d];
  }
  if (!(total < 9.2e18))
    return TARN_E_ALGORITHM;
  try {
    auto a = std::make_unique<tarn_attract>();
    tarn_model *copy = nullptr;
    const tarn_status st = tarn_model_copy(model, &copy);
    if (st != TARN_OK)
      return st;
    a->model.reset(copy);
    a->par.assign(par, par + model->par_len);
    a->lo.assign(lo, lo + n);
    a->cells.assign(cells, cells + n);
    a->width.resize(static_cast<size_t>(n));
    a->x.resize(static_cast<size_t>(n));
    a->min_width = INFINITY;
    for (int32_t d = 0; d < n; ++d) {
      a->width[d] = (hi[d] - lo[d]) / cells[d];
      a->min_width = std::fmin(a->min_width, a->width[d]);
    }
    a->s = s;
    a->flow = flow;
    a->type = type;
    *out = a.release();
    return TARN_OK;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

void tarn_attract_free(tarn_attract *a) { delete a; }

tarn_status tarn_attract_label(tarn_attract *a, const double *start, int32_t *label,
                               int64_t *steps)
{
  *label = TARN_ATTRACT_UNDECIDED;
  *steps = 0;
  try {
    return follow(a, start, label, steps);
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return TARN_E_MEMORY;
  }
}

int32_t tarn_attract_count(const tarn_attract *a) { return static_cast<int32_t>(a->found.size()); }

const double *tarn_attract_points(const tarn_attract *a, int32_t k, int64_t *n)
{
  if (k < 1 || k > tarn_attract_count(a)) {
    *n = 0;
    return nullptr;
  }
  const Attractor &at = a->found[static_cast<size_t>(k) - 1];
  *n = static_cast<int64_t>(at.points.size() / a->x.size());
  return at.points.data();
}

int32_t tarn_attract_kind(const tarn_attract *a, int32_t k, int32_t *period)
{
  if (k < 1 || k > tarn_attract_count(a)) {
    *period = 0;
    return -1;
  }
  const Attractor &at = a->found[static_cast<size_t>(k) - 1];
  *period = at.period;
  return at.kind;
}

int64_t tarn_attract_cells(const tarn_attract *a, int32_t k)
{
  if (k == 0)
    return static_cast<int64_t>(a->store.size());
  if (k < 1 || k > tarn_attract_count(a))
    return 0;
  return a->found[static_cast<size_t>(k) - 1].cells;
}

tarn_model *tarn_attract_model(tarn_attract *a) { return a->model.get(); }

} // extern "C"
