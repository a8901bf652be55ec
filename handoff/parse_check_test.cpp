/*
 * Feeds sample lines of engine error output to parse_check_rewrite and compares what comes back,
 * without starting an engine. Each table's rows go through in order and share the stored previous
 * message, so moving a row can change what a later one yields.
 */
#include "handoff/parse_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lines 1-2 of the program are the program text's, 3-5 lib/x.awk's.
const LineMap map = {{{1, 1, "command line"}, {3, 1, "lib/x.awk"}}, 5};
// The blank and the ": " inside the name would break a rewrite that split the line at either.
const std::string expanded = "/tmp/a b: c/wendleAB12cd";

struct Case {
  // Passed as the configured name; it is stripped from a message only where the line begins with
  // exactly this and ": ".
  const char* engine;
  std::string line;
  std::string expected;  // "" for a line left alone
};

std::vector<std::string> rewritten(const std::vector<Case>& cases) {
  std::vector<std::string> lines;
  std::string previous;
  for (const Case& c : cases)
    lines.push_back(parse_check_rewrite(c.line, expanded, c.engine, map, &previous));
  return lines;
}

void expect_rewritten(const std::vector<Case>& cases) {
  std::vector<std::string> lines = rewritten(cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << cases[i].line;
}

TEST(ParseCheck, EveryFormThatNamesTheFile) {
  expect_rewritten({
      {"mawk", "mawk: " + expanded + ": line 4: syntax error at or near }",
       "lib/x.awk:2: syntax error at or near }"},
      {"mawk", "mawk: " + expanded + ": line 2: runaway string constant \"a: b ...",
       "command line:2: runaway string constant \"a: b ..."},
      {"awk", "awk: " + expanded + ":3: Unexpected token", "lib/x.awk:1: Unexpected token"},
      {"original-awk", "original-awk: syntax error at source line 5 source file " + expanded,
       "lib/x.awk:3: syntax error"},
      {"original-awk",
       "original-awk: illegal statement at source line 4 in function f source file " + expanded,
       "lib/x.awk:2: illegal statement in function f"},
  });
}

TEST(ParseCheck, PastTheEndIsTheLastLine) {
  expect_rewritten({
      {"mawk", "mawk: " + expanded + ": line 7: missing } near end of file",
       "lib/x.awk:3: missing } near end of file"},
      {"/usr/bin/original-awk", "/usr/bin/original-awk: syntax error at source line 0 source file " + expanded,
       "lib/x.awk:3: syntax error"},
  });
}

// original-awk may give the place on a line of its own, below the message.
TEST(ParseCheck, APlaceAloneTakesTheMessageAbove) {
  // "giving up" yields nothing itself but replaces the stored message, so the bare place below it
  // no longer gets the string error.
  expect_rewritten({
      {"original-awk", "original-awk: non-terminated string ab... at source line 3 source file " + expanded,
       "lib/x.awk:1: non-terminated string ab..."},
      {"original-awk", "original-awk: giving up", ""},
      {"original-awk", " source line number 4 source file " + expanded, "lib/x.awk:2: giving up"},
  });
}

TEST(ParseCheck, OtherLinesAreLeftAlone) {
  // The quoted name fails to match because a quote mark, not ": ", stands before it.
  expect_rewritten({
      // No file: these forms carry none.
      {"mawk", "mawk: 3: unexpected character '`'", ""},
      {"awk", "awk: bad regex '(': Missing ')'", ""},
      // Context lines, even when they quote the file's name.
      {"original-awk", " context is", ""},
      {"original-awk", "\tx = \"" + expanded + ": line 3: \" >>> } <<<", ""},
      // Another file, whose name only begins or ends like the expanded one.
      {"mawk", "mawk: " + expanded + "x: line 3: syntax error", ""},
      {"mawk", "mawk: " + expanded.substr(1) + ": line 3: syntax error", ""},
      {"original-awk", "original-awk: syntax error at source line 3 source file " + expanded + "x", ""},
      {"awk", "awk: " + expanded + ":x3: Unexpected token", ""},
      {"mawk", "dorv: cannot find engine mawk: No such file or directory", ""},
  });
}

}  // namespace
