/*
 * Recovery from Lua panics.  Every operation that reaches into a model's Lua
 * state arms the model's recovery block with setjmp; the panic handler jumps
 * back there, so an error outside a protected call becomes a status instead
 * of ending the process.
 *
 * The handler finds the block in the registry, under a light userdata key,
 * not at stack index 1: after a panic Lua 5.1 overwrites stack index 1 with
 * the error value, and LuaJIT calls the handler with the stack base of the
 * frame that failed.  The model record keeps the block's address too.
 */
#ifndef ROZUZ_MODEL_RECOVERY_H
#define ROZUZ_MODEL_RECOVERY_H

#include <setjmp.h>

#include <lua.hpp>

#include "model.h"

/* TARN_BROKEN_INTERRUPT: an interrupt abandoned a Lua call that its hook
 * could not stop; the state is dropped and reloaded from the script. */
enum { TARN_BROKEN_PANIC = 1, TARN_BROKEN_FAULT = 2, TARN_BROKEN_INTERRUPT = 3 };

struct tarn_recovery {
  jmp_buf jb;
  int broken;    /* TARN_BROKEN_*: a panic or a fault left the Lua state unusable */
  int key[4];    /* registry refs of the interned names "f", "g", "Jf", "Jg" */
  /* The list of live models that an interrupt request flags; a signal
   * handler walks it, so links change by single stores. */
  tarn_model *model;
  tarn_recovery *next, *prev;
  int hooked;    /* the interrupt hook is set on the model's state */
};

namespace tarn_detail {

/* The model functions, indexed as the key array above. */
constexpr const char *FUNCTION_NAMES[4] = {"f", "g", "Jf", "Jg"};

/* Records the block in the registry, under RECOVERY_KEY. */
void register_recovery(lua_State *L, tarn_recovery *rp);

int model_panic(lua_State *L);

/* The recovery block of the Lua call running on this thread, for
 * tarn_model_fault_recover(); null outside our calls into Lua.  Static TLS:
 * a signal handler reads it, and must not be the first to allocate it. */
#if defined(__GNUC__)
#define TARN_STATIC_TLS __attribute__((tls_model("initial-exec")))
#else
#define TARN_STATIC_TLS
#endif
extern thread_local tarn_recovery *active_call TARN_STATIC_TLS;

/* Interrupt requests (interrupt.cpp). */
void link_live(tarn_recovery *rp);
void unlink_live(tarn_recovery *rp);
/* An interrupt was requested and its call has not ended yet. */
bool interrupt_pending();
/* The message and status of an evaluation or a load that an interrupt stopped. */
tarn_status interrupted(tarn_model *m);

/* A state that an interrupt abandoned is replaced by a fresh load of the
 * script (load.cpp); TARN_OK when the model can be used. */
tarn_status ensure_usable(tarn_model *m);

/* Gives error_message the text of a broken model and returns the status. */
tarn_status broken_status(tarn_model *m);

/* Copy the error value at the top of the stack into error_message: a text
 * that starts with the script's chunk name ([string ""]:) loses it, the
 * line number after it stays; then at most TARN_ERROR_MESSAGE_SIZE - 1
 * characters are kept. */
void copy_lua_message(tarn_model *m);

} // namespace tarn_detail

/* Arm in the caller's own frame: setjmp must not return from a helper.
 * Plain _setjmp: saving the signal mask costs more than a whole evaluation. */
#define TARN_ARM(rp) _setjmp((rp)->jb)

#endif
