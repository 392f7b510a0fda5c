/* Pseudo-arclength continuation: predictor, corrector, step control, test
 * functions and the location of their zeros (see branch.h). */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>

#include "system.h"
#include "stability.h"
#include "../flowmap/returnmap.h"

using namespace tarn_cont_detail;

namespace {

/* What a point is, beyond its place. */
struct Info {
  std::vector<double> t, re, im, A;
  /* fold, branch point, Hopf or flip, Neimark-Sacker; then along a curve
   * those of its points of codimension two */
  double psi[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<double> q; /* a fold curve's critical eigenvector, which orients a */
  int stable = 0;
  int type = TARN_STAB_NEUTRAL;
};

} // namespace

struct tarn_cont {
  System sys;
  tarn_cont_settings set{};
  int N = 0; /* equations; unknowns N + 1 */
  std::vector<double> y, t;
  double h = 0;
  Info cur;
  bool have = false;
  int last_iterations = 0;
  /* the points made */
  std::vector<double> Y, T, RE, IM, COEF, TIME;
  std::vector<int32_t> LAB, STAB, TYPE;
};

namespace {

/* R R^T (of_columns false) or R^T R of the N x cols matrix R, and the
 * size of its largest entry in *scale. */
std::vector<double> gram(const std::vector<double> &R, int N, int cols, bool of_columns,
                         double *scale)
{
  const int k = of_columns ? cols : N, len = of_columns ? N : cols;
  std::vector<double> G(static_cast<size_t>(k) * k);
  *scale = 0;
  for (int r = 0; r < k; ++r)
    for (int q = 0; q < k; ++q) {
      double sum = 0;
      for (int j = 0; j < len; ++j)
        sum += of_columns ? R[j * cols + r] * R[j * cols + q] : R[r * cols + j] * R[q * cols + j];
      G[r * k + q] = sum;
      *scale = std::max(*scale, std::fabs(sum));
    }
  return G;
}

/* v divided by its length. */
void normalize(std::vector<double> &v)
{
  double norm = 0;
  for (double x : v)
    norm += x * x;
  norm = std::sqrt(norm);
  for (double &x : v)
    x /= norm;
}

/* `passes` of inverse iteration with the n x n matrix M from v, of unit
 * length after each; false when a solve fails. */
bool inverse_iteration(const std::vector<double> &M, int n, int passes, std::vector<double> &v)
{
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<double> a = M;
    if (!solve(a, v, n))
      return false;
    normalize(v);
  }
  return true;
}

/* The left null vector of the N x cols matrix Ry, by three passes of
 * inverse iteration on Ry Ry^T (shifted off singular) from v, unit length;
 * false when a solve fails. */
bool left_null(const std::vector<double> &Ry, int N, int cols, std::vector<double> &v)
{
  double scale = 0;
  std::vector<double> G = gram(Ry, N, cols, false, &scale);
  for (int r = 0; r < N; ++r)
    G[r * N + r] += 1e-12 * (1 + scale);
  return inverse_iteration(G, N, 3, v);
}

double inf_norm(const double *v, int n)
{
  double m = 0;
  for (int i = 0; i < n; ++i)
    m = std::max(m, std::fabs(v[i]));
  return m;
}

/* g of a curve: zero on the points it follows */
double curve_function(const tarn_cont *c, const double *A, const double *re, const double *im)
{
  const int n = c->sys.n;
  std::vector<double> a(A, A + static_cast<size_t>(n) * n);
  switch (c->sys.curve) {
  case TARN_CONT_LP:
    if (!c->sys.flow)
      for (int i = 0; i < n; ++i)
        a[i * n + i] -= 1;
    return det(a, n);
  case TARN_CONT_PD:
    for (int i = 0; i < n; ++i)
      a[i * n + i] += 1;
    return det(a, n);
  default: {
    cplx prod = 1;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const cplx li(re[i], im[i]), lj(re[j], im[j]);
        prod *= c->sys.curve == TARN_CONT_H ? li + lj : li * lj - 1.0;
      }
    return prod.real();
  }
  }
}

/* G (n values) and, for a curve, g; A receives the Jacobian of phi. */
tarn_status residual(tarn_cont *c, const double *y, double *R, double *A)
{
  System &s = c->sys;
  const int n = s.n;
  const double *p = s.params(y);
  tarn_status st = s.phi(p, y, R);
  if (st != TARN_OK)
    return st;
  if (!s.flow)
    for (int i = 0; i < n; ++i)
      R[i] -= y[i];
  if (s.curve != TARN_CONT_NONE || A) {
    std::vector<double> own;
    if (!A) {
      own.resize(static_cast<size_t>(n) * n);
      A = own.data();
    }
    st = s.dphi(p, y, A);
    if (st != TARN_OK)
      return st;
    if (s.curve != TARN_CONT_NONE) {
      std::vector<double> re(n), im(n);
      if (s.curve == TARN_CONT_H || s.curve == TARN_CONT_NS) {
        if (!eigenvalues(A, n, re.data(), im.data())) {
          R[n] = NAN;
          return TARN_OK;
        }
      }
      R[n] = curve_function(c, A, re.data(), im.data());
    }
  }
  return TARN_OK;
}

