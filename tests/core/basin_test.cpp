/* Basins of attraction: the fast algorithm, fillRasterTrack and the slow
 * sampled algorithm, on maps whose pictures are known. */
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

struct BasinFree {
  void operator()(tarn_basin *b) const { tarn_basin_free(b); }
};
struct SlowFree {
  void operator()(tarn_basin_slow *b) const { tarn_basin_slow_free(b); }
};
using Basin = std::unique_ptr<tarn_basin, BasinFree>;
using Slow = std::unique_ptr<tarn_basin_slow, SlowFree>;

std::string planar(const std::string &f)
{
  return with_info("parameters = {}\nvariables = {'x', 'y'}\ncalls = 0\n"
                   "function f(x, y)\n  calls = calls + 1\n" + f + "\nend\n");
}

// Two attracting fixed points (-1, 0) and (1, 0), split at x = 0.
const char *const LEFT_RIGHT = "local s = x < 0 and -1 or 1\n return s + 0.5 * (x - s), 0.5 * y";
// The same turned a quarter: (0, -1) and (0, 1), split at y = 0.
const char *const TOP_BOTTOM = "local s = y < 0 and -1 or 1\n return 0.5 * x, s + 0.5 * (y - s)";
const char *const CONTRACTING = "return x / 2, y / 2";
const char *const TO_INFINITY = "return math.huge, 1";

int lua_calls(tarn_model *m)
{
  lua_getglobal(m->L, "calls");
  const int n = static_cast<int>(lua_tonumber(m->L, -1));
  lua_pop(m->L, 1);
  return n;
}

Basin make_fast(tarn_model *m, double lo, double hi, int xres, int yres, int transient, int span)
{
  tarn_basin *b = nullptr;
  EXPECT_EQ(tarn_basin_alloc(m, nullptr, lo, hi, xres, lo, hi, yres, transient, span, &b), TARN_OK);
  return Basin(b);
}

Slow make_slow(tarn_model *m, double lo, double hi, int xres, int yres, int transient, int span,
               int tries)
{
  tarn_basin_slow *b = nullptr;
  EXPECT_EQ(tarn_basin_slow_alloc(m, nullptr, lo, hi, xres, lo, hi, yres, transient, span, tries, &b),
            TARN_OK);
  return Slow(b);
}

/* Steps until finished; the number of steps taken. */
template <class B, class Step, class Done>
int run(B *b, Step step, Done done)
{
  int steps = 0;
  while (!done(b)) {
    EXPECT_EQ(step(b), TARN_OK);
    if (++steps > 10 * b->cell_count + 10) {
      ADD_FAILURE() << "no end after " << steps << " steps";
      break;
    }
  }
  return steps;
}
int run_fast(tarn_basin *b) { return run(b, tarn_basin_step, tarn_basin_finished); }
int run_slow(tarn_basin_slow *b) { return run(b, tarn_basin_slow_step, tarn_basin_slow_finished); }

std::vector<int> cells(const tarn_raster *r)
{
  return std::vector<int>(r->data, r->data + r->xres * r->yres);
}

std::map<int, int> histogram(const tarn_raster *r)
{
  std::map<int, int> h;
  for (int v : cells(r))
    ++h[v];
  return h;
}

/* Gives the script a function interrupt_now() that raises the model's
 * interrupt flag, as a Ctrl-C in the host would while the model runs. */
int raise_interrupt(lua_State *L)
{
  static_cast<tarn_model *>(lua_touserdata(L, lua_upvalueindex(1)))->interrupt = 1;
  return 0;
}
void arm_interrupt(tarn_model *m)
{
  lua_pushlightuserdata(m->L, m);
  lua_pushcclosure(m->L, raise_interrupt, 1);
  lua_setglobal(m->L, "interrupt_now");
}

