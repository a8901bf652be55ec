#include "placement/parse_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lines 1-2 of the program are the program text's, 3-5 lib/x.awk's.
const LineMap map = {{{1, 1, "command line"}, {3, 1, "lib/x.awk"}}, 5};
const std::string expanded = "/tmp/a b: c/wendleAB12cd";
const std::vector<CheckFile> joined = {{expanded, 1, 5}};

struct Case {
  const char* engine;
  std::string line;
  std::string expected;  // "" for a line that gives no message
};

// Each line of the cases on its own, with the message above it, as the
// engine writes them.
void expect_rewritten(const std::vector<Case>& cases,
                      const std::vector<CheckFile>& files = joined) {
  std::string errors;
  for (size_t i = 0; i < cases.size(); ++i) {
    errors += cases[i].line + "\n";
    std::vector<CheckMessage> messages = parse_check_messages(errors, files, cases[i].engine);
    std::vector<CheckMessage> before =
        parse_check_messages(errors.substr(0, errors.size() - cases[i].line.size() - 1), files,
                             cases[i].engine);
    std::string got;
    if (messages.size() > before.size()) got = parse_check_placed(map, messages.back());
    EXPECT_EQ(got, cases[i].expected) << cases[i].line;
  }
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
      // A count that lost more lines than it had.
      {"original-awk", "original-awk: syntax error at source line -1 source file " + expanded,
       "command line:1: syntax error"},
  });
}

// original-awk may give the place on a line of its own, below the message.
TEST(ParseCheck, APlaceAloneTakesTheMessageAbove) {
  expect_rewritten({
      {"original-awk", "original-awk: non-terminated string ab... at source line 3 source file " + expanded,
       "lib/x.awk:1: non-terminated string ab..."},
      {"original-awk", "original-awk: giving up", ""},
      {"original-awk", " source line number 4 source file " + expanded, "lib/x.awk:2: giving up"},
  });
}

TEST(ParseCheck, OtherLinesAreLeftAlone) {
  expect_rewritten({
      // No file or line: this form carries none.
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

// A message with a line but no file belongs to the one file of a joined
// check; with several files it cannot be told.
TEST(ParseCheck, AMessageWithoutAFileIsPlacedInTheOnlyFile) {
  expect_rewritten({
      {"mawk", "mawk: 3: unexpected character '`'", "lib/x.awk:1: unexpected character '`'"},
      {"/usr/bin/mawk", "mawk: 4: unexpected character 0xef", "lib/x.awk:2: unexpected character 0xef"},
  });
  std::vector<CheckMessage> messages = parse_check_messages(
      "mawk: 3: unexpected character '@'\n", {{"/dev/fd/3", 1, 2}, {"/dev/fd/4", 3, 3}}, "mawk");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].line, 0);
  EXPECT_FALSE(messages[0].named);
  EXPECT_EQ(parse_check_placed(map, messages[0]), "");
}

// The program in several files: each file's count starts again, names that
// begin like each other are told apart, and a place past the end of a file
// that is not the last is marked.
TEST(ParseCheck, SplitFilesCountTheirOwnLines) {
  const std::vector<CheckFile> split = {{"/dev/fd/1", 1, 2}, {"/dev/fd/12", 3, 3}};
  expect_rewritten({
      {"mawk", "mawk: /dev/fd/12: line 2: syntax error at or near =", "lib/x.awk:2: syntax error at or near ="},
      {"mawk", "mawk: /dev/fd/1: line 2: syntax error at or near =", "command line:2: syntax error at or near ="},
      {"awk", "awk: /dev/fd/12:4: Unexpected token", "lib/x.awk:3: Unexpected token"},
  }, split);
  std::vector<CheckMessage> messages = parse_check_messages(
      "awk: /dev/fd/1:3: Unexpected token\nawk: /dev/fd/12:4: Unexpected end\n", split, "awk");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].past_the_end);
  EXPECT_FALSE(messages[1].past_the_end);
  // Which file and the number it gave, for a place at a file's boundary.
  EXPECT_EQ(messages[0].file, 0);
  EXPECT_EQ(messages[0].number, 3);
  EXPECT_EQ(messages[1].file, 1);
  EXPECT_EQ(messages[1].number, 4);
  messages = parse_check_messages("mawk: 3: unexpected character '@'\n", split, "mawk");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].file, -1);
}

// A name holding a newline (a TMPDIR that holds one) is still matched
// whole; the message's own lines are not taken for more messages.
TEST(ParseCheck, NamesMayHoldNewlines) {
  const std::string odd = "/tmp/a\nline 2: x/wendleAB12cd";
  std::vector<CheckMessage> messages = parse_check_messages(
      "mawk: " + odd + ": line 4: syntax error at or near }\n"
      "awk: " + odd + ":3: Unexpected token\n",
      {{odd, 1, 5}}, "mawk");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(parse_check_placed(map, messages[0]), "lib/x.awk:2: syntax error at or near }");
  EXPECT_EQ(parse_check_placed(map, messages[1]), "lib/x.awk:1: Unexpected token");
}

// A piece of comments and blank lines alone holds no code; any other
// character first on a line, a blank before it or not, is code.
TEST(ParseCheck, APieceOfCommentsHoldsNoCode) {
  struct Case {
    std::string text;
    bool code;
  };
  const Case cases[] = {
      {"", false},
      {"# only a comment\n", false},
      {"# one\n\n  \t# two\n\t\n", false},
      {"# no final newline", false},
      {"   ", false},
      {"x", true},
      {"# one\n  BEGIN { }\n", true},
      {"# one\n}", true},
      {"\t;\n", true},
      {"\r\n", true},  // not a blank to every engine
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_check_holds_code(c.text), c.code) << "\"" << c.text << "\"";
}

}  // namespace
