/*
 * Attractors as chains of sample points in a state space of any dimension,
 * linked into doubly linked lists, and the question whether a point lies
 * near one of them.  For callers of the core; the basin algorithms label
 * attractors in their raster instead.
 */
#ifndef ROZUZ_BASIN_ATTRACTOR_H
#define ROZUZ_BASIN_ATTRACTOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_attractor_point {
  double *coords;                      /* dim values, dim held by the attractor */
  struct tarn_attractor_point *next;
} tarn_attractor_point;

typedef struct tarn_attractor {
  tarn_attractor_point *hd;            /* owned chain, null while empty */
  int dim;
  struct tarn_attractor *next;
  struct tarn_attractor *previous;
} tarn_attractor;

/* A list is a pointer to its first attractor; null is the empty list. */
typedef tarn_attractor *tarn_attractor_list;

/* The allocating operations return null when memory runs out. */
tarn_attractor_point *tarn_attractor_point_new(const double *x, int dim);
void tarn_attractor_point_free(tarn_attractor_point *point);
void tarn_attractor_point_add(tarn_attractor_point *point, tarn_attractor_point *next);
tarn_attractor_point *tarn_attractor_point_last(tarn_attractor_point *point);
tarn_attractor_point *tarn_attractor_point_clone(const tarn_attractor_point *point, int dim);

tarn_attractor *tarn_attractor_new(int dim);
void tarn_attractor_free(tarn_attractor *a);
int tarn_attractor_length(const tarn_attractor *a);
/* 1 when some point lies at squared distance strictly below eps. */
int tarn_attractor_check_point(const tarn_attractor *a, const double *x, double eps);
void tarn_attractor_hd_set(tarn_attractor *a, tarn_attractor_point *point);

void tarn_attractor_list_free(tarn_attractor_list list);
void tarn_attractor_list_add(tarn_attractor *a, tarn_attractor *b);
int tarn_attractor_list_length(tarn_attractor_list list);
/* The number of a matching attractor, or the list's length when none is
 * found.  From 100 attractors on, only 100 randomly drawn ones are tested,
 * drawn by a generator private to the call and restarted at every call (the
 * same list and point give the same answer); the C library's rand() is not
 * used. */
int tarn_attractor_list_check_point(tarn_attractor_list list, const double *x, double eps);
tarn_attractor *tarn_attractor_list_get(tarn_attractor_list list, int k);
tarn_attractor *tarn_attractor_list_last(tarn_attractor_list list);
void tarn_attractor_list_append(tarn_attractor_list list, tarn_attractor *b);
void tarn_attractor_list_drop(tarn_attractor *a);
/* Copies the points of attractor max(i, j) after those of min(i, j), then
 * drops the former.  Arguments that name no two distinct attractors of the
 * list change nothing. */
void tarn_attractor_list_merge(tarn_attractor_list list, int i, int j);

#ifdef __cplusplus
}
#endif

#endif