TEST(Basin, AllocRefusesWhatTheAlgorithmCannotRun)
{
  Model m = load_ok(planar(CONTRACTING));
  Model three = load_ok(with_info("parameters = {}\nvariables = {'x', 'y', 'z'}\n"
                                  "function f(x, y, z) return x, y, z end"));
  ASSERT_TRUE(m && three);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct { tarn_model *model; double xmin, xmax; int xres, yres, transient, span; const char *what; } cases[] = {
    {three.get(), -1, 1, 3, 3, 1, 1, "three variables"},
    {m.get(), 1, 1, 3, 3, 1, 1, "empty x range"},
    {m.get(), 1, -1, 3, 3, 1, 1, "reversed x range"},
    {m.get(), nan, 1, 3, 3, 1, 1, "NaN xmin"},
    {m.get(), -1e308, 1e308, 3, 3, 1, 1, "infinite width"},
    {m.get(), -1, 1, 0, 3, 1, 1, "no columns"},
    {m.get(), -1, 1, 3, -2, 1, 1, "negative rows"},
    {m.get(), -1, 1, 65536, 65536, 1, 1, "more cells than an int counts"},
    {m.get(), -1, 1, 3, 3, -1, 1, "negative transient"},
    {m.get(), -1, 1, 3, 3, 1, 0, "empty attractor span"},
  };
  for (const auto &c : cases) {
    tarn_basin *b = reinterpret_cast<tarn_basin *>(0x1);
    EXPECT_EQ(tarn_basin_alloc(c.model, nullptr, c.xmin, c.xmax, c.xres, -1, 1, c.yres, c.transient,
                               c.span, &b), TARN_E_ALGORITHM) << c.what;
    EXPECT_EQ(b, reinterpret_cast<tarn_basin *>(0x1)) << c.what;
  }
  const struct { int transient, span, tries; const char *what; } slow_cases[] = {
    {0, 0, 5, "no evaluations per orbit"}, {-1, 5, 5, "negative transient"},
    {5, -1, 5, "negative span"}, {5, 5, -1, "negative tries"}};
  for (const auto &c : slow_cases) {
    tarn_basin_slow *b = nullptr;
    EXPECT_EQ(tarn_basin_slow_alloc(m.get(), nullptr, -1, 1, 3, -1, 1, 3, c.transient, c.span,
                                    c.tries, &b), TARN_E_ALGORITHM) << c.what;
    EXPECT_EQ(b, nullptr);
  }
  tarn_basin_slow *b = nullptr;
  EXPECT_EQ(tarn_basin_slow_alloc(three.get(), nullptr, -1, 1, 3, -1, 1, 3, 1, 1, 1, &b), TARN_E_ALGORITHM);
}

TEST(Basin, OwnsItsCloneAndParameters)
{
  Model m = load_ok(with_info("parameters = {'a', 'b'}\nvariables = {'x', 'y'}\n"
                              "function f(a, b, x, y) return a * x, b * y end"));
  ASSERT_TRUE(m);
  double par[2] = {0.5, 0.5};
  tarn_basin *b = nullptr;
  ASSERT_EQ(tarn_basin_alloc(m.get(), par, -1, 1, 3, -1, 1, 3, 5, 5, &b), TARN_OK);
  Basin basin(b);
  EXPECT_NE(b->model, m.get());
  EXPECT_NE(b->par, par);
  par[0] = 5;   // would make every orbit escape
  m.reset();
  EXPECT_EQ(cells(b->raster), std::vector<int>(9, 0));
  EXPECT_EQ(tarn_basin_finished(b), 0);
  run_fast(b);
  EXPECT_EQ(histogram(b->raster), (std::map<int, int>{{2, 1}, {3, 8}}));
}

