/* Evaluating f, g, Jf and Jg: arguments, results, errors and stack limits. */
#include <string>
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::stack_height;
using rozuz_test::with_info;

namespace {

using Eval = tarn_status (*)(tarn_model *, const double *, const double *, double *);

// f(a, b; x, y) = (a x - y, b + x y) and g = (x / a, y - b), with exact Jacobians.
const char *const PLANAR = R"(
parameters = {'a', 'b'}
variables = {'x', 'y'}
function f(a, b, x, y) return a * x - y, b + x * y end
function g(a, b, x, y) return x / a, y - b end
function Jf(a, b, x, y) return a, -1, y, x end
function Jg(a, b, x, y) return 1 / a, 0, 0, 1 end
)";

// With a = 2, b = 3, x = 5 and y = 7, f gives 10 - 7 = 3 and 3 + 35 = 38. The entries of Jf are
// all different, so swapped arguments or a transposed matrix would show.
TEST(Eval, ParametersThenStateInRowMajorResults)
{
  Model m = load_ok(with_info(PLANAR));
  ASSERT_TRUE(m);
  const double par[2] = {2, 3}, var[2] = {5, 7};
  struct Case {
    const char *which;
    Eval eval;
    std::vector<double> expected;
  };
  const Case cases[] = {
    {"f", tarn_model_f, {3, 38}},
    {"g", tarn_model_g, {2.5, 4}},
    {"Jf", tarn_model_Jf, {2, -1, 7, 5}},
    {"Jg", tarn_model_Jg, {0.5, 0, 0, 1}},
  };
  // Every evaluation must leave the Lua stack as high as it found it; values left behind would
  // pile up over the many calls of a long run.
  const int height = stack_height(m.get());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.which);
    std::vector<double> out(c.expected.size(), -1);
    ASSERT_EQ(c.eval(m.get(), par, var, out.data()), TARN_OK);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(stack_height(m.get()), height);
  }
}

// All arguments have to be read before any result is stored. Had x been replaced by 3 too early,
// the second result would be 3 + 3 * 7 = 24 and not 38.
TEST(Eval, OutputMayAliasState)
{
  Model m = load_ok(with_info(PLANAR));
  ASSERT_TRUE(m);
  const double par[2] = {2, 3};
  double var[2] = {5, 7};
  ASSERT_EQ(tarn_model_f(m.get(), par, var, var), TARN_OK);
  EXPECT_EQ(var[0], 3);
  EXPECT_EQ(var[1], 38);
}

