/*
 * Can a script draw?  Read from the string constants and opcodes of every
 * function of its chunk, in either dump format (Lua 5.1's, LuaJIT's).
 *
 * A function value is reached by a global name, a field name or a table
 * key, all of which a chunk holds as string constants, unless the code
 * gets hold of a table that holds it and indexes that table with a key it
 * built or iterates over it.  The tables that hold drawing functions are
 * the globals (reached only through _G, getfenv, package, require, debug,
 * or code compiled at run time) and `math` (random, randomseed).  So a
 * chunk may draw when a constant names a drawing function or one of those
 * ways in, or when it names `math` and can also iterate over a table or
 * make a string at run time (`..` or a function that returns a new
 * string).  Every other chunk never draws.
 */
#include "draws.h"

#include <cstdint>
#include <cstring>

namespace tarn_detail {

const char CONCAT_PROBE[] = "local a, b = ... return a .. b";
const char CONCAT_BASE[] = "local a, b = ... local c, d = a, b return c";
const char STATE_BASE[] = "local u return function(t, k, v) local _ = u local _ = 'x' "
                          "local _ = 1 local _ = true local _ = t[k] end";
#define STATE_PROBE(stmt)                                                                    \
  "local u return function(t, k, v) local _ = u local _ = 'x' local _ = 1 local _ = true "   \
  "local _ = t[k] " stmt " end"
const char *const STATE_PROBES[] = {
  STATE_PROBE("t[k] = v"), STATE_PROBE("t.x = v"), STATE_PROBE("t[1] = v"),
  STATE_PROBE("g = v"),    STATE_PROBE("u = v"),   STATE_PROBE("u = 'x'"),
  STATE_PROBE("u = 1"),    STATE_PROBE("u = true"), STATE_PROBE("local _ = v ^ k"),
  nullptr,
};
#undef STATE_PROBE

namespace {

enum : unsigned {
  NAMES_DRAW = 1u,  /* a drawing function or a way to any global */
  NAMES_MATH = 2u,  /* the table that holds math.random */
  NAMES_MAKE = 4u,  /* iteration, or a string made at run time */
};

struct Word {
  const char *s;
  unsigned kind;
};

constexpr Word WORDS[] = {
  /* the script generator's globals, and Lua's own */
  {"setSeed", NAMES_DRAW}, {"runif", NAMES_DRAW}, {"rnorm", NAMES_DRAW},
  {"rpois", NAMES_DRAW}, {"rlaplace", NAMES_DRAW}, {"rexponential", NAMES_DRAW},
  {"rbeta", NAMES_DRAW}, {"rlognormal", NAMES_DRAW}, {"rlogistic", NAMES_DRAW},
  {"rpareto", NAMES_DRAW}, {"random", NAMES_DRAW}, {"randomseed", NAMES_DRAW},
  /* the globals table itself, or code this reader never sees */
  {"_G", NAMES_DRAW}, {"getfenv", NAMES_DRAW}, {"setfenv", NAMES_DRAW},
  {"rawget", NAMES_DRAW}, {"rawset", NAMES_DRAW}, {"loadstring", NAMES_DRAW},
  {"load", NAMES_DRAW}, {"loadfile", NAMES_DRAW}, {"dofile", NAMES_DRAW},
  {"require", NAMES_DRAW}, {"module", NAMES_DRAW}, {"package", NAMES_DRAW},
  {"debug", NAMES_DRAW}, {"jit", NAMES_DRAW}, {"ffi", NAMES_DRAW},
  {"math", NAMES_MATH},
  /* keys of a table without naming them */
  {"pairs", NAMES_MAKE}, {"next", NAMES_MAKE}, {"foreach", NAMES_MAKE},
  {"foreachi", NAMES_MAKE},
  /* strings that are no constant of the chunk */
  {"sub", NAMES_MAKE}, {"gsub", NAMES_MAKE}, {"rep", NAMES_MAKE}, {"reverse", NAMES_MAKE},
  {"char", NAMES_MAKE}, {"format", NAMES_MAKE}, {"lower", NAMES_MAKE}, {"upper", NAMES_MAKE},
  {"match", NAMES_MAKE}, {"gmatch", NAMES_MAKE}, {"find", NAMES_MAKE}, {"concat", NAMES_MAKE},
  {"read", NAMES_MAKE}, {"lines", NAMES_MAKE}, {"getenv", NAMES_MAKE}, {"date", NAMES_MAKE},
  {"tostring", NAMES_MAKE}, {"string", NAMES_MAKE},
};

/* functions that keep what a call did for the next one, and the libraries
 * through which a load may read what changes outside (a file, the clock) */
constexpr const char *KEEPERS[] = {
  "coroutine", "insert", "remove", "sort", "setmetatable", "getmetatable",
  "collectgarbage", "gcinfo", "newproxy", "io", "os",
};

bool note_keeper(void *ctx, const char *s, size_t len)
{
  for (const char *w : KEEPERS)
    if (std::strlen(w) == len && std::memcmp(w, s, len) == 0)
      *static_cast<bool *>(ctx) = true;
  return true;
}

bool note_word(void *ctx, const char *s, size_t len)
{
  unsigned *kinds = static_cast<unsigned *>(ctx);
  for (const Word &w : WORDS)
    if (std::strlen(w.s) == len && std::memcmp(w.s, s, len) == 0)
      *kinds |= w.kind;
  return true;
}

struct Reader {
  const unsigned char *p, *end;
  bool ok = true;

