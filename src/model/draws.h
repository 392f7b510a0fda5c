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
 * template tables included) goes to `seen`, every opcode into `ops`.
 * False when the dump is not one this reader knows. */
struct DumpScan {
  unsigned char ops[256];
  bool (*seen)(void *ctx, const char *s, size_t len);
  void *ctx;
};
bool scan_dump(const unsigned char *dump, size_t len, DumpScan *scan);

/* The opcode of string concatenation in this Lua, from the dumps of two
 * probes that differ by one `..` only; -1 when they do not show it. */
int concat_opcode(const unsigned char *probe, size_t probe_len, const unsigned char *base,
                  size_t base_len);

/* 1 unless the dump shows that no function of the chunk can reach a
 * drawing function; cat is concat_opcode's answer. */
int dump_may_draw(const unsigned char *dump, size_t len, int cat);

/* The probes concat_opcode compares. */
extern const char CONCAT_PROBE[];
extern const char CONCAT_BASE[];

} // namespace tarn_detail

#endif
