/*
 * Pins the numeric value of each status code and the text stored at that index of the message
 * table, and checks the three version numbers against 0.10.3.
 */
#include <cstring>

#include "support.h"

namespace {

TEST(Status, CodesIndexTheirMessages)
{
  struct Case {
    int code;
    int value;
    const char *message;
  };
  const Case cases[] = {
    {TARN_OK, 0, "normal operation"},
    {TARN_E_MEMORY, 1, "memory allocation"},
    {TARN_E_LUA_SYNTAX, 2, "lua syntax error"},
    {TARN_E_LUA_RUNTIME, 3, "lua runtime error"},
    {TARN_E_MALFORMED_MODEL, 4, "malformed model"},
    {TARN_E_INCONSISTENT_STATE, 5, "inconsistent state"},
    {TARN_E_ALGORITHM, 6, "algorithm failed"},
    {TARN_E_INTERRUPTED, 7, "interrupted by request"},
  };
  // Checked before the loop because the eight rows cover the whole table only while the count is
  // 8.
  ASSERT_EQ(TARN_N_STATUS, 8);
  for (const Case &c : cases) {
    EXPECT_EQ(c.code, c.value);
    EXPECT_STREQ(tarn_err_message[c.code], c.message) << "status " << c.value;
  }
}

TEST(Version, Is_0_10_3)
{
  EXPECT_EQ(tarn_version_major(), 0);
  EXPECT_EQ(tarn_version_minor(), 10);
  EXPECT_EQ(tarn_version_micro(), 3);
}

} // namespace