TEST(Basin, EscapeToInfinityPaintsOneCellPerStep)
{
  Model m = load_ok(planar(TO_INFINITY));
  ASSERT_TRUE(m);
  Basin b = make_fast(m.get(), -1, 1, 4, 3, 10, 10);
  ASSERT_TRUE(b);
  for (int k = 1; k <= 12; ++k) {
    ASSERT_EQ(tarn_basin_step(b.get()), TARN_OK);
    const auto h = histogram(b->raster);
    EXPECT_EQ(h.count(1) ? h.at(1) : 0, k);
    EXPECT_EQ(b->raster->data[k - 1], 1) << "scan order";
  }
  EXPECT_EQ(tarn_basin_finished(b.get()), 0);
  ASSERT_EQ(tarn_basin_step(b.get()), TARN_OK);
  EXPECT_EQ(tarn_basin_finished(b.get()), 1);
  EXPECT_EQ(cells(b->raster), std::vector<int>(12, 1));
  const int calls = lua_calls(b->model);
  EXPECT_EQ(tarn_basin_step(b.get()), TARN_OK);
  EXPECT_EQ(lua_calls(b->model), calls);
  EXPECT_EQ(cells(b->raster), std::vector<int>(12, 1));
}

TEST(Basin, ContractingMapHasOneAttractorInTheMiddleCell)
{
  Model m = load_ok(planar(CONTRACTING));
  ASSERT_TRUE(m);
  // with transient 0 the window would open at the first return itself
  const struct { int transient, span; } cases[] = {{4, 1}, {4, 3}, {1, 50}, {0, 1}, {0, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "transient " << c.transient << ", span " << c.span);
    Basin b = make_fast(m.get(), -1, 1, 5, 7, c.transient, c.span);
    ASSERT_TRUE(b);
    ASSERT_EQ(tarn_basin_step(b.get()), TARN_OK);
    const int middle = 3 * 5 + 2;
    EXPECT_EQ(b->raster->data[middle], 2);
    EXPECT_EQ(b->attractor_code, 4);
    run_fast(b.get());
    EXPECT_EQ(histogram(b->raster), (std::map<int, int>{{2, 1}, {3, 34}}));
  }
}

TEST(Basin, TwoAttractorsGetTheirOwnCodes)
{
  // the scan starts at the top left cell, so the attractor met first is the
  // left one for the first map and the upper one for the second
  const struct { const char *map; int xres, yres; bool left_right; } cases[] = {
    {LEFT_RIGHT, 6, 5, true}, {TOP_BOTTOM, 5, 6, false}};
  for (const auto &c : cases) {
    Model m = load_ok(planar(c.map));
    ASSERT_TRUE(m);
    Basin b = make_fast(m.get(), -2, 2, c.xres, c.yres, 5, 5);
    ASSERT_TRUE(b);
    run_fast(b.get());
    for (int i = 0; i < c.xres * c.yres; ++i) {
      const int X = i % c.xres, Y = c.yres - 1 - i / c.xres;
      const bool first = c.left_right ? X < c.xres / 2 : Y >= c.yres / 2;
      const int v = b->raster->data[i];
      EXPECT_TRUE(first ? (v == 2 || v == 3) : (v == 4 || v == 5))
        << (c.left_right ? "left/right" : "top/bottom") << " cell " << X << "," << Y << " holds " << v;
    }
    auto h = histogram(b->raster);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[4], 1);
    EXPECT_EQ(h.size(), 4u);
    // each fixed point lies in its attractor cell
    const double one = 1;
    EXPECT_EQ(tarn_raster_getxy(b->raster, c.left_right ? -one : 0, c.left_right ? 0 : one), 2);
    EXPECT_EQ(tarn_raster_getxy(b->raster, c.left_right ? one : 0, c.left_right ? 0 : -one), 4);
  }
}

TEST(Basin, TransientDecidesWhetherAnOrbitMayLeaveAndComeBack)
{
  // From (0.5, 0.5) the orbit jumps out of the one-cell grid [0, 1]^2, comes
  // back at the second evaluation and stays on (0.5, 0.7).
  Model m = load_ok(planar("if y < 0.6 then return -5, 0.7 elseif x < 0 then return 0.5, 0.7 end\n"
                           " return x, y"));
  ASSERT_TRUE(m);
  const struct { int transient; int code; } cases[] = {{0, 1}, {1, 1}, {2, 2}, {6, 2}};
  for (const auto &c : cases) {
    Basin b = make_fast(m.get(), 0, 1, 1, 1, c.transient, 3);
    ASSERT_TRUE(b);
    run_fast(b.get());
    EXPECT_EQ(b->raster->data[0], c.code) << "transient " << c.transient;
  }
}