// Results are stored from the last to the first, and reading stops at the first one that is not a
// number. For 1, {}, 3, 4 the entries 4 and 3 are stored, the table stops the reading, and the
// first two keep the caller's values. After an error the output may therefore be partly
// overwritten.
TEST(Eval, ResultsAreReadFromTheLastDown)
{
  const double S = -777; // what the caller had in the output before the call
  const char *const NUM = "non numeric function result";
  const char *const MAT = "non numeric matrix result";
  struct Case {
    const char *function;
    const char *results;
    tarn_status status;
    std::vector<double> out;
    const char *message;
  };
  // Strings that Lua can convert count as numbers, so '-2e3' is stored as -2000. A wrong number of
  // results is found before anything is stored, which is why those rows keep S everywhere.
  const std::vector<Case> cases = {
    {"f", "1.5, 2", TARN_OK, {1.5, 2}, ""},
    {"f", "'0', '-2e3'", TARN_OK, {0, -2000}, ""},
    {"f", "'abc', 2", TARN_E_LUA_RUNTIME, {S, 2}, NUM},
    {"g", "true, 5", TARN_E_LUA_RUNTIME, {S, 5}, NUM},
    {"g", "{}, nil", TARN_E_LUA_RUNTIME, {S, S}, NUM},
    {"Jf", "'1', 2, '0.25', 4", TARN_OK, {1, 2, 0.25, 4}, ""},
    {"Jf", "1, {}, 3, 4", TARN_E_LUA_RUNTIME, {S, S, 3, 4}, MAT},
    {"Jg", "1, 2, 3, 'x'", TARN_E_LUA_RUNTIME, {S, S, S, S}, MAT},
    {"Jg", "'a', 2, 3, 4", TARN_E_LUA_RUNTIME, {S, 2, 3, 4}, MAT},
    // a wrong count is refused whole, with both counts
    {"f", "1, 2, 'extra'", TARN_E_LUA_RUNTIME, {S, S}, "f returned 3 values, not 2 (one per variable)"},
    {"f", "1", TARN_E_LUA_RUNTIME, {S, S}, "f returned 1 value, not 2 (one per variable)"},
    {"f", "", TARN_E_LUA_RUNTIME, {S, S}, "f returned 0 values, not 2 (one per variable)"},
    {"g", "1, 2, 3", TARN_E_LUA_RUNTIME, {S, S}, "g returned 3 values, not 2 (one per variable)"},
    {"Jf", "1, 2, 3", TARN_E_LUA_RUNTIME, {S, S, S, S},
     "Jf returned 3 values, not 4 (the 2 x 2 entries, row by row)"},
    {"Jg", "1, 2, 3, 4, 5", TARN_E_LUA_RUNTIME, {S, S, S, S},
     "Jg returned 5 values, not 4 (the 2 x 2 entries, row by row)"},
  };
  for (const Case &c : cases) {
    const std::string fn = c.function;
    SCOPED_TRACE(fn + " returns " + c.results);
    std::string script = "parameters = {} variables = {'x', 'y'}\n";
    // All four functions are defined so that the script is complete. Only the one named in the row
    // returns the row's results, and only that one is evaluated.
    for (const char *name : {"f", "g", "Jf", "Jg"})
      script += "function " + std::string(name) + "(x, y) return " +
                (fn == name ? c.results : "0, 0, 0, 0") + " end\n";
    Model m = load_ok(with_info(script));
    ASSERT_TRUE(m);
    const Eval eval = fn == "f" ? tarn_model_f : fn == "g" ? tarn_model_g
                    : fn == "Jf" ? tarn_model_Jf : tarn_model_Jg;
    const double var[2] = {1, 2};
    std::vector<double> out(c.out.size(), S);
    const int height = stack_height(m.get());
    EXPECT_EQ(eval(m.get(), nullptr, var, out.data()), c.status);
    EXPECT_EQ(out, c.out);
    // The height is checked after failures too, when unread results could still be on the stack.
    EXPECT_EQ(stack_height(m.get()), height);
    EXPECT_STREQ(m->error_message, c.message);
  }
}

// The script is written out in full, without with_info, so that the line of the error call can be
// counted in the source: it is the seventh. The message keeps this line number but not the chunk
// name.
TEST(Eval, LuaErrorCarriesLineAndLeavesStack)
{
  Model m = load_ok(
      "name = 'line'\n"
      "description = 'raises on line 7'\n"
      "type = 'D'\n"
      "parameters = {}\n"
      "variables = {'x'}\n"
      "function f(x)\n"
      "  error('bad state ' .. x)\n"
      "end\n");
  ASSERT_TRUE(m);
  const double x = 1.5;
  double out = 0;
  const int height = stack_height(m.get());
  EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_E_LUA_RUNTIME);
  EXPECT_STREQ(m->error_message, "7: bad state 1.5");
  EXPECT_EQ(stack_height(m.get()), height);
}

// A script loads without g and Jg; their absence is reported only when they are evaluated.
TEST(Eval, MissingFunctionIsRuntimeError)
{
  Model m = load_ok(with_info("parameters = {} variables = {'x'} function f(x) return x end\n"));
  ASSERT_TRUE(m);
  const double x = 1;
  double out[1] = {0};
  const int height = stack_height(m.get());
  // (tarn_model_Jf of a model without Jf gives the automatic Jacobian)
  for (Eval eval : {tarn_model_g, tarn_model_Jg}) {
    // A failure overwrites the message, but the text expected is the same in both passes. Clearing
    // it first shows that the second pass wrote its own.
    m->error_message[0] = '\0';
    EXPECT_EQ(eval(m.get(), nullptr, &x, out), TARN_E_LUA_RUNTIME);
    // raised outside the script: no chunk name to drop
    EXPECT_STREQ(m->error_message, "attempt to call a nil value");
    EXPECT_EQ(stack_height(m.get()), height);
  }
}