/* Ry: N x (N + 1), row-major, and the Jacobian A of phi at y. */
tarn_status jacobian(tarn_cont *c, const double *y, double *Ry, double *A)
{
  System &s = c->sys;
  const int n = s.n, N = c->N, cols = N + 1;
  const double *p = s.params(y);
  tarn_status st = s.dphi(p, y, A);
  if (st != TARN_OK)
    return st;
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < n; ++j)
      Ry[r * cols + j] = A[r * n + j] - (!s.flow && r == j ? 1 : 0);
  const size_t rows = static_cast<size_t>(N < 1 ? 1 : N);
  std::vector<double> yy(y, y + cols), rp(rows), rm(rows);
  /* central differences in the parameters, and in every unknown for g */
  const int first = s.curve == TARN_CONT_NONE ? n : 0;
  for (int j = first; j < cols; ++j) {
    const double hj = (s.curve != TARN_CONT_NONE ? 1e-5 : 1e-6) * (1 + std::fabs(y[j]));
    yy[j] = y[j] + hj;
    st = residual(c, yy.data(), rp.data(), nullptr);
    if (st == TARN_OK) {
      yy[j] = y[j] - hj;
      st = residual(c, yy.data(), rm.data(), nullptr);
    }
    yy[j] = y[j];
    if (st != TARN_OK)
      return st;
    const int rows_from = j < n ? n : 0;
    for (int r = rows_from; r < N; ++r)
      Ry[r * cols + j] = (rp[r] - rm[r]) / (2 * hj);
  }
  s.params(y);
  return TARN_OK;
}

/* The unit tangent at y with the orientation of tref (t . tref > 0), and the
 * determinant of the bordered Jacobian [Ry; t]. */
bool tangent(tarn_cont *c, const double *Ry, const double *tref, std::vector<double> &t,
             double *bordered_det)
{
  const int cols = c->N + 1;
  std::vector<double> a(static_cast<size_t>(cols) * cols);
  std::copy(Ry, Ry + static_cast<size_t>(c->N) * cols, a.begin());
  std::copy(tref, tref + cols, a.begin() + static_cast<size_t>(c->N) * cols);
  std::vector<double> b(cols, 0.0);
  b[c->N] = 1;
  std::vector<double> keep = a;
  if (!solve(a, b, cols))
    return false;
  normalize(b);
  t = b;
  if (bordered_det) {
    std::copy(t.begin(), t.end(), keep.begin() + static_cast<size_t>(c->N) * cols);
    *bordered_det = det(keep, cols);
  }
  return true;
}

/* Newton's method on R(y) = 0, normal . (y - base) = 0 from y; *ok says
 * whether it converged, *iterations how many it took. */
tarn_status correct(tarn_cont *c, std::vector<double> &y, const double *normal,
                    const double *base, int max_iter, bool *ok, int *iterations)
{
  const int N = c->N, cols = N + 1, n = c->sys.n;
  std::vector<double> R(N), Ry(static_cast<size_t>(N) * cols), A(static_cast<size_t>(n) * n);
  *ok = false;
  double last_step = INFINITY;
  for (int it = 0; it <= max_iter; ++it) {
    tarn_status st = residual(c, y.data(), R.data(), nullptr);
    if (st != TARN_OK)
      return st;
    for (double v : R)
      if (!std::isfinite(v))
        return TARN_OK;
    const double res = inf_norm(R.data(), N);
    if (res <= c->set.residual_tol && last_step <= 1e-9 * (1 + inf_norm(y.data(), cols))) {
      *ok = true;
      *iterations = it;
      return TARN_OK;
    }
    if (it == max_iter)
      break;
    st = jacobian(c, y.data(), Ry.data(), A.data());
    if (st != TARN_OK)
      return st;
    std::vector<double> a(static_cast<size_t>(cols) * cols), b(cols);
    std::copy(Ry.begin(), Ry.end(), a.begin());
    std::copy(normal, normal + cols, a.begin() + static_cast<size_t>(N) * cols);
    double plane = 0;
    for (int i = 0; i < cols; ++i)
      plane += normal[i] * (y[i] - base[i]);
    for (int i = 0; i < N; ++i)
      b[i] = -R[i];
    b[N] = -plane;
    if (!solve(a, b, cols)) {
      /* a point that already solves the system at a singular Jacobian (a
       * step that lands on a branch point) is a point of the branch */
      *ok = res <= c->set.residual_tol && std::fabs(plane) <= 1e-12 * (1 + inf_norm(y.data(), cols));
      *iterations = it;
      return TARN_OK;
    }
    for (int i = 0; i < cols; ++i)
      y[i] += b[i];
    last_step = inf_norm(b.data(), cols);
  }
  return TARN_OK;
}

/* The test functions of a curve's points of codimension two (branch.h). */
tarn_status codim2_tests(tarn_cont *c, const double *y, Info &info)
{
  System &sys = c->sys;
  const int n = sys.n;
  auto ev = [&](int i) { return cplx(info.re[i], info.im[i]); };
  /* prod (l_i - target) over all eigenvalues but the one nearest target */
  auto but_nearest = [&](double target) {
    int near = 0;
    for (int i = 1; i < n; ++i)
      if (std::abs(ev(i) - target) < std::abs(ev(near) - target))
        near = i;
    cplx prod = 1;
    for (int i = 0; i < n; ++i)
      if (i != near)
        prod *= ev(i) - target;
    return prod.real();
  };
  auto det_minus = [&](double shift) {
    std::vector<double> a = info.A;
    for (int i = 0; i < n; ++i)
      a[i * n + i] -= shift;
    return det(a, n);
  };
  /* the critical pair: the one nearest l_i + l_j = 0 (Hopf) or l_i l_j = 1 */
  auto pair = [&](bool hopf, cplx *li, cplx *lj) {
    double best = INFINITY;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const double off = hopf ? std::abs(ev(i) + ev(j)) : std::abs(ev(i) * ev(j) - 1.0);
        if (off < best) {
          best = off;
          *li = ev(i);
          *lj = ev(j);
        }
      }
    return best < INFINITY;
  };
  switch (sys.curve) {
  case TARN_CONT_LP: {
    double a = NAN;
    std::vector<double> q;
    tarn_status st = fold_coefficient(sys, sys.params(y), y, info.A.data(), &a, &q);
    sys.params(y);
    if (st != TARN_OK)
      return st;
    /* the eigenvector's sign is free, and a turns with it */
    if (q.size() == c->cur.q.size() && !q.empty()) {
      double d = 0;
      for (size_t i = 0; i < q.size(); ++i)
        d += q[i] * c->cur.q[i];
      if (d < 0) {
        a = -a;
        for (double &v : q)
          v = -v;
      }
    }
    info.q = q;
    info.psi[4] = a;
    info.psi[5] = but_nearest(sys.flow ? 0.0 : 1.0);
    if (!sys.flow)
      info.psi[6] = det_minus(-1);
    break;
  }
  case TARN_CONT_H: {
    cplx li, lj;
    if (pair(true, &li, &lj))
      info.psi[4] = (li * lj).real();
    break;
  }
  case TARN_CONT_PD:
    info.psi[4] = but_nearest(-1.0);
    info.psi[5] = det_minus(1);
    break;
  case TARN_CONT_NS: {
    cplx li, lj;
    if (pair(false, &li, &lj)) {
      const double k = 0.5 * (li + lj).real();
      info.psi[4] = k - 1;
      info.psi[5] = k + 1;
      info.psi[6] = k + 0.5;
      info.psi[7] = k;
    }
    break;
  }
  default:
    break;
  }
  return TARN_OK;
}

