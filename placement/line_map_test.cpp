#include "placement/line_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The map the expansion writes for a program text that includes a.awk at
// its line 2, which includes b.awk at its line 3, with a second directive
// on the program text's line 3 and its last line, 5, a directive too.
const char recorded[] =
    "1\t1\tcommand line\n"
    "2\t1\tlib/a.awk\n"
    "4\t1\tdir: x/b\tc.awk\n"
    "6\t4\tlib/a.awk\n"
    "8\t3\tcommand line\n"
    "8\t4\tcommand line\n"
    "9\t6\tcommand line\n";

TEST(LineMap, ParsesRecordsWithTabsAndColonsInNames) {
  std::vector<LineMapRun> runs = line_map_parse(std::string(recorded) + "junk\n12\tx\tf\n\n3\t4");
  ASSERT_EQ(runs.size(), 7u);
  EXPECT_EQ(runs[2].start, 4);
  EXPECT_EQ(runs[2].line, 1);
  EXPECT_EQ(runs[2].file, "dir: x/b\tc.awk");
  EXPECT_EQ(runs[6].file, "command line");
}

// A name's backslashes and newlines come escaped, every record one line.
TEST(LineMap, ParsesEscapedNames) {
  std::vector<LineMapRun> runs = line_map_parse(
      "1\t1\tli\\nb/e.awk\n2\t1\ta\\\\nb\\x\\\n3\t1\tend\\\n");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].file, "li\nb/e.awk");
  EXPECT_EQ(runs[1].file, "a\\nb\\x\\");
  EXPECT_EQ(runs[2].file, "end\\");
}

TEST(LineMap, FindsTheFileAndLine) {
  LineMap map = {line_map_parse(recorded), 8};
  struct Case {
    long number;
    const char* file;
    long line;
  };
  const Case cases[] = {
      {1, "command line", 1},
      {2, "lib/a.awk", 1},
      {3, "lib/a.awk", 2},
      {4, "dir: x/b\tc.awk", 1},
      {5, "dir: x/b\tc.awk", 2},
      {7, "lib/a.awk", 5},
      // An empty run shares its start with the next one.
      {8, "command line", 4},
      // Past the end, either way: the last line of the program.
      {9, "command line", 4},
      {1000, "command line", 4},
      {0, "command line", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::string file;
    long line = 0;
    ASSERT_TRUE(line_map_find(map, c.number, &file, &line));
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(line, c.line);
  }
}

TEST(LineMap, NothingToFindInAnEmptyProgramOrMap) {
  std::string file;
  long line = 0;
  EXPECT_FALSE(line_map_find(LineMap{line_map_parse(recorded), 0}, 1, &file, &line));
  EXPECT_FALSE(line_map_find(LineMap{{}, 5}, 1, &file, &line));
}

}  // namespace
