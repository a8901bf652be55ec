#include "expansion/expander.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

void append(void* context, const char* data, size_t size) {
  static_cast<std::string*>(context)->append(data, size);
}

struct Expanded {
  std::string program;
  ExpanderResult result;
};

Expanded expand(const std::string& text, const std::vector<std::string>& dirs) {
  Expanded out;
  out.result = expander_run(text, dirs, {append, &out.program});
  return out;
}

// The message lines and names of the records, in order, one text.
std::string records(const ExpanderResult& result) {
  std::string out;
  for (const ExpansionEvent& event : result.events) {
    out += event.type;
    for (const std::string& field : event.fields) out += "|" + field;
    out += "\n";
  }
  return out;
}

TEST(ExpanderKey, TwoSpellingsAreOneFile) {
  EXPECT_EQ(expander_file_key("lib/a.awk"), "lib/a.awk");
  EXPECT_EQ(expander_file_key("./lib//./a.awk"), "lib/a.awk");
  EXPECT_EQ(expander_file_key(".//./lib/a.awk"), "lib/a.awk");
  EXPECT_EQ(expander_file_key("/x/../a.awk"), "/x/../a.awk");
}

// How a line is read: whether it is a directive, its name, and what is
// wrong with it.
TEST(Expander, DirectiveForms) {
  ScratchDir dir;
  file_write(dir / "a.awk", "A\n");
  file_write(dir / "my lib.awk", "M\n");
  const std::vector<std::string> dirs = {dir.path};
  const struct {
    std::string line;
    std::string program;
    std::string messages;
  } rows[] = {
      {"@include a.awk\n", "A\n", ""},
      {"@include a.awk", "A\n", ""},
      {" \t@INCLUDE a.awk\r\n", "A\n", ""},
      {"@include \"my lib.awk\"; # lib\n", "M\n", ""},
      {"@include a.awk;\n", "A\n", ""},
      {"@include a.awk ; BEGIN { x }\n", "A\n",
       "S|wendle:command line:1: text after the included name: BEGIN { x }\n"},
      {"@include\n", "", "S|wendle:command line:1: the file name is empty\n"},
      {"@include # only a comment\n", "", "S|wendle:command line:1: the file name is empty\n"},
      {"@included a.awk\n", "@included a.awk\n", ""},
      {"x @include a.awk\n", "x @include a.awk\n", ""},
      {"@include /dev/stdout\n", "",
       "S|wendle:command line:1: cannot include /dev/stdout: it is the expansion's own output\n"},
  };
  for (const auto& row : rows) {
    Expanded got = expand(row.line, dirs);
    EXPECT_EQ(got.program, row.program) << row.line;
    std::string messages;
    for (const ExpansionEvent& event : got.result.events)
      if (event.type == 'S') messages += "S|" + event.fields[0] + "\n";
    EXPECT_EQ(messages, row.messages) << row.line;
    EXPECT_EQ(got.result.failed, !row.messages.empty()) << row.line;
  }
}

// Bytes pass through exactly, a last line gets its newline, and the map
// has a run for every stretch of copied lines.
TEST(Expander, BytesAndLineMap) {
  ScratchDir dir;
  static const char bytes[] = "nul\0byte \xff\xfe\r\n";
  const std::string odd = std::string(bytes, sizeof bytes - 1) + "no newline";
  file_write(dir / "odd.awk", odd);
  file_write(dir / "empty.awk", "");
  Expanded got = expand("a\n@include odd.awk\n@include empty.awk\nb\n@include odd.awk\nc", {dir.path});
  EXPECT_EQ(got.program, "a\n" + odd + "\nb\nc\n");
  const std::string odd_name = dir / "odd.awk";
  const std::string empty_name = dir / "empty.awk";
  EXPECT_EQ(got.result.map, "1\t1\tcommand line\n"
                            "2\t1\t" + odd_name + "\n"
                            "4\t3\tcommand line\n"
                            "4\t1\t" + empty_name + "\n"
                            "4\t4\tcommand line\n"
                            "5\t6\tcommand line\n");
  EXPECT_EQ(records(got.result), "O|command line|2|" + odd_name + "|r\nP\n"
                                 "O|command line|3|" + empty_name + "|r\nP\n"
                                 "S|odd.awk included in command line already included in command line\n");
  EXPECT_FALSE(got.result.failed);
}

// Every name that cannot be read is recorded, and the expansion goes on;
// a cycle is cut where it closes; a directory is refused, not read.
TEST(Expander, ProblemsAreAllRecorded) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  file_write(dir / "a.awk", "@include b.awk\nA\n");
  file_write(dir / "b.awk", "@include a.awk\n@include nothere.awk\nB\n");
  const std::string sub = dir / "sub";
  Expanded got = expand("@include a.awk\n@include " + sub + "\n@include sub\n", {dir.path});
  EXPECT_EQ(got.program, "B\nA\n");
  const std::string a = dir / "a.awk", b = dir / "b.awk";
  EXPECT_EQ(records(got.result), "O|command line|1|" + a + "|r\n"
                                 "O|" + a + "|1|" + b + "|r\n"
                                 "S|a.awk included in " + b + " already included in command line\n"
                                 "N|" + b + "|2|nothere.awk|3\n"
                                 "P\nP\n"
                                 "R|command line|2|" + sub + "\n"
                                 "N|command line|3|sub|1\n");
  EXPECT_EQ(got.result.known.refused.at(sub), "d");
  EXPECT_TRUE(got.result.failed);
}

}  // namespace