  bool has(size_t n) const { return ok && static_cast<size_t>(end - p) >= n; }
  unsigned byte()
  {
    if (!has(1))
      return ok = false, 0;
    return *p++;
  }
  const unsigned char *take(size_t n)
  {
    if (!has(n))
      return ok = false, nullptr;
    const unsigned char *at = p;
    p += n;
    return at;
  }
  uint64_t uleb()
  {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const unsigned b = byte();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80))
        return v;
    }
    ok = false;
    return 0;
  }
  /* an unsigned integer of `size` bytes */
  uint64_t word(unsigned size, bool little)
  {
    const unsigned char *at = take(size);
    uint64_t v = 0;
    if (!at || size > 8)
      return ok = false, 0;
    for (unsigned i = 0; i < size; ++i)
      v |= static_cast<uint64_t>(at[little ? i : size - 1 - i]) << (8 * i);
    return v;
  }
};

/* Lua 5.1: a header of 12 bytes, then the main function with its children
 * nested inside it. */
struct Lua51 {
  Reader r;
  bool little;
  unsigned isz, ssz, insz, nsz;
  DumpScan *scan;

  uint64_t count() { return r.word(isz, little); }

  /* a string: its length with the NUL, 0 for none */
  const unsigned char *string(size_t *len)
  {
    const uint64_t n = r.word(ssz, little);
    *len = n > 0 ? static_cast<size_t>(n - 1) : 0;
    return n > 0 && r.has(n) ? r.take(static_cast<size_t>(n)) : nullptr;
  }

  bool function(int depth)
  {
    if (depth > 250)
      return false;
    size_t len = 0;
    string(&len); /* the source */
    r.take(2 * isz + 4);
    const uint64_t ncode = count();
    unsigned char *ops = depth == 0 ? scan->main_ops : scan->ops;
    for (uint64_t i = 0; i < ncode && r.ok; ++i)
      ops[r.word(insz, little) & 0x3f] = 1;
    const uint64_t nk = count();
    for (uint64_t i = 0; i < nk && r.ok; ++i) {
      switch (r.byte()) {
      case 0:
        break;
      case 1:
        r.take(1);
        break;
      case 3:
        r.take(nsz);
        break;
      case 4: {
        const unsigned char *s = string(&len);
        if (s)
          scan->seen(scan->ctx, reinterpret_cast<const char *>(s), len);
        break;
      }
      default:
        return false;
      }
    }
    const uint64_t np = count();
    for (uint64_t i = 0; i < np && r.ok; ++i)
      if (!function(depth + 1))
        return false;
    const uint64_t nline = count();
    if (nline > static_cast<uint64_t>(r.end - r.p))
      return false;
    r.take(static_cast<size_t>(nline) * isz);
    const uint64_t nloc = count();
    for (uint64_t i = 0; i < nloc && r.ok; ++i) {
      string(&len);
      r.take(2 * isz);
    }
    const uint64_t nup = count();
    for (uint64_t i = 0; i < nup && r.ok; ++i)
      string(&len);
    return r.ok;
  }
};

bool scan_lua51(const unsigned char *d, size_t n, DumpScan *scan)
{
  if (n < 12 || d[4] != 0x51 || d[5] != 0)
    return false;
  Lua51 f{{d + 12, d + n}, d[6] == 1, d[7], d[8], d[9], d[10], scan};
  if (f.isz < 1 || f.isz > 8 || f.ssz < 1 || f.ssz > 8 || f.insz != 4 || f.nsz > 16)
    return false;
  return f.function(0) && f.r.p == f.r.end;
}

/* LuaJIT: a header, then each function as a block of known length,
 * children before their parent, and an empty block at the end. */
bool lj_table_key(Reader &r, DumpScan *scan)
{
  const uint64_t tp = r.uleb();
  if (tp >= 5) {
    const unsigned char *s = r.take(static_cast<size_t>(tp - 5));
    if (s)
      scan->seen(scan->ctx, reinterpret_cast<const char *>(s), static_cast<size_t>(tp - 5));
  } else if (tp == 3) {
    r.uleb();
  } else if (tp == 4) {
    r.uleb();
    r.uleb();
  }
  return r.ok;
}

