/* Attractor lists: chains of points, linking, dropping, merging, queries. */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support.h"

namespace {

/* A list of n one-point attractors of dimension 2, attractor k at (k, 0). */
tarn_attractor_list make_list(int n)
{
  // A null pointer is the empty list, so the first attractor becomes the list itself and only
  // later ones are appended. For n = 0 the result is null.
  tarn_attractor_list list = nullptr;
  for (int k = 0; k < n; ++k) {
    tarn_attractor *a = tarn_attractor_new(2);
    const double p[2] = {static_cast<double>(k), 0};
    tarn_attractor_hd_set(a, tarn_attractor_point_new(p, 2));
    if (list)
      tarn_attractor_list_append(list, a);
    else
      list = a;
  }
  return list;
}

// Frees the whole chain, not just the first attractor, also when a failed assertion leaves a test
// early.
struct ListFree {
  void operator()(tarn_attractor *a) const { tarn_attractor_list_free(a); }
};
using List = std::unique_ptr<tarn_attractor, ListFree>;

// The first coordinates in chain order. As make_list puts attractor k at x = k, they tell which
// attractors' points ended up where.
std::vector<double> xs(const tarn_attractor *a)
{
  std::vector<double> out;
  for (const tarn_attractor_point *p = a->hd; p; p = p->next)
    out.push_back(p->coords[0]);
  return out;
}

TEST(Attractor, CheckPointBoundsTheSquaredDistanceStrictly)
{
  tarn_attractor *a = tarn_attractor_new(2);
  const double origin[2] = {0, 0};
  EXPECT_EQ(tarn_attractor_check_point(a, origin, 1), 0);   // no points
  tarn_attractor_hd_set(a, tarn_attractor_point_new(origin, 2));
  // Each case gives a point, the bound and the expected answer. The two with (0.9, 0.9) show that
  // eps is not squared: 1.62 lies above 1 but below 2, whereas a bound of 2 squared would be 4.
  const struct { double x, y, eps; int match; } cases[] = {
    {0, 0, 0, 0},        // eps 0 matches nothing, not even the point itself
    {0.9, 0, 1, 1},
    {1, 0, 1, 0},
    {0.6, 0.8, 1, 0},    // distance 1
    {0.9, 0.9, 1, 0},    // distance 1.27, squared 1.62
    {0.9, 0.9, 2, 1},    // eps bounds the square
  };
  for (const auto &c : cases) {
    const double x[2] = {c.x, c.y};
    EXPECT_EQ(tarn_attractor_check_point(a, x, c.eps), c.match) << c.x << "," << c.y << " eps " << c.eps;
  }
  tarn_attractor_free(a);
}

TEST(Attractor, ChainsAndDeepCopies)
{
  const double v[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  tarn_attractor_point *p = tarn_attractor_point_new(v[0], 2);
  tarn_attractor_point_add(p, tarn_attractor_point_new(v[1], 2));
  // Added through the second point, so the order of the chain is v[0], v[1], v[2].
  tarn_attractor_point_add(p->next, tarn_attractor_point_new(v[2], 2));
  EXPECT_EQ(tarn_attractor_point_last(p), p->next->next);
  // The last point of a chain that starts at its own end is that point itself.
  EXPECT_EQ(tarn_attractor_point_last(p->next->next), p->next->next);

  tarn_attractor_point *copy = tarn_attractor_point_clone(p, 2);
  const tarn_attractor_point *a = p, *b = copy;
  // Walks both chains in step. Nodes and coordinate arrays must differ in address and agree in
  // value, or the copy would share memory with its source.
  for (int k = 0; k < 3; ++k, a = a->next, b = b->next) {
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->coords, b->coords);
    EXPECT_EQ(b->coords[0], v[k][0]);
    EXPECT_EQ(b->coords[1], v[k][1]);
  }
  // After three steps the copy must end too: it has no extra point and its last link is closed.
  EXPECT_EQ(b, nullptr);
  tarn_attractor_point_free(p);   // the copy must survive its source
  EXPECT_EQ(copy->next->next->coords[1], 6);

  tarn_attractor *att = tarn_attractor_new(2);
  // The attractor takes over the copied chain, which is why the copy is not freed separately
  // below.
  tarn_attractor_hd_set(att, copy);
  EXPECT_EQ(tarn_attractor_length(att), 3);
  tarn_attractor_free(att);
  // Freeing an empty chain must be harmless.
  tarn_attractor_point_free(nullptr);
}

TEST(Attractor, ListLinkingAndDropping)
{
  EXPECT_EQ(tarn_attractor_list_length(nullptr), 0);
  List list(make_list(4));
  tarn_attractor *first = list.get();
  EXPECT_EQ(tarn_attractor_list_length(first), 4);
  EXPECT_EQ(tarn_attractor_list_get(first, 0), first);
  // A negative index gives the first attractor instead of null.
  EXPECT_EQ(tarn_attractor_list_get(first, -2), first);
  // The braces make a vector with the single element 2.0, not a vector of two elements.
  EXPECT_EQ(xs(tarn_attractor_list_get(first, 2)), std::vector<double>{2});
  EXPECT_EQ(tarn_attractor_list_last(first), tarn_attractor_list_get(first, 3));
  EXPECT_EQ(first->previous, nullptr);
  EXPECT_EQ(first->next->previous, first);

  // Both neighbours are fetched before the drop, since second must not be used to reach third
  // afterwards.
  tarn_attractor *second = first->next, *third = second->next;
  tarn_attractor_list_drop(second);
  EXPECT_EQ(first->next, third);
  EXPECT_EQ(third->previous, first);
  EXPECT_EQ(tarn_attractor_list_length(first), 3);

  tarn_attractor *last = tarn_attractor_list_last(first);
  tarn_attractor_list_drop(last);
  // The new end of the list must not keep a link to the dropped attractor.
  EXPECT_EQ(third->next, nullptr);

  // The successor has to be read while first still exists.
  tarn_attractor *rest = first->next;
  // The smart pointer gives up first before it is dropped, otherwise it would free it a second
  // time. It then takes over the remaining list.
  list.release();
  tarn_attractor_list_drop(first);   // the caller takes next as the new first
  list.reset(rest);
  EXPECT_EQ(rest->previous, nullptr);
  // Of the four attractors, the second, the last and the first have been dropped, which leaves the
  // third alone.
  EXPECT_EQ(tarn_attractor_list_length(rest), 1);
}

TEST(Attractor, MergeCopiesTheHigherIntoTheLower)
{
  // Both orders of the indices must give the same result: attractor 2 goes into attractor 0, never
  // the reverse.
  for (auto ij : {std::pair<int, int>{0, 2}, std::pair<int, int>{2, 0}}) {
    List list(make_list(4));
    tarn_attractor *two = tarn_attractor_list_get(list.get(), 2);
    // Remembered so that the merged point can be told apart from the original node moved over.
    tarn_attractor_point *source = two->hd;
    tarn_attractor_list_merge(list.get(), ij.first, ij.second);
    EXPECT_EQ(tarn_attractor_list_length(list.get()), 3);
    EXPECT_EQ(xs(list.get()), (std::vector<double>{0, 2}));
    EXPECT_NE(list->hd->next, source);
    // With attractor 2 gone, the former attractor 3 moves up to index 2.
    EXPECT_EQ(xs(tarn_attractor_list_get(list.get(), 2)), std::vector<double>{3});
  }
  List list(make_list(3));
  // Merging an attractor with itself, or with index 3 in a list of three, must leave the list as
  // it was.
  tarn_attractor_list_merge(list.get(), 1, 1);
  tarn_attractor_list_merge(list.get(), 0, 3);
  EXPECT_EQ(tarn_attractor_list_length(list.get()), 3);
}

TEST(Attractor, ListQueryIsExhaustiveBelowAHundred)
{
  const double far[2] = {0.5, 10};
  // The length of the list stands for "no match", so an empty list answers 0 and the three
  // attractors below answer 3.
  EXPECT_EQ(tarn_attractor_list_check_point(nullptr, far, 1), 0);
  List three(make_list(3));
  EXPECT_EQ(tarn_attractor_list_check_point(three.get(), far, 1), 3);
  // The squared distance is 0.01 to attractor 2 but 1.21 to attractor 1, so only index 2 fits
  // within 0.1.
  const double near[2] = {2.1, 0};
  EXPECT_EQ(tarn_attractor_list_check_point(three.get(), near, 0.1), 2);

  // 99 is the longest list that is still searched in full, so the first, middle and last
  // attractors must all be found.
  List many(make_list(99));
  for (int k : {0, 50, 98}) {
    const double x[2] = {k + 0.01, 0};
    EXPECT_EQ(tarn_attractor_list_check_point(many.get(), x, 0.01), k);
  }
}

TEST(Attractor, ListQuerySamplesFromAHundredOn)
{
  // 100 tries among 1000 attractors miss a given one most of the time; the
  // draws restart at every call, so the answer is repeatable.
  List list(make_list(1000));
  // lowest and highest start beyond opposite ends of the index range, so the first attractor found
  // replaces both.
  int missed = 0, found = 0, lowest = 1000, highest = -1;
  for (int k = 0; k < 1000; ++k) {
    const double x[2] = {static_cast<double>(k), 0};
    const int got = tarn_attractor_list_check_point(list.get(), x, 0.01);
    // Neighbours are a squared distance of 1 apart, far above 0.01, so another attractor's index
    // would be a wrong match. 1000 means not found.
    ASSERT_TRUE(got == k || got == 1000) << k << " -> " << got;
    ASSERT_EQ(tarn_attractor_list_check_point(list.get(), x, 0.01), got);
    if (got == 1000) {
      ++missed;
    } else {
      ++found;
      lowest = std::min(lowest, k);
      highest = std::max(highest, k);
    }
  }
  // the same 100 draws every call: as many attractors found as distinct
  // draws, about 1000 (1 - 0.999^100) = 95 for uniform ones, spread over
  // the whole list
  EXPECT_GE(found, 85);
  // One query makes 100 draws, so they can reach at most 100 different attractors.
  EXPECT_LE(found, 100);
  EXPECT_EQ(missed, 1000 - found);
  // The draws must reach into the first and the last tenth of the list, which a generator with too
  // small a range would not do.
  EXPECT_LT(lowest, 100);
  EXPECT_GE(highest, 900);
}

TEST(Attractor, ListQueryLeavesTheProcessGeneratorAlone)
{
  // a sampling query neither reseeds nor advances rand(), which Lua's
  // math.random shares
  List list(make_list(1000));
  // Halfway between attractors 0 and 1 the squared distance is 0.25, so nothing matches and the
  // query has to use up all its draws.
  const double x[2] = {0.5, 0};
  std::srand(7);
  // Records the first two numbers after seed 7. The sequence is then replayed with the query
  // between them: a reseed or an extra draw inside it would change the second.
  const int first = std::rand(), second = std::rand();
  std::srand(7);
  EXPECT_EQ(std::rand(), first);
  tarn_attractor_list_check_point(list.get(), x, 0.01);
  EXPECT_EQ(std::rand(), second);
}

} // namespace
