// The driver as a process: which interpreter it starts, "@file" arguments,
// and that no temporary file survives any way out, signals included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/recorded_run.h"

namespace {

const std::vector<std::string> kNone;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool is_running(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// ---- Which interpreter runs ----

// Whatever DORV_PATH names, and when it is unset, both runs give "dorv" as
// the interpreter's name. (Where a bare name is found, and DORV_PATH set
// but empty, are the command-line tests' part.)
TEST(DorvPath, InterpreterIsCalledDorvInBothRuns) {
  RecordedRun run;
  std::string on_path = run.dir / "bin";
  ASSERT_EQ(mkdir(on_path.c_str(), 0700), 0);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (on_path + "/myinterp").c_str()), 0);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (on_path + "/dorv.exe").c_str()), 0);
  const std::vector<std::vector<std::string>> settings = {
      {"DORV_PATH=" + recorder_exe()},
      {"DORV_PATH=myinterp", "PATH=" + on_path},
      // The default name; the real dorv.exe beside wendle comes after PATH.
      {"DORV_PATH", "PATH=" + on_path},
  };
  for (const std::vector<std::string>& env : settings) {
    SCOPED_TRACE(env[0]);
    RecordedRun one;
    ProcessResult result = one.run({"BEGIN { }", "data"}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<RecordedCall> calls = one.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const RecordedCall& call : calls) EXPECT_EQ(call.argv.at(0), "dorv");
    EXPECT_EQ(one.leftovers(), kNone);
  }
}

// ---- Signals while a child runs ----

struct SignalCase {
  int signal_number;
  int call;  // 1: the preprocessing run, 2: the final run
};

class EndingSignal : public ::testing::TestWithParam<SignalCase> {};

// wendle passes the signal on, waits for the child, removes every temporary
// file and ends with status 1; an interrupted preprocessing run is not
// followed by a final run.
TEST_P(EndingSignal, EndsChildAndRemovesEveryFile) {
  RecordedRun run;
  int call = GetParam().call;
  double started = now_seconds();
  StartedProcess wendle = run.start({"BEGIN { }", "data"},
                                    {call == 1 ? "RECORD_SLEEP=50,0" : "RECORD_SLEEP=0,50"});
  int child = run.wait_ready(call);
  ASSERT_GT(child, 0) << "the recorder's call " << call << " never got ready";
  ASSERT_EQ(kill(wendle.pid, GetParam().signal_number), 0);
  ProcessResult result = process_wait(&wendle);

  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_LT(now_seconds() - started, 30) << "wendle waited for the child to finish by itself";
  EXPECT_FALSE(is_running(child)) << "the interpreter was left running";
  if (is_running(child)) kill(child, SIGKILL);
  EXPECT_EQ(run.calls().size(), static_cast<size_t>(call));
  EXPECT_EQ(run.leftovers(), kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    ::testing::Values(SignalCase{SIGINT, 1}, SignalCase{SIGINT, 2}, SignalCase{SIGTERM, 1},
                      SignalCase{SIGTERM, 2}, SignalCase{SIGHUP, 1}, SignalCase{SIGHUP, 2}),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      const char* name = info.param.signal_number == SIGINT    ? "SIGINT"
                         : info.param.signal_number == SIGTERM ? "SIGTERM"
                                                               : "SIGHUP";
      return std::string(name) + (info.param.call == 1 ? "_while_preprocessing" : "_while_final");
    });

// Started with SIGINT and SIGHUP ignored (as nohup or a background job
// does), wendle and its interpreter keep ignoring them; SIGTERM still ends
// both.
TEST(StartedWithSignalsIgnored, KeepsThemIgnored) {
  RecordedRun run;
  std::vector<std::string> args = {"/bin/sh", "-c", "trap '' INT HUP && exec \"$0\" \"$@\"",
                                   wendle_exe(), "BEGIN { }", "data"};
  StartedProcess wendle = process_start(args, run.options({"RECORD_SLEEP=0,50"}));
  int child = run.wait_ready(2);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(wendle.pid, SIGINT), 0);
  ASSERT_EQ(kill(wendle.pid, SIGHUP), 0);
  usleep(200000);
  EXPECT_TRUE(is_running(child));
  EXPECT_EQ(run.leftovers().size(), 4u) << "the files of a running final run";
  double started = now_seconds();
  ASSERT_EQ(kill(wendle.pid, SIGTERM), 0);
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_LT(now_seconds() - started, 30);
  EXPECT_FALSE(is_running(child));
  EXPECT_EQ(run.leftovers(), kNone);
}

// ---- "@file" arguments ----

// The final run's items after "-f" and the expanded file's name.
std::vector<std::string> final_items(const RecordedRun& run) {
  std::vector<RecordedCall> calls = run.calls();
  if (calls.size() != 2) return {"wrong number of calls: " + std::to_string(calls.size())};
  std::vector<std::string> items = response_items(calls[1].files[1]);
  if (items.size() < 2 || items[0] != "-f") return {"no -f first"};
  items.erase(items.begin(), items.begin() + 2);
  return items;
}

