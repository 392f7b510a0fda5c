/*
 * Whether a compiled script can ever draw from a generator, read from its
 * bytecode (string.dump of the loaded chunk) before it runs.  The answer
 * errs one way only: "may draw" for a script that never does is allowed,
 * "never draws" for one that can is not.
 */
#ifndef ROZUZ_MODEL_DRAWS_H
#define ROZUZ_MODEL_DRAWS_H

#include <stddef.h>

namespace tarn_detail {

/* What the bytecode of one format says: every string constant (LuaJIT's
 * template tables included) goes to `seen`, every opcode of the chunk's
 * main function into `main_ops` and of the functions inside it into `ops`.
 * False when the dump is not one this reader knows. */
struct DumpScan {
  unsigned char ops[256];
  unsigned char main_ops[256];
  bool (*seen)(void *ctx, const char *s, size_t len);
  void *ctx;
};
bool scan_dump(const unsigned char *dump, size_t len, DumpScan *scan);

/* The one opcode the dump of a probe has and that of its base has not;
 * -1 when there is not exactly one. */
int concat_opcode(const unsigned char *probe, size_t probe_len, const unsigned char *base,
                  size_t base_len);
inline int probe_opcode(const unsigned char *probe, size_t probe_len, const unsigned char *base,
                        size_t base_len)
{
  return concat_opcode(probe, probe_len, base, base_len);
}

/* 1 unless the dump shows that no function of the chunk can reach a
 * drawing function; cat is concat_opcode's answer. */
int dump_may_draw(const unsigned char *dump, size_t len, int cat);

/* 1 unless the dump shows that no function of the chunk but its main one
 * (which runs once, at load) can keep anything from one call to the next:
 * it stores into no global, upvalue or table, and calls nothing that does
 * (coroutines, table.insert, metatables, the collector); nor does it use
 * io or os, through which its load may read a file or the clock.  A power is state
 * too under LuaJIT, which computes x^2 as pow(x, 2) until the loop is
 * compiled and as x * x after.  `state_ops` flags the opcodes of those
 * stores and of the power (STATE_PROBES); null when they are not known. */
int dump_keeps_state(const unsigned char *dump, size_t len, const unsigned char *state_ops);

/* The probes concat_opcode compares. */
extern const char CONCAT_PROBE[];
extern const char CONCAT_BASE[];
/* STATE_BASE with one statement more each, null-terminated. */
extern const char STATE_BASE[];
extern const char *const STATE_PROBES[];

} // namespace tarn_detail

#endif
