// dorv.exe run as a process: the engine's exact argument vector (through the
// recorder), real runs through mawk, the error lines and the exit statuses.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "launch/response_file.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using Words = std::vector<std::string>;

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string result = real ? real : path;
  free(real);
  return result;
}

ProcessOptions with_env(const Words& env) {
  ProcessOptions options;
  options.env = env;
  return options;
}

std::string response_text(const Words& items) {
  std::string text;
  for (const std::string& item : items) response_append_item(&text, item);
  return text;
}

// A scratch area with the recorder as the engine.
struct RecorderRun {
  ScratchDir dir;
  std::string records = dir / "records";
  RecorderRun() { mkdir(records.c_str(), 0700); }

  ProcessResult run(const Words& arguments, Words env = {}) {
    Words argv = {dorv_exe()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    env.insert(env.begin(), {"DORV_ENGINE=" + recorder_exe(), "RECORD_DIR=" + records});
    return process_run(argv, with_env(env));
  }
  std::vector<RecordedCall> calls() { return recorder_calls(records); }
};

// Items that a response file or an exec could get wrong.
const Words hard_items = {"",     " ",         "a b",         "tab\there",  "two\nlines",
                          "\"q\"", "say \"hi\"", "C:\\My Dir\\", "a\\\"b",     "end\\",
                          "cr\r",  "\r\n",       "\xff\xfe",    "-v",         "--",
                          "-",     "@x",         "--version",   "'single'"};

TEST(DorvProcess, EngineGetsItsConfiguredNameAndTheArgumentsUnchanged) {
  RecorderRun run;
  ProcessResult result = run.run(hard_items);
  EXPECT_EQ(result.status, 0) << result.err;
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  Words expected = {recorder_exe()};
  expected.insert(expected.end(), hard_items.begin(), hard_items.end());
  EXPECT_EQ(calls[0].argv, expected);
}

TEST(DorvProcess, ResponseFilesAreReplacedInPlaceAndNotReadTwice) {
  RecorderRun run;
  std::string inner = run.dir / "inner";
  std::string outer = run.dir / "outer";
  file_write(inner, "never read\n");
  Words items = hard_items;
  items.push_back("@" + inner);  // an item naming a file stays an item
  file_write(outer, response_text(items));

  ProcessResult result =
      run.run({"first", "@" + outer, "@" + run.dir / "missing", "@" + run.dir.path, "@", "last"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  Words expected = {recorder_exe(), "first"};
  expected.insert(expected.end(), items.begin(), items.end());
  expected.insert(expected.end(), {"@" + run.dir / "missing", "@" + run.dir.path, "@", "last"});
  EXPECT_EQ(calls[0].argv, expected);
}

TEST(DorvProcess, EngineNamesAreLookedUpAlongPathAndKeptAsElementZero) {
  RecorderRun run;
  std::string bin = run.dir / "bin";
  mkdir(bin.c_str(), 0700);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (bin + "/awk").c_str()), 0);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (bin + "/myawk").c_str()), 0);
  std::string path = "PATH=" + bin + ":" + getenv("PATH");

  struct Case {
    std::string engine_setting;  // as passed in the environment
    std::string element_zero;
  };
  const Case cases[] = {
      {"DORV_ENGINE", "awk"},  // unset
      {"DORV_ENGINE=", "awk"},  // set but empty
      {"DORV_ENGINE=myawk", "myawk"},
      {"DORV_ENGINE=" + bin + "/myawk", bin + "/myawk"},
  };
  for (const Case& c : cases) {
    ProcessResult result = process_run({dorv_exe(), "x y"},
                                       with_env({c.engine_setting, path, "RECORD_DIR=" + run.records}));
    EXPECT_EQ(result.status, 0) << c.engine_setting << ": " << result.err;
  }
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].argv, (Words{cases[i].element_zero, "x y"})) << cases[i].engine_setting;
}

TEST(DorvProcess, TheEnginesStatusIsDorvsStatus) {
  for (const auto& [setting, status] :
       {std::pair<std::string, int>{"RECORD_STATUS=0", 0}, {"RECORD_STATUS=3", 3},
        {"RECORD_SIGNAL=15", 128 + 15}}) {
    RecorderRun run;
    ProcessResult result = run.run({"prog"}, {setting});
    EXPECT_EQ(result.status, status) << setting;
    EXPECT_EQ(result.err, "");
  }
}