/* The tangent, eigenvalues, stability and test functions at a point. */
tarn_status analyse(tarn_cont *c, const double *y, const double *tref, Info &info, bool *ok)
{
  const int N = c->N, cols = N + 1, n = c->sys.n;
  std::vector<double> Ry(static_cast<size_t>(N) * cols);
  info.A.resize(static_cast<size_t>(n) * n);
  *ok = false;
  tarn_status st = jacobian(c, y, Ry.data(), info.A.data());
  if (st != TARN_OK)
    return st;
  double bdet = 0;
  if (!tangent(c, Ry.data(), tref, info.t, &bdet)) {
    /* exactly at a branch point the bordered matrix is singular */
    info.t.assign(tref, tref + cols);
    bdet = 0;
  }
  info.re.resize(n);
  info.im.resize(n);
  std::vector<double> a = info.A;
  if (tarn_cont_eigen(a.data(), n, c->sys.flow ? TARN_EIG_BY_REAL : TARN_EIG_BY_MODULUS,
                      info.re.data(), info.im.data(), nullptr, nullptr) != TARN_OK)
    return TARN_OK;
  tarn_stability kind;
  if (tarn_cont_classify(info.re.data(), info.im.data(), n, !c->sys.flow, 1e-9, &kind) != TARN_OK)
    return TARN_OK;
  info.type = kind.type;
  info.stable = kind.n_unstable == 0 && kind.n_boundary == 0;
  info.psi[0] = info.t[c->sys.curve == TARN_CONT_NONE ? n : n + 1];
  info.psi[1] = bdet;
  cplx h = 1, ns = 1;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const cplx li(info.re[i], info.im[i]), lj(info.re[j], info.im[j]);
      h *= li + lj;
      ns *= li * lj - 1.0;
    }
  if (c->sys.flow) {
    info.psi[2] = h.real();
    info.psi[3] = 1;
  } else {
    a = info.A;
    for (int i = 0; i < n; ++i)
      a[i * n + i] += 1;
    info.psi[2] = det(a, n);
    info.psi[3] = ns.real();
  }
  if (c->sys.curve != TARN_CONT_NONE) {
    st = codim2_tests(c, y, info);
    if (st != TARN_OK)
      return st;
  }
  *ok = true;
  return TARN_OK;
}

double flow_time_of(tarn_cont *c, const double *y)
{
  tarn_model *m = c->sys.m;
  if (std::isnan(tarn_model_flow_time(m)))
    return NAN;
  const int n = c->sys.n;
  const double *p = c->sys.params(y);
  std::vector<double> x(y, y + n);
  double total = 0;
  for (int i = 0; i < c->sys.k; ++i) {
    if (tarn_model_f(m, p, x.data(), x.data()) != TARN_OK)
      return NAN;
    total += tarn_model_flow_time(m);
  }
  return total;
}

void store(tarn_cont *c, const double *y, const Info &info, int label, double coef, int stable)
{
  const int cols = c->N + 1;
  c->Y.insert(c->Y.end(), y, y + cols);
  c->T.insert(c->T.end(), info.t.begin(), info.t.end());
  c->RE.insert(c->RE.end(), info.re.begin(), info.re.end());
  c->IM.insert(c->IM.end(), info.im.begin(), info.im.end());
  c->LAB.push_back(label);
  c->COEF.push_back(coef);
  c->TIME.push_back(flow_time_of(c, y));
  c->STAB.push_back(stable);
  c->TYPE.push_back(info.type);
}

/* The label of a zero of a curve's test function j >= 4, or none where the
 * eigenvalues it needs are not there (a switch of the critical pair or
 * eigenvalue between two points also changes a sign).  A double
 * eigenvalue is known only to about the square root of rounding. */
