/* The dense-matrix toolkit over row-major arrays. */
#include <cmath>
#include <vector>

#include <gsl/gsl_errno.h>

#include "support.h"

namespace {

using Mat = std::vector<double>;

// Multiplies an m x k matrix by a k x p one. The result starts out as -1, so an entry that
// mmproduct leaves unwritten stands out against the expected values.
Mat product(const Mat &A, const Mat &B, int m, int k, int p)
{
  Mat out(static_cast<size_t>(m * p), -1);
  EXPECT_EQ(mmproduct(A.data(), B.data(), out.data(), m, k, p), GSL_SUCCESS);
  return out;
}

Mat transposed(const Mat &A, int rows, int cols)
{
  // rows and cols describe A; the result holds cols rows of rows values each, so the element count
  // is the same either way round.
  Mat out(static_cast<size_t>(rows * cols), -1);
  EXPECT_EQ(transpose(A.data(), out.data(), rows, cols), GSL_SUCCESS);
  return out;
}

void expect_close(const Mat &a, const Mat &b, double tol)
{
  // The sizes are compared first because the loop indexes b by the length of a. A fatal failure
  // returns from this helper only, and the calling test carries on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], tol) << "entry " << i;
}

Mat identity(int n)
{
  Mat I(static_cast<size_t>(n * n), 0);
  for (int i = 0; i < n; ++i)
    I[static_cast<size_t>(i * n + i)] = 1;
  return I;
}

TEST(Matrix, ProductsAndScalingOnRowMajorArrays)
{
  // 2 x 3 times 3 x 2: every entry differs, so a transposed operand shows
  const Mat A = {1, 2, 3, 4, 5, 6};
  const Mat B = {7, 8, 9, 10, 11, 12};
  // The first entry is 1*7 + 2*9 + 3*11 = 58.
  EXPECT_EQ(product(A, B, 2, 3, 2), (Mat{58, 64, 139, 154}));
  EXPECT_EQ(transposed(A, 2, 3), (Mat{1, 4, 2, 5, 3, 6}));

  // y = A x reads cols values of x and writes rows values of y, no more
  const double x[4] = {1, -1, 2, 99};
  double y[3] = {-7, -7, -7};
  // The rows give 1 - 2 + 6 = 5 and 4 - 5 + 12 = 11. The 99 and the last -7 are sentinels past the
  // lengths passed in.
  EXPECT_EQ(mvproduct(A.data(), x, y, 2, 3), GSL_SUCCESS);
  EXPECT_EQ((Mat{y[0], y[1], y[2]}), (Mat{5, 11, -7}));

  Mat a = {1, 2, 3}, v = {0.5, -1, 4}, m = A;
  // sum adds v into a and leaves v alone, so the scaling by -2 below still starts from {0.5, -1,
  // 4}.
  EXPECT_EQ(sum(a.data(), v.data(), 3), GSL_SUCCESS);
  EXPECT_EQ(a, (Mat{1.5, 1, 7}));
  EXPECT_EQ(vcproduct(v.data(), -2, 3), GSL_SUCCESS);
  EXPECT_EQ(v, (Mat{-1, 2, -8}));
  EXPECT_EQ(mcproduct(m.data(), 0.5, 2, 3), GSL_SUCCESS);
  EXPECT_EQ(m, (Mat{0.5, 1, 1.5, 2, 2.5, 3}));
}

TEST(Matrix, AsymKeepsTheStrictLowerTriangle)
{
  Mat two = {1, 2, 3, 4};
  asym(two.data(), 2);
  // The result is L - L^T, with L the part below the diagonal: the 3 is mirrored as -3, while the
  // stored 2 and the diagonal 1 and 4 are dropped.
  EXPECT_EQ(two, (Mat{0, -3, 3, 0}));
  Mat one = {5};
  asym(one.data(), 1);
  EXPECT_EQ(one, (Mat{0}));
  Mat three = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  asym(three.data(), 3);
  EXPECT_EQ(three, (Mat{0, -4, -7, 4, 0, -8, 7, 8, 0}));
}

TEST(Matrix, PackedQrReproducesItsMatrix)
{
  struct Case {
    int m, n;
    Mat a;
  };
  // Square, tall and wide shapes, which need tau lengths of 3, 3 and 2.
  const Case cases[] = {
    {3, 3, {2, -1, 0.5, 4, 3, -2, -1, 0.25, 5}},
    {4, 3, {1, 2, 3, -4, 5, 6, 7, -8, 9, 0.5, 1.5, -2.5}},
    {2, 3, {1, 2, 3, 4, 5, 7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const int k = std::min(c.m, c.n);
    // qr_coded factors in place, so it gets a copy and c.a remains as the reference for the
    // comparisons.
    Mat qr = c.a, tau(static_cast<size_t>(k));
    ASSERT_EQ(qr_coded(qr.data(), tau.data(), c.m, c.n), GSL_SUCCESS);
    Mat Q(static_cast<size_t>(c.m * c.m)), R(static_cast<size_t>(c.m * c.n));
    ASSERT_EQ(qr_decomp(qr.data(), tau.data(), Q.data(), R.data(), c.m, c.n), GSL_SUCCESS);
    expect_close(product(Q, R, c.m, c.m, c.n), c.a, 1e-13);
    expect_close(product(transposed(Q, c.m, c.m), Q, c.m, c.m, c.m), identity(c.m), 1e-14);
    // The bound min(i, n) keeps j inside the row when m > n: in the 4 x 3 case the last row has
    // its three columns checked.
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < std::min(i, c.n); ++j)
        EXPECT_EQ(R[static_cast<size_t>(i * c.n + j)], 0.0) << "R below the diagonal";

    // Q^T A is R, and Q undoes it
    Mat B = c.a;
    // The last argument is the number of columns of B. The product overwrites B, and the second
    // call then starts from the R left there.
    qr_qtmproduct(qr.data(), tau.data(), B.data(), c.m, c.n, c.n);
    expect_close(B, R, 1e-13);
    qr_qmproduct(qr.data(), tau.data(), B.data(), c.m, c.n, c.n);
    expect_close(B, c.a, 1e-13);
  }
}

TEST(Matrix, ClonesShareNoStorage)
{
  gsl_matrix *m = gsl_matrix_alloc(2, 3);
  for (size_t i = 0; i < 6; ++i)
    m->data[i] = static_cast<double>(i) + 0.5;
  gsl_matrix *c = clone_matrix(m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size1, 2u);
  EXPECT_EQ(c->size2, 3u);
  EXPECT_NE(c->data, m->data);
  EXPECT_TRUE(gsl_matrix_equal(c, m));
  // Index 5 held 5.5 when the clone was made; changing the original afterwards must not reach the
  // clone.
  gsl_matrix_set(m, 1, 2, -1);
  EXPECT_EQ(gsl_matrix_get(c, 1, 2), 5.5);
  gsl_matrix_free(c);
  gsl_matrix_free(m);
  EXPECT_EQ(clone_matrix(nullptr), nullptr);

  const double src[3] = {1, 2, 3};
  double *copy = clone_array(src, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_EQ((Mat{copy[0], copy[1], copy[2]}), (Mat{1, 2, 3}));
  // The caller owns the cloned array and releases it with free, not delete.
  std::free(copy);
  EXPECT_EQ(clone_array(src, 0), nullptr);
  EXPECT_EQ(clone_array(src, -1), nullptr);
}

TEST(Matrix, NonPositiveSizesAreRefusedBeforeGsl)
{
  // GSL's default handler would end the process on any of these
  Mat a(4, 3), b(4, 3), out(4, 7), tau(2, 7);
  for (int bad : {0, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mvproduct(a.data(), b.data(), out.data(), bad, 2), GSL_EINVAL);
    EXPECT_EQ(mvproduct(a.data(), b.data(), out.data(), 2, bad), GSL_EINVAL);
    EXPECT_EQ(sum(a.data(), b.data(), bad), GSL_EINVAL);
    EXPECT_EQ(mmproduct(a.data(), b.data(), out.data(), 2, bad, 2), GSL_EINVAL);
    EXPECT_EQ(mcproduct(a.data(), 2, bad, 1), GSL_EINVAL);
    EXPECT_EQ(vcproduct(a.data(), 2, bad), GSL_EINVAL);
    EXPECT_EQ(transpose(a.data(), out.data(), 1, bad), GSL_EINVAL);
    EXPECT_EQ(qr_coded(a.data(), tau.data(), bad, 2), GSL_EINVAL);
    EXPECT_EQ(qr_decomp(a.data(), tau.data(), out.data(), b.data(), 2, bad), GSL_EINVAL);
    // These three calls return no status, so the array comparisons after the loop are what shows
    // that they wrote nothing.
    asym(a.data(), bad);
    qr_qmproduct(a.data(), tau.data(), b.data(), 2, 2, bad);
    qr_qtmproduct(a.data(), tau.data(), b.data(), bad, 2, 2);
  }
  // Mat(4, 3) with parentheses is four values of 3, not the list {4, 3}.
  EXPECT_EQ(a, Mat(4, 3));
  EXPECT_EQ(b, Mat(4, 3));
  EXPECT_EQ(out, Mat(4, 7));
  EXPECT_EQ(tau, Mat(2, 7));
}

} // namespace
