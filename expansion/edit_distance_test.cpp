#include "expansion/edit_distance.h"

#include <gtest/gtest.h>

namespace {

struct Pair {
  const char* a;
  const char* b;
  size_t distance;
};

TEST(EditDistance, CountsInsertionsDeletionsAndReplacements) {
  const Pair pairs[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"strings.awk", "strings.awk", 0},
      {"strngs.awk", "strings.awk", 1},     // one inserted
      {"strinngs.awk", "strings.awk", 1},   // one deleted
      {"strimgs.awk", "strings.awk", 1},    // one replaced
      {"sitrngs.awk", "strings.awk", 2},    // two bytes swapped cost two
      {"strings", "strings.awk", 4},        // the extension is four more
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},                  // not the replacements alone (4)
      {"Lib.awk", "lib.awk", 1},            // case counts
      {"a.awk", "b.awk", 1},
      {"\xc3\xa9.awk", "e.awk", 2},          // bytes, not characters
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.a) + " / " + pair.b);
    EXPECT_EQ(edit_distance(pair.a, pair.b), pair.distance);
    EXPECT_EQ(edit_distance(pair.b, pair.a), pair.distance);
  }
}

}  // namespace