TEST(DorvProcess, MawkRunsTheProgramWithTheArgumentsExactly) {
  std::string mawk = find_program("mawk");
  if (mawk.empty()) GTEST_SKIP() << "mawk is not installed";
  ScratchDir dir;
  file_write(dir / "prog.awk",
             "BEGIN { printf \"[%s]\", v; for (i = 1; i < ARGC; i++) printf \"[%s]\", ARGV[i];"
             " print \"\"; exit 3 }\n");
  Words operands = {"a b", "say \"hi\"", "C:\\My Dir\\", "two\nlines", "", "@x", "\"q\""};
  Words items = {"-f", dir / "prog.awk", "-vv=x \\\\ y", "--"};
  items.insert(items.end(), operands.begin(), operands.end());
  file_write(dir / "args", response_text(items));

  ProcessResult result = process_run({dorv_exe(), "@" + dir / "args"}, with_env({"DORV_ENGINE=" + mawk}));
  EXPECT_EQ(result.status, 3) << result.err;
  std::string expected = "[x \\ y]";  // mawk reads -v values as string literals
  for (const std::string& operand : operands) expected += "[" + operand + "]";
  EXPECT_EQ(result.out, expected + "\n");
}

TEST(DorvProcess, EnginesOwnErrorsReachTheUser) {
  std::string mawk = find_program("mawk");
  if (mawk.empty()) GTEST_SKIP() << "mawk is not installed";
  ProcessResult result = process_run({dorv_exe(), "BEGIN {"}, with_env({"DORV_ENGINE=" + mawk}));
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("mawk"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("dorv:"), std::string::npos) << result.err;
}

