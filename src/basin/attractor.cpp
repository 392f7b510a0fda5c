/* Attractor lists: chains of sample points and nearest-attractor queries. */
#include "attractor.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

/* Attractors tested exhaustively below this many, sampled from it on. */
constexpr int SAMPLED_FROM = 100;
constexpr int SAMPLE_TRIES = 100;

/* The sampling draws come from a generator of the query's own, restarted at
 * every query: answers are repeatable, queries may run in several threads,
 * and the C library's rand() (which scripts' math.random uses) is left
 * alone.  minstd_rand is fully defined by the C++ standard, so the draws are
 * the same on every platform. */
class Draws {
public:
  /* A draw in 0..32767: the top 15 of the generator's 31 bits. */
  int next() { return static_cast<int>((gen_() - 1u) >> 16); }

private:
  // Default-constructed, so every Draws object starts from the same seed. The generator yields 1
  // to 2147483646, which next() brings down to 0..32767.
  std::minstd_rand gen_;
};

} // namespace

extern "C" {

tarn_attractor_point *tarn_attractor_point_new(const double *x, int dim)
{
  auto *p = static_cast<tarn_attractor_point *>(std::malloc(sizeof(tarn_attractor_point)));
  if (!p)
    return nullptr;
  const size_t n = dim > 0 ? static_cast<size_t>(dim) : 0;
  // Room for at least one double is requested, so a null result means that memory ran out, even
  // when dim is 0.
  p->coords = static_cast<double *>(std::malloc((n ? n : 1) * sizeof(double)));
  if (!p->coords) {
    std::free(p);
    return nullptr;
  }
  if (n)
    std::memcpy(p->coords, x, n * sizeof(double));
  p->next = nullptr;
  return p;
}

void tarn_attractor_point_free(tarn_attractor_point *p)
{
  while (p) {
    tarn_attractor_point *next = p->next;
    std::free(p->coords);
    std::free(p);
    p = next;
  }
}

// Overwrites p->next without freeing what followed, so to extend a chain p has to be its last
// point.
void tarn_attractor_point_add(tarn_attractor_point *p, tarn_attractor_point *next) { p->next = next; }

tarn_attractor_point *tarn_attractor_point_last(tarn_attractor_point *p)
{
  while (p->next)
    p = p->next;
  return p;
}

tarn_attractor_point *tarn_attractor_point_clone(const tarn_attractor_point *p, int dim)
{
  tarn_attractor_point *head = nullptr, *tail = nullptr;
  for (; p; p = p->next) {
    tarn_attractor_point *copy = tarn_attractor_point_new(p->coords, dim);
    if (!copy) {
      // The copies made so far already form a null-terminated chain, so one call releases them
      // all.
      tarn_attractor_point_free(head);
      return nullptr;
    }
    if (tail)
      tail->next = copy;
    else
      head = copy;
    tail = copy;
  }
  return head;
}

tarn_attractor *tarn_attractor_new(int dim)
{
  auto *a = static_cast<tarn_attractor *>(std::malloc(sizeof(tarn_attractor)));
  if (!a)
    return nullptr;
  a->hd = nullptr;
  a->dim = dim;
  a->next = nullptr;
  a->previous = nullptr;
  return a;
}

void tarn_attractor_free(tarn_attractor *a)
{
  if (!a)
    return;
  tarn_attractor_point_free(a->hd);
  std::free(a);
}

int tarn_attractor_length(const tarn_attractor *a)
{
  int n = 0;
  for (const tarn_attractor_point *p = a->hd; p; p = p->next)
    ++n;
  return n;
}

int tarn_attractor_check_point(const tarn_attractor *a, const double *x, double eps)
{
  for (const tarn_attractor_point *p = a->hd; p; p = p->next) {
    double d2 = 0;
    for (int i = 0; i < a->dim; ++i) {
      const double d = p->coords[i] - x[i];
      d2 += d * d;
    }
    // eps is compared with the squared distance: an eps of 0.01 accepts points closer than 0.1. A
    // NaN coordinate makes the test false.
    if (d2 < eps)
      return 1;
  }
  return 0;
}

// The attractor takes over the chain and frees it in tarn_attractor_free; a chain it held before
// is not released here.
void tarn_attractor_hd_set(tarn_attractor *a, tarn_attractor_point *p) { a->hd = p; }

void tarn_attractor_list_free(tarn_attractor_list list)
{
  while (list) {
    tarn_attractor *next = list->next;
    tarn_attractor_free(list);
    list = next;
  }
}

void tarn_attractor_list_add(tarn_attractor *a, tarn_attractor *b)
{
  a->next = b;
  b->previous = a;
}

int tarn_attractor_list_length(tarn_attractor_list list)
{
  int n = 0;
  for (; list; list = list->next)
    ++n;
  return n;
}

int tarn_attractor_list_check_point(tarn_attractor_list list, const double *x, double eps)
{
  if (!list)
    return 0;
  const int n = tarn_attractor_list_length(list);
  if (n < SAMPLED_FROM) {
    int k = 0;
    for (tarn_attractor *a = list; a; a = a->next, ++k)
      if (tarn_attractor_check_point(a, x, eps))
        return k;
    // No attractor has the number n, so the length cannot be mistaken for a match.
    return n;
  }
  Draws draws;
  for (int t = 0; t < SAMPLE_TRIES; ++t) {
    // Scales the draw to 0..n-1: with n = 200, the largest draw gives 200 * 32767 / 32768 = 199.
    // The product is formed in long long because it leaves the int range once n exceeds 65538.
    // Draws can repeat, so a match may go unfound even with n = 100.
    const int k = static_cast<int>(static_cast<long long>(n) * draws.next() / 32768);
    if (tarn_attractor_check_point(tarn_attractor_list_get(list, k), x, eps))
      return k;
  }
  return n;
}

// Does no bounds check: k must be below the list's length. A negative k gives the first attractor.
tarn_attractor *tarn_attractor_list_get(tarn_attractor_list list, int k)
{
  for (; k > 0; --k)
    list = list->next;
  return list;
}

tarn_attractor *tarn_attractor_list_last(tarn_attractor_list list)
{
  while (list->next)
    list = list->next;
  return list;
}

void tarn_attractor_list_append(tarn_attractor_list list, tarn_attractor *b)
{
  tarn_attractor_list_add(tarn_attractor_list_last(list), b);
}

// Joins the neighbours before freeing a and its points. A caller whose list pointer is a itself
// must take a->next first, since no new head is returned.
void tarn_attractor_list_drop(tarn_attractor *a)
{
  if (a->previous)
    a->previous->next = a->next;
  if (a->next)
    a->next->previous = a->previous;
  tarn_attractor_free(a);
}

// The attractor dropped is never the first, so the caller's list pointer stays valid. In a list of
// five, merging 3 and 1 appends the points of 3 to 1, and the former number 4 becomes 3.
void tarn_attractor_list_merge(tarn_attractor_list list, int i, int j)
{
  const int lo = i < j ? i : j, hi = i < j ? j : i;
  if (lo < 0 || lo == hi || hi >= tarn_attractor_list_length(list))
    return;
  tarn_attractor *a = tarn_attractor_list_get(list, lo);
  tarn_attractor *b = tarn_attractor_list_get(list, hi);
  // The points are copied because dropping b frees its chain. They are read with the first
  // attractor's dim, so the whole list must share one dimension.
  tarn_attractor_point *copy = tarn_attractor_point_clone(b->hd, list->dim);
  if (b->hd && !copy)
    return;  /* out of memory: keep both rather than lose points */
  if (a->hd)
    tarn_attractor_point_add(tarn_attractor_point_last(a->hd), copy);
  else
    tarn_attractor_hd_set(a, copy);
  tarn_attractor_list_drop(b);
}

} // extern "C"