TEST(Basin, AnOrbitStuckOutsideEscapesWithoutWaitingForTheTransient)
{
  // (5, 5) is a fixed point outside the grid; (0, 3) is outside too but
  // moves on, back onto the fixed point 0 of the grid's middle cell.
  Model m = load_ok(planar("if x > 0 then return 5, 5 end\n"
                           " if y > 2 then return 0, 0 end\n"
                           " if x < 0 then return 0, 3 end\n"
                           " return 0, 0"));
  ASSERT_TRUE(m);
  Basin b = make_fast(m.get(), -1.5, 1.5, 3, 1, 1000, 3);
  ASSERT_TRUE(b);
  ASSERT_EQ(tarn_basin_step(b.get()), TARN_OK);   // the left cell's orbit finds 0
  const int before = lua_calls(b->model);
  ASSERT_EQ(tarn_basin_step(b.get()), TARN_OK);   // the right cell's orbit escapes
  EXPECT_EQ(lua_calls(b->model) - before, 2);
  run_fast(b.get());
  EXPECT_EQ(cells(b->raster), (std::vector<int>{3, 2, 1}));
}

TEST(Basin, EscapingOrbitsPaintTheirTrackWithOne)
{
  // x doubles: on a 9 x 1 grid over [-4.5, 4.5] the cell centres are the
  // integers; every orbit but the one from the fixed point 0 runs out, and
  // the orbit from 1 paints 2 and 4 on its way.
  Model m = load_ok(planar("return 2 * x, 0"));
  ASSERT_TRUE(m);
  Basin b = make_fast(m.get(), -4.5, 4.5, 9, 1, 0, 2);
  ASSERT_TRUE(b);
  run_fast(b.get());
  EXPECT_EQ(cells(b->raster), (std::vector<int>{1, 1, 1, 1, 2, 1, 1, 1, 1}));
}

TEST(Basin, AnOrbitOnALargeAttractorEnds)
{
  // A rotation of a circle by the golden angle: the orbit never returns
  // exactly, and most short windows meet no cell of its own track.
  Model m = load_ok(planar("local c, s = math.cos(2.39996), math.sin(2.39996)\n"
                           " local r = math.sqrt(x * x + y * y)\n"
                           " return 0.8 * (c * x - s * y) / r, 0.8 * (s * x + c * y) / r"));
  ASSERT_TRUE(m);
  Basin b = make_fast(m.get(), -1, 1, 200, 200, 3, 2);
  ASSERT_TRUE(b);
  run_fast(b.get());
  auto h = histogram(b->raster);
  EXPECT_EQ(h.count(0), 0u);
  EXPECT_GT(h[2], 0);
}

TEST(Basin, FillRasterTrackStopsWhereTheOrbitLeaves)
{
  Model m = load_ok(planar("return x + 1, y"));
  ASSERT_TRUE(m);
  tarn_raster *r = nullptr;
  ASSERT_EQ(tarn_raster_alloc(0, 4, 4, 0, 1, 1, &r), TARN_OK);
  std::unique_ptr<tarn_raster, void (*)(tarn_raster *)> owner(r, tarn_raster_free);
  double work[2] = {-9, -9};
  const struct { double x; int count, calls; std::vector<int> picture; } cases[] = {
    {-3, 5, 0, {0, 0, 0, 0}},     // starts outside: nothing at all
    {1.5, 0, 0, {0, 0, 0, 0}},    // count 0: only the copy
    {1.5, 2, 2, {0, 7, 7, 0}},
    {1.5, 10, 3, {0, 7, 7, 7}},   // leaves the grid after three points
  };
  for (const auto &c : cases) {
    tarn_raster_set(r, 0);
    const int before = lua_calls(m.get());
    const double start[2] = {c.x, 0.5};
    fillRasterTrack(r, m.get(), nullptr, start, c.count, 7, work);
    EXPECT_EQ(cells(r), c.picture) << c.x << " x " << c.count;
    EXPECT_EQ(lua_calls(m.get()) - before, c.calls);
    if (c.count == 0) {
      EXPECT_EQ(work[0], c.x);
      EXPECT_EQ(work[1], 0.5);
    }
  }
}