bool lj_function(Reader r, bool strip, bool big, DumpScan *scan, unsigned char *ops)
{
  r.take(3); /* flags, parameters, frame size */
  const unsigned nuv = r.byte();
  const uint64_t nkgc = r.uleb();
  r.uleb(); /* numbers */
  const uint64_t nbc = r.uleb();
  if (!strip && r.uleb() > 0) {
    r.uleb();
    r.uleb();
  }
  if (!r.ok || nbc > static_cast<uint64_t>(r.end - r.p) / 4)
    return false;
  for (uint64_t i = 0; i < nbc; ++i)
    ops[r.take(4)[big ? 3 : 0]] = 1;
  r.take(2 * nuv);
  for (uint64_t i = 0; i < nkgc && r.ok; ++i) {
    const uint64_t tp = r.uleb();
    if (tp >= 5) {
      const unsigned char *s = r.take(static_cast<size_t>(tp - 5));
      if (s)
        scan->seen(scan->ctx, reinterpret_cast<const char *>(s), static_cast<size_t>(tp - 5));
    } else if (tp == 1) {
      const uint64_t narray = r.uleb(), nhash = r.uleb();
      for (uint64_t k = 0; k < narray && r.ok; ++k)
        lj_table_key(r, scan);
      for (uint64_t k = 0; k < 2 * nhash && r.ok; ++k)
        lj_table_key(r, scan);
    } else if (tp == 2 || tp == 3) {
      r.uleb();
      r.uleb();
    } else if (tp == 4) {
      for (int k = 0; k < 4; ++k)
        r.uleb();
    }
  }
  return r.ok;
}

bool scan_luajit(const unsigned char *d, size_t n, DumpScan *scan)
{
  Reader r{d + 4, d + n};
  const uint64_t flags = r.uleb();
  const bool strip = flags & 2, big = flags & 1;
  if (!strip)
    r.take(static_cast<size_t>(r.uleb()));
  /* the main function comes last: each function's opcodes wait in
   * main_ops until the next one shows that it was not the main one */
  for (bool first = true;; first = false) {
    const uint64_t len = r.uleb();
    if (!r.ok || (first && len == 0))
      return false;
    if (len == 0)
      return true;
    for (int op = 0; op < 256; ++op)
      scan->ops[op] |= scan->main_ops[op];
    std::memset(scan->main_ops, 0, sizeof scan->main_ops);
    const unsigned char *body = r.take(static_cast<size_t>(len));
    if (!body || !lj_function({body, body + len}, strip, big, scan, scan->main_ops))
      return false;
  }
}

bool ignore_word(void *, const char *, size_t) { return true; }

} // namespace

bool scan_dump(const unsigned char *dump, size_t len, DumpScan *scan)
{
  std::memset(scan->ops, 0, sizeof scan->ops);
  std::memset(scan->main_ops, 0, sizeof scan->main_ops);
  if (!dump || len < 5 || dump[0] != 0x1b)
    return false;
  if (dump[1] == 'L' && dump[2] == 'u' && dump[3] == 'a')
    return scan_lua51(dump, len, scan);
  if (dump[1] == 'L' && dump[2] == 'J')
    return scan_luajit(dump, len, scan);
  return false;
}

int concat_opcode(const unsigned char *probe, size_t probe_len, const unsigned char *base,
                  size_t base_len)
{
  DumpScan a{{}, {}, ignore_word, nullptr}, b{{}, {}, ignore_word, nullptr};
  if (!scan_dump(probe, probe_len, &a) || !scan_dump(base, base_len, &b))
    return -1;
  int found = -1;
  for (int op = 0; op < 256; ++op) {
    if (!(a.ops[op] | a.main_ops[op]) || (b.ops[op] | b.main_ops[op]))
      continue;
    if (found >= 0)
      return -1;
    found = op;
  }
  return found;
}

int dump_may_draw(const unsigned char *dump, size_t len, int cat)
{
  unsigned kinds = 0;
  DumpScan scan{{}, {}, note_word, &kinds};
  if (!scan_dump(dump, len, &scan))
    return 1;
  if (kinds & NAMES_DRAW)
    return 1;
  if (!(kinds & NAMES_MATH))
    return 0;
  return (kinds & NAMES_MAKE) || cat < 0 || scan.ops[cat] || scan.main_ops[cat] ? 1 : 0;
}

int dump_keeps_state(const unsigned char *dump, size_t len, const unsigned char *state_ops)
{
  bool keeper = false;
  DumpScan scan{{}, {}, note_keeper, &keeper};
  if (!state_ops || !scan_dump(dump, len, &scan) || keeper)
    return 1;
  for (int op = 0; op < 256; ++op)
    if (state_ops[op] && scan.ops[op])
      return 1;
  return 0;
}

} // namespace tarn_detail
