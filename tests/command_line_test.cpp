// The command line as a process: no program, the version and help answers,
// an interpreter that cannot start, where a bare interpreter name is found,
// and a program-text file that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/recorded_run.h"

namespace {

const char BANNER[] = "wendle: C version 1.0\n";

TEST(CommandLine, NoArgumentsNoProgram) {
  RecordedRun run;
  ProcessResult result = run.run({});
  EXPECT_EQ(result.status, 1);
  // One more line shows how wendle is called and where to read more.
  auto usage = [](const std::string& name) {
    return name + ": no program!\nusage: " + name +
           " [-F fs] [-v var=value] [-f progfile | 'program text'] [file ...]; " + name +
           " --help tells more\n";
  };
  EXPECT_EQ(result.err, usage(wendle_exe()));
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(run.calls().empty());
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});

  // The prefix is the name wendle was called by.
  std::string renamed = run.dir / "mywendle";
  ASSERT_EQ(symlink(wendle_exe().c_str(), renamed.c_str()), 0);
  result = process_run({renamed}, run.options());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, usage(renamed));
  for (std::vector<std::string> argv : {std::vector<std::string>{"-v"}, {"-F"}, {"-v", "x=1"}}) {
    argv.insert(argv.begin(), renamed);
    result = process_run(argv, run.options());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, usage(renamed));
  }
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

struct DirectAnswer {
  std::vector<std::string> words;
  std::vector<std::string> expected_argv;  // of the one interpreter call
  std::string banner;
};

class Answers : public ::testing::TestWithParam<DirectAnswer> {};

// One interpreter call, and its status is wendle's: an answer that could not
// be given is no success.
TEST_P(Answers, OneCallWithTheInterpretersStatus) {
  const DirectAnswer& answer = GetParam();
  for (int status : {0, 3}) {
    SCOPED_TRACE("interpreter status " + std::to_string(status));
    RecordedRun run;
    ProcessResult result = run.run(answer.words, {"RECORD_STATUS=" + std::to_string(status)});
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, answer.banner);
    EXPECT_EQ(result.out, "");
    std::vector<RecordedCall> calls = run.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, answer.expected_argv);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
}

const std::vector<std::string> VERSION_ARGV = {"dorv", "--version"};
const std::vector<std::string> HELP_ARGV = {"wendle", "--help"};

INSTANTIATE_TEST_SUITE_P(
    Forms, Answers,
    ::testing::Values(DirectAnswer{{"--version"}, VERSION_ARGV, BANNER},
                      DirectAnswer{{"-Wversion"}, VERSION_ARGV, BANNER},
                      DirectAnswer{{"-W", "version"}, VERSION_ARGV, BANNER},
                      DirectAnswer{{"-f", "a.awk", "-v", "x=1", "--version", "data"}, VERSION_ARGV,
                                   BANNER},
                      DirectAnswer{{"--help"}, HELP_ARGV, ""},
                      DirectAnswer{{"-Whelp"}, HELP_ARGV, ""},
                      DirectAnswer{{"-W", "help"}, HELP_ARGV, ""},
                      DirectAnswer{{"--source=x", "-W", "help", "data"}, HELP_ARGV, ""}));

