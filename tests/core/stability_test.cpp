/* Eigenvalues of real matrices and the stability types they give. */
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "support.h"

namespace {

using cplx = std::complex<double>;

struct Eig {
  tarn_status status;
  std::vector<double> re, im, vre, vim;
};

Eig eigen(std::vector<double> a, int32_t order = TARN_EIG_BY_REAL)
{
  const size_t n = static_cast<size_t>(std::lround(std::sqrt(double(a.size()))));
  Eig e{TARN_OK, std::vector<double>(n, -7), std::vector<double>(n, -7),
        std::vector<double>(n * n), std::vector<double>(n * n)};
  e.status = tarn_cont_eigen(a.data(), int32_t(n), order, e.re.data(), e.im.data(),
                             e.vre.data(), e.vim.data());
  return e;
}

std::string type_of(const std::vector<double> &a, int32_t is_map, double tol = 1e-9,
                    int32_t *degenerate = nullptr)
{
  Eig e = eigen(a);
  EXPECT_EQ(e.status, TARN_OK);
  tarn_stability s{};
  EXPECT_EQ(tarn_cont_classify(e.re.data(), e.im.data(), int32_t(e.re.size()), is_map, tol, &s),
            TARN_OK);
  EXPECT_EQ(s.n_stable + s.n_unstable + s.n_boundary, int32_t(e.re.size()));
  if (degenerate)
    *degenerate = s.degenerate;
  return tarn_cont_stability_name(s.type);
}

} // namespace

TEST(Stability, LinearFlowsHaveTheirTextbookTypes)
{
  const double c = std::cos(0.7), s = std::sin(0.7);
  struct Case {
    std::vector<double> a;
    int32_t is_map;
    const char *type;
    int degenerate;
  } cases[] = {
      {{-1, 0, 0, -2}, 0, "stable node", 0},
      {{1, 0, 0, 2}, 0, "unstable node", 0},
      {{-1, 2, -2, -1}, 0, "stable focus", 0},
      {{1, 2, -2, 1}, 0, "unstable focus", 0},
      {{1, 0, 0, -1}, 0, "saddle", 0},
      
      {{0, 1, -4, 0}, 0, "centre", 1},
      {{0, 0, 0, -1}, 0, "neutral", 1},
      {{0, 1, 0, 0}, 0, "neutral", 1},
      {{0, 0, 0, 1}, 0, "unstable node", 1},
      {{0, 0, 0, 0, -1, 2, 0, -2, -1}, 0, "neutral", 1},
      // a stable node with a repeated eigenvalue (a Jordan block) is no focus
      {{-1, 1, 0, -1}, 0, "stable node", 0},
      {{0.5, 0, 0, 0.2}, 1, "attracting", 0},
      {{-0.5, 0.3, -0.3, -0.5}, 1, "attracting", 0},
      {{2, 0, 0, -3}, 1, "repelling", 0},
      {{2, 0, 0, 0.5}, 1, "saddle", 0},
      {{-1, 0, 0, 0.5}, 1, "neutral", 1},
      {{c, -s, s, c}, 1, "neutral", 1},
      {{c, -s, s, c}, 0, "unstable focus", 0},
      {{1, 0, 0, 3}, 1, "repelling", 1},
  };
  for (const Case &k : cases) {
    int32_t degenerate = -1;
    EXPECT_EQ(type_of(k.a, k.is_map, 1e-9, &degenerate), k.type)
        << "matrix starting " << k.a[0] << ", " << k.a[1] << (k.is_map ? " (map)" : " (flow)");
    EXPECT_EQ(degenerate, k.degenerate) << k.type;
  }
}

TEST(Stability, TheToleranceDecidesWhatIsOnTheBoundary)
{
  // a modulus 1e-12 above 1 is rounding at tol 1e-9, a second direction at 0
  const std::vector<double> map = {1 + 1e-12, 0, 0, 0.5};
  int32_t degenerate = -1;
  EXPECT_EQ(type_of(map, 1, 1e-9, &degenerate), "neutral");
  EXPECT_EQ(degenerate, 1);
  EXPECT_EQ(type_of(map, 1, 0, &degenerate), "saddle");
  EXPECT_EQ(degenerate, 0);
  // the tolerance is relative to the largest modulus
  const std::vector<double> flow = {1e-2, 0, 0, -1e6};
  EXPECT_EQ(type_of(flow, 0, 1e-9), "saddle");
  EXPECT_EQ(type_of(flow, 0, 1e-9 * 1e5), "neutral");
}

