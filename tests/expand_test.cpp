// --expand: the program as the engine would be given it, on the standard
// output, with nothing run; one file that "awk -f" runs as wendle would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

class Expand : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tmp = dir / "tmp";
    for (const std::string& sub : {tmp, dir / "lib", dir / "lib/dir.awk"}) ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Nested, repeated and quoted includes, a file without its last
    // newline, and one with CRLF lines.
    file_write(dir / "lib/outer.awk", "@include \"in ner.awk\"\nfunction outer() { return \"outer \" inner() }\n");
    file_write(dir / "lib/in ner.awk", "function inner() { return \"inner\" }");
    file_write(dir / "lib/crlf.awk", "function crlf() {\r\n\treturn \"crlf\"\r\n}\r\n");
    file_write(dir / "main.awk", "@include outer.awk\n@include outer.awk\n"
                                 "BEGIN { print outer() }\n{ print NR \": \" $0 }\nEND { exit 3 }\n");
    file_write(dir / "cr.awk", "@include outer.awk\r\n@include crlf.awk\nBEGIN { print crlf() }\n");
    file_write(dir / "data.txt", "one\ntwo\n");
  }

  ProcessResult wendle(const Words& args, const Words& env = {}) {
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=lib", "WENDLE_EXPANDED"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.cwd = dir.path;
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  ProcessResult direct(const Words& args) {
    Words argv = {engine};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.cwd = dir.path;
    return process_run(argv, options);
  }

  std::string tmp;
  const Words handoffs = {"WENDLE_HANDOFF", "WENDLE_HANDOFF=files"};
};

// The printed program is the one a run hands the engine, byte for byte
// (WENDLE_EXPANDED keeps that), and the engine on it alone gives the run's
// output and status: busybox refuses a carriage return both ways.
TEST_P(Expand, AwkOnItsOutputGivesWhatWendleGives) {
  const std::string repeated = "outer.awk included in ./main.awk already included in ./main.awk\n";
  struct Program {
    const char* file;
    std::string err;  // what --expand says about it
    std::string out;  // what the run prints, where the engine takes it
    int status;
  };
  const Program programs[] = {
      {"./main.awk", repeated, "outer inner\n1: one\n2: two\n", 3},
      {"./cr.awk", "", "crlf\n", 0},
  };
  for (const std::string& handoff : handoffs) {
    for (const Program& program : programs) {
      SCOPED_TRACE(handoff + ", " + program.file);
      ProcessResult run = wendle({"-f", program.file, "data.txt"}, {handoff, "WENDLE_EXPANDED=" + dir / "kept"});
      ProcessResult expanded = wendle({"--expand", "-f", program.file}, {handoff});
      EXPECT_EQ(expanded.status, 0) << expanded.err;
      EXPECT_EQ(expanded.err, program.err);
      EXPECT_EQ(expanded.out, file_read(dir / "kept.awk"));
      file_write(dir / "one.awk", expanded.out);
      ProcessResult alone = direct({"-f", "one.awk", "data.txt"});
      EXPECT_EQ(alone.status, run.status) << alone.err;
      EXPECT_EQ(alone.out, run.out);
      if (GetParam() == "busybox" && std::string(program.file) == "./cr.awk") {
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out, "");
      } else {
        EXPECT_EQ(run.status, program.status) << run.err;
        EXPECT_EQ(run.out, program.out);
      }
    }
  }
  // Every piece of the program, in order, as the run joins them.
  ProcessResult expanded =
      wendle({"--source", "BEGIN { x = 1 }", "-f", "in ner.awk", "--expand", "-W", "exec", "./cr.awk"});
  EXPECT_EQ(expanded.status, 0) << expanded.err;
  EXPECT_EQ(expanded.out, "BEGIN { x = 1 }\nfunction inner() { return \"inner\" }\n"
                          "function outer() { return \"outer \" inner() }\n" +
                              file_read(dir / "lib/crlf.awk") + "BEGIN { print crlf() }\n");
  EXPECT_EQ(expanded.err, "in ner.awk included in lib/outer.awk already included in command line\n");
}

// A failed expansion says what a run says, with the run's status, and
// prints nothing of the program.
TEST_P(Expand, AFailedExpansionSaysWhatARunSays) {
  file_write(dir / "bad.awk", "BEGIN { }\n@include outr.awk\n@include ./lib/dir.awk\n@include outer.awk; x\n");
  const Words programs[] = {{"-f", "bad.awk"}, {"-f", "./bad.awk"}, {"--source", "@include 'in ner.awk'"}};
  for (const std::string& handoff : handoffs) {
    for (const Words& program : programs) {
      SCOPED_TRACE(handoff + ", " + program.back());
      ProcessResult run = wendle(program, {handoff});
      Words args = {"--expand"};
      args.insert(args.end(), program.begin(), program.end());
      ProcessResult expanded = wendle(args, {handoff});
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err, "");
      EXPECT_EQ(expanded.status, run.status);
      EXPECT_EQ(expanded.err, run.err);
      EXPECT_EQ(expanded.out, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Expand, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// What --expand takes and refuses, and where the program cannot go. No
// engine is needed, and none runs.
class ExpandAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    file_write(dir / "main.awk", "BEGIN { print \"main\" }\n");
  }

  ProcessResult wendle(const Words& args, const std::string& shell_redirection = "") {
    Words argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + shell_redirection, wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + dir / "no-such-engine", "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH",
                   "WENDLE_HANDOFF"};
    options.cwd = dir.path;
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  ScratchDir dir;
  std::string tmp = dir / "tmp";
};

TEST_F(ExpandAlone, TakesTheProgramOnly) {
  for (const Words& args : {Words{"--expand", "-f", "./main.awk"}, Words{"-f", "./main.awk", "-Wexpand"},
                            Words{"-W", "expand", "--", "BEGIN { print \"main\" }"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProcessResult result = wendle(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "BEGIN { print \"main\" }\n");
  }

  struct Refused {
    Words args;
    std::string word;  // the word named
  };
  const Refused refused[] = {
      {{"--expand", "-v", "x=1", "-f", "./main.awk"}, "-v"},
      {{"-F:", "--expand", "-f", "./main.awk"}, "-F"},
      {{"--expand", "-W", "lint", "-f", "./main.awk"}, "-W lint"},
      {{"--expand", "--posix", "-f", "./main.awk"}, "--posix"},
      {{"--expand", "-f", "./main.awk", "data.txt"}, "data.txt"},
      {{"--expand", "BEGIN { }", ""}, "''"},
      {{"--expand", "-W", "exec", "./main.awk", "-v"}, "-v"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult result = wendle(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, wendle_exe() + ": Not used by --expand: " + c.word + "\n" + wendle_exe() +
                              ": --expand prints the program only, from -f, --source, -W exec and the"
                              " program text\n");
  }
}

// A program that cannot be written whole is no success: a standard output
// that is closed (wendle would write into the /dev/null it holds there)
// or full.
TEST_F(ExpandAlone, AProgramThatCannotBePrintedFails) {
  const std::pair<const char*, const char*> outputs[] = {{">&-", "Bad file descriptor"},
                                                         {">/dev/full", "No space left on device"}};
  for (const auto& [redirection, reason] : outputs) {
    if (std::string(redirection) == ">/dev/full" && !path_exists("/dev/full")) continue;
    SCOPED_TRACE(redirection);
    ProcessResult result = wendle({"--expand", "-f", "./main.awk"}, redirection);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, wendle_exe() + ": Writing the standard output: " + reason + "\n");
  }
}

}  // namespace
