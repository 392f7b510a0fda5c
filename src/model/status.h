/* Status codes of the numerical core and their messages. */
#ifndef ROZUZ_MODEL_STATUS_H
#define ROZUZ_MODEL_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int tarn_status;

enum {
  TARN_OK = 0,
  TARN_E_MEMORY = 1,
  TARN_E_LUA_SYNTAX = 2,
  TARN_E_LUA_RUNTIME = 3,
  TARN_E_MALFORMED_MODEL = 4,
  TARN_E_INCONSISTENT_STATE = 5,
  TARN_E_ALGORITHM = 6,
  TARN_E_INTERRUPTED = 7
};

#define TARN_N_STATUS 8

/* Indexed by a status; callers index it directly. */
extern const char *const tarn_err_message[TARN_N_STATUS];

#ifdef __cplusplus
}
#endif

#endif