int codim2_label(const tarn_cont *c, int j, const Info &info)
{
  const System &sys = c->sys;
  const int n = sys.n;
  int label = TARN_CONT_NONE;
  double want[2] = {0, 0};
  int count = 0;
  switch (sys.curve) {
  case TARN_CONT_LP:
    if (j == 4)
      return TARN_CONT_CP;
    if (j == 5) {
      label = sys.flow ? TARN_CONT_BT : TARN_CONT_R1;
      want[0] = want[1] = sys.flow ? 0 : 1;
    } else {
      label = TARN_CONT_LPPD;
      want[0] = 1;
      want[1] = -1;
    }
    count = 2;
    break;
  case TARN_CONT_H:
    label = TARN_CONT_BT;
    count = 2;
    break;
  case TARN_CONT_PD:
    label = j == 4 ? TARN_CONT_R2 : TARN_CONT_LPPD;
    want[0] = -1;
    want[1] = j == 4 ? -1 : 1;
    count = 2;
    break;
  case TARN_CONT_NS: {
    static const int labels[4] = {TARN_CONT_R1, TARN_CONT_R2, TARN_CONT_R3, TARN_CONT_R4};
    static const double cosines[4] = {1, -1, -0.5, 0};
    label = labels[j - 4];
    if (j <= 5) {
      want[0] = want[1] = cosines[j - 4];
      count = 2;
    }
    break;
  }
  default:
    return TARN_CONT_NONE;
  }
  double scale = 1;
  for (int i = 0; i < n; ++i)
    scale = std::max(scale, std::hypot(info.re[i], info.im[i]));
  std::vector<bool> used(n, false);
  for (int w = 0; w < count; ++w) {
    int best = -1;
    for (int i = 0; i < n; ++i)
      if (!used[i] && (best < 0 || std::hypot(info.re[i] - want[w], info.im[i]) <
                                       std::hypot(info.re[best] - want[w], info.im[best])))
        best = i;
    if (best < 0 || !(std::hypot(info.re[best] - want[w], info.im[best]) < 1e-3 * scale))
      return TARN_CONT_NONE;
    used[best] = true;
  }
  return label;
}

/* Whether a zero of test function j at this point is the bifurcation its
 * sign change suggests, and its label: a Hopf point needs a pair on the
 * imaginary axis, a Neimark-Sacker point one on the unit circle (the same
 * test functions vanish at neutral saddles). */
int label_of(const tarn_cont *c, int j, const Info &info, double *omega)
{
  const int n = c->sys.n;
  if (j >= 4)
    return codim2_label(c, j, info);
  if (j == 0)
    return TARN_CONT_LP;
  if (j == 1)
    return TARN_CONT_BP;
  if (j == 2 && !c->sys.flow)
    return TARN_CONT_PD;
  double scale = 1;
  for (int i = 0; i < n; ++i)
    scale = std::max(scale, std::hypot(info.re[i], info.im[i]));
  double best = INFINITY;
  for (int i = 0; i < n; ++i) {
    if (!(info.im[i] > 1e-8 * scale))
      continue;
    const double off = c->sys.flow ? std::fabs(info.re[i])
                                   : std::fabs(std::hypot(info.re[i], info.im[i]) - 1);
    if (off < best) {
      best = off;
      *omega = c->sys.flow ? info.im[i] : std::atan2(info.im[i], info.re[i]);
    }
  }
  if (!(best < 1e-6 * scale))
    return TARN_CONT_NONE;
  return c->sys.flow ? TARN_CONT_H : TARN_CONT_NS;
}

/* A branch point solved for directly (the regular system of Beyn et al.):
 * R(y) + b phi = 0, Ry^T phi = 0, phi . phi = 1 in (y, b, phi), Newton's
 * method with difference derivatives.  Along the branch the corrector
 * cannot tell the crossing branches apart next to the point, which limits
 * the secant's location. */
tarn_status polish_branch_point(tarn_cont *c, std::vector<double> &y, bool *ok)
{
  *ok = false;
  const int N = c->N, cols = N + 1, M = 2 * N + 2, n = c->sys.n;
  std::vector<double> Ry(static_cast<size_t>(N) * cols), A(static_cast<size_t>(n) * n), R(N);
  tarn_status st = jacobian(c, y.data(), Ry.data(), A.data());
  if (st != TARN_OK)
    return st;
  /* phi: the left null vector of Ry */
  std::vector<double> phi(N, 1.0);
  if (!left_null(Ry, N, cols, phi))
    return TARN_OK;
  std::vector<double> z(M);
  std::copy(y.begin(), y.end(), z.begin());
  z[cols] = 0;
  std::copy(phi.begin(), phi.end(), z.begin() + cols + 1);
  auto H = [&](const std::vector<double> &zz, std::vector<double> &out) -> tarn_status {
    std::vector<double> rr(N), jj(static_cast<size_t>(N) * cols), aa(static_cast<size_t>(n) * n);
    tarn_status s2 = residual(c, zz.data(), rr.data(), nullptr);
    if (s2 == TARN_OK)
      s2 = jacobian(c, zz.data(), jj.data(), aa.data());
    if (s2 != TARN_OK)
      return s2;
    const double b = zz[cols];
    const double *ph = zz.data() + cols + 1;
    out.assign(M, 0.0);
    for (int i = 0; i < N; ++i)
      out[i] = rr[i] + b * ph[i];
    for (int j = 0; j < cols; ++j) {
      double sum = 0;
      for (int i = 0; i < N; ++i)
        sum += jj[i * cols + j] * ph[i];
      out[N + j] = sum;
    }
    double norm = 0;
    for (int i = 0; i < N; ++i)
      norm += ph[i] * ph[i];
    out[M - 1] = norm - 1;
    return TARN_OK;
  };
  std::vector<double> h0, hp, hm, J(static_cast<size_t>(M) * M);
  for (int it = 0; it < 20; ++it) {
    st = H(z, h0);
    if (st != TARN_OK)
      return st;
    for (int j = 0; j < M; ++j) {
      const double hj = 1e-6 * (1 + std::fabs(z[j]));
      const double keep = z[j];
      z[j] = keep + hj;
      st = H(z, hp);
      if (st == TARN_OK) {
        z[j] = keep - hj;
        st = H(z, hm);
      }
      z[j] = keep;
      if (st != TARN_OK)
        return st;
      for (int i = 0; i < M; ++i)
        J[i * M + j] = (hp[i] - hm[i]) / (2 * hj);
    }
    std::vector<double> dz(M);
    for (int i = 0; i < M; ++i)
      dz[i] = -h0[i];
    std::vector<double> a = J;
    if (!solve(a, dz, M))
      return TARN_OK;
    for (int i = 0; i < M; ++i)
      z[i] += dz[i];
    if (inf_norm(dz.data(), cols) <= 1e-12 * (1 + inf_norm(z.data(), cols))) {
      st = residual(c, z.data(), R.data(), nullptr);
      if (st != TARN_OK)
        return st;
      if (inf_norm(R.data(), N) <= 10 * c->set.residual_tol &&
          std::fabs(z[cols]) <= 1e-8) {
        for (int i = 0; i < cols; ++i)
          y[i] = z[i];
        *ok = true;
      }
      return TARN_OK;
    }
  }
  return TARN_OK;
}

