/* Loading scripts: required globals, name tables, load failures, clone, free. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace std::string_literals;
using rozuz_test::Model;
using rozuz_test::load;
using rozuz_test::load_ok;
using rozuz_test::names;
using rozuz_test::with_info;

namespace {

TEST(Load, ValidModelIsFilledIn)
{
  // The NUL byte in the comment must survive: the script is bytes, not a C string.
  const std::string script =
      "name = 'logistic'\n"
      "description = 'the logistic map'\n"
      "type = 'D'\n"
      "-- a \0 byte\n"s
      "parameters = {'r'}\n"
      "variables = {'x'}\n"
      "function f(r, x) return r * x * (1 - x) end\n";
  Model m = load_ok(script);
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->name, "logistic");
  EXPECT_STREQ(m->desc, "the logistic map");
  EXPECT_STREQ(m->type, "D");
  EXPECT_STREQ(m->error_message, "");
  EXPECT_EQ(m->interrupt, 0);
  EXPECT_EQ(names(m->par_names, m->par_len), std::vector<std::string>{"r"});
  EXPECT_EQ(names(m->var_names, m->var_len), std::vector<std::string>{"x"});
  // The s suffix applies to the whole joined literal, so size() counts the bytes after the NUL
  // too, and buflen must match it.
  ASSERT_EQ(m->buflen, static_cast<int32_t>(script.size()));
  ASSERT_NE(m->buffer, nullptr);
  // The model keeps its own copy of the text, so the caller's string may go away after loading;
  // cloning later reads this copy.
  EXPECT_NE(m->buffer, script.data());
  EXPECT_EQ(std::memcmp(m->buffer, script.data(), script.size()), 0);

  // 4 * 0.25 * 0.75 is exactly 0.75 in binary, so the result can be compared without a tolerance.
  const double par = 4.0, var = 0.25;
  double out = 0;
  ASSERT_EQ(tarn_model_f(m.get(), &par, &var, &out), TARN_OK);
  EXPECT_EQ(out, 0.75);
}

TEST(Load, OptionalFunctionsAreRecorded)
{
  struct Case {
    const char *extra;
    int32_t has_g, has_Jf;
  };
  // A flag is set only when the global is a function: g = 5 and Jf = 'Jf' load without error and
  // count as absent. Defining Jg as well changes neither flag.
  const Case cases[] = {
    {"", 0, 0},
    {"function g(x) return x end", 1, 0},
    {"function Jf(x) return 1 end", 0, 1},
    {"function g(x) return x end function Jf(x) return 1 end function Jg(x) return 1 end", 1, 1},
    {"g = 5 Jf = 'Jf'", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    Model m = load_ok(with_info("parameters = {} variables = {'x'} function f(x) return x end\n") +
                      c.extra);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->has_g, c.has_g);
    EXPECT_EQ(m->has_Jf, c.has_Jf);
  }
}

TEST(Load, NameTables)
{
  struct Case {
    const char *table;
    bool ok;
    std::vector<std::string> names;
  };
  // Reading goes from index 1 up to the first nil and ignores other keys. So {'a', nil, true}
  // loads as just a, since true is never reached, while {'a', true} is refused. Numbers are
  // accepted and become their text, so 0.5 is named "0.5"; booleans, tables and functions are not
  // names.
  const std::vector<Case> cases = {
    {"{}", true, {}},
    {"{'a', 'bb', 'c d'}", true, {"a", "bb", "c d"}},
    {"{2, 0.5, -3, 'x'}", true, {"2", "0.5", "-3", "x"}},
    {"{'a', nil, 'b'}", true, {"a"}},
    {"{'a', nil, true}", true, {"a"}},
    {"{key = 'k', 'a'}", true, {"a"}},
    // raw access: an __index metamethod adds no names
    {"setmetatable({'a'}, {__index = function(t, i) if i <= 3 then return 'ghost' end end})",
     true, {"a"}},
    {"{'a', true}", false, {}},
    {"{'a', {}, 'b'}", false, {}},
    {"{function() end}", false, {}},
  };
  for (const Case &c : cases) {
    // Both tables follow the same rules, so each case runs once in either place, with one valid
    // name in the other table to show that the two do not mix.
    for (const bool as_parameters : {true, false}) {
      SCOPED_TRACE(std::string(as_parameters ? "parameters = " : "variables = ") + c.table);
      const std::string tables = as_parameters
          ? "parameters = "s + c.table + "\nvariables = {'v'}\n"
          : "parameters = {'p'}\nvariables = "s + c.table + "\n";
      tarn_status st;
      // f returns one value whatever the number of variables, and tables of none, three or four
      // names still load: the count of results is not checked at load time.
      Model m = load(with_info(tables + "function f(...) return 0 end\n"), &st);
      if (!c.ok) {
        // A bad name leaves no partial model behind, only the status.
        EXPECT_EQ(st, TARN_E_MALFORMED_MODEL);
        EXPECT_EQ(m, nullptr);
        continue;
      }
      ASSERT_EQ(st, TARN_OK);
      ASSERT_TRUE(m);
      if (as_parameters) {
        EXPECT_EQ(names(m->par_names, m->par_len), c.names);
        EXPECT_EQ(m->var_len, 1);
      } else {
        EXPECT_EQ(names(m->var_names, m->var_len), c.names);
        EXPECT_EQ(m->par_len, 1);
      }
    }
  }
}

TEST(Load, NamesStandForOneValueEach)
{
  struct Case {
    const char *tables;
    const char *message; // null: loads
  };
  // Names must be unique within a table and across both. The messages are compared in full, so
  // changing their wording means changing these strings.
  const Case cases[] = {
    {"parameters = {'a', 'b'} variables = {'x', 'y'}", nullptr},
    {"parameters = {} variables = {'x', 'x'}", "'x' appears twice in 'variables'; each name must be unique"},
    {"parameters = {'a', 'b', 'a'} variables = {'x'}", "'a' appears twice in 'parameters'; each name must be unique"},
    {"parameters = {'a', 'y'} variables = {'x', 'y'}", "'y' is both a parameter and a variable; each name must be unique"},
    // a number and its text are the same name
    {"parameters = {} variables = {2, '2'}", "'2' appears twice in 'variables'; each name must be unique"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tables);
    tarn_model *m = nullptr;
    // A refused load hands back no model and so no error_message to read; the reason comes through
    // this caller's buffer instead.
    char why[TARN_ERROR_MESSAGE_SIZE];
    const std::string script = with_info(std::string(c.tables) + "\nfunction f(...) return 0 end\n");
    const tarn_status st = tarn_model_load(script.data(), static_cast<int>(script.size()), &m, why, sizeof why);
    if (!c.message) {
      EXPECT_EQ(st, TARN_OK);
    } else {
      EXPECT_EQ(st, TARN_E_MALFORMED_MODEL);
      EXPECT_EQ(m, nullptr);
      EXPECT_STREQ(why, c.message);
    }
    // Runs for both outcomes, since freeing null does nothing.
    tarn_model_free(m);
  }
}

TEST(Load, MissingOrMistypedGlobalIsMalformed)
{
  // keys and good run in parallel: good[k] is a valid value for keys[k], and the loop bound 6
  // below must follow their length.
  const char *const keys[] = {"name", "description", "type", "parameters", "variables", "f"};
  const char *const good[] = {"'n'", "'d'", "'D'", "{'p'}", "{'x'}", "function(p, x) return x end"};
  struct Case {
    const char *key;
    const char *value; /* null: leave the global out */
  };
  // Types are checked strictly. Lua would convert the number 3 to a string on request, yet name =
  // 3 is refused, and a table does not pass for the function f.
  const Case cases[] = {
    {"name", nullptr},       {"name", "3"},        {"name", "{}"},
    {"description", nullptr}, {"description", "3"},
    {"type", nullptr},       {"type", "3"},
    {"parameters", nullptr}, {"parameters", "'p'"},
    {"variables", nullptr},  {"variables", "3"},
    {"f", nullptr},          {"f", "3"},           {"f", "{}"},
  };
  for (const Case &c : cases) {
    std::string script;
    for (int k = 0; k < 6; ++k) {
      // Only the global under test is replaced or left out, so each script has a single defect and
      // the status can be traced to it.
      const char *value = std::strcmp(keys[k], c.key) == 0 ? c.value : good[k];
      if (value)
        script += std::string(keys[k]) + " = " + value + "\n";
    }
    SCOPED_TRACE(script);
    int dummy = 0;
    // A non-null start value shows that the call itself sets the pointer to null on failure. It is
    // never dereferenced.
    tarn_model *m = reinterpret_cast<tarn_model *>(&dummy);
    EXPECT_EQ(tarn_model_alloc(script.data(), static_cast<int>(script.size()), &m),
              TARN_E_MALFORMED_MODEL);
    EXPECT_EQ(m, nullptr);
  }
}

