/* Whether a loaded script can draw random numbers, as decided at load. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "model/draws.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

std::string map_of(const std::string &body)
{
  return with_info("parameters = {}\nvariables = {'x'}\n" + body);
}

/* Two calls of f at the same point give different values: it drew. */
bool draws_when_called(tarn_model *m)
{
  const double x = 0.5;
  double a = 0, b = 0;
  if (tarn_model_f(m, nullptr, &x, &a) != TARN_OK || tarn_model_f(m, nullptr, &x, &b) != TARN_OK)
    return false;
  return a != b;
}

TEST(MayDraw, ScriptsThatDrawAreNeverMissed)
{
  /* a module outside the script, which the chunk's bytecode cannot show */
  char dir[] = "/tmp/rozuz-draws-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string module = std::string(dir) + "/drawhelper.lua";
  FILE *fp = std::fopen(module.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("return {draw = function() return runif() end}\n", fp);
  std::fclose(fp);

  const std::vector<std::string> cases = {
    "function f(x) return x + runif() end",
    "function f(x) return x + rnorm() end",
    "function f(x) return x + rpois(3) end",
    "function f(x) return x + rlaplace(1) end",
    "function f(x) return x + rexponential(1) end",
    "function f(x) return x + rbeta(2, 3) end",
    "function f(x) return x + rlognormal(0, 1) end",
    "function f(x) return x + rlogistic(1) end",
    "function f(x) return x + rpareto(2, 1) end",
    "function f(x) return x + math.random() end",
    /* an alias held as an upvalue, or a table of them */
    "local u = runif\nfunction f(x) return x + u() end",
    "local lib = {draw = rnorm}\nlocal function g() return lib.draw() end\n"
    "function f(x) return x + g() end",
    /* names built at run time, on the globals or on math */
    "function f(x) return x + _G['r' .. 'unif']() end",
    "function f(x) return x + getfenv(1)['r' .. 'norm']() end",
    "local m = math\nfunction f(x) return x + m['ran' .. 'dom']() end",
    "function f(x) return x + math[('xrandom'):sub(2)]() end",
    "function f(x) return x + math[string.format('%s%s', 'ran', 'dom')]() end",
    "function f(x) return x + math[os.date('random')]() end",
    "local names = {'random'}\nfunction f(x) return x + math[names[1]]() end",
    "local pick\nfor k, v in pairs(math) do if #k == 6 and k > 'r' then pick = v end end\n"
    "function f(x) return x + pick() end",
    /* code that the chunk compiles or loads itself */
    "local g = loadstring('return runif()')\nfunction f(x) return x + g() end",
    "package.path = '" + std::string(dir) + "/?.lua;' .. package.path\n"
    "local h = require('drawhelper')\nfunction f(x) return x + h.draw() end",
    "local h = dofile('" + module + "')\nfunction f(x) return x + h.draw() end",
  };
  for (const std::string &body : cases) {
    SCOPED_TRACE(body);
    Model m = load_ok(map_of(body));
    ASSERT_TRUE(m);
    EXPECT_TRUE(draws_when_called(m.get()));
    EXPECT_EQ(tarn_model_may_draw(m.get()), 1);
  }
  /* seeding changes the next draws: as good as a draw */
  for (const char *body : {"function f(x) setSeed(1) return x end",
                           "function f(x) math.randomseed(1) return x end"}) {
    SCOPED_TRACE(body);
    Model m = load_ok(map_of(body));
    ASSERT_TRUE(m);
    EXPECT_EQ(tarn_model_may_draw(m.get()), 1);
  }
  std::remove(module.c_str());
  rmdir(dir);
}

TEST(MayDraw, ScriptsThatCannotDrawAreTold)
{
  const std::vector<std::string> cases = {
    "function f(x) return 4 * x * (1 - x) end",
    /* math without a way to a key it does not name */
    "local sin = math.sin\nfunction f(x) return sin(x) + math.exp(-x) end",
    /* strings made, tables indexed, but no math and no globals table */
    "local w = {1, 2, 3}\nlocal label = 'w' .. #w\n"
    "function f(x) local s = 0 for i = 1, #w do s = s + w[i] end return x + s end",
    /* a local function that only shares a name with a drawing one */
    "local function runif_free(v) return v / 2 end\nfunction f(x) return runif_free(x) end",
  };
  for (const std::string &body : cases) {
    SCOPED_TRACE(body);
    Model m = load_ok(map_of(body));
    ASSERT_TRUE(m);
    EXPECT_FALSE(draws_when_called(m.get()));
    EXPECT_EQ(tarn_model_may_draw(m.get()), 0);
    tarn_model *copy = nullptr;
    ASSERT_EQ(tarn_model_copy(m.get(), &copy), TARN_OK);
    EXPECT_EQ(tarn_model_may_draw(copy), 0);
    tarn_model_free(copy);
  }
  EXPECT_EQ(tarn_model_may_draw(nullptr), 1);
}

std::string dump_of(const char *chunk)
{
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  std::string dump;
  if (luaL_loadstring(L, chunk) == 0) {
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    lua_pushvalue(L, -3);
    lua_pushboolean(L, 1);
    size_t len = 0;
    if (lua_pcall(L, 2, 1, 0) == 0) {
      const char *s = lua_tolstring(L, -1, &len);
      dump.assign(s, len);
    }
  }
  lua_close(L);
  return dump;
}

int may_draw(const std::string &dump, int cat)
{
  return tarn_detail::dump_may_draw(reinterpret_cast<const unsigned char *>(dump.data()),
                                    dump.size(), cat);
}

/* `..` is told from every other opcode, so that math with no string made
 * at run time never draws. */
TEST(MayDraw, ConcatenationIsFoundInTheBytecode)
{
  const std::string probe = dump_of(tarn_detail::CONCAT_PROBE);
  const std::string base = dump_of(tarn_detail::CONCAT_BASE);
  const int cat = tarn_detail::concat_opcode(reinterpret_cast<const unsigned char *>(probe.data()),
                                             probe.size(),
                                             reinterpret_cast<const unsigned char *>(base.data()),
                                             base.size());
  ASSERT_GE(cat, 0);
  EXPECT_EQ(may_draw(dump_of("return function(x) return math.sin(x) end"), cat), 0);
  EXPECT_EQ(may_draw(dump_of("return function(x) return math['ran' .. 'dom']() end"), cat), 1);
  EXPECT_EQ(may_draw(dump_of("return function(x, s) return s .. x end"), cat), 0);
}

/* A dump cut short or spoiled is never read as one that cannot draw. */
TEST(MayDraw, DamagedBytecodeMayDraw)
{
  const std::string dump = dump_of("return function(x) return {x * 2, 'a'}, 1e300 end");
  ASSERT_EQ(may_draw(dump, -1), 0);
  for (size_t cut = 0; cut < dump.size(); ++cut)
    EXPECT_EQ(may_draw(dump.substr(0, cut), -1), 1) << "cut at " << cut;
  std::string spoiled = dump;
  spoiled[1] = 'X';
  EXPECT_EQ(may_draw(spoiled, -1), 1);
}

} // namespace

