// Errors of the engine shown at the user's own files and lines: the parse
// check after a failed run, on each engine, and what a run that succeeds
// costs (nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/recorded_run.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class ErrorPlace : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  }

  ProcessOptions options(const std::vector<std::string>& env = {}) {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=lib",
                  "WENDLE_EXPANDED", "WENDLE_LINE_MAP"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  ProcessResult wendle(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), wendle_exe());
    ProcessResult result = process_run(args, options(env));
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  // Runs argv with its standard error on its standard output, so that the
  // order of the two shows.
  ProcessResult merged(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
    ProcessResult result = process_run(argv, options());
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  // The expanded program's name holds a blank and colons, as a user's
  // TMPDIR may.
  std::string tmp = dir / "tmp dir: x";
};

struct ErrorCase {
  const char* label;
  std::map<std::string, std::string> files;  // under the scratch directory
  std::vector<std::string> args;
  const char* place;  // what the first rewritten line begins with
};

const std::string str_lib = "function s1(a) { return a }\n";

const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> cases = {
      {"unexpected token",
       {{"lib/str.awk", str_lib},
        {"lib/num.awk", "# numbers\nfunction n1(a) {\n  return a +* 2\n}\n"},
        {"main.awk", "@include str.awk\n@include num.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/num.awk:3: "},
      {"unterminated string",
       {{"lib/str.awk", str_lib},
        {"lib/quote.awk", "function q(a) {\n  a = \"abc\n  return a\n}\n"},
        {"main.awk", "@include str.awk\n@include quote.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/quote.awk:2: "},
      {"unterminated regular expression",
       {{"lib/str.awk", str_lib},
        {"lib/re.awk", "function r(a) {\n  if (a ~ /abc) return 1\n  return 0\n}\n"},
        {"main.awk", "@include str.awk\n@include re.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/re.awk:2: "},
      {"function defined in two files",
       {{"lib/str.awk", str_lib},
        {"lib/f1.awk", "function f(a) { return a }\n"},
        {"lib/f2.awk", "# second\nfunction f(b) { return b }\n"},
        {"main.awk", "@include f1.awk\n@include str.awk\n@include f2.awk\nBEGIN { print f(1) }\n"}},
       {"-f", "./main.awk"},
       "lib/f2.awk:2: "},
      {"missing brace at the end of an included file",
       {{"lib/open.awk", "function g() {\n  return 1\n"},
        {"main.awk", "BEGIN { print 1 }\n@include open.awk\n"}},
       {"-f", "./main.awk"},
       "lib/open.awk:2: "},
      {"error on the last line of an included file",
       {{"lib/last.awk", "function h() { return 1 }\nBEGIN { x = ( }\n"},
        {"main.awk", "@include last.awk\nBEGIN { print 1 }\nEND { print 2 }\n"}},
       {"-f", "./main.awk"},
       "lib/last.awk:2: "},
      {"error three levels down",
       {{"lib/a1.awk", "@include a2.awk\nfunction a1() { return 1 }\n"},
        {"lib/a2.awk", "function a2() { return 2 }\n@include a3.awk\n"},
        {"lib/a3.awk", "function a3() {\n  return 3 +* 1\n}\n"},
        {"main.awk", "@include a1.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/a3.awk:2: "},
      {"error in source text",
       {},
       {"--source", "BEGIN { x = 1 }", "--source", "BEGIN { y = 1 +* 2 }"},
       "command line:2: "},
      {"error in the program operand", {}, {"BEGIN {\n  x = 1 +* 2\n}", "data"}, "command line:2: "},
      {"file name with a blank and a colon",
       {{"lib/my: lib.awk", "function c1() {\n  return 1 +* 1\n}\n"},
        {"main.awk", "@include \"my: lib.awk\"\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/my: lib.awk:2: "},
  };
  return cases;
}

// The engine's own lines come first, untouched; below them one line per
// message that placed itself in the expanded program, at the user's file
// and line, and none that names a temporary file.
TEST_P(ErrorPlace, ParseErrorsPointAtTheUsersFiles) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, text] : c.files) file_write(dir / name, text);
    // Expanded even where nothing is to expand: the place is what is tested.
    ProcessResult result = wendle(c.args, {two_run_handoff()});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");

    // The engine's lines name the expanded program or, as context, begin
    // with a blank or a tab.
    std::vector<std::string> lines = lines_of(result.err);
    const std::string expanded = handoff_by_name() ? tmp + "/wendle" : "/dev/fd/";
    auto from_engine = [&](const std::string& line) {
      return line.find(expanded) != std::string::npos || line[0] == ' ' || line[0] == '\t';
    };
    size_t placed_by_engine = 0;
    for (const std::string& line : lines)
      if (line.find(expanded) != std::string::npos && line[0] != '\t') ++placed_by_engine;
    ASSERT_GT(placed_by_engine, 0u) << result.err;
    ASSERT_GT(lines.size(), placed_by_engine) << result.err;
    size_t first = lines.size() - placed_by_engine;
    EXPECT_TRUE(from_engine(lines[first - 1])) << "more lines than messages:\n" << result.err;
    for (size_t i = first; i < lines.size(); ++i)
      EXPECT_FALSE(from_engine(lines[i])) << lines[i] << "\n" << result.err;
    EXPECT_TRUE(starts_with_text(lines[first], c.place)) << result.err;
  }
}

// The check after a failed run never runs any of the program: BEGIN, the
// main rule and END each append to a file, so a second run of any of them
// would show.
TEST_P(ErrorPlace, TheCheckNeverRunsTheProgram) {
  file_write(dir / "data", "one\ntwo\n");
  file_write(dir / "lib/end.awk", "END { print \"end\" >> \"end.out\" }\n");
  file_write(dir / "main.awk",
             "@include end.awk\n"
             "BEGIN { print \"begin\" >> \"begin.out\"; \"echo cmd >> cmd.out\" | getline x }\n"
             "{ print >> \"main.out\"; exit 3 }\n");
  ProcessResult result = wendle({"-f", "./main.awk", "data"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(file_read(dir / "begin.out"), "begin\n");
  EXPECT_EQ(file_read(dir / "cmd.out"), "cmd\n");
  EXPECT_EQ(file_read(dir / "main.out"), "one\n");
  EXPECT_EQ(file_read(dir / "end.out"), "end\n");
}

// A run that succeeds writes exactly what the engine writes when run on
// the program directly, its standard error and output in the same order.
TEST_P(ErrorPlace, ASuccessfulRunIsTheEngineAlone) {
  file_write(dir / "lib/say.awk", "function say(n) { print \"err \" n > \"/dev/stderr\"; print \"out \" n }\n");
  file_write(dir / "main.awk", "@include say.awk\nBEGIN { for (i = 1; i <= 2000; i++) say(i) }\n");
  file_write(dir / "expanded.awk",
             "function say(n) { print \"err \" n > \"/dev/stderr\"; print \"out \" n }\n"
             "BEGIN { for (i = 1; i <= 2000; i++) say(i) }\n");
  ProcessResult through = merged({wendle_exe(), "-f", "./main.awk"});
  ProcessResult direct = merged({engine, "-f", "expanded.awk"});
  EXPECT_EQ(through.status, 0);
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(through.out, direct.out);
}

// The program runs with the environment it was given: the expansion's own
// setting never reaches it, and a value of the user's comes through.
TEST_P(ErrorPlace, TheLineMapSettingStaysWithTheExpansion) {
  const std::string program =
      "BEGIN { print (\"WENDLE_LINE_MAP\" in ENVIRON) ? ENVIRON[\"WENDLE_LINE_MAP\"] : \"unset\" }";
  EXPECT_EQ(wendle({program}).out, "unset\n");
  EXPECT_EQ(wendle({program}, {"WENDLE_LINE_MAP=mine"}).out, "mine\n");
}

// WENDLE_EXPANDED keeps the expanded program and its line map, for errors
// at run time, whose lines count the expanded program; the run is the same.
TEST_P(ErrorPlace, KeepsTheExpandedProgramAndItsMap) {
  file_write(dir / "lib/two.awk", "function two() {\n  return 2\n}\n");
  file_write(dir / "main.awk", "# main\n@include two.awk\nBEGIN { print two() }\n");
  ProcessResult result = wendle({"-f", "./main.awk"}, {"WENDLE_EXPANDED=" + (dir / "kept")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "2\n");
  EXPECT_EQ(file_read(dir / "kept.awk"), "# main\nfunction two() {\n  return 2\n}\nBEGIN { print two() }\n");
  EXPECT_EQ(file_read(dir / "kept.map"),
            "1\t1\tcommand line\n"
            "1\t1\t./main.awk\n"
            "2\t1\tlib/two.awk\n"
            "5\t3\t./main.awk\n"
            "6\t2\tcommand line\n");

  // A copy that cannot be made is an error, and nothing runs.
  result = wendle({"-f", "./main.awk"}, {"WENDLE_EXPANDED=" + (dir / "no/such/kept")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, wendle_exe() + ": Writing " + (dir / "no/such/kept.awk") +
                            ": No such file or directory\n");
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Engines, ErrorPlace, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// The check's exact call: the stopper first, then the very file the final
// run was given; no option or operand of the user's, and a pipe for its
// input. A run that succeeds is not followed by it.
TEST(ParseCheckCall, FollowsOnlyAFailedRun) {
  RecordedRun run;
  ProcessResult result = run.run({"-v", "x=1", "BEGIN { }", "data"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(run.calls().size(), 2u);

  RecordedRun failed;
  result = failed.run({"-v", "x=1", "BEGIN { }", "data"}, {"RECORD_STATUS=0,2,0"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "");
  std::vector<RecordedCall> calls = failed.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  const RecordedCall& check = calls[2];
  ASSERT_EQ(check.argv.size(), 5u);
  EXPECT_EQ(check.argv[0], "dorv");
  EXPECT_EQ(check.argv[1], "-f");
  EXPECT_TRUE(starts_with_text(check.argv[2], handoff_by_name() ? failed.tmp + "/" : "/dev/fd/"))
      << check.argv[2];
  EXPECT_EQ(check.files[2], file_read(source_dir() + "/handoff/parse_stopper.awk"));
  EXPECT_EQ(check.argv[3], "-f");
  EXPECT_EQ(check.argv[4], items[1]);
  ASSERT_GE(check.fd_targets.size(), 1u);
  EXPECT_TRUE(starts_with_text(check.fd_targets[0], "pipe:")) << check.fd_targets[0];
  EXPECT_EQ(failed.leftovers(), std::vector<std::string>{});
}

// An ending signal during the check ends it too, and wendle's files go.
TEST(ParseCheckCall, EndsWithWendle) {
  RecordedRun run;
  StartedProcess wendle = run.start({"BEGIN { }"}, {"RECORD_STATUS=0,2", "RECORD_SLEEP=0,0,50"});
  int check = run.wait_ready(3);
  ASSERT_GT(check, 0);
  ASSERT_EQ(kill(wendle.pid, SIGTERM), 0);
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_FALSE(kill(check, 0) == 0 || errno != ESRCH) << "the check was left running";
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

}  // namespace
