/*
 * A dynamical system written as a Lua script: loading, cloning, freeing and
 * evaluating its functions f, g, Jf and Jg.
 */
#ifndef ROZUZ_MODEL_MODEL_H
#define ROZUZ_MODEL_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include "status.h"

struct lua_State;

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_ERROR_MESSAGE_SIZE 1024

typedef struct tarn_model {
  struct lua_State *L;   /* private Lua state; stack index 1 holds the recovery point */
  int32_t par_len;
  char **par_names;
  int32_t var_len;
  char **var_names;
  int32_t has_g;
  int32_t has_Jf;
  char *buffer;          /* the script text, not terminated */
  int32_t buflen;        /* 0 when no copy is held */
  char *name;
  char *desc;
  char *type;            /* "C..." marks a continuous-time model */
  int32_t interrupt;     /* set by tarn_interrupt_request(); long loops poll it */
  char *error_message;   /* TARN_ERROR_MESSAGE_SIZE bytes */
  void *recovery;        /* private: the recovery block, also at stack index 1 */
  int32_t forced;        /* the script set `forced = true`: its functions take the clock first */
  double clock;          /* the time (a map: the step number) a forced model's functions see */
  struct tarn_flowmap *flowmap; /* a map made from a flow: its own record, read by its ops */
  const struct tarn_model_ops *ops; /* how it evaluates (ops.h), set when it is made */
  int32_t may_draw;      /* 0 when no function of the script can ever draw (set at load) */
  int32_t keeps_state;   /* 0 when no function but its top level can keep anything from one
                            call to the next (set at load) */
  void *warm;            /* private: the copy kept for the next tarn_model_copy */
  void *home;            /* private: the model this copy goes back to when freed */
} tarn_model;

/* On TARN_E_LUA_SYNTAX *out holds the model with the compiler's message; the
 * caller frees it.  On any other failure *out is null. */
tarn_status tarn_model_alloc(const char *buffer, int buflen, tarn_model **out);
/* tarn_model_alloc that also says why a load failed: when it returns neither
 * TARN_OK nor TARN_E_LUA_SYNTAX, `why` (why_size bytes) receives the
 * script's own error message or the global that breaks the model contract
 * ("'name' must be a string, not a number"), or the empty string. */
tarn_status tarn_model_load(const char *buffer, int buflen, tarn_model **out, char *why,
                            size_t why_size);
void tarn_model_free(tarn_model *model);
/* A fresh load of the same script, or null when that load fails.  For a
 * script that neither draws nor keeps anything between calls, a copy that
 * was freed is kept (one per model, with its compiled code) and handed out
 * again, as it was after its load, in place of a new load. */
tarn_model *tarn_model_clone(const tarn_model *model);
/* tarn_model_clone with a status: the load's own status when the script
 * fails as it runs again, TARN_E_MALFORMED_MODEL when it defines another
 * model this time (another type, other parameters or variables: a script
 * whose top level reads a file, the environment or the clock).  On failure
 * *out is null and the original's error_message says why. */
tarn_status tarn_model_copy(const tarn_model *model, tarn_model **out);

/* par: par_len values, var: var_len values; out may alias var. */
tarn_status tarn_model_f(tarn_model *model, const double *par, const double *var, double *out);
tarn_status tarn_model_g(tarn_model *model, const double *par, const double *var, double *out);
/* jac: var_len * var_len values, row-major (row r = component r). */
tarn_status tarn_model_Jf(tarn_model *model, const double *par, const double *var, double *jac);
tarn_status tarn_model_Jg(tarn_model *model, const double *par, const double *var, double *jac);
/* Forward differences of f; f_base, var_step and f_step are var_len work values each. */
tarn_status tarn_model_NumJf(tarn_model *model, const double *par, const double *var, double *jac,
                             double *f_base, double *var_step, double *f_step);

/* Calls the script's global function `name` as f is called (a forced
 * model's clock, then par, then var) and stores its nres numeric results.
 * TARN_E_LUA_RUNTIME, with the reason in error_message, when the global is
 * no function, fails or returns another count or a non-number;
 * TARN_E_ALGORITHM for a map made from a flow. */
tarn_status tarn_model_call(tarn_model *model, const char *name, const double *par,
                            const double *var, double *out, int nres);

tarn_status tarn_model_setGslRngSeed(tarn_model *model, int seed);
/* 0 when the script can never draw a random number (from its generator or
 * math.random), so that its results do not depend on any seed and its f
 * may be called fewer times; 1 when it may (or when that cannot be told). */
int tarn_model_may_draw(const tarn_model *model);

/* For a host's handler of fatal signals (SIGSEGV): when the fault happened
 * inside a call of this library into a model's Lua state on this thread
 * (LuaJIT overflows the C stack on deep recursion through C functions, with
 * no limit of its own), marks that model broken and jumps back to the call,
 * which then fails with TARN_E_INCONSISTENT_STATE; the model is refused from
 * then on and its Lua state is never touched again.  Returns 0, and does
 * nothing, when no such call is running. */
int tarn_model_fault_recover(void);

/* Interrupts, for a host whose user can stop a long call (Ctrl-C).  The
 * host brackets each call into the library with tarn_interrupt_begin() and
 * tarn_interrupt_end() (pairs may nest; the outermost one counts) and calls
 * tarn_interrupt_request() from its signal handler.  A request sets the
 * `interrupt` field of every live model, which the long loops of the core
 * poll, makes every later evaluation and load fail with TARN_E_INTERRUPTED,
 * and sets a Lua count hook on the state that is running, so that a script
 * caught in a loop of its own raises an error and its call fails with
 * TARN_E_INTERRUPTED too.  tarn_interrupt_end() clears the fields and hooks
 * and returns 1 when a request came.  Models are meant to live on the
 * thread that takes the signal. */
void tarn_interrupt_begin(void);
void tarn_interrupt_request(void); /* async-signal-safe */
int tarn_interrupt_end(void);
int tarn_interrupt_pending(void);
/* 1 while a call of the library into a Lua state runs on this thread. */
int tarn_interrupt_running(void);
/* For a signal handler, after a request that the hook has not answered (a
 * loop compiled by LuaJIT never calls hooks), and only when the thread was
 * stopped inside Lua's own code (its virtual machine or compiled traces),
 * where no lock of the C library is held: abandons the running Lua call,
 * which fails with TARN_E_INTERRUPTED.  The model's Lua state is dropped
 * (not closed: it may be inconsistent) and reloaded from the script on the
 * model's next use, so its Lua globals and its generator start afresh.
 * Returns 0, and does nothing, when no request or no call is pending. */
int tarn_interrupt_escape(void);

#ifdef __cplusplus
}
#endif

#endif