struct Located {
  double s;
  std::vector<double> y;
  Info info;
  int label;
  double coef;
};

/* The zero of test function j between the current point (s = 0) and the
 * point yb at plane coordinate sb, by the Illinois method along the
 * predictor line through the current point.  Each trial starts from the
 * chord between the ends of the bracket, which keeps the corrector on this
 * branch next to a branch point, where another one crosses it. */
tarn_status locate(tarn_cont *c, int j, double sb, double fb, const std::vector<double> &yb,
                   Located *out, bool *found)
{
  *found = false;
  const int cols = c->N + 1;
  const std::vector<double> ya = c->y, ta = c->t;
  double sa = 0, fa = c->cur.psi[j];
  const double f_start = fa, f_end = fb;
  std::vector<double> pa = ya, pb = yb, base(cols), y(cols);
  Info info;
  double s = sb;
  bool have = false;
  for (int it = 0; it < 60; ++it) {
    s = fb == 0 ? sb : (sa * fb - sb * fa) / (fb - fa);
    if (!std::isfinite(s) || (fb != 0 && (s <= std::min(sa, sb) || s >= std::max(sa, sb))))
      s = 0.5 * (sa + sb);
    const double w = sb == sa ? 0 : (s - sa) / (sb - sa);
    for (int i = 0; i < cols; ++i) {
      base[i] = ya[i] + s * ta[i];
      y[i] = pa[i] + w * (pb[i] - pa[i]);
    }
    bool ok = false;
    int iters = 0;
    tarn_status st = correct(c, y, ta.data(), base.data(), 25, &ok, &iters);
    if (st != TARN_OK)
      return st;
    if (ok)
      st = analyse(c, y.data(), ta.data(), info, &ok);
    if (st != TARN_OK)
      return st;
    if (!ok)
      break;
    have = true;
    const double f = info.psi[j];
    if (f == 0 || fb == 0)
      break;
    if ((f > 0) != (fb > 0)) {
      sa = sb;
      fa = fb;
      pa = pb;
    } else {
      fa *= 0.5;
    }
    sb = s;
    fb = f;
    pb = y;
    if (std::fabs(sb - sa) <= 1e-13 * (1 + inf_norm(ya.data(), cols)))
      break;
  }
  if (!have)
    return TARN_OK;
  /* a coefficient that changes sign through a pole (the fold's a where a
   * second eigenvalue meets the first) grows where a zero would shrink */
  if (j >= 4 && !(std::fabs(info.psi[j]) <= std::min(std::fabs(f_start), std::fabs(f_end))))
    return TARN_OK;
  if (j == 1) {
    std::vector<double> better = y;
    bool ok = false;
    tarn_status st = polish_branch_point(c, better, &ok);
    if (st != TARN_OK)
      return st;
    if (ok) {
      st = analyse(c, better.data(), ta.data(), info, &ok);
      if (st != TARN_OK)
        return st;
      if (ok) {
        y = better;
        s = 0;
        for (int i = 0; i < cols; ++i)
          s += ta[i] * (y[i] - ya[i]);
      }
    }
  }
  double omega = 0;
  out->label = label_of(c, j, info, &omega);
  out->s = s;
  out->y = y;
  out->info = info;
  out->coef = NAN;
  if (out->label == TARN_CONT_NONE)
    return TARN_OK;
  *found = true;
  System &sys = c->sys;
  const double *p = sys.params(y.data());
  tarn_status st = TARN_OK;
  if (out->label == TARN_CONT_LP)
    st = fold_coefficient(sys, p, y.data(), info.A.data(), &out->coef);
  else if (out->label == TARN_CONT_PD)
    st = flip_coefficient(sys, p, y.data(), info.A.data(), &out->coef);
  else if (out->label == TARN_CONT_H)
    st = hopf_coefficient(sys, p, y.data(), info.A.data(), omega, &out->coef);
  else if (out->label == TARN_CONT_NS)
    st = ns_coefficient(sys, p, y.data(), info.A.data(), omega, &out->coef);
  return st;
}

/* Settles the point outside the range onto its end: the same corrector with
 * the parameter held at the bound. */
tarn_status clip(tarn_cont *c, std::vector<double> &y, bool *ok)
{
  const int n = c->sys.n, cols = c->N + 1;
  std::vector<double> normal(cols, 0.0), base = y;
  int which = -1;
  double bound = 0;
  if (y[n] < c->set.lo || y[n] > c->set.hi) {
    which = n;
    bound = y[n] < c->set.lo ? c->set.lo : c->set.hi;
  } else if (c->sys.curve != TARN_CONT_NONE && (y[n + 1] < c->set.lo2 || y[n + 1] > c->set.hi2)) {
    which = n + 1;
    bound = y[n + 1] < c->set.lo2 ? c->set.lo2 : c->set.hi2;
  }
  *ok = false;
  if (which < 0)
    return TARN_OK;
  /* back along the secant to the bound, then corrected there */
  const double frac = (bound - c->y[which]) / (y[which] - c->y[which]);
  for (int i = 0; i < cols; ++i)
    y[i] = c->y[i] + frac * (y[i] - c->y[i]);
  normal[which] = 1;
  base = y;
  base[which] = bound;
  int iters = 0;
  return correct(c, y, normal.data(), base.data(), 25, ok, &iters);
}