TEST(Eval, SuccessKeepsEarlierMessage)
{
  Model m = load_ok(with_info(
      "parameters = {} variables = {'x'}\n"
      "function f(x) if x < 0 then error('negative state') end return x end\n"));
  ASSERT_TRUE(m);
  double x = -1, out = 0;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_E_LUA_RUNTIME);
  ASSERT_STREQ(m->error_message, "5: negative state");
  x = 2;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 2);
  EXPECT_STREQ(m->error_message, "5: negative state");
}

TEST(Eval, ErrorValueToMessage)
{
  // 1023 is the longest message that is kept. One more character is cut off, as the rows ending in
  // 'Z' show.
  const std::string long_tail(1023, 'y');
  struct Case {
    const char *value;
    std::string message;
  };
  // The chunk name is removed before the text is cut to length, so 1023 characters after the
  // prefix survive whole. Only the exact prefix with an empty name is removed: the one naming x
  // stays. A number is turned into text, while a table, boolean or nil is described by its type.
  const std::vector<Case> cases = {
    {"'short'", "short"},
    {"'123456789012'", "123456789012"},
    // only the script's chunk name is dropped from the front
    {"'123456789012X'", "123456789012X"},
    {"'[string \"\"]:X'", "X"},
    {"'[string \"\"]:'", ""},
    {"'[string \"x\"]:X'", "[string \"x\"]:X"},
    {"'[string \"\"]:' .. string.rep('y', 1023)", long_tail},
    {"'[string \"\"]:' .. string.rep('y', 1023) .. 'Z'", long_tail},
    {"string.rep('y', 1023) .. 'Z'", long_tail},
    {"42", "42"},
    {"{}", "(error object is a table value)"},
    {"true", "(error object is a boolean value)"},
    {"nil", "(error object is a nil value)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // level 0: the value exactly as given, with no position in front
    Model m = load_ok(with_info(std::string("parameters = {} variables = {'x'}\n") +
                                "function f(x) error(" + c.value + ", 0) end\n"));
    ASSERT_TRUE(m);
    const double x = 0;
    double out = 0;
    EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, &out), TARN_E_LUA_RUNTIME);
    EXPECT_EQ(std::string(m->error_message), c.message);
  }
}

// No reference to f may be kept between calls, since a script can redefine it while running, as g
// does here.
TEST(Eval, FunctionIsLookedUpOnEveryCall)
{
  Model m = load_ok(with_info(
      "parameters = {'k'} variables = {'x'}\n"
      "total = 0\n"
      "function f(k, x) total = total + x; return total end\n"
      "function g(k, x) f = function(k, x) return k * x end; return 0 end\n"));
  ASSERT_TRUE(m);
  const double k = 10;
  double out = 0;
  for (double x : {1.0, 2.0, 3.0}) {
    ASSERT_EQ(tarn_model_f(m.get(), &k, &x, &out), TARN_OK);
  }
  EXPECT_EQ(out, 6); // globals persist from call to call
  const double x = 4;
  ASSERT_EQ(tarn_model_g(m.get(), &k, &x, &out), TARN_OK);
  ASSERT_EQ(tarn_model_f(m.get(), &k, &x, &out), TARN_OK);
  // The new f gives 10 * 4 = 40; the old one would have given the running total 6 + 4 = 10.
  EXPECT_EQ(out, 40);
}