TEST(BasinSlow, SearchPaintsOnlyAttractorsAndClassifiesNothing)
{
  Model m = load_ok(planar(LEFT_RIGHT));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -2, 2, 6, 5, 5, 5, 20);
  ASSERT_TRUE(b);
  EXPECT_EQ(cells(b->raster), std::vector<int>(30, 0));
  ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
  EXPECT_EQ(b->initialized, 1);
  EXPECT_EQ(b->index, 0);
  EXPECT_EQ(tarn_basin_slow_finished(b.get()), 0);
  for (int v : cells(b->raster))
    EXPECT_TRUE(v == 0 || v == 2 || v == 4) << v;
  run_slow(b.get());
  auto h = histogram(b->raster);
  EXPECT_EQ(h[2], 1);
  EXPECT_EQ(h[4], 1);
  EXPECT_EQ(h[3] + h[5], 28);
  // both halves carry one basin each
  EXPECT_EQ(b->raster->data[0] | 1, b->raster->data[2] | 1);
  EXPECT_NE(b->raster->data[0] | 1, b->raster->data[3] | 1);
}

TEST(BasinSlow, WithoutTriesEveryCellIsUndecided)
{
  Model m = load_ok(planar(CONTRACTING));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -1, 1, 5, 3, 3, 3, 0);
  ASSERT_TRUE(b);
  run_slow(b.get());
  EXPECT_EQ(cells(b->raster), std::vector<int>(15, 1));
}

TEST(BasinSlow, ConstantMapHasOneAttractorCell)
{
  // (0.3, -0.5) lies in cell X = 3, Y = 1 of a 5 x 5 grid over [-1, 1]^2
  Model m = load_ok(planar("return 0.3, -0.5"));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -1, 1, 5, 5, 1, 1, 10);
  ASSERT_TRUE(b);
  run_slow(b.get());
  auto h = histogram(b->raster);
  EXPECT_EQ(h, (std::map<int, int>{{2, 1}, {3, 24}}));
  EXPECT_EQ(tarn_raster_getXY(b->raster, 3, 1), 2);
}

TEST(BasinSlow, EscapingOrbitsAreOne)
{
  Model m = load_ok(planar(TO_INFINITY));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -1, 1, 4, 4, 5, 5, 5);
  ASSERT_TRUE(b);
  ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
  EXPECT_EQ(cells(b->raster), std::vector<int>(16, 0));
  for (int k = 1; k <= 16; ++k) {
    ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
    EXPECT_EQ(b->raster->data[k - 1], 1);
    EXPECT_EQ(histogram(b->raster)[1], k);
  }
  EXPECT_EQ(tarn_basin_slow_finished(b.get()), 0);
  tarn_basin_slow_step(b.get());
  EXPECT_EQ(tarn_basin_slow_finished(b.get()), 1);
}

TEST(BasinSlow, OrbitsThatMeetNoAttractorInTimeAreUndecided)
{
  // A quarter turn: the grid holds four cycles of four cells.  The one try
  // paints two cells of one cycle; the other two cells of that cycle reach
  // them within the four evaluations, and the other cycles never do.
  Model m = load_ok(planar("return -y, x"));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -1, 1, 4, 4, 2, 2, 1);
  ASSERT_TRUE(b);
  run_slow(b.get());
  EXPECT_EQ(histogram(b->raster), (std::map<int, int>{{1, 12}, {2, 2}, {3, 2}}));
}