TEST(Stability, LorenzEigenvaluesSolveTheCharacteristicPolynomial)
{
  // Jacobian at the equilibrium (q, q, r - 1), q = sqrt(b (r - 1)); its
  // characteristic polynomial is l^3 + (s + b + 1) l^2 + b (s + r) l + 2 s b (r - 1)
  const double s = 10, b = 8.0 / 3, r = 28, q = std::sqrt(b * (r - 1));
  const std::vector<double> a = {-s, s, 0, 1, -1, -q, q, q, -b};
  Eig e = eigen(a);
  ASSERT_EQ(e.status, TARN_OK);
  for (int k = 0; k < 3; ++k) {
    const cplx l(e.re[k], e.im[k]);
    const cplx p = l * l * l + (s + b + 1) * l * l + b * (s + r) * l + 2 * s * b * (r - 1);
    EXPECT_LT(std::abs(p), 1e-9 * 1e3) << "eigenvalue " << l;
    // A v = l v for the column handed out with it
    for (int row = 0; row < 3; ++row) {
      cplx av = 0;
      for (int j = 0; j < 3; ++j)
        av += a[row * 3 + j] * cplx(e.vre[j * 3 + k], e.vim[j * 3 + k]);
      EXPECT_LT(std::abs(av - l * cplx(e.vre[row * 3 + k], e.vim[row * 3 + k])), 1e-10);
    }
  }
  // r = 28 is past the Hopf value: an unstable pair and one real stable root
  EXPECT_GT(e.re[0], 0);
  EXPECT_GT(e.im[0], 0);
  EXPECT_DOUBLE_EQ(e.im[1], -e.im[0]);
  EXPECT_EQ(e.im[2], 0);
  EXPECT_EQ(type_of(a, 0), "saddle");
}

TEST(Stability, EigenvaluesComeInTheRequestedOrder)
{
  // companion matrix of (l - 1)(l + 3)(l - 2) = l^3 - 7 l + 6
  const std::vector<double> a = {0, 7, -6, 1, 0, 0, 0, 1, 0};
  Eig by_real = eigen(a, TARN_EIG_BY_REAL);
  Eig by_mod = eigen(a, TARN_EIG_BY_MODULUS);
  ASSERT_EQ(by_real.status, TARN_OK);
  ASSERT_EQ(by_mod.status, TARN_OK);
  const double real_order[] = {2, 1, -3}, mod_order[] = {-3, 2, 1};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(by_real.re[k], real_order[k], 1e-12);
    EXPECT_NEAR(by_mod.re[k], mod_order[k], 1e-12);
  }
}

TEST(Stability, RefusesWhatItCannotClassify)
{
  const double nan = std::nan("");
  Eig bad = eigen({1, nan, 0, 1});
  EXPECT_EQ(bad.status, TARN_E_ALGORITHM);
  EXPECT_EQ(bad.re[0], -7); // outputs left as they were
  EXPECT_EQ(eigen({1, 0, 0, 1}, 5).status, TARN_E_ALGORITHM);
  double a[1] = {1}, re[1], im[1];
  EXPECT_EQ(tarn_cont_eigen(a, 0, TARN_EIG_BY_REAL, re, im, nullptr, nullptr), TARN_E_ALGORITHM);
  // vectors are optional
  EXPECT_EQ(tarn_cont_eigen(a, 1, TARN_EIG_BY_REAL, re, im, nullptr, nullptr), TARN_OK);
  EXPECT_EQ(re[0], 1);

  const double r2[] = {1, 2}, i2[] = {0, 0}, bad_re[] = {1, nan};
  tarn_stability s{};
  EXPECT_EQ(tarn_cont_classify(r2, i2, 2, 0, -1, &s), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_classify(r2, i2, 2, 0, nan, &s), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_classify(r2, i2, 2, 2, 1e-9, &s), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_classify(bad_re, i2, 2, 0, 1e-9, &s), TARN_E_ALGORITHM);
  EXPECT_EQ(tarn_cont_classify(r2, i2, 0, 0, 1e-9, &s), TARN_E_ALGORITHM);
  EXPECT_STREQ(tarn_cont_stability_name(TARN_N_STAB), "unknown");
  EXPECT_STREQ(tarn_cont_stability_name(-1), "unknown");
}