TEST(Load, EmptyScriptIsMalformed)
{
  tarn_model *m = nullptr;
  // An empty chunk is valid Lua that compiles and runs, so what fails is the check for the
  // required globals, hence malformed and not a syntax error.
  EXPECT_EQ(tarn_model_alloc("", 0, &m), TARN_E_MALFORMED_MODEL);
  EXPECT_EQ(m, nullptr);
  // A null script with length 0 is treated like the empty string.
  EXPECT_EQ(tarn_model_alloc(nullptr, 0, &m), TARN_E_MALFORMED_MODEL);
  EXPECT_EQ(m, nullptr);
  const std::string blank = "\n  -- nothing here\n";
  EXPECT_EQ(tarn_model_alloc(blank.data(), static_cast<int>(blank.size()), &m),
            TARN_E_MALFORMED_MODEL);
  EXPECT_EQ(m, nullptr);
}

TEST(Load, SyntaxErrorHandsBackModelWithMessage)
{
  const std::string script =
      "parameters = {}\n"
      "variables = {'x'}\n"
      "function f(x) return x +* 1 end\n";
  tarn_status st;
  // Unlike the other load failures, a syntax error gives back a model, whose only use is to carry
  // the message. The caller has to free it, which Model does here.
  Model m = load(script, &st);
  ASSERT_EQ(st, TARN_E_LUA_SYNTAX);
  ASSERT_TRUE(m);
  const std::string msg = m->error_message;
  // Lua's '[string ""]:3: ...' less its chunk name
  EXPECT_EQ(msg.rfind("3:", 0), 0u) << msg;
  EXPECT_NE(msg.find("near"), std::string::npos) << msg;
}

