/* Argument checks shared by the cycle finder's files.  Internal. */
#ifndef ROZUZ_CYCLES_CHECKS_H
#define ROZUZ_CYCLES_CHECKS_H

#include "cycles.h"

namespace tarn_cycles_detail {

/* True (with a message in the model) for a period below 1. */
bool refuse_period(tarn_model *m, int32_t period);

} // namespace tarn_cycles_detail

#endif
