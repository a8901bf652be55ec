#include <gtest/gtest.h>

#include "dorv/dorv.h"

namespace {

using Words = std::vector<std::string>;
constexpr size_t NONE = std::string::npos;

// Where the options end, which word is the program text and where the
// operands begin decide what stays on the command line; a word misplaced
// would be run as a program or lost from ARGV.
TEST(DorvCommandLine, FindsTheOptionsTheProgramTextAndTheOperands) {
  struct Case {
    Words arguments;
    size_t options_end, program_text, operands;
  };
  const Case cases[] = {
      {{"-f", "p", "--", "a", "b"}, 2, NONE, 3},
      {{"-fp", "a"}, 1, NONE, 1},
      {{"-f", "p", "-vx=1", "-F", ":", "a"}, 5, NONE, 5},
      {{"-v", "--", "-F", "-f", "BEGIN {}", "a"}, 4, 4, 5},  // values that look like options
      {{"-vx=1", "--", "-f", "a"}, 1, 2, 3},                  // after "--" it is the program text
      {{"BEGIN {}", "-f", "a"}, 0, 0, 1},
      {{"-f", "p", "-", "a"}, 2, NONE, 2},                    // "-" is standard input
      {{"-x", "a"}, 0, 0, 1},                                 // an unknown letter ends the options
      {{"-W", "file", "p", "a"}, 3, NONE, 3},
      {{"-Wfile=p", "--posix", "a"}, 2, NONE, 2},
      {{"--source=BEGIN {}", "a"}, 1, NONE, 1},
      {{"--source", "BEGIN {}", "a"}, 2, NONE, 2},
      {{"-W", "version", "BEGIN {}", "a"}, 2, 2, 3},
      {{"-f", "p"}, 2, NONE, 2},
      {{"-f", "p", "--"}, 2, NONE, 3},
      {{}, 0, NONE, 0},
  };
  for (const Case& c : cases) {
    CommandLine line = dorv_command_line(c.arguments);
    std::string shown;
    for (const std::string& word : c.arguments) shown += "[" + word + "]";
    EXPECT_EQ(line.options_end, c.options_end) << shown;
    EXPECT_EQ(line.program_text, c.program_text) << shown;
    EXPECT_EQ(line.operands, c.operands) << shown;
  }
}

}  // namespace
