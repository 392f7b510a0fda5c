/* The raster grid: cell addressing, memory layout, fills and bounds. */
#include <cmath>
#include <limits>
#include <memory>

#include "support.h"

namespace {

// Lets unique_ptr release a raster through tarn_raster_free, also when a fatal assertion leaves
// the test early.
struct RasterFree {
  void operator()(tarn_raster *r) const { tarn_raster_free(r); }
};
using Raster = std::unique_ptr<tarn_raster, RasterFree>;

// If the allocation fails, r stays null and the failure is only recorded, so callers assert the
// pointer before they use it.
Raster make(double xmin, double xmax, int xres, double ymin, double ymax, int yres)
{
  tarn_raster *r = nullptr;
  EXPECT_EQ(tarn_raster_alloc(xmin, xmax, xres, ymin, ymax, yres, &r), TARN_OK);
  return Raster(r);
}

TEST(Raster, AllocFillsTheFields)
{
  // The ranges are 3 - (-1) = 4 and 5 - 2 = 3, the steps 4 / 8 and 3 / 6. Both are exactly 0.5, so
  // plain equality is enough.
  Raster r = make(-1, 3, 8, 2, 5, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xmin, -1);
  EXPECT_EQ(r->xrange, 4);
  EXPECT_EQ(r->xstep, 0.5);
  EXPECT_EQ(r->xres, 8);
  EXPECT_EQ(r->ymin, 2);
  EXPECT_EQ(r->yrange, 3);
  EXPECT_EQ(r->ystep, 0.5);
  EXPECT_EQ(r->yres, 6);
}

TEST(Raster, AllocRefusesGridsThatCannotExist)
{
  // In the last pair each side is a valid int, but the product is 2^32, which does not fit in 32
  // bits.
  const int sizes[][2] = {{0, 5}, {5, 0}, {-3, 5}, {65536, 65536}};
  for (const auto &s : sizes) {
    // A marker address that is never dereferenced: it shows that a refused allocation leaves the
    // output pointer as it was.
    tarn_raster *r = reinterpret_cast<tarn_raster *>(0x1);
    EXPECT_EQ(tarn_raster_alloc(0, 1, s[0], 0, 1, s[1], &r), TARN_E_MEMORY) << s[0] << "x" << s[1];
    EXPECT_EQ(r, reinterpret_cast<tarn_raster *>(0x1));
  }
}

TEST(Raster, TopRowComesFirstInMemory)
{
  Raster r = make(0, 3, 3, 0, 2, 2);
  ASSERT_TRUE(r);
  tarn_raster_set(r.get(), 0);
  tarn_raster_setXY(r.get(), 0, 0, 7);   // bottom left
  tarn_raster_setXY(r.get(), 2, 1, 9);   // top right
  // Cell (X, Y) is at (yres - 1 - Y) * xres + X: (0, 0) goes to index 3 and (2, 1) to index 2.
  const int expected[6] = {0, 0, 9, 7, 0, 0};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(r->data[i], expected[i]) << "index " << i;
  EXPECT_EQ(tarn_raster_getXY(r.get(), 0, 0), 7);
  EXPECT_EQ(tarn_raster_getxy(r.get(), 0.5, 0.5), 7);
  EXPECT_EQ(tarn_raster_getxy(r.get(), 2.5, 1.5), 9);
  tarn_raster_setxy(r.get(), 1.2, 1.7, 4);   // X = 1, Y = 1: index 1
  EXPECT_EQ(r->data[1], 4);
}

TEST(Raster, CellCentresMapBackToTheirIndex)
{
  // The x step, 3.75 / 7, has no exact binary form; cell centres leave half a cell of margin for
  // the rounding.
  Raster r = make(-2.5, 1.25, 7, -0.3, 0.9, 5);
  ASSERT_TRUE(r);
  const int n = r->xres * r->yres;
  for (int i = 0; i < n; ++i)
    r->data[i] = i;
  for (int i = 0; i < n; ++i) {
    // The inverse of the memory layout: index 9 in rows of 7 is X = 2 in the second row from the
    // top, so Y = 5 - 1 - 1 = 3.
    const int X = i % r->xres, Y = r->yres - 1 - i / r->xres;
    const double x = (X + 0.5) * r->xstep + r->xmin, y = (Y + 0.5) * r->ystep + r->ymin;
    // This must hold before the lookup, which turns the coordinates into an index into data.
    ASSERT_TRUE(tarn_raster_isxyInsideBounds(r.get(), x, y));
    EXPECT_EQ(tarn_raster_getxy(r.get(), x, y), i);
  }
}

TEST(Raster, SetIsAByteFill)
{
  Raster r = make(0, 1, 4, 0, 1, 3);
  ASSERT_TRUE(r);
  // The fill repeats the low byte of the value four times per cell, so 0x1234 gives 0x34343434. Of
  // these values, only 0 and -1 come back unchanged.
  const struct { int value; int32_t cell; } cases[] = {
    {0, 0}, {-1, -1}, {0x1234, 0x34343434}, {1, 0x01010101}};
  for (const auto &c : cases) {
    tarn_raster_set(r.get(), c.value);
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(r->data[i], c.cell) << "value " << c.value << ", index " << i;
  }
}

TEST(Raster, BoundsFollowTruncationTowardZero)
{
  // 4 x 2 cells of 0.5 x 1 over [1, 3] x [-1, 1]
  Raster r = make(1, 3, 4, -1, 1, 2);
  ASSERT_TRUE(r);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At x = 0.75 the quotient (0.75 - 1) / 0.5 is -0.5, which truncates to column 0; at x = 0.5 it
  // is -1 and falls outside. NaN, infinities and huge values have no defined conversion to int, so
  // the expected 0 cannot rest on a converted index.
  const struct { double x, y; int inside; const char *what; } cases[] = {
    {1, -1, 1, "lower left corner"},
    {1 + 4 * 0.5, 0, 0, "right edge"},
    {2, -1 + 2 * 1.0, 0, "upper edge"},
    {1 - 0.25, 0, 1, "half a cell left of xmin"},
    {2, -1 - 0.5, 1, "half a cell below ymin"},
    {1 - 0.5, 0, 0, "one cell left of xmin"},
    {2, -2, 0, "one cell below ymin"},
    {2.999, 0.999, 1, "inside the top right cell"},
    {nan, 0, 0, "NaN x"},
    {2, nan, 0, "NaN y"},
    {inf, 0, 0, "+inf"},
    {-inf, 0, 0, "-inf"},
    {2, -inf, 0, "-inf y"},
    {1e300, 0, 0, "beyond the int range"},
    {-1e300, 0, 0, "beyond the int range, negative"},
    {std::numeric_limits<double>::max(), 0, 0, "DBL_MAX"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tarn_raster_isxyInsideBounds(r.get(), c.x, c.y), c.inside) << c.what;
  // the half-outside points land in column 0 / row 0
  r->data[4] = 42;   // X = 0, Y = 0
  // Both quotients are -0.5 here and truncate to 0. Row 0 is the second row in memory, hence index
  // 4.
  EXPECT_EQ(tarn_raster_getxy(r.get(), 0.75, -1.5), 42);
}

TEST(Raster, IndexBounds)
{
  Raster r = make(0, 1, 3, 0, 1, 2);
  ASSERT_TRUE(r);
  // The upper limits are exclusive. Unlike a coordinate slightly below the minimum, an index of -1
  // is outside at once.
  const struct { int X, Y, inside; } cases[] = {
    {0, 0, 1}, {2, 1, 1}, {3, 0, 0}, {0, 2, 0}, {-1, 0, 0}, {0, -1, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(tarn_raster_isXYInsideBounds(r.get(), c.X, c.Y), c.inside) << c.X << "," << c.Y;
}

} // namespace