TEST(DorvProcess, BusyboxPicksItsAppletByElementZero) {
  std::string busybox = find_program("busybox");
  if (busybox.empty()) GTEST_SKIP() << "busybox is not installed";
  ScratchDir dir;
  ASSERT_EQ(symlink(busybox.c_str(), (dir / "awk").c_str()), 0);
  ProcessResult result = process_run({dorv_exe(), "BEGIN { print ARGV[1] }", "a b"},
                                     with_env({"DORV_ENGINE=" + dir / "awk"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "a b\n");
}

TEST(DorvProcess, EnginesThatCannotRunAreOneLineAndTheirStatus) {
  ScratchDir dir;
  file_write(dir / "plain", "not a program\n");
  file_write(dir / "noexec", "#!/bin/sh\n");
  chmod((dir / "noexec").c_str(), 0644);
  ASSERT_EQ(symlink(dorv_exe().c_str(), (dir / "awk").c_str()), 0);
  std::string plain_path = "PATH=" + dir.path;

  struct Case {
    Words env;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"DORV_ENGINE=" + dir / "missing"}, 127,
       "dorv: cannot find engine " + dir / "missing" + ": No such file or directory\n"},
      {{"DORV_ENGINE=no-such-awk-here"}, 127,
       "dorv: cannot find engine no-such-awk-here: No such file or directory\n"},
      {{"DORV_ENGINE=" + dir / "plain/x"}, 127,
       "dorv: cannot find engine " + dir / "plain/x" + ": Not a directory\n"},
      {{"DORV_ENGINE=" + dir / "noexec"}, 126,
       "dorv: cannot run engine " + dir / "noexec" + ": Permission denied\n"},
      {{"DORV_ENGINE=noexec", plain_path}, 126,
       "dorv: cannot run engine " + dir / "noexec" + ": Permission denied\n"},
      {{"DORV_ENGINE=" + dir.path}, 126,
       "dorv: cannot run engine " + dir.path + ": Permission denied\n"},
      // Running itself would read the same arguments again, without end.
      {{"DORV_ENGINE=" + dorv_exe()}, 2,
       "dorv: engine " + dorv_exe() + " is dorv itself; set DORV_ENGINE to an AWK engine\n"},
      {{"DORV_ENGINE", plain_path}, 2,
       "dorv: engine " + dir / "awk" + " is dorv itself; set DORV_ENGINE to an AWK engine\n"},
  };
  for (const Case& c : cases) {
    ProcessResult result = process_run({dorv_exe(), "BEGIN { }"}, with_env(c.env));
    EXPECT_EQ(result.status, c.status) << c.env[0];
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

// wendle starts dorv.exe as "dorv", a name that tells nothing of its file;
// where the system cannot say which file runs, dorv.exe goes by the file
// wendle says it started. Either way an engine that is dorv.exe under
// another name is refused, and the variable never reaches the program.
TEST(DorvProcess, KnowsItselfWhenStartedByWendle) {
  ScratchDir dir;
  ASSERT_EQ(symlink(dorv_exe().c_str(), (dir / "my-awk").c_str()), 0);
  std::string refused =
      "dorv: engine " + dir / "my-awk" + " is dorv itself; set DORV_ENGINE to an AWK engine\n";
  // Started by wendle, dorv.exe says it in wendle's words, once.
  std::string refused_for_wendle = "wendle: cannot run the AWK engine " + dir / "my-awk" +
                                   ": it is dorv.exe itself; set DORV_ENGINE to an AWK engine\n";
  ProcessOptions options = with_env({"DORV_ENGINE=" + dir / "my-awk", "DORV_PATH",
                                     "TMPDIR=" + dir.path});
  // In the one run, in the run of the program wendle expanded, and in the
  // expansion of the two runs.
  for (const std::string& handoff : {std::string("WENDLE_HANDOFF"), one_run_handoff(),
                                     two_run_handoff()}) {
    SCOPED_TRACE(handoff);
    ProcessOptions on_handoff = options;
    on_handoff.env.push_back(handoff);
    ProcessResult through = process_run({wendle_exe(), "BEGIN { }"}, on_handoff);
    EXPECT_EQ(through.status, 2);
    EXPECT_EQ(through.err, refused_for_wendle);
  }
  std::string bash = find_program("bash");
  if (!bash.empty()) {
    options.env.push_back("WENDLE_DORV_SELF=" + dorv_exe());
    ProcessResult named = process_run(
        {bash, "-c", "exec -a dorv \"$0\" \"$@\"", dorv_exe(), "BEGIN { }"}, options);
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, refused);
  }

  std::string engine = any_engine(dir.path);
  if (engine.empty()) GTEST_SKIP() << "no AWK engine is installed (mawk, original-awk, busybox)";
  ProcessResult seen = process_run(
      {wendle_exe(), "BEGIN { print (\"WENDLE_DORV_SELF\" in ENVIRON) ? \"seen\" : \"unseen\" }"},
      with_env({"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + dir.path}));
  EXPECT_EQ(seen.err, "");
  EXPECT_EQ(seen.out, "unseen\n");
}

TEST(DorvProcess, OptionsTooLongForTheCommandLineAreReported) {
  RecorderRun run;
  // Linux refuses any single argument longer than 32 pages; an option
  // cannot be passed any other way.
  file_write(run.dir / "args", "-vx=" + std::string(256 * 1024, 'x') + "\nBEGIN { }\nop\n");
  ProcessResult result = run.run({"@" + run.dir / "args"});
  EXPECT_EQ(result.status, 126);
  EXPECT_EQ(result.err, "dorv: cannot run engine " + recorder_exe() + ": Argument list too long\n");
  EXPECT_TRUE(run.calls().empty());
}

// The operands that exec cannot carry go to the loader: the command line
// keeps the options and program files, with the loader's file first; the
// loader and its list come through named pipes whose names go as they are
// read, so nothing is left behind, and no descriptor either.
TEST(DorvProcess, OperandsTooLongForTheCommandLineGoToTheLoader) {
  struct Case {
    std::string label;
    Words before;  // the arguments before the operands
    Words kept;    // what the engine gets after the loader's file
    bool text;     // the program text became a file
  };
  const Case cases[] = {
      {"file", {"-v", "x=1", "-f", "prog", "-F:", "--"}, {"-v", "x=1", "-f", "prog", "-F:"}, false},
      {"text", {"-vx=1", "--", "BEGIN { }"}, {"-vx=1"}, true},
  };
  std::string page_text = std::string(200 * 1024, 'x');
  for (const Case& c : cases) {
    RecorderRun run;
    std::string tmp = run.dir / "tmp";
    mkdir(tmp.c_str(), 0700);
    Words items = c.before;
    items.insert(items.end(), {"a", page_text, "two\nlines"});
    file_write(run.dir / "args", response_text(items));
    ProcessResult result = run.run({"@" + run.dir / "args"}, {"TMPDIR=" + tmp});
    EXPECT_EQ(result.status, 0) << c.label << ": " << result.err;
    auto calls = run.calls();
    ASSERT_EQ(calls.size(), 1u) << c.label;
    const RecordedCall& call = calls[0];
    ASSERT_GE(call.argv.size(), 3u);
    Words expected = {recorder_exe(), "-f", call.argv[2]};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    if (c.text) expected.insert(expected.end(), {"-f", call.argv.back()});
    EXPECT_EQ(call.argv, expected) << c.label;
    EXPECT_NE(call.files[2].find("getline ARGV[NR]"), std::string::npos);
    if (c.text) {
      EXPECT_EQ(call.files.back(), "BEGIN { }\n");
    }

    // The loader reads its list from a named pipe beside its own, by a
    // name that is gone once read; the engine holds no descriptor of them,
    // only the program text's, and nothing is left in TMPDIR.
    EXPECT_EQ(call.argv[2].rfind(tmp + "/wendle", 0), 0u) << call.argv[2];
    std::string list_pipe = call.argv[2].substr(0, call.argv[2].rfind('/')) + "/list";
    EXPECT_NE(call.files[2].find("\"" + list_pipe + "\""), std::string::npos) << call.files[2];
    int beyond_standard = 0;
    for (size_t i = 0; i < call.open_fds.size(); ++i)
      if (call.open_fds[i] > 2) ++beyond_standard;
    bool text_descriptor = c.text;
#if !defined(WENDLE_HAVE_DEV_FD)
    text_descriptor = false;  // the program text is a named file there
#endif
    EXPECT_EQ(beyond_standard, text_descriptor ? 1 : 0) << c.label;
    // Either way nothing is left once the engine has ended.
    EXPECT_TRUE(dir_list(tmp).empty()) << c.label;
  }
}

// With the operands in a list, dorv.exe waits for the engine instead of
// becoming it, and ends as the engine ended: by its status, or by the
// signal that ended it, one sent to dorv.exe included, which the engine
// gets too. The named files go in every case.
TEST(DorvProcess, WaitingForTheEngineEndsAsTheEngineEnds) {
  struct Case {
    Words env;
    bool send_term;  // SIGTERM to dorv.exe while the engine sleeps
    int status;
    int signal;
  };
  const Case cases[] = {
      {{"RECORD_STATUS=3"}, false, 3, 0},
      {{"RECORD_SIGNAL=" + std::to_string(SIGUSR1)}, false, 128 + SIGUSR1, SIGUSR1},
      {{"RECORD_SLEEP=30"}, true, 128 + SIGTERM, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    RecorderRun run;
    std::string tmp = run.dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    file_write(run.dir / "args", response_text({"-f", "prog", std::string(200 * 1024, 'x')}));
    Words env = c.env;
    env.insert(env.end(), {"DORV_ENGINE=" + recorder_exe(), "RECORD_DIR=" + run.records,
                           "TMPDIR=" + tmp});
    StartedProcess dorv = process_start({dorv_exe(), "@" + run.dir / "args"}, with_env(env));
    int engine = -1;
    if (c.send_term) {
      std::string ready = run.records + "/1/ready";
      ASSERT_TRUE(wait_for_file(ready));
      engine = std::stoi(file_read(ready));
      // The directory of the list's pipe, while it runs: the loader's
      // pipe lost its name when the engine opened it.
      EXPECT_EQ(dir_list(tmp).size(), 1u);
      kill(dorv.pid, SIGTERM);
    }
    ProcessResult result = process_wait(&dorv);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.err, "");
    if (engine > 0) {
      EXPECT_TRUE(kill(engine, 0) != 0 && errno == ESRCH) << "the engine still runs";
    }
    EXPECT_EQ(run.calls().size(), 1u);
    EXPECT_TRUE(dir_list(tmp).empty());
  }
}

// A TMPDIR that is missing, or that others may write to without the sticky
// bit (they could swap the loader or its list there), runs nothing.
TEST(DorvProcess, OperandsThatCannotBeHandedOverAreReportedAndRunNothing) {
  RecorderRun run;
  file_write(run.dir / "args", "-f\nprog\n" + std::string(200 * 1024, 'x') + "\n");
  std::string open = run.dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  struct Case {
    std::string tmp;
    std::string err;
  };
  const Case cases[] = {
      {run.dir / "missing",
       "dorv: cannot hand the operands to engine " + recorder_exe() + ": No such file or directory\n"},
      {open, "dorv: TMPDIR " + open + " is writable by others and not sticky; "
                                      "set TMPDIR to a directory of your own\n"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run.run({"@" + run.dir / "args"}, {"TMPDIR=" + c.tmp});
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(run.calls().empty());
  }
  EXPECT_TRUE(dir_list(open).empty());
}

// Up to the kernel's limit the operands stay on the command line as they
// were: no loader, no file.
TEST(DorvProcess, OperandsThatFitStayOnTheCommandLine) {
  RecorderRun run;
  long long limit = sysconf(_SC_ARG_MAX);
  limit = std::min<long long>(limit, 6 * 1024 * 1024);  // what the kernel takes at most
  for (char** variable = environ; *variable; ++variable) limit -= strlen(*variable) + 1 + 8;
  // 64 KiB below it: the recorder's settings, the long operand and a margin.
  long long room = limit - 64 * 1024 - 100 * 1024;
  if (room < 64 * 1024)
    GTEST_SKIP() << "sysconf(_SC_ARG_MAX) leaves too little room for a list that must fit: "
                 << limit << " bytes";
  Words operands(static_cast<size_t>(room / (90 + 1 + 8)), std::string(90, 'o'));
  operands.push_back(std::string(100 * 1024, 'p'));  // one long one below the per-argument limit
  Words items = {"-f", "prog", "--"};
  items.insert(items.end(), operands.begin(), operands.end());
  file_write(run.dir / "args", response_text(items));
  ProcessResult result = run.run({"@" + run.dir / "args"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  items.insert(items.begin(), recorder_exe());
  EXPECT_EQ(calls[0].argv, items);
  for (size_t i = 0; i < calls[0].open_fds.size(); ++i)
    EXPECT_LE(calls[0].open_fds[i], 2) << calls[0].fd_targets[i];
}

TEST(DorvProcess, AMalformedResponseFileNamesItsLineAndRunsNothing) {
  RecorderRun run;
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"-f\nprog\n\"open\nstill open\n", ":3: missing closing double quote"},
      {"ok\n\"a b\"c\n", ":2: text after the closing double quote"},
  };
  for (const Case& c : cases) {
    file_write(run.dir / "args", c.text);
    ProcessResult result = run.run({"before", "@" + run.dir / "args"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "dorv: " + run.dir / "args" + c.reason + "\n");
  }
  EXPECT_TRUE(run.calls().empty());
}

TEST(DorvProcess, VersionNamesTheEngineThatWouldRun) {
  RecorderRun run;
  std::string bin = run.dir / "bin";
  mkdir(bin.c_str(), 0700);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (bin + "/awk").c_str()), 0);
  std::string recorder = real_path(recorder_exe());
  std::string line = "dorv 1.0, engine ";

  ProcessResult result = run.run({"--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, line + recorder_exe() +
                            (recorder == recorder_exe() ? "" : " -> " + recorder) + "\n");

  result = run.run({"--version", "ignored"}, {"DORV_ENGINE", "PATH=" + bin});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, line + bin + "/awk -> " + recorder + "\n");

  // An engine that cannot be found is named as configured, and the status
  // says that nothing could run.
  result = run.run({"--version"}, {"DORV_ENGINE=no-such-awk-here"});
  EXPECT_EQ(result.status, 127);
  EXPECT_EQ(result.out, line + "no-such-awk-here\n");
  EXPECT_EQ(result.err, "dorv: cannot find engine no-such-awk-here: No such file or directory\n");

  // Only the first argument asks.
  EXPECT_EQ(run.run({"-f", "--version"}).status, 0);
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Words{recorder_exe(), "-f", "--version"}));
}

TEST(DorvProcess, HelpUsesTheCallersNameAndRunsNoEngine) {
  std::string bash = find_program("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is needed to set element 0";
  RecorderRun run;
  ProcessResult result = process_run(
      {bash, "-c", "exec -a wendle \"$0\" --help", dorv_exe()},
      with_env({"DORV_ENGINE=" + recorder_exe(), "RECORD_DIR=" + run.records}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("Usage: wendle [options] -f progfile", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("DORV_ENGINE"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(run.calls().empty());

  result = run.run({"--help"});
  EXPECT_EQ(result.out.rfind("Usage: " + dorv_exe() + " [options]", 0), 0u) << result.out;
}

TEST(DorvProcess, AnAnswerThatCannotBeWrittenIsAFailure) {
  for (const char* request : {"--help", "--version"}) {
    RecorderRun run;
    Words argv = {dorv_exe(), request};
    ProcessOptions options = with_env({"DORV_ENGINE=" + recorder_exe()});
    options.close_stdout = true;
    ProcessResult result = process_run(argv, options);
    EXPECT_EQ(result.status, 2) << request;
    EXPECT_EQ(result.err, "dorv: writing standard output: Bad file descriptor\n");
  }
}

}  // namespace
