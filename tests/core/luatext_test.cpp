/* The Lua templates of src/lua/: the expander, and every template, filled
 * as the generators fill it, compiles. */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua_sources.h"
#include "model/iterate.h"
#include "model/luatext.h"
#include "traj/luastep.h"
#include "traj/steppers.h"

namespace {

TEST(LuaTemplate, FillsTheNamedPlaceholdersAndLeavesAllElse)
{
  using tarn_detail::lua_fill;
  struct Case {
    const char *text, *want;
  };
  const Case cases[] = {
    {"local @A@ = @B@", "local x = 1, 2"},
    {"@A@@A@", "xx"},                        /* adjacent, repeated */
    {"@A@\n@B@", "x\n1, 2"},                 /* across lines */
    {"f(@C@)", "f(@C@)"},                    /* no value: kept, so it cannot compile */
    {"s:gsub('@(%b())', g) @ @@ a@b", "s:gsub('@(%b())', g) @ @@ a@b"}, /* not placeholders */
    {"@a@ @A", "@a@ @A"},                    /* lower case, unclosed */
    {"@@A@", "@x"},                          /* a lone @ before one */
    {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lua_fill(c.text, {{"A", "x"}, {"B", "1, 2"}}), c.want) << c.text;
  /* a value is not expanded again */
  EXPECT_EQ(lua_fill("@A@", {{"A", "@B@"}, {"B", "no"}}), "@B@");
}

void expect_compiles(const std::string &src, const std::string &what)
{
  lua_State *L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  const int rc = luaL_loadbuffer(L, src.data(), src.size(), "=template");
  EXPECT_EQ(rc, 0) << what << ": " << (rc ? lua_tostring(L, -1) : "") << "\n" << src;
  lua_close(L);
}

TEST(LuaTemplate, EveryTemplateCompilesAsItIsFilled)
{
  expect_compiles(tarn_lua::autodiff_kit, "autodiff_kit");
  expect_compiles(tarn_lua::iterate_kit, "iterate_kit");
  expect_compiles(tarn_lua::rng_draws, "rng_draws");
  /* no parameters or variables, one of each, several */
  const int sizes[][2] = {{0, 0}, {0, 1}, {1, 0}, {3, 2}};
  for (const auto &s : sizes)
    expect_compiles(tarn_detail::iterate_driver_source(s[0], s[1]),
                    "iterate_driver " + std::to_string(s[0]) + " " + std::to_string(s[1]));
  int methods = 0, with_variables = 0;
  for (const auto &s : sizes)
    with_variables += s[1] > 0;
  for (const tarn_traj_stepper &st : tarn_traj_steppers)
    for (const auto &s : sizes) {
      if (s[1] == 0)
        continue;
      const std::string src = tarn_detail::lua_stepper_source(st.name, s[0], s[1]);
      if (src.empty())
        continue;
      ++methods;
      expect_compiles(src, std::string(st.name) + " " + std::to_string(s[0]) + " " +
                               std::to_string(s[1]));
    }
  /* every explicit stepper has its Lua method */
  int explicit_steppers = 0;
  for (const tarn_traj_stepper &st : tarn_traj_steppers)
    explicit_steppers += !st.implicit;
  EXPECT_EQ(methods, explicit_steppers * with_variables);
  /* the clocked chunks of forced models */
  for (const char *name : {"rk2", "rk4"})
    for (const auto &s : sizes)
      if (s[1] > 0) {
        const std::string src = tarn_detail::lua_stepper_source(name, s[0], s[1], true);
        ASSERT_FALSE(src.empty()) << name;
        EXPECT_NE(src.find("T0, K0"), std::string::npos) << name;
        expect_compiles(src, std::string(name) + " forced " + std::to_string(s[0]) + " " +
                                 std::to_string(s[1]));
      }
}

} // namespace