TEST(BasinSlow, OnlyTheTrackBeforeLeavingIsPainted)
{
  // From the left column (x = -0.75) the orbit jumps out of [-1, 1]^2, comes
  // back onto (0.25, 0.75) and then reaches the fixed point (0.75, 0.75).
  Model m = load_ok(planar("if x < -0.5 then return 5, y\n"
                           " elseif x > 1 then return 0.25, 0.75\n"
                           " elseif x > 0 and x < 0.5 and y > 0.5 then return 0.75, 0.75 end\n"
                           " return x, y"));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), -1, 1, 4, 4, 3, 3, 0);
  ASSERT_TRUE(b);
  tarn_basin_slow_step(b.get());   // no tries: paint the attractor by hand
  tarn_raster_setXY(b->raster, 3, 3, 2);
  ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
  EXPECT_EQ(tarn_raster_getXY(b->raster, 0, 3), 3);
  EXPECT_EQ(tarn_raster_getXY(b->raster, 2, 3), 0) << "painted after the orbit came back";
  run_slow(b.get());
  for (int Y = 0; Y < 4; ++Y)
    EXPECT_EQ(tarn_raster_getXY(b->raster, 0, Y), 3) << "row " << Y;
  EXPECT_EQ(tarn_raster_getXY(b->raster, 2, 3), 3);
  // fixed points that are no attractor cell stay undecided
  EXPECT_EQ(tarn_raster_getXY(b->raster, 1, 0), 1);
}

TEST(BasinSlow, AnOrbitStuckOutsideEndsWithoutWaitingForTheTransient)
{
  // (5, 5) is a fixed point outside the one-cell grid [0, 1]^2
  Model m = load_ok(planar("return 5, 5"));
  ASSERT_TRUE(m);
  Slow b = make_slow(m.get(), 0, 1, 1, 1, 1000, 3, 0);
  ASSERT_TRUE(b);
  tarn_basin_slow_step(b.get());
  const int before = lua_calls(b->model);
  ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
  // two evaluations to see it stuck, one more while painting the start cell
  EXPECT_EQ(lua_calls(b->model) - before, 3);
  EXPECT_EQ(b->raster->data[0], 1);
}

TEST(BasinSlow, SameSeedSamePicture)
{
  Model m = load_ok(rozuz_test::with_info(
    "parameters = {'a', 'b'}\nvariables = {'x', 'y'}\n"
    "function f(a, b, x, y) return y, -b * x + a * y - y * y * y end"));
  ASSERT_TRUE(m);
  const double par[2] = {1.8, 0.2};
  std::vector<int> pictures[3];
  const int seeds[3] = {7, 7, 8};
  for (int k = 0; k < 3; ++k) {
    tarn_basin_slow *b = nullptr;
    ASSERT_EQ(tarn_basin_slow_alloc(m.get(), par, -2, 2, 40, -2, 2, 40, 20, 30, 3, &b), TARN_OK);
    Slow owner(b);
    tarn_model_setGslRngSeed(b->model, seeds[k]);
    run_slow(b);
    pictures[k] = cells(b->raster);
  }
  EXPECT_EQ(pictures[0], pictures[1]);
  EXPECT_NE(pictures[0], pictures[2]);
}