// Through the real dorv.exe: an answer that cannot be written, or a version
// answer with no engine to name, ends with dorv's status, not 0.
TEST(CommandLine, FailedAnswerIsNoSuccess) {
  const std::string full = ": writing standard output: No space left on device\n";
  bool unchecked = false;
  struct Case {
    std::string redirection;
    std::vector<std::string> words;
    std::string engine;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {">/dev/full", {"--help"}, "", 2, "dorv" + full},
      {">/dev/full", {"-W", "version"}, "", 2, BANNER + ("dorv" + full)},
      {"", {"--version"}, "/nonexistent/awk", 127,
       BANNER + std::string("wendle: cannot run the AWK engine /nonexistent/awk: No such file or directory\n")},
      {"", {"--help"}, "/nonexistent/awk", 0, ""},  // help needs no engine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirection + " " + ::testing::PrintToString(c.words));
    if (c.redirection == ">/dev/full" && !path_exists("/dev/full")) {
      unchecked = true;
      continue;
    }
    RecordedRun run;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirection,
                                     wendle_exe()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    ProcessResult result = process_run(
        argv, run.options({"DORV_PATH=" + dorv_exe(),
                           c.engine.empty() ? "DORV_ENGINE" : "DORV_ENGINE=" + c.engine}));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
  if (unchecked) GTEST_SKIP() << "no /dev/full: a full standard output was not tried";
}

// An empty option value reaches the engine as an item of its own after the
// option, as it would reach the engine called directly.
TEST(CommandLine, EmptyOptionValuesStayItems) {
  RecordedRun run;
  ProcessResult result = run.run({"-F", "", "-v", "", "-W", "", "-F:", "BEGIN { }", "data"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  items.erase(items.begin(), items.begin() + 2);  // -f and the expanded program
  EXPECT_EQ(items, (std::vector<std::string>{"-F", "", "-v", "", "-W", "", "-F:", "--", "data"}));
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

// On each real engine the result is the engine's own: an empty separator
// splits every character, an empty assignment is the engine's own error.
TEST(CommandLine, EmptyOptionValuesOnRealEngines) {
  const std::vector<std::vector<std::string>> cases = {
      {"-F", "", "{ print NF, $2 }", "data"},
      {"-F", "", "-v", "x=1", "{ print NF, x }"},
      {"-v", "", "BEGIN { print 1 }"},
  };
  for (const char* name : {"mawk", "original-awk", "busybox"}) {
    RecordedRun run;
    std::string engine = engine_program(name, run.dir.path);
    if (engine.empty()) continue;
    SCOPED_TRACE(name);
    file_write(run.dir / "data", "a:b:c\n");
    for (const std::vector<std::string>& words : cases) {
      SCOPED_TRACE(::testing::PrintToString(words));
      ProcessOptions options = run.options({"DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + engine});
      options.cwd = run.dir.path;
      options.input = "xy\n";
      std::vector<std::string> argv = {engine};
      argv.insert(argv.end(), words.begin(), words.end());
      ProcessResult direct = process_run(argv, options);
      argv[0] = wendle_exe();
      ProcessResult wendle = process_run(argv, options);
      EXPECT_EQ(wendle.status, direct.status);
      EXPECT_EQ(wendle.out, direct.out);
      EXPECT_EQ(wendle.err, direct.err);
      EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
    }
  }
}

// The interpreter cannot be started: the reason of the failed start, and
// status 1; a normal run fails the same way in its first run.
TEST(CommandLine, InterpreterCannotStart) {
  RecordedRun run;
  std::string missing = run.dir / "missing";
  std::string plain = run.dir / "plain";
  file_write(plain, "#!/bin/sh\nexit 0\n");
  chmod(plain.c_str(), 0644);
  const std::string no_such = ": Cannot exec dorv: No such file or directory\n";
  const std::string denied = ": Cannot exec dorv: Permission denied\n";
  struct Case {
    std::string dorv_path;
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {missing, {"--version"}, BANNER + wendle_exe() + no_such},
      {missing, {"-W", "help"}, wendle_exe() + no_such},
      {missing, {"BEGIN { }"}, wendle_exe() + no_such},
      {plain, {"-Wversion"}, BANNER + wendle_exe() + denied},
      {plain, {"--help"}, wendle_exe() + denied},
      {"", {"--version"}, BANNER + wendle_exe() + no_such},  // set but empty: no fall-back
      {"", {"-f", "a.awk"}, wendle_exe() + no_such},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DORV_PATH=" + c.dorv_path + " " + ::testing::PrintToString(c.words));
    ProcessResult result = run.run(c.words, {"DORV_PATH=" + c.dorv_path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
}

// Where a bare interpreter name is found: beside the running wendle, then
// in its helper directory (../libexec/wendle), along PATH last. A copy of
// wendle in a directory of its own, and little scripts that note which of
// them ran.
class InterpreterLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(on_path.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((run.dir / "libexec").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(helpers.c_str(), 0700), 0);
    wendle = bin + "/wendle";
    file_write(wendle, file_read(wendle_exe()));
    ASSERT_EQ(chmod(wendle.c_str(), 0755), 0);
  }

  void interpreter(const std::string& path, const std::string& label, mode_t mode = 0755) {
    file_write(path, "#!/bin/sh\necho " + label + " \"$@\" >> '" + marks + "'\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Runs the copy with --version; DORV_PATH as given, or unset for "".
  ProcessResult version(const std::string& dorv_path, bool unset = false) {
    ProcessOptions options = run.options(
        {unset ? "DORV_PATH" : "DORV_PATH=" + dorv_path, "PATH=" + on_path + ":/usr/bin:/bin"});
    ProcessResult result = process_run({wendle, "--version"}, options);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
    return result;
  }

  std::string ran() { return file_read(marks); }

  RecordedRun run;
  std::string bin = run.dir / "bin";
  std::string helpers = run.dir / "libexec/wendle";
  std::string on_path = run.dir / "on-path";
  std::string marks = run.dir / "marks";
  std::string wendle;
};

// Each place in turn holds the first runnable file of the name; one that
// cannot run is passed over. The default name is looked up the same way.
TEST_F(InterpreterLookup, OwnPlacesFirstPathLast) {
  struct Case {
    std::vector<std::pair<std::string, mode_t>> present;  // "beside", "helpers", "path"
    std::string expected;
  };
  const Case cases[] = {
      {{{"beside", 0755}, {"helpers", 0755}, {"path", 0755}}, "beside"},
      {{{"helpers", 0755}, {"path", 0755}}, "helpers"},
      {{{"beside", 0644}, {"helpers", 0755}, {"path", 0755}}, "helpers"},
      {{{"beside", 0644}, {"helpers", 0644}, {"path", 0755}}, "path"},
      {{{"path", 0755}}, "path"},
  };
  std::map<std::string, std::string> dirs = {{"beside", bin}, {"helpers", helpers}, {"path", on_path}};
  for (bool default_name : {false, true}) {
    std::string name = default_name ? "dorv.exe" : "wendle-interp";
    for (const Case& c : cases) {
      std::string shown = name;
      for (const auto& [place, mode] : c.present) {
        shown += " " + place;
        interpreter(dirs[place] + "/" + name, place, mode);
      }
      SCOPED_TRACE(shown);
      ProcessResult result = version(name, default_name);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(ran(), c.expected + " --version\n");
      for (const auto& [place, mode] : c.present) unlink((dirs[place] + "/" + name).c_str());
      unlink(marks.c_str());
    }
  }
}

// wendle run through a link finds the places of the file the link leads
// to, not of the link.
TEST_F(InterpreterLookup, ThroughALinkTheLinkedFilesPlaces) {
  interpreter(helpers + "/dorv.exe", "helpers");
  std::string elsewhere = run.dir / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  interpreter(elsewhere + "/dorv.exe", "link");
  ASSERT_EQ(symlink(wendle.c_str(), (elsewhere + "/wendle").c_str()), 0);
  ProcessOptions options = run.options({"DORV_PATH", "PATH=" + on_path + ":/usr/bin:/bin"});
  ProcessResult result = process_run({elsewhere + "/wendle", "--version"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ran(), "helpers --version\n");
}

TEST_F(InterpreterLookup, NotFoundOrNotRunnable) {
  ProcessResult result = version("wendle-interp");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, BANNER + wendle + ": Cannot exec dorv: No such file or directory\n");
  interpreter(on_path + "/wendle-interp", "path", 0644);
  result = version("wendle-interp");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, BANNER + wendle + ": Cannot exec dorv: Permission denied\n");
  EXPECT_EQ(ran(), "");
}

// A path with a "/" stands as it is, relative to the working directory.
TEST_F(InterpreterLookup, PathWithSlashAsItStands) {
  ASSERT_EQ(mkdir((run.dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((on_path + "/sub").c_str(), 0700), 0);
  interpreter(run.dir / "sub/interp", "relative");
  interpreter(on_path + "/sub/interp", "path");
  ProcessOptions options =
      run.options({"DORV_PATH=sub/interp", "PATH=" + on_path + ":/usr/bin:/bin"});
  options.cwd = run.dir.path;
  ProcessResult result = process_run({wendle, "--version"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ran(), "relative --version\n");
}

// A program file that cannot be written in full (the program text for the
// engine's expansion, or the default hand-off's expanded program) is a
// fatal error, not a run over a cut-off program; under a file-size limit
// too, whether its signal is ignored or not.
TEST(CommandLine, ProgramTextWriteFailure) {
  const std::string program(50000, 'x');
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    for (const char* trap : {"trap '' XFSZ && ", ""}) {
      SCOPED_TRACE(handoff + (*trap ? ", signal ignored" : ", signal at its default"));
      RecordedRun run;
      run.handoff = handoff;
      ProcessResult result = process_run(
          {"/bin/sh", "-c", std::string("ulimit -f 16 && ") + trap + "exec \"$0\" \"$@\"",
           wendle_exe(), "--source", program, "data"},
          run.options());
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(run.is_write_failure(result.err, "File too large")) << result.err;
      EXPECT_TRUE(run.calls().empty()) << "the interpreter must not run";
      EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
    }
  }
}

// wendle catches the file-size signal for its own writes; the interpreter
// still starts with the disposition wendle itself was given.
TEST(CommandLine, InterpreterKeepsFileSizeSignalDisposition) {
  if (!path_exists("/proc/self/status"))
    GTEST_SKIP() << "no /proc/self/status to read a process's ignored signals from";
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "default");
    RecordedRun run;
    std::string interp = run.dir / "interp", marks = run.dir / "marks";
    file_write(interp, "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" +
                           marks + "'\n");
    chmod(interp.c_str(), 0755);
    ProcessResult result = process_run(
        {"/bin/sh", "-c", std::string(ignored ? "trap '' XFSZ && " : "") + "exec \"$0\" \"$@\"",
         wendle_exe(), "--version"},
        run.options({"DORV_PATH=" + interp}));
    EXPECT_EQ(result.status, 0) << result.err;
    unsigned long long mask = strtoull(file_read(marks).c_str(), nullptr, 16);
    EXPECT_EQ((mask >> (SIGXFSZ - 1)) & 1, ignored ? 1u : 0u) << file_read(marks);
  }
}

}  // namespace
