/*
 * Ctrl-C inside a .Call, and C++ exceptions at the .Call boundary.
 *
 * Every registered entry runs through run_entry() (init.cpp).  SIGINT goes
 * to a handler of ours, installed in front of R's at the first entry and
 * left there: while an entry runs it asks the core to stop (see
 * tarn_interrupt_request); always, it passes the signal on to R's handler,
 * so R's pending-interrupt state is what it would have been.  Outside an
 * entry it does nothing else, so Ctrl-C at R's prompt and in R code is R's
 * own.  An interrupted entry raises R's interrupt condition when it ends.
 * A C++ exception that reaches the entry becomes an R error.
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

/* From now on in this process (a sweep's cluster worker), a Ctrl-C stops
 * only the computation of a running entry, with the error "interrupted",
 * and never reaches R's own handler. */
void interrupt_worker_mode();

/* Puts R's handler back, when the library is unloaded. */
void interrupt_shutdown();

#endif
