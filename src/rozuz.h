/* The public interface of the Rozuz numerical core. */
#ifndef ROZUZ_H
#define ROZUZ_H

#include "model/status.h"
#include "model/version.h"
#include "model/model.h"
#include "model/rng.h"
#include "model/iterate.h"
#include "cycles/cycles.h"
#include "lexp/matrix.h"
#include "lexp/lexp.h"
#include "lexp/transient.h"
#include "traj/traj.h"
#include "traj/poincare.h"
#include "flowmap/returnmap.h"
#include "basin/raster.h"
#include "basin/attractor.h"
#include "basin/basin.h"
#include "basin/slow.h"
#include "cont/branch.h"
#include "traj/adaptive.h"
#include "model/autodiff.h"
#include "cont/stability.h"
#include "cont/equilibria.h"

#endif
#include "attract/attract.h"