TEST(Basin, PointsLeftOfOrBelowTheBoxAreOutside)
{
  // Every orbit settles on (-0.1, -0.1), less than a cell of 0.25 left of
  // and below the box [0, 1]^2: no cell holds an attractor, every orbit
  // escapes, for both algorithms, and fillRasterTrack paints nothing there.
  Model m = load_ok(planar("return -0.1 + 0.5 * (x + 0.1), -0.1 + 0.5 * (y + 0.1)"));
  ASSERT_TRUE(m);
  Basin fast = make_fast(m.get(), 0, 1, 4, 4, 5, 5);
  ASSERT_TRUE(fast);
  run_fast(fast.get());
  EXPECT_EQ(cells(fast->raster), std::vector<int>(16, 1));
  Slow slow = make_slow(m.get(), 0, 1, 4, 4, 5, 5, 20);
  ASSERT_TRUE(slow);
  run_slow(slow.get());
  EXPECT_EQ(cells(slow->raster), std::vector<int>(16, 1));

  const struct { double x, y; std::vector<int> picture; } starts[] = {
    {-0.1, 0.5, std::vector<int>(16, 0)},     // a fraction of a cell left
    {0.5, -0.1, std::vector<int>(16, 0)},     // below
    {0, 0, [] { std::vector<int> v(16, 0); v[12] = 7; return v; }()},   // the corner is in
  };
  double work[2];
  for (const auto &c : starts) {
    tarn_raster_set(fast->raster, 0);
    const double start[2] = {c.x, c.y};
    fillRasterTrack(fast->raster, m.get(), nullptr, start, 1, 7, work);
    EXPECT_EQ(cells(fast->raster), c.picture) << c.x << ", " << c.y;
  }
}

TEST(Basin, AFailedEvaluationEndsTheOrbitAndLeavesNothingPainted)
{
  // f fails everywhere, or only left of x = 0 (the first cell of the scan,
  // top left, is there; its orbit would otherwise be a fixed point)
  for (const char *f : {"error('no f here')", "if x < 0 then error('no f here') end return x, y"}) {
    Model m = load_ok(planar(f));
    ASSERT_TRUE(m);
    Basin fast = make_fast(m.get(), -1, 1, 4, 4, 5, 5);
    ASSERT_TRUE(fast);
    EXPECT_EQ(tarn_basin_step(fast.get()), TARN_E_LUA_RUNTIME) << f;
    EXPECT_NE(std::string(fast->model->error_message).find("no f here"), std::string::npos);
    EXPECT_EQ(cells(fast->raster), std::vector<int>(16, 0));
    EXPECT_EQ(fast->start_point[0], -0.75);
    EXPECT_EQ(fast->start_point[1], 0.75);
    EXPECT_EQ(tarn_basin_finished(fast.get()), 0);

    Slow searched = make_slow(m.get(), -1, 1, 4, 4, 5, 5, 50);
    ASSERT_TRUE(searched);
    EXPECT_EQ(tarn_basin_slow_step(searched.get()), TARN_E_LUA_RUNTIME) << f;
    EXPECT_EQ(cells(searched->raster), std::vector<int>(16, 0));
    EXPECT_EQ(searched->initialized, 0);
    EXPECT_LT(searched->start_point[0], 0);

    Slow stepped = make_slow(m.get(), -1, 1, 4, 4, 5, 5, 0);
    ASSERT_TRUE(stepped);
    ASSERT_EQ(tarn_basin_slow_step(stepped.get()), TARN_OK);   // no tries, no evaluation
    EXPECT_EQ(tarn_basin_slow_step(stepped.get()), TARN_E_LUA_RUNTIME) << f;
    EXPECT_EQ(cells(stepped->raster), std::vector<int>(16, 0));
    EXPECT_EQ(stepped->start_point[0], -0.75);
  }
  // fillRasterTrack stops at the failure: the start cell only
  Model m = load_ok(planar("error('no f here')"));
  ASSERT_TRUE(m);
  tarn_raster *r = nullptr;
  ASSERT_EQ(tarn_raster_alloc(0, 4, 4, 0, 1, 1, &r), TARN_OK);
  std::unique_ptr<tarn_raster, void (*)(tarn_raster *)> owner(r, tarn_raster_free);
  tarn_raster_set(r, 0);
  const double start[2] = {0.5, 0.5};
  double work[2];
  fillRasterTrack(r, m.get(), nullptr, start, 4, 7, work);
  EXPECT_EQ(cells(r), (std::vector<int>{7, 0, 0, 0}));
  EXPECT_EQ(lua_calls(m.get()), 1);   // the one that failed, and no other
}

