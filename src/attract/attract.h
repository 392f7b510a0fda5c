/*
 * Attractors of a map or a flow in any dimension, found from recurrences on
 * a grid over a box of the state space (after Datseris and Wagemakers,
 * Chaos 32, 023104, 2022).  An orbit is followed until it comes back
 * `recurrences` times in a row to cells it has visited (a new attractor,
 * whose next `locate` states are kept as its points and whose cells are
 * stored), visits the stored cells of a known attractor `hits` times in a
 * row (labelled with it), is outside the box for `escape` steps in a row or
 * is no longer finite (escaping), or has taken `budget` steps (undecided).
 * Only the cells of attractors and of the current orbit are stored, in hash
 * tables, so the memory grows with the attractors, not with the grid.
 */
#ifndef ROZUZ_ATTRACT_ATTRACT_H
#define ROZUZ_ATTRACT_ATTRACT_H

#include <stdint.h>

#include "../model/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Labels of an orbit besides the attractors' numbers 1, 2, ... */
#define TARN_ATTRACT_UNDECIDED 0
#define TARN_ATTRACT_ESCAPING (-1)

/* What plainly describes an attractor's points. */
#define TARN_ATTRACT_OTHER 0
#define TARN_ATTRACT_FIXED_POINT 1
#define TARN_ATTRACT_CYCLE 2

typedef struct tarn_attract_settings {
  int32_t recurrences; /* revisits in a row of the orbit's own cells: a new attractor */
  int32_t hits;        /* visits in a row of a known attractor's cells: labelled */
  int32_t escape;      /* steps in a row outside the box: escaping */
  int64_t budget;      /* steps of one orbit before it is undecided */
  int32_t locate;      /* states kept on a new attractor */
  /* flows: `sample` fixed steps of `step_size` with the stepper of that
   * catalogue index between two states the finder sees */
  double step_size;
  int32_t sample;
  int32_t stepper;
} tarn_attract_settings;

typedef struct tarn_attract tarn_attract;

/* A finder on its own copy of the model, for par (par_len values) and the
 * box lo[k] <= x_k < hi[k] cut into cells[k] cells (var_len of each).  A
 * flow (type "C") is sampled as the settings say; any other model is
 * iterated through f.  TARN_E_ALGORITHM for a grid that cannot be indexed
 * in 64 bits, bad counts or a bad step; a copy that fails gives its status. */
tarn_status tarn_attract_alloc(const tarn_model *model, const double *par, const double *lo,
                               const double *hi, const int32_t *cells,
                               const tarn_attract_settings *settings, tarn_attract **out);
void tarn_attract_free(tarn_attract *a);

/* Follows the orbit of start (var_len values) and stores its label in
 * *label, the steps taken in *steps.  A failed evaluation, or an
 * interrupt, returns its status with nothing stored or found. */
tarn_status tarn_attract_label(tarn_attract *a, const double *start, int32_t *label,
                               int64_t *steps);

int32_t tarn_attract_count(const tarn_attract *a);
/* The points of attractor k (from 1): *n states of var_len values each,
 * row after row, owned by the finder; null for no such attractor. */
const double *tarn_attract_points(const tarn_attract *a, int32_t k, int64_t *n);
/* Its kind (TARN_ATTRACT_*) and, for a cycle, its period in *period (1 for
 * a fixed point, 0 otherwise); -1 for no such attractor. */
int32_t tarn_attract_kind(const tarn_attract *a, int32_t k, int32_t *period);
/* Cells stored for attractor k (0 for none), and for all of them when k = 0. */
int64_t tarn_attract_cells(const tarn_attract *a, int32_t k);
/* The model's message of the last failure. */
tarn_model *tarn_attract_model(tarn_attract *a);

#ifdef __cplusplus
}
#endif

#endif
