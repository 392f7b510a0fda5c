#include <gtest/gtest.h>

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // LuaJIT (x86-64) throws unprotected Lua errors through the C++ unwinder; gtest's catch(...) must not take them from the panic handler.
  GTEST_FLAG_SET(catch_exceptions, false);
  return RUN_ALL_TESTS();
}
