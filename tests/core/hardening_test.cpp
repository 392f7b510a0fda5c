/* Scripts that misbehave on purpose, and what the loader says about refused ones. */
#include <string>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

std::string why(const std::string &script, tarn_status *st)
{
  char buf[TARN_ERROR_MESSAGE_SIZE];
  tarn_model *m = nullptr;
  *st = tarn_model_load(script.data(), static_cast<int>(script.size()), &m, buf, sizeof buf);
  tarn_model_free(m);
  return buf;
}

TEST(Hardening, LoadSaysWhichGlobalIsWrong)
{
  const std::string ok = "parameters = {} variables = {'x'} function f(x) return x end\n";
  struct Case {
    std::string script;
    tarn_status status;
    std::string text;
  } cases[] = {
    {with_info(ok) + "name = 1", TARN_E_MALFORMED_MODEL, "'name' must be a string, not a number"},
    {with_info("variables = {'x'} function f(x) return x end"), TARN_E_MALFORMED_MODEL,
     "'parameters' is not defined (it must be a table of names)"},
    {with_info("parameters = {'a', {}} variables = {} function f() end"),
     TARN_E_MALFORMED_MODEL, "element 2 of 'parameters' must be a string or a number, not a table"},
    {with_info("parameters = {} variables = {}"), TARN_E_MALFORMED_MODEL,
     "'f' is not defined (it must be a function)"},
    {with_info(ok) + "\nlocal t = nil; t.x = 1", TARN_E_INCONSISTENT_STATE,
     "6: attempt to index local 't' (a nil value)"},
    {with_info(ok), TARN_OK, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    tarn_status st = TARN_OK;
    EXPECT_EQ(why(c.script, &st), c.text);
    EXPECT_EQ(st, c.status);
  }
}

TEST(Hardening, FinalizerChangingNameTableWhileItIsRead)
{
  // Each number converted to a name allocates; with the collector at pause 0
  // a finalizer would otherwise run between the two passes over the table.
  const std::string script = with_info(
      "P = {} for i = 1, 20000 do P[i] = i end\n"
      "parameters = P variables = {'x'} function f(...) return (select(20001, ...)) end\n"
      "local p = newproxy(true)\n"
      "getmetatable(p).__gc = function() P[1] = string.rep('A', 1e5) end\n"
      "p = nil\n"
      "collectgarbage('setpause', 0)\n");
  Model m = load_ok(script);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->par_len, 20000);
  EXPECT_STREQ(m->par_names[0], "1");
  EXPECT_STREQ(m->par_names[19999], "20000");
}

TEST(Hardening, GeneratorIsGoneBeforeFinalizersRunAtClose)
{
  // The finalizers draw while the state closes; they must find no generator.
  Model m = load_ok(with_info(
      "parameters = {} variables = {'x'} function f(x) return x end\n"
      "holder = {}\n"
      "for i = 1, 20 do local p = newproxy(true)\n"
      "  getmetatable(p).__gc = function() setSeed(3) DRAWN = runif() + rnorm() end\n"
      "  holder[i] = p end\n"));
  ASSERT_TRUE(m);
  freeGslRng(m->L);
  EXPECT_EQ(getGslRngState(m->L), nullptr);
  freeGslRng(m->L);  // a second release finds nothing
  m.reset();
}

TEST(Hardening, FaultRecoveryOutsideAnyCallDoesNothing)
{
  EXPECT_EQ(tarn_model_fault_recover(), 0);
}

} // namespace