TEST(Load, ErrorInMainChunkReleasesEverything)
{
  // Lua lets a script raise any value, so the failure path must cope with a string, a table and
  // nil, as well as an error from the interpreter itself when it indexes nil.
  const char *const tails[] = {
    "error('boom')",
    "error({})",
    "error()",
    "local t = nil; t.x = 1",
  };
  for (const char *tail : tails) {
    // A complete model before the failure: none of it may be handed back.
    const std::string script =
        with_info("parameters = {} variables = {'x'} function f(x) return x end\n") + tail;
    SCOPED_TRACE(script);
    int dummy = 0;
    tarn_model *m = reinterpret_cast<tarn_model *>(&dummy);
    // The chunk compiles and then fails while running, which has its own status, apart from syntax
    // errors and malformed models.
    EXPECT_EQ(tarn_model_alloc(script.data(), static_cast<int>(script.size()), &m),
              TARN_E_INCONSISTENT_STATE);
    EXPECT_EQ(m, nullptr);
  }
}

TEST(Load, MainChunkResultsStayAboveRecoveryPoint)
{
  // The chunk's results stay on the stack above the recovery point; an
  // evaluation, failed or not, leaves that height as it found it.
  Model m = load_ok(with_info(
      "parameters = {} variables = {'x'}\n"
      "function f(x) if x < 0 then error('neg') end return x end\n"
      "return 1, 2, 3\n"));
  ASSERT_TRUE(m);
  // The recovery userdata sits at index 1 and the chunk's results 1, 2, 3 at indices 2 to 4. Code
  // that assumed a height of 1 after loading would drop or misread them.
  ASSERT_EQ(lua_gettop(m->L), 4);
  EXPECT_EQ(lua_touserdata(m->L, 1), m->recovery);
  double var = 1, out = 0;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &var, &out), TARN_OK);
  // A negative x makes f raise, which tests that the error path also restores the height.
  var = -1;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &var, &out), TARN_E_LUA_RUNTIME);
  EXPECT_EQ(lua_gettop(m->L), 4);
  // The top slot still holds the third result, so the values below the call were kept and not just
  // their number.
  EXPECT_EQ(lua_tonumber(m->L, 4), 3);
}

