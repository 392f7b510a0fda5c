/*
 * Reports the version compiled into the library, one constant part per call.
 */
#include "version.h"

extern "C" int tarn_version_major(void) { return 0; }
extern "C" int tarn_version_minor(void) { return 10; }
extern "C" int tarn_version_micro(void) { return 3; }
