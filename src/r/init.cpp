/* Registration of the .Call entry points listed in entries.h.  Dynamic
 * lookup is turned off, so no other symbol of the library (the core's
 * tarn_* functions among them) can be reached from R, and R checks the
 * argument count of every call.  The library is compiled with hidden
 * visibility: the two functions R finds by name are all it exports. */
#include <csignal>

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include <utility>

#include "../rozuz.h"
#include "interrupt.h"

#define ROZUZ_ARGS_0 void
#define ROZUZ_ARGS_1 SEXP
#define ROZUZ_ARGS_2 SEXP, SEXP
#define ROZUZ_ARGS_3 SEXP, SEXP, SEXP
#define ROZUZ_ARGS_4 SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_5 SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_6 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_7 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_8 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_9 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_10 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_11 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define ROZUZ_ARGS_12 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP

extern "C" {
#define ROZUZ_ENTRY(name, n) SEXP name(ROZUZ_ARGS_##n);
#include "entries.h"
#undef ROZUZ_ENTRY
}

namespace {

/* What R registers for each entry: the entry itself, run by run_entry(),
 * which makes Ctrl-C reach the model code and turns C++ exceptions into R
 * errors. */
template <auto Entry>
struct Guarded;

template <class... A, SEXP (*Entry)(A...)>
struct Guarded<Entry> {
  static SEXP call(A... a)
  {
    SEXP args[sizeof...(A) + 1] = {a..., nullptr};
    return run_entry(&unpack<std::index_sequence_for<A...>>, args);
  }

  template <class Seq>
  static SEXP unpack(void *p)
  {
    return apply(static_cast<SEXP *>(p), Seq{});
  }

  template <std::size_t... I>
  static SEXP apply(SEXP *args, std::index_sequence<I...>)
  {
    return Entry(args[I]...);
  }
};

const R_CallMethodDef call_entries[] = {
#define ROZUZ_ENTRY(name, n) {#name, reinterpret_cast<DL_FUNC>(&Guarded<&name>::call), n},
#include "entries.h"
#undef ROZUZ_ENTRY
  {nullptr, nullptr, 0}};

/* A fault inside a model's Lua call (LuaJIT has no bound on recursion
 * through C functions and runs off the end of the C stack) goes back to that
 * call, which fails and leaves the model refused; R's own handler would jump
 * to top level out of the middle of the Lua call.  Every other fault goes to
 * the handler that was there before.  R runs handlers on an alternate stack,
 * so this one works after a stack overflow too. */
struct sigaction previous_segv;
bool guard_installed = false;

void fault_handler(int sig, siginfo_t *info, void *context)
{
  tarn_model_fault_recover();
  if (previous_segv.sa_flags & SA_SIGINFO) {
    previous_segv.sa_sigaction(sig, info, context);
  } else if (previous_segv.sa_handler == SIG_DFL || previous_segv.sa_handler == SIG_IGN) {
    /* the fault comes back at once, under the old disposition */
    sigaction(sig, &previous_segv, nullptr);
  } else {
    previous_segv.sa_handler(sig);
  }
}

void install_fault_guard()
{
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = fault_handler;
  /* NODEFER: the jump back leaves the handler without returning */
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  guard_installed = sigaction(SIGSEGV, &sa, &previous_segv) == 0;
}

void remove_fault_guard()
{
  if (!guard_installed)
    return;
  struct sigaction now;
  if (sigaction(SIGSEGV, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
      now.sa_sigaction == fault_handler)
    sigaction(SIGSEGV, &previous_segv, nullptr);
  guard_installed = false;
}

} // namespace

extern "C" attribute_visible void R_init_Rozuz(DllInfo *dll)
{
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  install_fault_guard();
  interrupt_init();
}

/* R looks this one up by name when it unloads the library */
extern "C" attribute_visible void R_unload_Rozuz(DllInfo *)
{
  remove_fault_guard();
  interrupt_shutdown();
}