TEST(Basin, TheInterruptFlagStopsLongOrbitsAndSearches)
{
  // The script raises the flag at its 5000th evaluation; every loop must
  // stop right there.  A NaN orbit is outside and no fixed point, so only
  // the transient of 3e8 would end it.
  const std::string nan_map = planar("if calls == 5000 then interrupt_now() end\n return 0 / 0, 0 / 0");
  const std::string settling = planar("if calls == 5000 then interrupt_now() end\n return x / 2, y / 2");
  {
    Model m = load_ok(nan_map);
    ASSERT_TRUE(m);
    Basin b = make_fast(m.get(), -1, 1, 3, 3, 300000000, 5);
    ASSERT_TRUE(b);
    arm_interrupt(b->model);
    EXPECT_EQ(tarn_basin_step(b.get()), TARN_E_INTERRUPTED);
    EXPECT_EQ(lua_calls(b->model), 5000);
    EXPECT_EQ(cells(b->raster), std::vector<int>(9, 0));
    // once the flag is down the basin goes on from where it was
    b->model->interrupt = 0;
    lua_pushnumber(b->model->L, 1e9);   // far past the 5000th call
    lua_setglobal(b->model->L, "calls");
    b->transient = 10;
    run_fast(b.get());
    EXPECT_EQ(cells(b->raster), std::vector<int>(9, 1));
  }
  {
    Model m = load_ok(nan_map);
    ASSERT_TRUE(m);
    Slow b = make_slow(m.get(), -1, 1, 3, 3, 300000000, 5, 0);
    ASSERT_TRUE(b);
    arm_interrupt(b->model);
    ASSERT_EQ(tarn_basin_slow_step(b.get()), TARN_OK);
    EXPECT_EQ(tarn_basin_slow_step(b.get()), TARN_E_INTERRUPTED);
    EXPECT_EQ(lua_calls(b->model), 5000);
    EXPECT_EQ(cells(b->raster), std::vector<int>(9, 0));
  }
  {
    // a million tries of 1100 evaluations each, all in the first step
    Model m = load_ok(settling);
    ASSERT_TRUE(m);
    Slow b = make_slow(m.get(), -1, 1, 3, 3, 1000, 100, 1000000);
    ASSERT_TRUE(b);
    arm_interrupt(b->model);
    EXPECT_EQ(tarn_basin_slow_step(b.get()), TARN_E_INTERRUPTED);
    EXPECT_EQ(lua_calls(b->model), 5000);
    EXPECT_EQ(b->initialized, 0);
    EXPECT_EQ(cells(b->raster), std::vector<int>(9, 0));
  }
}

TEST(BasinSlow, OneAttractorMetAFewCellsAtATimeIsOne)
{
  // An irrational rotation drawn onto the unit circle: the circle is one
  // attractor, of some sixty cells of 0.1, and each try paints at most ten
  // of them.  Tries that meet cells of several codes merge them.
  Model m = load_ok(planar("local r, t = math.sqrt(x * x + y * y), math.atan2(y, x) + 3.883222077450933\n"
                           " r = 1 + 0.5 * (r - 1)\n return r * math.cos(t), r * math.sin(t)"));
  ASSERT_TRUE(m);
  for (int seed : {1, 2, 3}) {
    Slow b = make_slow(m.get(), -2, 2, 40, 40, 20, 10, 50);
    ASSERT_TRUE(b);
    tarn_model_setGslRngSeed(b->model, seed);
    run_slow(b.get());
    auto h = histogram(b->raster);
    EXPECT_EQ(h.size(), 2u) << "seed " << seed;
    EXPECT_GT(h[2], 20) << "seed " << seed;
    EXPECT_EQ(h[2] + h[3], 1600) << "seed " << seed;
  }
}

} // namespace