namespace {

/* A flag in a copy's Lua registry, which only that copy's state has. */
void mark(tarn_model *m)
{
  lua_pushboolean(m->L, 1);
  lua_setfield(m->L, LUA_REGISTRYINDEX, "rozuz.test.mark");
}

bool marked(tarn_model *m)
{
  lua_getfield(m->L, LUA_REGISTRYINDEX, "rozuz.test.mark");
  const bool yes = lua_toboolean(m->L, -1);
  lua_pop(m->L, 1);
  return yes;
}

double f_at(tarn_model *m, double x)
{
  double out = -1;
  EXPECT_EQ(tarn_model_f(m, nullptr, &x, &out), TARN_OK) << m->error_message;
  return out;
}

TEST(WarmCopy, KeepsStateOnlyWhereNoFunctionKeepsAny)
{
  struct Case {
    const char *body;
    int keeps;
  };
  const Case cases[] = {
    {"function f(x) return 4 * x * (1 - x) end", 0},
    {"local c = 2\nlocal function g(v) return c * v end\nfunction f(x) return g(x) + math.sin(x) end",
     0},
    /* the top level runs once, at load */
    {"n = 0\nn = n + 1\nlocal t = {}\nt[1] = 2\nfunction f(x) return x + n + t[1] end", 0},
    {"n = 0\nfunction f(x) n = n + 1 return x + n end", 1},
    {"local n = 0\nfunction f(x) n = n + 1 return x + n end", 1},
    {"local t = {0}\nfunction f(x) t[1] = t[1] + 1 return x + t[1] end", 1},
    {"local t = {n = 0}\nfunction f(x) t.n = t.n + 1 return x + t.n end", 1},
    {"local t = {}\nfunction f(x) table.insert(t, x) return x + #t end", 1},
    {"local co = coroutine.wrap(function() local i = 0 while true do i = i + 1 "
     "coroutine.yield(i) end end)\nfunction f(x) return x + co() end",
     1},
    {"function f(x) return x ^ 2 end", 1},
    {"local k = tonumber(os.getenv('ROZUZ_TEST_K') or '2')\nfunction f(x) return k * x end", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Model m = load_ok(map_of(c.body));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->keeps_state, c.keeps);
  }
}

TEST(WarmCopy, AFreedCopyIsLentAgainAsItWasLoaded)
{
  Model m = load_ok(map_of("function f(x) if x < 0 then error('negative') end return 2 * x end"));
  ASSERT_TRUE(m);
  tarn_model *a = tarn_model_clone(m.get());
  ASSERT_NE(a, nullptr);
  mark(a);
  double x = -1, out = 0;
  EXPECT_EQ(tarn_model_f(a, nullptr, &x, &out), TARN_E_LUA_RUNTIME);
  a->clock = 5;
  tarn_model_free(a);
  tarn_model *b = tarn_model_clone(m.get());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(marked(b));
  EXPECT_STREQ(b->error_message, "");
  EXPECT_EQ(b->clock, 0);
  EXPECT_EQ(f_at(b, 1.5), 3.0);
  /* two at once: the second is a new load */
  tarn_model *c = tarn_model_clone(m.get());
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(marked(c));
  /* one with something left on its stack is not kept */
  lua_pushnil(b->L);
  tarn_model_free(b);
  tarn_model_free(c);
  tarn_model *d = tarn_model_clone(m.get());
  EXPECT_FALSE(marked(d));
  /* a copy may outlive its model */
  m.reset();
  EXPECT_EQ(f_at(d, 2), 4.0);
  tarn_model_free(d);
}

TEST(WarmCopy, ScriptsThatDrawOrKeepStateGetANewLoadEachTime)
{
  const char *bodies[] = {
    "local n = 0\nfunction f(x) n = n + 1 return n end",
    "function f(x) return runif() end",
  };
  for (const char *body : bodies) {
    SCOPED_TRACE(body);
    Model m = load_ok(map_of(body));
    ASSERT_TRUE(m);
    tarn_model *a = tarn_model_clone(m.get());
    ASSERT_NE(a, nullptr);
    const double first = f_at(a, 0);
    f_at(a, 0);
    mark(a);
    tarn_model_free(a);
    tarn_model *b = tarn_model_clone(m.get());
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(marked(b));
    EXPECT_EQ(f_at(b, 0), first);
    tarn_model_free(b);
  }
}

} // namespace