bool outside(const tarn_cont *c, const std::vector<double> &y)
{
  const int n = c->sys.n;
  if (y[n] < c->set.lo || y[n] > c->set.hi)
    return true;
  return c->sys.curve != TARN_CONT_NONE && (y[n + 1] < c->set.lo2 || y[n + 1] > c->set.hi2);
}

tarn_status run(tarn_cont *c, int32_t points, int32_t *why)
{
  *why = TARN_CONT_RUNNING;
  const int cols = c->N + 1;
  if (!c->have) {
    *why = TARN_CONT_SINGULAR;
    return TARN_OK;
  }
  for (int made = 0; made < points;) {
    if (c->sys.m->interrupt)
      return TARN_E_INTERRUPTED;
    if (c->h < c->set.min_step) {
      *why = TARN_CONT_STALLED;
      return TARN_OK;
    }
    std::vector<double> base(cols), y(cols);
    for (int i = 0; i < cols; ++i)
      base[i] = y[i] = c->y[i] + c->h * c->t[i];
    bool ok = false;
    int iters = 0;
    tarn_status st = correct(c, y, c->t.data(), base.data(), c->set.max_newton, &ok, &iters);
    if (st != TARN_OK)
      return st;
    Info info;
    if (ok)
      st = analyse(c, y.data(), c->t.data(), info, &ok);
    if (st != TARN_OK)
      return st;
    double turn = 0;
    if (ok)
      for (int i = 0; i < cols; ++i)
        turn += info.t[i] * c->t[i];
    if (!ok || turn < 0.95) {
      c->h *= 0.5;
      continue;
    }
    bool left = outside(c, y);
    if (left) {
      st = clip(c, y, &ok);
      if (st != TARN_OK)
        return st;
      if (ok)
        st = analyse(c, y.data(), c->t.data(), info, &ok);
      if (st != TARN_OK)
        return st;
      if (!ok) {
        *why = TARN_CONT_LEFT;
        return TARN_OK;
      }
    }
    bool on_new = false;
    {
      double sb = 0;
      for (int i = 0; i < cols; ++i)
        sb += c->t[i] * (y[i] - c->y[i]);
      std::vector<Located> found;
      const int from = c->sys.curve == TARN_CONT_NONE ? 0 : 4;
      for (int j = from; j < from + 4; ++j) {
        const double fa = c->cur.psi[j], fb = info.psi[j];
        /* a zero that falls on the new point is found there */
        if (!(fa * fb < 0) && !(fb == 0 && fa != 0))
          continue;
        Located l;
        bool yes = false;
        st = locate(c, j, sb, fb, y, &l, &yes);
        if (st != TARN_OK)
          return st;
        if (yes)
          found.push_back(std::move(l));
      }
      std::sort(found.begin(), found.end(),
                [](const Located &a, const Located &b) { return a.s < b.s; });
      for (const Located &l : found) {
        if (std::fabs(l.s - sb) <= 1e-12 * (1 + std::fabs(sb)))
          on_new = true;
        store(c, l.y.data(), l.info, l.label, l.coef, -1);
      }
    }
    if (!on_new)
      store(c, y.data(), info, TARN_CONT_NONE, NAN, info.stable);
    c->y = y;
    c->t = info.t;
    c->cur = info;
    ++made;
    if (iters <= 3)
      c->h = std::min(c->h * 1.3, c->set.max_step);
    else if (iters >= 6)
      c->h *= 0.7;
    if (left) {
      *why = TARN_CONT_LEFT;
      return TARN_OK;
    }
  }
  return TARN_OK;
}

tarn_status start(tarn_cont *c, const double *y0)
{
  const int cols = c->N + 1;
  std::vector<double> y(y0, y0 + cols), normal(cols, 0.0);
  normal[cols - 1] = 1;
  bool ok = false;
  int iters = 0;
  tarn_status st = correct(c, y, normal.data(), y0, 40, &ok, &iters);
  if (st != TARN_OK)
    return st;
  if (!ok) {
    std::snprintf(c->sys.m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "no point of the branch was found near the start: Newton's method did not "
                  "converge");
    return TARN_E_ALGORITHM;
  }
  std::vector<double> tref(cols, 0.0);
  tref[cols - 1] = 1;
  Info info;
  st = analyse(c, y.data(), tref.data(), info, &ok);
  if (st != TARN_OK)
    return st;
  if (!ok) {
    std::snprintf(c->sys.m->error_message, TARN_ERROR_MESSAGE_SIZE,
                  "the start is a singular point of the branch: it has no tangent there");
    return TARN_E_ALGORITHM;
  }
  /* the first step goes the way asked in the parameter last varied */
  const int first = cols - 1;
  double sign = c->set.direction >= 0 ? 1 : -1;
  if (info.t[first] * sign < 0 || (info.t[first] == 0 && sign < 0)) {
    for (double &v : info.t)
      v = -v;
    /* the fold's and the branch point's test functions turn with it */
    info.psi[0] = -info.psi[0];
    info.psi[1] = -info.psi[1];
  }
  store(c, y.data(), info, TARN_CONT_NONE, NAN, info.stable);
  c->y = y;
  c->t = info.t;
  c->cur = info;
  c->have = true;
  return TARN_OK;
}

/* The other branch's tangent at a branch point y, in the plane of the
 * null vectors t_old (the branch followed) and dir of Ry: the root of the
 * algebraic branching equation psi . R_yy(a u + b v, a u + b v) = 0 (psi
 * the left null vector) that is not the old branch.  Orthogonal to t_old
 * only at a pitchfork; a transcritical crossing leaves at an angle. */
