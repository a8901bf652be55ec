/*
 * Exercises the malloc-backed helpers at their edges: zero sizes, a null block, growth, copying
 * and exhaustion. Blocks go back through plain free, which fits because the helpers take them from
 * malloc and realloc. The exhaustion cases end the process, so they run as death tests in a child
 * and match both its exit status and its message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/support.h"

namespace {

TEST(Alloc, ZeroSizeIsServed) {
  char* block = static_cast<char*>(alloc_or_die(0));
  ASSERT_NE(block, nullptr);
  block[0] = 'a';  // one usable byte
  // A plain realloc to size 0 may free the block and return null, which would look like
  // exhaustion; the helper asks for 1 byte instead.
  block = static_cast<char*>(realloc_or_die(block, 0));
  ASSERT_NE(block, nullptr);
  block[0] = 'b';
  free(block);
}

TEST(Alloc, ReallocFromNoneAllocatesAndGrowingKeepsContent) {
  char* block = static_cast<char*>(realloc_or_die(nullptr, 4));
  ASSERT_NE(block, nullptr);
  memcpy(block, "abc", 4);
  block = static_cast<char*>(realloc_or_die(block, 1 << 20));
  EXPECT_STREQ(block, "abc");
  free(block);
  void* empty = realloc_or_die(nullptr, 0);
  EXPECT_NE(empty, nullptr);
  free(empty);
}

TEST(Alloc, StrdupCopies) {
  char text[] = "copy me";
  char* copy = strdup_or_die(text);
  text[0] = 'X';
  EXPECT_STREQ(copy, "copy me");
  free(copy);
  char* empty = strdup_or_die("");
  EXPECT_STREQ(empty, "");
  free(empty);
  std::string long_text(1 << 20, 'l');
  char* long_copy = strdup_or_die(long_text.c_str());
  EXPECT_EQ(std::string(long_copy), long_text);
  free(long_copy);
}

#if defined(__SANITIZE_ADDRESS__)
#define WENDLE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WENDLE_UNDER_ASAN 1
#endif
#endif

TEST(AllocDeathTest, ExhaustionIsFatal) {
#ifdef WENDLE_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer aborts on impossible sizes itself";
#else
  // Above half the address range, so malloc must refuse it; volatile keeps the compiler from
  // reasoning about the constant.
  volatile size_t impossible = SIZE_MAX - 64;
  EXPECT_EXIT(alloc_or_die(impossible), ::testing::ExitedWithCode(1), "^wendle: Memory exhausted\n$");
  // The failing realloc happens in the child, so this block is still the parent's to free.
  void* block = alloc_or_die(8);
  EXPECT_EXIT(realloc_or_die(block, impossible), ::testing::ExitedWithCode(1),
              "^wendle: Memory exhausted\n$");
  free(block);
  // A C++ allocation ends the same way once the driver has asked for it.
  EXPECT_EXIT(
      {
        alloc_handle_failed_new();
        static_cast<void>(::operator new(impossible));
      },
      ::testing::ExitedWithCode(1), "^wendle: Memory exhausted\n$");
#endif
}

}  // namespace
