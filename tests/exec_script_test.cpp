// Executable AWK scripts: a first line "#!/path/to/wendle -Wexec" makes the
// script a command, and every word it is called with is the script's own,
// however much it looks like an option of wendle's or the engine's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"
#include "tests/support/wendle_link.h"

namespace {

using Words = std::vector<std::string>;

// Words a script may be given that wendle or an engine would otherwise
// take for options, a response file or the end of the options.
const Words SCRIPT_WORDS = {"-v", "x=1", "-f", "other.awk", "--", "--version", "-W",
                            "exec", "-",  "@absent", "",  "--help"};

class ExecScript : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
    file_write(dir / "lib/show.awk", "function show(word) { print \"[\" word \"]\" }\n");
  }

  // An executable script of the body after the first line, which names
  // wendle with exec spelt as given.
  void script(const std::string& name, const std::string& body, const std::string& exec = "-Wexec") {
    file_write(dir / name, "#!" + wendle.path + " " + exec + "\n" + body);
    ASSERT_EQ(chmod((dir / name).c_str(), 0755), 0);
  }

  ProcessResult run(const Words& argv) {
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=lib:."};
    options.cwd = dir.path;
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  std::string tmp = dir / "tmp";
  WendleLink wendle;  // the wendle the scripts' first lines name
};

// The script in one piece, run straight from its file, and one that
// includes a library, which is expanded; called by a relative and an
// absolute name, as the kernel passes either on; its first line with
// "-W exec", which the kernel hands over as one word; and the same words
// given to wendle itself, the exec file spelt each way.
TEST_P(ExecScript, TheScriptGetsEveryWordAsAnOperand) {
  script("args.awk", "BEGIN { for (i = 1; i < ARGC; i++) print \"[\" ARGV[i] \"]\" }\n");
  script("lib_args.awk", "@include show.awk\nBEGIN { for (i = 1; i < ARGC; i++) show(ARGV[i]) }\n");
  script("spaced_args.awk", "@include show.awk\nBEGIN { for (i = 1; i < ARGC; i++) show(ARGV[i]) }\n",
         "-W exec");
  script("tabbed_args.awk", "BEGIN { for (i = 1; i < ARGC; i++) print \"[\" ARGV[i] \"]\" }\n",
         "-W \t exec");
  std::string expected;
  for (const std::string& word : SCRIPT_WORDS) expected += "[" + word + "]\n";

  const std::vector<Words> calls = {
      {"./args.awk"},
      {dir / "lib_args.awk"},
      {"./lib_args.awk"},
      {"./spaced_args.awk"},
      {dir / "tabbed_args.awk"},
      {wendle_exe(), "-W", "exec", "./args.awk"},
      {wendle_exe(), "-W exec=./lib_args.awk"},
      {wendle_exe(), "-W  exec", "lib_args.awk"},
      {wendle_exe(), "--exec=./lib_args.awk"},
      {wendle_exe(), "-v", "y=2", "--source", "function unused() { }", "--exec", "lib_args.awk"},
  };
  for (Words argv : calls) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    argv.insert(argv.end(), SCRIPT_WORDS.begin(), SCRIPT_WORDS.end());
    ProcessResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
  }
}

// The script's file is found and reported as -f's would be, and an exec
// with no file is -f's empty name: nothing of the program runs.
TEST_P(ExecScript, AMissingScriptIsReportedAsAProgramFile) {
  ProcessResult result = run({wendle_exe(), "-Wexec", "absent.awk", "-v", "x=1"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("wendle:command line:1: cannot find absent.awk\n"), std::string::npos)
      << result.err;

  result = run({wendle_exe(), "--source", "BEGIN { print \"ran\" }", "-W", "exec"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "wendle:command line:2: the file name is empty\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, ExecScript, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