tarn_status branching_direction(tarn_cont *c, const std::vector<double> &y,
                                const std::vector<double> &Ry, const double *t_old,
                                std::vector<double> &dir)
{
  const int N = c->N, cols = N + 1;
  std::vector<double> psi(N);
  for (int i = 0; i < N; ++i)
    psi[i] = 1.0 + 0.29 * i;
  if (!left_null(Ry, N, cols, psi))
    return TARN_OK;
  std::vector<double> u(t_old, t_old + cols), v = dir;
  double uu = 0, uv = 0;
  for (int i = 0; i < cols; ++i)
    uu += u[i] * u[i];
  for (double &x : u)
    x /= std::sqrt(uu);
  for (int i = 0; i < cols; ++i)
    uv += u[i] * v[i];
  double vv = 0;
  for (int i = 0; i < cols; ++i) {
    v[i] -= uv * u[i];
    vv += v[i] * v[i];
  }
  if (!(vv > 0))
    return TARN_OK;
  for (double &x : v)
    x /= std::sqrt(vv);
  /* psi . R_yy(w, w) by a central second difference along w */
  const double eps = 1e-4 * (1 + inf_norm(y.data(), cols));
  std::vector<double> R0(N), Rp(N), Rm(N), pt(cols);
  tarn_status st = residual(c, y.data(), R0.data(), nullptr);
  if (st != TARN_OK)
    return st;
  auto quad = [&](double a, double b, double *out) -> tarn_status {
    for (int sgn = -1; sgn <= 1; sgn += 2) {
      for (int i = 0; i < cols; ++i)
        pt[i] = y[i] + sgn * eps * (a * u[i] + b * v[i]);
      tarn_status s2 = residual(c, pt.data(), (sgn < 0 ? Rm : Rp).data(), nullptr);
      if (s2 != TARN_OK)
        return s2;
    }
    double sum = 0;
    for (int i = 0; i < N; ++i)
      sum += psi[i] * (Rp[i] - 2 * R0[i] + Rm[i]);
    *out = sum / (eps * eps);
    return TARN_OK;
  };
  double a11 = 0, a22 = 0, qp = 0, qm = 0;
  if ((st = quad(1, 0, &a11)) != TARN_OK || (st = quad(0, 1, &a22)) != TARN_OK ||
      (st = quad(1, 1, &qp)) != TARN_OK || (st = quad(1, -1, &qm)) != TARN_OK)
    return st;
  const double a12 = 0.25 * (qp - qm);
  /* a11 s^2 + 2 a12 s + a22 = 0 in s = a / b; the old branch is the root
   * at infinity (a11 = 0 on it), the new one the smaller */
  const double disc = a12 * a12 - a11 * a22;
  if (!(disc >= 0) || !std::isfinite(disc))
    return TARN_OK;
  const double den = a12 + (a12 < 0 ? -1 : 1) * std::sqrt(disc);
  if (!(std::fabs(den) > 0))
    return TARN_OK;
  const double sroot = -a22 / den;
  if (!std::isfinite(sroot))
    return TARN_OK;
  for (int i = 0; i < cols; ++i)
    dir[i] = sroot * u[i] + v[i];
  return TARN_OK;
}

tarn_status start_switch(tarn_cont *c, const double *y0, const double *t_old, int32_t label)
{
  const int N = c->N, cols = N + 1, n = c->sys.n;
  std::vector<double> y(y0, y0 + cols), Ry(static_cast<size_t>(N) * cols),
      A(static_cast<size_t>(n) * n), dir(cols, 0.0);
  tarn_status st = jacobian(c, y.data(), Ry.data(), A.data());
  if (st != TARN_OK)
    return st;
  if (label == TARN_CONT_PD) {
    /* the doubled cycle leaves along the eigenvector of multiplier -1 of
     * one period, which is multiplier 1 of two: A here is of F^2k */
    System one = c->sys;
    one.k = c->sys.k / 2;
    std::vector<double> A1(static_cast<size_t>(n) * n);
    st = one.dphi(one.params(y.data()), y.data(), A1.data());
    if (st != TARN_OK)
      return st;
    std::vector<cplx> q;
    if (!null_vector(A1.data(), n, -1.0, false, q)) {
      std::snprintf(c->sys.m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "no eigenvector of multiplier -1 at the period doubling");
      return TARN_E_ALGORITHM;
    }
    size_t big = 0;
    for (size_t i = 1; i < q.size(); ++i)
      if (std::abs(q[i]) > std::abs(q[big]))
        big = i;
    const cplx phase = std::conj(q[big]) / std::abs(q[big]);
    for (int i = 0; i < n; ++i)
      dir[i] = (q[i] * phase).real();
  } else {
    /* the null space of Ry is two-dimensional at a branch point: of the
     * vectors Ry maps nearest to 0 orthogonal to t_old, take the one
     * inverse iteration on Ry^T Ry finds */
    double scale = 0;
    std::vector<double> M = gram(Ry, N, cols, true, &scale);
    /* t_old t_old^T removes the old branch's direction from the minimum */
    for (int r = 0; r < cols; ++r)
      for (int s2 = 0; s2 < cols; ++s2)
        M[r * cols + s2] += (1 + scale) * t_old[r] * t_old[s2] + (r == s2 ? 1e-12 * (1 + scale) : 0);
    for (int i = 0; i < cols; ++i)
      dir[i] = 1.0 + 0.37 * i;
    if (!inverse_iteration(M, cols, 4, dir)) {
      std::snprintf(c->sys.m->error_message, TARN_ERROR_MESSAGE_SIZE,
                    "no second branch was found at the branch point");
      return TARN_E_ALGORITHM;
    }
    st = branching_direction(c, y, Ry, t_old, dir);
    if (st != TARN_OK)
      return st;
  }
  normalize(dir);
  /* the first step goes the way asked: the sign of the first component that
   * is not 0 in the parameter, else in the state */
  double lead = std::fabs(dir[n]) > 1e-8 ? dir[n] : 0;
  for (int i = 0; lead == 0 && i < n; ++i)
    if (std::fabs(dir[i]) > 1e-8)
      lead = dir[i];
  if ((lead < 0) != (c->set.direction < 0))
    for (double &v : dir)
      v = -v;
  Info info;
  bool ok = false;
  st = analyse(c, y.data(), dir.data(), info, &ok);
  if (st != TARN_OK)
    return st;
  if (!ok) {
    /* the point itself is singular for this system: keep the direction */
    info.t = dir;
    info.re.assign(n, NAN);
    info.im.assign(n, NAN);
    std::vector<double> re(n), im(n);
    if (eigenvalues(A.data(), n, re.data(), im.data())) {
      info.re = re;
      info.im = im;
    }
  }
  info.t = dir;
  info.psi[0] = info.psi[1] = info.psi[2] = info.psi[3] = 0;
  store(c, y.data(), info, label, NAN, -1);
  c->y = y;
  c->t = dir;
  c->cur = info;
  c->have = true;
  return TARN_OK;
}

