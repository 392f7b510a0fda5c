/* Registration of the .Call entry points listed in entries.h.  Dynamic
 * lookup is turned off, so no other symbol of the library (the core's
 * tarn_* functions among them) can be reached from R, and R checks the
 * argument count of every call. */
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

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

const R_CallMethodDef call_entries[] = {
#define ROZUZ_ENTRY(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n},
#include "entries.h"
#undef ROZUZ_ENTRY
  {nullptr, nullptr, 0}};

} // namespace

extern "C" void R_init_Rozuz(DllInfo *dll)
{
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
