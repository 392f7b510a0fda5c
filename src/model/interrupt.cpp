/*
 * Interrupt requests from a host (R's Ctrl-C).  A request flags every live
 * model, so the long loops of the analyses, which poll their model's
 * `interrupt` field, end; it also sets a count hook on the Lua state that is
 * running, so a script caught in a loop of its own raises an error.  A loop
 * compiled by LuaJIT never calls the hook; the host then abandons the call
 * with tarn_interrupt_escape(), and the model's state is reloaded from its
 * script on next use.
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "recovery.h"

namespace {

/* Written by a signal handler, read by the thread it interrupted. */
volatile std::sig_atomic_t requested = 0;
int depth = 0;
tarn_recovery *live = nullptr;
/* Links change on the model's thread; the handler only walks them. */
std::mutex live_lock;

void interrupt_hook(lua_State *L, lua_Debug *)
{
  if (requested)
    luaL_error(L, "interrupted");
  else
    lua_sethook(L, nullptr, 0, 0);
}

} // namespace

namespace tarn_detail {

void link_live(tarn_recovery *rp)
{
  std::lock_guard<std::mutex> hold(live_lock);
  rp->prev = nullptr;
  rp->next = live;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (live)
    live->prev = rp;
  live = rp;
}

void unlink_live(tarn_recovery *rp)
{
  std::lock_guard<std::mutex> hold(live_lock);
  if (rp->prev)
    rp->prev->next = rp->next;
  else if (live == rp)
    live = rp->next;
  else
    return; /* never linked */
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (rp->next)
    rp->next->prev = rp->prev;
  rp->next = rp->prev = nullptr;
}

bool interrupt_pending() { return requested != 0; }

tarn_status interrupted(tarn_model *m)
{
  std::snprintf(m->error_message, TARN_ERROR_MESSAGE_SIZE, "%s", "interrupted");
  return TARN_E_INTERRUPTED;
}

} // namespace tarn_detail

extern "C" {

void tarn_interrupt_begin(void)
{
  if (depth++ == 0)
    requested = 0;
}

void tarn_interrupt_request(void)
{
  requested = 1;
  for (tarn_recovery *rp = live; rp; rp = rp->next)
    rp->model->interrupt = 1;
  tarn_recovery *running = tarn_detail::active_call;
  if (running && !running->broken && running->model && running->model->L) {
    running->hooked = 1;
    lua_sethook(running->model->L, interrupt_hook, LUA_MASKCOUNT, 100);
  }
}

int tarn_interrupt_pending(void) { return requested != 0; }

int tarn_interrupt_running(void) { return tarn_detail::active_call != nullptr; }

int tarn_interrupt_escape(void)
{
  tarn_recovery *rp = tarn_detail::active_call;
  if (!requested || !rp || rp->broken)
    return 0;
  rp->broken = TARN_BROKEN_INTERRUPT;
  tarn_detail::active_call = nullptr;
  _longjmp(rp->jb, 1);
}

int tarn_interrupt_end(void)
{
  if (depth > 0 && --depth > 0)
    return requested != 0;
  const int was = requested != 0;
  if (was) {
    std::lock_guard<std::mutex> hold(live_lock);
    for (tarn_recovery *rp = live; rp; rp = rp->next) {
      rp->model->interrupt = 0;
      if (rp->hooked && !rp->broken && rp->model->L)
        lua_sethook(rp->model->L, nullptr, 0, 0);
      rp->hooked = 0;
    }
  }
  requested = 0;
  return was;
}

} // extern "C"
