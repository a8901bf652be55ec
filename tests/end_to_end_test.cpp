// wendle, dorv.exe and a real AWK engine together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

class EndToEnd : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mkdir_tmp();
  }

  void mkdir_tmp() {
    tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  }

  ProcessResult wendle(std::vector<std::string> args, std::vector<std::string> env = {},
                       const std::string& input = "") {
    args.insert(args.begin(), wendle_exe());
    return launch(args, env, input);
  }

  // wendle started by a shell that first runs setup.
  ProcessResult wendle_under_shell(const std::string& setup, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", setup + " exec \"$0\" \"$@\"", wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(argv, {}, "");
  }

  ProcessResult launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& input) {
    ProcessOptions options;
    options.input = input;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp,
                   "AWKPATH=" + dir.path + ":" + (dir / "lib")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.cwd = dir.path;
    ProcessResult result = process_run(args, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  ProcessResult direct(std::vector<std::string> args) {
    args.insert(args.begin(), engine);
    ProcessOptions options;
    options.cwd = dir.path;
    return process_run(args, options);
  }

  void lib(const std::string& name, const std::string& text) {
    mkdir((dir / "lib").c_str(), 0700);
    file_write(dir / ("lib/" + name), text);
  }

  std::string tmp;
};

TEST_P(EndToEnd, ShippedExample) {
  ProcessOptions options;
  options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=examples/lib"};
  options.cwd = source_dir();
  ProcessResult result = process_run(
      {wendle_exe(), "-f", "examples/wordfreq.awk", "examples/data.txt"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "the        5\n"
            "dog        3\n"
            "fox        3\n"
            "a          2\n"
            "brown      2\n");
}

TEST_P(EndToEnd, NestedIncludesAndExitStatus) {
  lib("outer.awk", "@include inner.awk\nfunction outer() { return \"outer+\" inner() }\n");
  lib("inner.awk", "function inner() { return \"inner\" }\n");
  file_write(dir / "main.awk",
             "@include outer.awk\n"
             "@include inner.awk\n"
             "BEGIN { print outer(); exit 3 }\n");
  ProcessResult result = wendle({"-f", "main.awk"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "outer+inner\n");
  EXPECT_EQ(result.err, "inner.awk included in " + (dir / "main.awk") + " already included in " +
                            (dir / "lib/outer.awk") + "\n");
}

TEST_P(EndToEnd, ProgramTextFilesAndSourceMix) {
  lib("greet.awk", "function greet(who) { return \"hello, \" who }\n");
  ProcessResult result = wendle({"--source", "@include greet.awk", "--source=BEGIN { print greet(\"you\") }"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "hello, you\n");

  // Without a program option the first operand is the program text.
  result = wendle({"BEGIN { printf \"%s|%s\\n\", ARGV[1], ARGV[2] }", "one", "two"});
  EXPECT_EQ(result.out, "one|two\n");
}

TEST_P(EndToEnd, OperandsAndAssignmentsArriveExactly) {
  file_write(dir / "show.awk",
             "BEGIN {\n"
             "  printf \"v=[%s] w=[%s] F=[%s]\\n\", v, w, FS\n"
             "  for (i = 1; i < ARGC; i++) printf \"%d=[%s]\\n\", i, ARGV[i]\n"
             "}\n");
  file_write(dir / "listed", "");
  std::vector<std::string> operands = {
      "two words", "tab\there", "new\nline", "\"quoted\"", "say \"hi\" now",
      "back\\slash", "ends in backslash\\", "C:\\My Dir\\", "", "@no-such-file",
      " lead and trail "};
  std::vector<std::string> options = {"-v", "v=a b \"c\" d", "-vw=escaped\\nline, tab\\t, back\\\\slash", "-F", ":"};
  std::vector<std::string> args = {"-f", "show.awk"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), operands.begin(), operands.end());

  ProcessResult through = wendle(args);
  ProcessResult expected = direct(args);
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.err, expected.err);
  EXPECT_EQ(through.out, expected.out);
  EXPECT_NE(through.out.find("10=[@no-such-file]"), std::string::npos) << through.out;
}

TEST_P(EndToEnd, ResponseFileOperandsAreNotExpandedTwice) {
  file_write(dir / "show.awk", "BEGIN { for (i = 1; i < ARGC; i++) printf \"[%s]\\n\", ARGV[i] }\n");
  file_write(dir / "inner", "should not appear\n");
  // The items of an @file given to wendle, one of them naming another file.
  file_write(dir / "args", "-f\nshow.awk\n--\n@inner\n\"two words\"\n");
  ProcessResult result = wendle({"@args"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "[@inner]\n[two words]\n");
}

TEST_P(EndToEnd, SyntaxErrorComesFromTheEngine) {
  file_write(dir / "bad.awk", "BEGIN { print ( }\n");
  ProcessResult through = wendle({"-f", "bad.awk"});
  ProcessResult expected = direct({"-f", "bad.awk"});
  EXPECT_NE(expected.status, 0);
  EXPECT_EQ(through.status, expected.status);
  EXPECT_NE(through.err, "");
  EXPECT_EQ(through.out, "");
}

TEST_P(EndToEnd, VersionAndHelp) {
  ProcessResult version = wendle({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err.rfind("wendle: C version 1.0\n", 0), 0u) << version.err;
  EXPECT_NE(version.out + version.err, "wendle: C version 1.0\n");  // dorv answered too

  ProcessResult help = wendle({"-W", "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("wendle"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("AWKPATH"), std::string::npos) << help.out;
}


// The search finds the right file with an AWKPATH of 2,000 entries, past a
// subdirectory whose name holds a newline, and from a deleted working
// directory; no message is written on the way.
TEST_P(EndToEnd, SearchFindsTheRightFile) {
  lib("pick.awk", "BEGIN { print \"wrong\" }\n");
  ASSERT_EQ(mkdir((dir / "nl").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "nl/x\npick.awk").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "nl/pick.awk\n").c_str(), 0700), 0);
  file_write(dir / "nl/pick.awk", "BEGIN { print \"right\" }\n");
  // Relative entries, from the working directory: at the length of the
  // build directory's path each, the variable alone could pass the
  // system's limit for one string.
  std::string awkpath;
  for (int i = 0; i < 2000; ++i) awkpath += "absent/" + std::to_string(i) + ":";
  awkpath += dir / "nl" + ":" + (dir / "lib");
  ProcessResult result = wendle({"-f", "pick.awk"}, {"AWKPATH=" + awkpath});
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "right\n");

  std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ProcessOptions options;
  options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp,
                 "AWKPATH=" + (dir / "nl") + "::" + (dir / "lib")};
  result = process_run({"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", gone,
                        wendle_exe(), "--source", "@include pick.awk"},
                       options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "right\n");
  EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
}

// One file under several spellings is included once, so its functions are
// defined once; a directive line with a CRLF end finds its file.
TEST_P(EndToEnd, TwoSpellingsAndCrlfDirectives) {
  lib("twice.awk", "function twice(x) { return 2 * x }\n");
  file_write(dir / "main.awk",
             "@include twice.awk\r\n@include ./lib/twice.awk\n@include lib//twice.awk\n"
             "BEGIN { print twice(2) }\n");
  ProcessResult result = wendle({"-f", "./main.awk"}, {"AWKPATH=lib/"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "4\n");
  EXPECT_EQ(result.err,
            "./lib/twice.awk included in ./main.awk already included in ./main.awk\n"
            "lib//twice.awk included in ./main.awk already included in ./main.awk\n");
}

// A name with "/" that names a directory cannot be known before the
// expansion reads it; each engine fails on it its own way, and wendle says
// so once, at its directive, the program not run.
TEST_P(EndToEnd, DirectoryNamedWithSlashFailsTheRun) {
  lib("f.awk", "function f() { return 1 }\n");
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  const Case cases[] = {
      {{"--source", "@include ./lib", "--source", "BEGIN { print \"ran\" }"}, "./lib"},
      {{"-f", "lib/", "--source", "BEGIN { print \"ran\" }"}, "lib/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = wendle(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "wendle:command line:1: cannot include " + c.name + ": it is a directory\n");
  }
}

// Every name that cannot be found is reported, wherever it is named, and
// wendle then ends with status 2 without running any of the program.
TEST_P(EndToEnd, MissingNamesStopTheRun) {
  lib("a.awk", "@include lib.awk\n@include b.awk\n@include ./c.awk\nBEGIN { a = 1 }\n");
  lib("lib.awk", "function f() { return 1 }\n");
  lib("empty.awk", "");
  file_write(dir / "main.awk", "@include a.awk\nBEGIN { print \"ran\" }\n");
  file_write(dir / "ok.awk", "@include lib.awk\n");
  const std::string ran = "--source=BEGIN { print \"ran\" }";
  const std::string dirs =
      "wendle: AWKPATH was read as the directories \"" + dir.path + "\", \"" + (dir / "lib") + "\"\n";
  // The one name of the search directories a short name is one edit from.
  const std::string near_a = "wendle: did you mean " + (dir / "lib/a.awk") + "? write a.awk\n";
  // No prog.awk is in the current directory, so "./prog.awk" would not
  // find it either.
  const std::string hint =
      "wendle: with AWKPATH unset or empty, only names holding a \"/\" are found;"
      " AWKPATH must list the directory that holds prog.awk\n";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // "" for a run that succeeds and prints "ran"
  };
  const Case cases[] = {
      {"command line, no AWKPATH", {"-f", "prog.awk", ran}, {"AWKPATH"},
       "wendle:command line:1: cannot find prog.awk\n" + hint},
      {"command line, empty AWKPATH", {"--file=prog.awk", ran}, {"AWKPATH="},
       "wendle:command line:1: cannot find prog.awk\n" + hint},
      {"with slash", {ran, "-W", "file", "./typo.awk"}, {"AWKPATH"},
       "wendle:command line:2: cannot find ./typo.awk\n"},
      {"program text", {"--source", "BEGIN { }\n@include gone.awk", ran}, {},
       "wendle:command line:2: cannot find gone.awk\n" + dirs},
      {"nested, several", {"-f", "main.awk", "-f", "x.awk"}, {},
       "wendle:" + (dir / "lib/a.awk") + ":2: cannot find b.awk\n" + near_a +
       "wendle:" + (dir / "lib/a.awk") + ":3: cannot find ./c.awk\n"
       "wendle:command line:2: cannot find x.awk\n" + near_a + dirs},
      {"the last word", {ran, "-f"}, {"AWKPATH"}, "wendle:command line:2: the file name is empty\n"},
      {"empty file", {"--source", "@include empty.awk", ran}, {}, ""},
      {"already included", {"-f", "./ok.awk", "--source", "@include lib.awk", ran}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult result = wendle(c.args, c.env);
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "ran\n");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
    }
  }
  // Not an error, and the command line is named as such there too.
  ProcessResult repeated = wendle({"-f", "./ok.awk", "--source", "@include lib.awk", ran});
  EXPECT_EQ(repeated.err, "lib.awk included in command line already included in ./ok.awk\n");
}

// The expansion run fails: wendle says how, removes its files and ends
// with status 2, and nothing of the program runs. Standard error closed
// makes the expansion fail at its first message on some engines; the
// status shows the failure on every engine.
TEST_P(EndToEnd, FailedExpansionStopsTheRun) {
  std::string filler;
  for (int i = 0; i < 4000; ++i) filler += "# filler line " + std::to_string(i) + "\n";
  file_write(dir / "big.awk", filler + "BEGIN { print \"ran\" }\n");
  long script_size = static_cast<long>(file_read(source_dir() + "/expansion/include_program.awk").size());
  long blocks = (script_size + 8192) / 512;  // room for wendle's files, not the expansion
  ASSERT_LT(blocks * 512, static_cast<long>(filler.size()) / 2);
  ProcessResult limited =
      wendle_under_shell("export " + two_run_handoff() + " && ulimit -f " + std::to_string(blocks) + " &&",
                         {"-f", "./big.awk"});
  EXPECT_EQ(limited.status, 2);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, wendle_exe() + ": include expansion failed: killed by SIGXFSZ\n");

  ProcessResult no_stderr = wendle_under_shell(
      "exec 2>&-;", {"--source", "@include gone.awk\nBEGIN { print \"ran\" }"});
  EXPECT_EQ(no_stderr.status, 2);
  EXPECT_EQ(no_stderr.out, "");
}

// "-f -" and "-f /dev/stdin" read the program from standard input, where
// it may include files; data operands after it are read as usual, and a
// "-" among them finds the input used up, as with the engine alone.
TEST_P(EndToEnd, ProgramOnStandardInput) {
  lib("lib.awk", "function tag(x) { return \"<\" x \">\" }\n");
  file_write(dir / "data", "one\ntwo\n");
  const std::string program = "@include lib.awk\n{ print tag($0) }\nEND { print NR }\n";
  for (const char* name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    ProcessResult result = wendle({"-f", name, "data", "-"}, {}, program);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "<one>\n<two>\n2\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EndToEnd,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