/* Every function is called with the clock of a forced model, the
 * parameters and the variables; one that names another count would read
 * them shifted, and is refused with both counts and what it is given. */
TEST(Load, FunctionsTakeTheArgumentsTheyAreGiven)
{
  const std::string two = "parameters = {'a', 'b'} variables = {'x', 'y'}\n";
  const std::string ok_f = "function f(a, b, x, y) return x, y end\n";
  struct Case {
    std::string body;
    const char *why; /* null: loads */
  };
  const Case cases[] = {
      {two + ok_f, nullptr},
      {two + "function f(...) return 1, 2 end\n", nullptr},
      {two + "function f(a, b, ...) return 1, 2 end\n", nullptr},
      {two + "f = math.max\n", nullptr},
      {two + ok_f + "function Jf(a, b, x, y) return 1, 0, 0, 1 end\n"
             "function g(a, b, x, y) return x, y end function Jg(...) return 1, 0, 0, 1 end\n",
       nullptr},
      {two + "function f(a, x, y) return x, y end\n",
       "'f' takes 3 arguments, but it is called with 4: the parameters (a, b), then the "
       "variables (x, y)"},
      {two + "function f(a, b, x, y, z) return x, y end\n",
       "'f' takes 5 arguments, but it is called with 4: the parameters (a, b), then the "
       "variables (x, y)"},
      {two + "function f(a, b, x, y, z, ...) return x, y end\n",
       "'f' takes at least 5 arguments, but it is called with 4: the parameters (a, b), then "
       "the variables (x, y)"},
      {two + ok_f + "function g(a, b, x) return x, x end\n", "'g' takes 3 arguments"},
      {two + ok_f + "function Jf(x, y) return 1, 0, 0, 1 end\n", "'Jf' takes 2 arguments"},
      {two + ok_f + "function Jg() end\n", "'Jg' takes 0 arguments"},
      {two + "forced = true\n" + ok_f,
       "'f' takes 4 arguments, but it is called with 5: the step number, then the parameters "
       "(a, b), then the variables (x, y)"},
      {"parameters = {} variables = {'x'}\nfunction f(x, y) return x end\n",
       "'f' takes 2 arguments, but it is called with 1: the variables (x)"},
      {"parameters = {'r'} variables = {}\nfunction f(r, s) end\n",
       "'f' takes 2 arguments, but it is called with 1: the parameters (r)"},
      {"parameters = {} variables = {}\nfunction f(x) end\n",
       "'f' takes 1 argument, but it is called with 0: the model has no parameters and no "
       "variables"},
  };
  for (const Case &c : cases) {
    const std::string script = with_info(c.body);
    SCOPED_TRACE(script);
    tarn_model *m = nullptr;
    char why[TARN_ERROR_MESSAGE_SIZE];
    const tarn_status st =
        tarn_model_load(script.data(), static_cast<int>(script.size()), &m, why, sizeof why);
    Model owned(m);
    if (!c.why) {
      EXPECT_EQ(st, TARN_OK) << why;
      continue;
    }
    EXPECT_EQ(st, TARN_E_MALFORMED_MODEL);
    EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
  }
  /* a forced flow is given the time */
  const std::string flow = "name = 'n' description = 'd' type = 'C' forced = true\n"
                           "parameters = {} variables = {'x'} function f(x) return x end\n";
  char why[TARN_ERROR_MESSAGE_SIZE];
  tarn_model *m = nullptr;
  EXPECT_EQ(tarn_model_load(flow.data(), static_cast<int>(flow.size()), &m, why, sizeof why),
            TARN_E_MALFORMED_MODEL);
  EXPECT_STREQ(why, "'f' takes 1 argument, but it is called with 2: the time, then the "
                    "variables (x)");
}

