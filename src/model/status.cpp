/*
 * Turns a status into text by position: entry 6 is TARN_E_ALGORITHM's message, so order follows
 * the enum.
 */
#include "status.h"

extern "C" const char *const tarn_err_message[TARN_N_STATUS] = {
  "normal operation",
  "memory allocation",
  "lua syntax error",
  "lua runtime error",
  "malformed model",
  "inconsistent state",
  "algorithm failed",
  "interrupted by request",
};