TEST(ArgumentFile, ItemsReplaceTheArgumentInPlace) {
  RecordedRun run;
  std::string args = run.dir / "args", other = run.dir / "other";
  file_write(other, "not read\n");
  file_write(args,
             "-v\n"
             "\"x=a b\"\n"
             "BEGIN { }\n"
             "plain\n"
             "\"my file\"\n"
             "\"say \\\"hi\\\"\"\n"
             "a\"b\n"
             "\"C:\\My Dir\\\\\"\n"
             "end\\\n"
             "\n"
             "\"two\n"
             "lines\"\n"
             "\"tab\there\"\n"
             "@" + other + "\n"      // items are not expanded again
             "last line, no newline");
  ProcessResult result = run.run({"-vy=1", "@" + args, "after"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(final_items(run),
            (std::vector<std::string>{"-vy=1", "-vx=a b", "--", "plain", "my file", "say \"hi\"",
                                      "a\"b", "C:\\My Dir\\", "end\\", "", "two\nlines",
                                      "tab\there", "@" + other, "last line, no newline",
                                      "after"}));
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].files[3], "BEGIN { }\n");
  EXPECT_EQ(run.leftovers(), kNone);
}

// Many operands, more than one command line would hold, arrive in order.
TEST(ArgumentFile, ManyOperandsArriveInOrder) {
  RecordedRun run;
  std::string args = run.dir / "args";
  std::string text = "BEGIN { }\n";
  std::vector<std::string> expected = {"--"};
  for (int i = 0; i < 20000; ++i) {
    std::string operand = "operand number " + std::to_string(i) + std::string(100, 'x');
    text += "\"" + operand + "\"\n";
    expected.push_back(operand);
  }
  file_write(args, text);
  ProcessResult result = run.run({"@" + args});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> items = final_items(run);
  EXPECT_EQ(items.size(), expected.size());
  EXPECT_TRUE(items == expected);
  EXPECT_EQ(run.leftovers(), kNone);
}

TEST(ArgumentFile, UnreadableNamesStayAsTheyAre) {
  RecordedRun run;
  std::string missing = "@" + (run.dir / "no-such-file");
  std::string directory = "@" + run.dir.path;
  ProcessResult result = run.run({"BEGIN { }", missing, "@", directory});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(final_items(run), (std::vector<std::string>{"--", missing, "@", directory}));
  EXPECT_EQ(run.leftovers(), kNone);
}

TEST(ArgumentFile, MalformedFileIsAOneLineError) {
  for (const char* text : {"BEGIN { }\n\"never closed\n", "BEGIN { }\n\"closed\" then more\n"}) {
    RecordedRun run;
    std::string args = run.dir / "args";
    file_write(args, text);
    ProcessResult result = run.run({"@" + args});
    EXPECT_EQ(result.status, 1) << text;
    EXPECT_TRUE(starts_with_text(result.err, wendle_exe() + ": " + args + ":2: ")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(run.calls().size(), 0u);
    EXPECT_EQ(run.leftovers(), kNone);
  }
}

// ---- What the interpreter sees of wendle's files ----

// The interpreter inherits no descriptor of wendle's beyond the standard
// three, and every temporary file is the owner's alone, whatever the umask.
TEST(TemporaryFiles, PrivateAndNotInherited) {
  RecordedRun run;
  mode_t saved_umask = umask(0);
  // The parse check after the killed final run ends at once.
  StartedProcess wendle = run.start({"BEGIN { }", "data"}, {"RECORD_SLEEP=50,50,0"});
  umask(saved_umask);

  auto mode_of = [](const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  };

  int child = run.wait_ready(1);
  ASSERT_GT(child, 0);
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 4u);
  ASSERT_GE(calls[0].fd_targets.size(), 2u);
  std::string expanded = calls[0].fd_targets[1];
  EXPECT_EQ(mode_of(calls[0].argv[2]), 0600) << "script";
  EXPECT_EQ(mode_of(calls[0].argv[3]), 0600) << "program text";
  EXPECT_EQ(mode_of(expanded), 0600) << "expanded program";
  for (const std::string& name : run.leftovers()) EXPECT_EQ(mode_of(run.tmp + "/" + name), 0600) << name;
  EXPECT_EQ(run.leftovers().size(), 4u) << "with the line map";
  kill(child, SIGKILL);  // the final run still follows

  child = run.wait_ready(2);
  ASSERT_GT(child, 0);
  calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(mode_of(calls[1].argv[1].substr(1)), 0600) << "response file";
  kill(child, SIGKILL);

  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  calls = run.calls();
  ASSERT_EQ(calls.size(), 3u) << "the parse check follows the failed run";
  for (const RecordedCall& call : calls) {
    EXPECT_EQ(call.open_fds, (std::vector<int>{0, 1, 2}));
    for (size_t i = 0; i < call.fd_targets.size(); ++i) {
      if (&call == &calls[0] && call.open_fds[i] == 1) continue;  // the expanded file
      EXPECT_FALSE(starts_with_text(call.fd_targets[i], run.tmp))
          << "descriptor " << call.open_fds[i] << " is " << call.fd_targets[i];
    }
  }
  EXPECT_EQ(calls[0].fd_targets[1], expanded);
  EXPECT_EQ(run.leftovers(), kNone);
}

}  // namespace
