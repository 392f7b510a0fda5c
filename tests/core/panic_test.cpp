/* Lua errors outside any protected call: the model breaks, the process lives. */
#include <vector>

#include "support.h"

using rozuz_test::Model;
using rozuz_test::load;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

const char *const PLAIN = "parameters = {} variables = {'x'} function f(x) return 2 * x end\n";

// The first f removes itself; the next lookup of f goes to an __index that
// raises, and that lookup is the core's own, outside any pcall.
const char *const SELF_REMOVING = R"(
parameters = {}
variables = {'x'}
function f(x)
  f = nil
  return x
end
setmetatable(_G, {__index = function(t, k)
  if k == 'f' then error('no f') end
end})
)";

void expect_working(tarn_model *m)
{
  const double x = 3;
  double out = 0;
  ASSERT_EQ(tarn_model_f(m, nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 6);
}

TEST(Panic, DuringEvaluationBreaksOnlyThatModel)
{
  Model before = load_ok(with_info(PLAIN));
  Model m = load_ok(with_info(SELF_REMOVING));
  ASSERT_TRUE(before);
  ASSERT_TRUE(m);
  const double x = 1;
  double out[1] = {0}, work[3] = {0, 0, 0};
  ASSERT_EQ(tarn_model_f(m.get(), nullptr, &x, out), TARN_OK);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, out), TARN_E_INCONSISTENT_STATE);

  // Nothing touches the broken state again.
  EXPECT_EQ(tarn_model_f(m.get(), nullptr, &x, out), TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(tarn_model_g(m.get(), nullptr, &x, out), TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(tarn_model_Jf(m.get(), nullptr, &x, out), TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(tarn_model_Jg(m.get(), nullptr, &x, out), TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(tarn_model_NumJf(m.get(), nullptr, &x, out, work, work + 1, work + 2),
            TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(tarn_model_setGslRngSeed(m.get(), 1), TARN_E_INCONSISTENT_STATE);

  // Other models, older and newer, and a reload of the same text still work.
  expect_working(before.get());
  Model after = load_ok(with_info(PLAIN));
  ASSERT_TRUE(after);
  expect_working(after.get());
  Model clone(tarn_model_clone(m.get()));
  ASSERT_TRUE(clone);
  ASSERT_EQ(tarn_model_f(clone.get(), nullptr, &x, out), TARN_OK);
  EXPECT_EQ(out[0], 1);
  m.reset();
  expect_working(before.get());
}

TEST(Panic, DuringLoadGivesNoModel)
{
  Model before = load_ok(with_info(PLAIN));
  ASSERT_TRUE(before);
  // Every missing global raises, and the core's lookup of `parameters` is
  // the first to miss.
  tarn_status st;
  Model m = load("setmetatable(_G, {__index = function(t, k) error('undefined ' .. k) end})\n", &st);
  EXPECT_EQ(st, TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(m, nullptr);
  // Here the model is complete and the lookup of the optional g raises.
  m = load(with_info(PLAIN) +
               "setmetatable(_G, {__index = function(t, k) error('undefined ' .. k) end})\n",
           &st);
  EXPECT_EQ(st, TARN_E_INCONSISTENT_STATE);
  EXPECT_EQ(m, nullptr);

  expect_working(before.get());
  Model after = load_ok(with_info(PLAIN));
  ASSERT_TRUE(after);
  expect_working(after.get());
}

} // namespace