TEST(Eval, ManyParametersAndVariables)
{
  // 210 arguments: more than Lua allows as named locals, so varargs.
  Model m = load_ok(with_info(R"(
parameters = {}
for i = 1, 150 do parameters[i] = 'p' .. i end
variables = {}
for i = 1, 60 do variables[i] = 'x' .. i end
function f(...)
  local a, r = {...}, {}
  for i = 1, 60 do r[i] = a[i] * a[150 + i] + a[150] end
  return unpack(r)
end
function Jf(...)
  local a, J = {...}, {}
  for r = 1, 60 do
    for c = 1, 60 do J[(r - 1) * 60 + c] = r * 100 + c + a[150 + c] end
  end
  return unpack(J)
end
)"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->par_len, 150);
  ASSERT_EQ(m->var_len, 60);
  EXPECT_STREQ(m->par_names[149], "p150");
  EXPECT_STREQ(m->var_names[59], "x60");
  // Parameter i holds its own 1-based index, so a[150] is 150. The states are multiples of 0.25,
  // exact in binary, which allows == in the checks below.
  std::vector<double> par(150), var(60);
  for (int i = 0; i < 150; ++i)
    par[i] = i + 1;
  for (int i = 0; i < 60; ++i)
    var[i] = 0.25 * (i + 1);
  std::vector<double> out(60), jac(3600);
  ASSERT_EQ(tarn_model_f(m.get(), par.data(), var.data(), out.data()), TARN_OK);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(out[i], (i + 1) * var[i] + 150) << i;
  ASSERT_EQ(tarn_model_Jf(m.get(), par.data(), var.data(), jac.data()), TARN_OK);
  // In 1-based terms entry (r, c) is 100 r + 1.25 c, for example 102.5 in row 1, column 2. As 1.25
  // c is at most 75, no two entries are equal and a misplaced one cannot pass.
  for (int r = 0; r < 60; ++r)
    for (int c = 0; c < 60; ++c)
      ASSERT_EQ(jac[r * 60 + c], (r + 1) * 100 + (c + 1) + var[c]) << r << "," << c;
}

// One case has too many results and the other too many arguments. Both models must still load;
// only the evaluation fails, with the stack height restored and the output untouched.
TEST(Eval, StackTooSmallFailsCleanly)
{
  struct Case {
    int npar, nvar;
    const char *which;
    Eval eval;
    size_t nout;
  };
  // Jf of 100 variables: 10000 results; f of 8000 parameters: 8001 arguments.
  // Both are past the 8000 slots the C API may hold.
  const Case cases[] = {
    {0, 100, "Jf", tarn_model_Jf, 100 * 100},
    {8000, 1, "f", tarn_model_f, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.which);
    const std::string script = with_info(
        "parameters = {} for i = 1, " + std::to_string(c.npar) + " do parameters[i] = 'p' .. i end\n"
        "variables = {} for i = 1, " + std::to_string(c.nvar) + " do variables[i] = 'x' .. i end\n"
        "function f(...) return ... end\n"
        "function Jf(...) local J = {} for i = 1, 10000 do J[i] = 0 end return unpack(J) end\n");
    Model m = load_ok(script);
    ASSERT_TRUE(m);
    std::vector<double> par(c.npar, 0), var(c.nvar, 1), out(c.nout, -1);
    const int height = stack_height(m.get());
    EXPECT_EQ(c.eval(m.get(), par.data(), var.data(), out.data()), TARN_E_LUA_RUNTIME);
    // rfind with position 0 tests only whether the message starts with this text, leaving the rest
    // of it open.
    EXPECT_EQ(std::string(m->error_message).rfind("stack overflow", 0), 0u) << m->error_message;
    EXPECT_EQ(stack_height(m.get()), height);
    EXPECT_EQ(out, std::vector<double>(c.nout, -1));
  }
  // f of 100 variables is well inside the limit
  Model m = load_ok(with_info(
      "parameters = {} variables = {} for i = 1, 100 do variables[i] = 'x' .. i end\n"
      "function f(...) return ... end\n"));
  ASSERT_TRUE(m);
  std::vector<double> var(100), out(100);
  for (int i = 0; i < 100; ++i)
    var[i] = i;
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, var.data(), out.data()), TARN_OK);
  EXPECT_EQ(out, var);
}

} // namespace
