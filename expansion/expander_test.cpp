#include "expansion/expander.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Expanded expand(const std::string& text, const std::vector<std::string>& dirs,
                size_t read_size = expander_read_size) {
  Expanded out;
  out.result = expander_run(text, dirs, {append, &out.program}, read_size);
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

// Whatever a read returns, the result is the same: each text is expanded
// as the program text and as an included file, read a few bytes at a time
// so that every directive, carriage return and line end falls across the
// end of a read somewhere, and must give what one large read gives.
TEST(Expander, ReadsOfAnySizeGiveOneResult) {
  ScratchDir dir;
  file_write(dir / "a.awk", "A\n");
  file_write(dir / "b.awk", "B");
  const std::vector<std::string> dirs = {dir.path};
  const std::string nul(1, '\0');
  const struct {
    std::string text;
    std::string program;  // as the program text; "" when not checked here
  } rows[] = {
      {"x\n@include a.awk\ny\n", "x\nA\ny\n"},
      {"x\r\n@include a.awk\r\ny\r\n", "x\r\nA\ny\r\n"},
      {"@include\r\n@include b.awk\r", "B\n"},
      {"  \t@InClUdE \"a.awk\" ; # c\nlast line", "A\nlast line\n"},
      {"@includes a.awk\n@inc\n@\n   \n@include", "@includes a.awk\n@inc\n@\n   \n"},
      {"@include a.awk", "A\n"},
      {"text@include a.awk\n@include\ta.awk\n@include b.awk\n", "text@include a.awk\nA\nB\n"},
      {nul + "@include a.awk\n@include b.awk\n" + nul + "\n" + nul,
       nul + "@include a.awk\nB\n" + nul + "\n" + nul + "\n"},
      {"@include a.awk ; " + std::string(300, 'z') + "\n", "A\n"},
      {std::string(5000, ' ') + "@include b.awk\n" + std::string(5000, 'y') + "\n", ""},
      {"", ""},
  };
  int row_number = 0;
  for (const auto& row : rows) {
    std::string file = "t" + std::to_string(row_number++) + ".awk";
    file_write(dir / file, row.text);
    for (const std::string& text : {row.text, "@include " + file + "\n"}) {
      SCOPED_TRACE(testing::PrintToString(text));
      Expanded whole = expand(text, dirs);
      if (text == row.text && !row.program.empty()) {
        EXPECT_EQ(whole.program, row.program);
      }
      for (size_t size : {1, 2, 3, 5, 7, 8, 9, 13, 64}) {
        SCOPED_TRACE(size);
        Expanded pieces = expand(text, dirs, size);
        EXPECT_EQ(pieces.program, whole.program);
        EXPECT_EQ(pieces.result.map, whole.result.map);
        EXPECT_EQ(records(pieces.result), records(whole.result));
        EXPECT_EQ(pieces.result.failed, whole.result.failed);
      }
    }
  }
}

// A line of 10 MB goes through whole, and one that holds a directive's
// name with 10 MB after it is held whole to be told about.
TEST(Expander, LongLines) {
  ScratchDir dir;
  file_write(dir / "a.awk", "A\n");
  const std::string line(10 << 20, 'x');
  file_write(dir / "long.awk", "#" + line + "\n@include a.awk\n" + line);
  Expanded got = expand("@include long.awk\n", {dir.path});
  EXPECT_FALSE(got.result.failed);
  EXPECT_TRUE(got.program == "#" + line + "\nA\n" + line + "\n");

  file_write(dir / "after.awk", "@include a.awk " + line + "\nend\n");
  got = expand("@include after.awk\n", {dir.path});
  EXPECT_TRUE(got.program == "A\nend\n");
  ASSERT_EQ(got.result.events.size(), 5u);  // O, S, O, P, P
  EXPECT_TRUE(got.result.events[1].fields[0] ==
              "wendle:" + (dir / "after.awk") + ":1: text after the included name: " + line);
}

// A file that fails to be read after its start is refused at its
// directive, and nothing may run; one that fails at once is not begun.
TEST(Expander, AReadThatFailsIsRefused) {
  if (!path_exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  Expanded got = expand("@include /proc/self/mem\n", {});
  EXPECT_EQ(records(got.result), "R|command line|1|/proc/self/mem\n");
  EXPECT_EQ(got.result.known.refused.at("/proc/self/mem"), strerror(EIO));
  EXPECT_TRUE(got.result.failed);
}

// The standard input, failing after its first lines (a socket whose peer
// went with data unread), is told at its directive as not read.
TEST(Expander, AStandardInputThatFailsOnTheWayIsNotRead) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(write(ends[0], "one\ntwo\n", 8), 8);
  ASSERT_EQ(write(ends[1], "x", 1), 1);  // unread, so the close resets
  close(ends[0]);
  int saved = dup(0);
  ASSERT_EQ(dup2(ends[1], 0), 0);
  close(ends[1]);
  Expanded got = expand("@include -\nend\n", {}, 3);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(records(got.result), "O|command line|1|-|i\nP\nN|command line|1|-|1\n");
  EXPECT_TRUE(got.result.failed);
}

}  // namespace
