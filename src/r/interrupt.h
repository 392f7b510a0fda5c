/*
 * Ctrl-C inside a .Call, and C++ exceptions at the .Call boundary.
 *
 * Every registered entry runs through run_entry() (init.cpp): while it runs,
 * SIGINT goes to a handler of ours that asks the core to stop (see
 * tarn_interrupt_request) and then passes the signal on to R's handler, so
 * R's pending-interrupt state is what it would have been.  When the entry
 * is over, on every path, R's handler is back; an interrupted entry then
 * raises R's interrupt condition.  A C++ exception that reaches the entry
 * becomes an R error.
 */
#ifndef ROZUZ_R_INTERRUPT_H
#define ROZUZ_R_INTERRUPT_H

#include <Rinternals.h>

/* Calls entry(args) inside the interrupt scope and the exception guard. */
SEXP run_entry(SEXP (*entry)(void *), void *args);

/* Ends the scope of the running entry and raises R's interrupt (or, when R
 * has none pending, the error "interrupted"). */
[[noreturn]] void raise_interrupt();

/* Finds where Lua's own code lies, for the escape from compiled loops. */
void interrupt_init();

#endif