template <class F>
tarn_status guarded(F &&f)
{
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return TARN_E_MEMORY;
  } catch (...) {
    return TARN_E_ALGORITHM;
  }
}

} // namespace

extern "C" {

tarn_status tarn_cont_alloc(tarn_model *m, const double *par, int32_t vary, int32_t vary2,
                            int32_t period, int32_t curve, const tarn_cont_settings *s,
                            tarn_cont **out)
{
  *out = nullptr;
  if (!m || !par || !s || m->var_len < 1 || vary < 0 || vary >= m->par_len ||
      vary2 >= m->par_len || vary2 == vary || (vary2 >= 0) != (curve != TARN_CONT_NONE) ||
      !(s->step > 0) || !(s->min_step > 0) || !(s->max_step >= s->min_step) ||
      !(s->residual_tol > 0) || !(s->lo <= s->hi) || s->max_newton < 1)
    return TARN_E_ALGORITHM;
  const bool flow = m->type && m->type[0] == 'C';
  if (!flow && period < 1)
    return TARN_E_ALGORITHM;
  if (curve == TARN_CONT_H && !flow)
    return TARN_E_ALGORITHM;
  if ((curve == TARN_CONT_PD || curve == TARN_CONT_NS) && flow)
    return TARN_E_ALGORITHM;
  return guarded([&]() -> tarn_status {
    std::unique_ptr<tarn_cont> c(new tarn_cont);
    c->sys.m = m;
    c->sys.par.assign(par, par + m->par_len);
    c->sys.n = m->var_len;
    c->sys.k = flow ? 1 : period;
    c->sys.flow = flow;
    c->sys.iv = vary;
    c->sys.iv2 = vary2;
    c->sys.curve = curve;
    c->set = *s;
    c->N = m->var_len + (curve != TARN_CONT_NONE ? 1 : 0);
    c->h = s->step;
    *out = c.release();
    return TARN_OK;
  });
}

void tarn_cont_free(tarn_cont *c) { delete c; }

int32_t tarn_cont_unknowns(const tarn_cont *c) { return c->N + 1; }

tarn_status tarn_cont_start(tarn_cont *c, const double *y)
{
  return guarded([&] { return start(c, y); });
}

tarn_status tarn_cont_start_switch(tarn_cont *c, const double *y, const double *t_old,
                                   int32_t label)
{
  if (c->sys.curve != TARN_CONT_NONE || (label != TARN_CONT_BP && label != TARN_CONT_PD) ||
      (label == TARN_CONT_PD && (c->sys.flow || c->sys.k % 2)))
    return TARN_E_ALGORITHM;
  return guarded([&] { return start_switch(c, y, t_old, label); });
}

tarn_status tarn_cont_resume(tarn_cont *c, const double *y, const double *t, double h)
{
  return guarded([&]() -> tarn_status {
    const int cols = c->N + 1;
    c->y.assign(y, y + cols);
    c->t.assign(t, t + cols);
    if (h > 0)
      c->h = std::min(h, c->set.max_step);
    Info info;
    bool ok = false;
    tarn_status st = analyse(c, c->y.data(), c->t.data(), info, &ok);
    if (st != TARN_OK)
      return st;
    if (!ok) {
      /* a switched branch's first point: its test functions read 0 */
      info.t = c->t;
      info.psi[0] = info.psi[1] = info.psi[2] = info.psi[3] = 0;
    }
    c->cur = info;
    c->have = true;
    return TARN_OK;
  });
}

tarn_status tarn_cont_run(tarn_cont *c, int32_t points, int32_t *why)
{
  return guarded([&] { return run(c, points, why); });
}

int32_t tarn_cont_size(const tarn_cont *c) { return static_cast<int32_t>(c->LAB.size()); }

tarn_status tarn_cont_get(const tarn_cont *c, int32_t i, double *y, double *t, double *re,
                          double *im, int32_t *label, double *coef, double *flow_time,
                          int32_t *stable, int32_t *type)
{
  if (i < 0 || i >= tarn_cont_size(c))
    return TARN_E_ALGORITHM;
  const size_t cols = c->N + 1, n = c->sys.n, k = static_cast<size_t>(i);
  std::copy_n(c->Y.begin() + k * cols, cols, y);
  std::copy_n(c->T.begin() + k * cols, cols, t);
  std::copy_n(c->RE.begin() + k * n, n, re);
  std::copy_n(c->IM.begin() + k * n, n, im);
  *label = c->LAB[k];
  *coef = c->COEF[k];
  *flow_time = c->TIME[k];
  *stable = c->STAB[k];
  *type = c->TYPE[k];
  return TARN_OK;
}

void tarn_cont_state(const tarn_cont *c, double *y, double *t, double *h)
{
  std::copy(c->y.begin(), c->y.end(), y);
  std::copy(c->t.begin(), c->t.end(), t);
  *h = c->h;
}

} // extern "C"