TEST(Load, ForcedIsTrueOrFalse)
{
  struct Case {
    const char *value;
    tarn_status status;
    int32_t forced;
    const char *why;
  };
  const Case cases[] = {
      {"true", TARN_OK, 1, ""},
      {"false", TARN_OK, 0, ""},
      {"nil", TARN_OK, 0, ""},
      {"1", TARN_E_MALFORMED_MODEL, 0, "'forced' must be true or false, not a number"},
      {"'yes'", TARN_E_MALFORMED_MODEL, 0, "'forced' must be true or false, not a string"},
      {"{}", TARN_E_MALFORMED_MODEL, 0, "'forced' must be true or false, not a table"},
  };
  for (const Case &c : cases) {
    const std::string script = with_info("parameters = {} variables = {'x'}\nforced = "s +
                                         c.value + "\nfunction f(...) return 1 end\n");
    SCOPED_TRACE(script);
    tarn_model *m = nullptr;
    char why[TARN_ERROR_MESSAGE_SIZE];
    EXPECT_EQ(tarn_model_load(script.data(), static_cast<int>(script.size()), &m, why, sizeof why),
              c.status);
    Model owned(m);
    EXPECT_STREQ(why, c.why);
    if (m) {
      EXPECT_EQ(m->forced, c.forced);
    }
  }
}

/* os.exit would end the host with the model: it is an error of the script,
 * wherever it was reached from, and the model stays usable. */
TEST(Load, OsExitIsAnErrorOfTheScript)
{
  const char *const refused = "os.exit is disabled: a model script may not end the process";
  const std::string top = with_info("parameters = {} variables = {'x'}\n"
                                    "function f(x) return x end\nos.exit(3)\n");
  char why[TARN_ERROR_MESSAGE_SIZE];
  tarn_model *none = nullptr;
  EXPECT_EQ(tarn_model_load(top.data(), static_cast<int>(top.size()), &none, why, sizeof why),
            TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(std::string(why).rfind("6: "s + refused, 0), 0u) << why;

  Model m = load_ok(with_info("parameters = {} variables = {'x'}\n"
                              "local exit, os_lib = os.exit, require('os')\n"
                              "function f(x)\n"
                              "  if x == 1 then exit(0) end\n"
                              "  if x == 2 then os_lib.exit(true) end\n"
                              "  if x == 3 then debug.getregistry()._LOADED.os.exit(1) end\n"
                              "  return x\n"
                              "end\n"));
  ASSERT_TRUE(m);
  for (double x : {1.0, 2.0, 3.0}) {
    double out = -1;
    EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_E_LUA_RUNTIME);
    EXPECT_NE(std::strstr(m->error_message, refused), nullptr) << m->error_message;
  }
  double x = 5, out = 0;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 5);
}

TEST(Load, FreeNullIsNoOp)
{
  tarn_model_free(nullptr);
  EXPECT_EQ(tarn_model_clone(nullptr), nullptr);
}

TEST(Clone, ReloadsFromScriptText)
{
  // f bumps a global and then replaces itself: the clone starts from the text.
  Model m = load_ok(with_info(
      "parameters = {} variables = {'x'}\n"
      "calls = 0\n"
      "function f(x)\n"
      "  calls = calls + 1\n"
      "  if calls == 2 then f = function(x) return -x end end\n"
      "  return calls\n"
      "end\n"));
  ASSERT_TRUE(m);
  const double x = 5;
  double out = 0;
  // The second call sets calls to 2 and replaces f, but the old body is still running and returns
  // 2. The third call reaches the new f and gives -5.
  for (double expected : {1.0, 2.0, -5.0}) {
    ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
    EXPECT_EQ(out, expected);
  }
  Model c(tarn_model_clone(m.get()));
  ASSERT_TRUE(c);
  // Each copy has a Lua state of its own, so globals changed in one do not show in the other.
  EXPECT_NE(c->L, m->L);
  EXPECT_STREQ(c->name, "test");
  EXPECT_EQ(c->buflen, m->buflen);
  EXPECT_EQ(std::memcmp(c->buffer, m->buffer, static_cast<size_t>(m->buflen)), 0);
  // The counter and the first f are back in the clone, so it returns 1, where a copy of the live
  // state would give -5.
  ASSERT_EQ(tarn_model_f(c.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 1.0);
  // the original goes on from where it was
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, -5.0);
}

TEST(Clone, FailedReloadGivesNull)
{
  // A model whose compile failed has nothing that reloads.
  tarn_status st;
  Model bad = load("parameters = {", &st);
  ASSERT_EQ(st, TARN_E_LUA_SYNTAX);
  ASSERT_TRUE(bad);
  // The held text is compiled again and fails again, so there is no clone.
  EXPECT_EQ(tarn_model_clone(bad.get()), nullptr);

  // The clone reads the held text, so breaking that text breaks the clone.
  Model m = load_ok(with_info("parameters = {} variables = {'x'} function f(x) return x end\n"));
  ASSERT_TRUE(m);
  const std::string text(m->buffer, static_cast<size_t>(m->buflen));
  const size_t at = text.find("return");
  ASSERT_NE(at, std::string::npos);
  // Overwriting one byte turns return into (eturn, which does not parse, and leaves buflen
  // correct. The already loaded functions of m are not affected.
  m->buffer[at] = '(';
  EXPECT_EQ(tarn_model_clone(m.get()), nullptr);
}

TEST(Clone, CopyThatDefinesAnotherModelIsRefusedWithTheReason)
{
  // The top level reads the environment, which changes between the load
  // and the copy.
  const std::string script = with_info(
      "local shape = os.getenv('ROZUZ_CORE_SHAPE')\n"
      "if shape == 'fail' then error('no settings found') end\n"
      "parameters = shape == 'pars' and {'k'} or {}\n"
      "variables = shape == 'vars' and {'x', 'y', 'z'} or {'x', 'y'}\n"
      "if shape == 'type' then type = 'C' end\n"
      "function f(...) return ... end\n");
  unsetenv("ROZUZ_CORE_SHAPE");
  Model m = load_ok(script);
  ASSERT_TRUE(m);
  struct Case {
    const char *shape;
    tarn_status status;
    const char *why; // how error_message of the original begins
  };
  const Case cases[] = {
    {"vars", TARN_E_MALFORMED_MODEL, "the model's script defined another model when it ran again "
                                     "for a copy: variables (x, y, z) instead of (x, y)"},
    {"pars", TARN_E_MALFORMED_MODEL, "the model's script defined another model when it ran again "
                                     "for a copy: parameters (k) instead of ()"},
    {"type", TARN_E_MALFORMED_MODEL, "the model's script defined another model when it ran again "
                                     "for a copy: type \"C\" instead of \"D\""},
    {"fail", TARN_E_INCONSISTENT_STATE,
     "the model's script failed when it ran again for a copy: 5: no settings found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shape);
    setenv("ROZUZ_CORE_SHAPE", c.shape, 1);
    tarn_model *copy = reinterpret_cast<tarn_model *>(1);
    EXPECT_EQ(tarn_model_copy(m.get(), &copy), c.status);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(std::string(m->error_message).rfind(c.why, 0), 0u) << m->error_message;
    EXPECT_EQ(tarn_model_clone(m.get()), nullptr);
  }
  unsetenv("ROZUZ_CORE_SHAPE");
  tarn_model *copy = nullptr;
  ASSERT_EQ(tarn_model_copy(m.get(), &copy), TARN_OK);
  Model owned(copy);
  EXPECT_EQ(copy->var_len, 2);
}

} // namespace
