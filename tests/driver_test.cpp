// The driver as a process: which interpreter it starts, "@file" arguments,
// and that no temporary file survives any way out, signals included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "support/support.h"
#include "tests/support/recorded_run.h"

namespace {

const std::vector<std::string> kNone;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool is_running(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The signals pid ignores, as /proc shows them: bit N-1 for signal N; 0 when
// it cannot be read.
unsigned long long ignored_signals(int pid) {
  std::string status = file_read("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nSigIgn:\t");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 9, nullptr, 16);
}

// ---- Which interpreter runs ----

// Whatever DORV_PATH names, and when it is unset, both runs give "dorv" as
// the interpreter's name. (Where a bare name is found, and DORV_PATH set
// but empty, are the command-line tests' part.)
TEST(DorvPath, InterpreterIsCalledDorvInBothRuns) {
  RecordedRun run;
  std::string on_path = run.dir / "bin";
  ASSERT_EQ(mkdir(on_path.c_str(), 0700), 0);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (on_path + "/myinterp").c_str()), 0);
  // The default name is found beside wendle first: a copy of wendle with
  // the recorder as its dorv.exe.
  std::string own = run.dir / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  file_write(own + "/wendle", file_read(wendle_exe()));
  ASSERT_EQ(chmod((own + "/wendle").c_str(), 0755), 0);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (own + "/dorv.exe").c_str()), 0);
  struct Setting {
    std::string wendle;
    std::vector<std::string> env;
  };
  const Setting settings[] = {
      {wendle_exe(), {"DORV_PATH=" + recorder_exe()}},
      {wendle_exe(), {"DORV_PATH=myinterp", "PATH=" + on_path}},
      {own + "/wendle", {"DORV_PATH", "PATH=" + on_path}},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.env[0]);
    RecordedRun one;
    ProcessResult result =
        process_run({setting.wendle, "BEGIN { }", "data"}, one.options(setting.env));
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
  // Of the named-file hand-off's two runs, 1: the preprocessing run, 2:
  // the final run; 0: the default hand-off's one run.
  int call;
};

class EndingSignal : public ::testing::TestWithParam<SignalCase> {};

// wendle passes the signal on, waits for the child, removes every temporary
// file and ends by the same signal; an interrupted preprocessing run is not
// followed by a final run, nor any run by the parse check. The child sleeps
// far longer than the test harness waits: a wendle that waited for it to
// end by itself would be timed out.
TEST_P(EndingSignal, EndsChildAndRemovesEveryFile) {
  RecordedRun run;
  int call = GetParam().call;
  if (call == 0) run.handoff = one_run_handoff();
  StartedProcess wendle = run.start({"BEGIN { }", "data"},
                                    {call == 2 ? "RECORD_SLEEP=0,600" : "RECORD_SLEEP=600,0"});
  call = std::max(call, 1);
  int child = run.wait_ready(call);
  ASSERT_GT(child, 0) << "the recorder's call " << call << " never got ready";
  ASSERT_EQ(kill(wendle.pid, GetParam().signal_number), 0);
  ProcessResult result = process_wait(&wendle);

  EXPECT_EQ(result.signal, GetParam().signal_number) << result.status << " " << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.err.find("timed out"), std::string::npos) << "wendle waited for the child to finish by itself";
  EXPECT_FALSE(is_running(child)) << "the interpreter was left running";
  if (is_running(child)) kill(child, SIGKILL);
  EXPECT_EQ(run.calls().size(), static_cast<size_t>(call));
  EXPECT_EQ(run.leftovers(), kNone);
}

std::vector<SignalCase> every_ending_signal_in_each_run() {
  std::vector<SignalCase> cases;
  for (int signal_number : ending_signals())
    for (int call : {1, 2, 0}) cases.push_back({signal_number, call});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal, ::testing::ValuesIn(every_ending_signal_in_each_run()),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      return "SIG" + signal_label(info.param.signal_number) +
             (info.param.call == 0   ? "_while_the_one_run"
              : info.param.call == 1 ? "_while_preprocessing"
                                     : "_while_final");
    });

// Started with every ending signal but SIGTERM ignored (as nohup or a
// background job ignores some), wendle and its interpreter keep ignoring
// them; SIGTERM still ends both. On either hand-off's final run. An
// ignored signal is dropped when it is sent, so what the two ignore once
// it has been sent is all it could have done.
TEST(StartedWithSignalsIgnored, KeepsThemIgnored) {
  std::vector<int> signals;
  for (int signal_number : ending_signals()) {
#ifdef WENDLE_SANITIZED
    // The sanitizers put their own handlers over these, ignored or not.
    if (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE) continue;
#endif
    if (signal_number != SIGTERM) signals.push_back(signal_number);
  }
  std::string ignored;
  for (int signal_number : signals) ignored += " " + std::to_string(signal_number);
  std::vector<std::string> args = {"/bin/sh", "-c", "trap ''" + ignored + " && exec \"$0\" \"$@\"",
                                   wendle_exe(), "BEGIN { }", "data"};
  for (bool two_runs : {true, false}) {
    SCOPED_TRACE(two_runs ? "two runs" : "one run");
    RecordedRun run;
    run.handoff = two_runs ? two_run_handoff() : one_run_handoff();
    StartedProcess wendle =
        process_start(args, run.options({two_runs ? "RECORD_SLEEP=0,600" : "RECORD_SLEEP=600"}));
    int child = run.wait_ready(two_runs ? 2 : 1);
    ASSERT_GT(child, 0);
    for (int signal_number : signals) ASSERT_EQ(kill(wendle.pid, signal_number), 0);
    if (path_exists("/proc/self/status")) {
      for (int pid : {wendle.pid, child}) {
        unsigned long long ignored = ignored_signals(pid);
        for (int signal_number : signals)
          EXPECT_TRUE(ignored >> (signal_number - 1) & 1)
              << (pid == child ? "the interpreter" : "wendle") << " takes SIG" << signal_label(signal_number);
      }
    }
    EXPECT_TRUE(is_running(child));
    // The files of a running final run: the program text, the expanded
    // program, its line map and the response file; in memory on the one run.
    if (two_runs || !run.by_name()) {
      EXPECT_EQ(run.leftovers().size(), two_runs ? 4u : 0u) << "the files of a running final run";
    }
    ASSERT_EQ(kill(wendle.pid, SIGTERM), 0);
    ProcessResult result = process_wait(&wendle);
    EXPECT_EQ(result.signal, SIGTERM) << result.status << " " << result.err;
    EXPECT_EQ(result.err.find("timed out"), std::string::npos) << "wendle waited for the child to end by itself";
    EXPECT_FALSE(is_running(child));
    EXPECT_EQ(run.leftovers(), kNone);
  }
}

// ---- Started as a shell or a terminal starts it ----

// Starts argv in a child after prepare() has run there, with env applied
// ("NAME=value" sets, a bare "NAME" unsets). Returns the child's pid.
int start_prepared(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::function<void()>& prepare) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prepare();
  for (const std::string& change : env) {
    size_t equals = change.find('=');
    if (equals == std::string::npos)
      unsetenv(change.c_str());
    else
      setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
  }
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

int wait_status(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Every signal wendle cares about at its default, nothing blocked, and
// ignored and blocked as asked.
void set_signals(const std::vector<int>& ignored, const std::vector<int>& blocked) {
  for (int signal_number : ending_signals()) signal(signal_number, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  for (int signal_number : ignored) signal(signal_number, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal_number : blocked) sigaddset(&mask, signal_number);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The blocked and ignored standard signals (1 to 31) in lines "SigBlk:\t<hex>"
// and "SigIgn:\t<hex>" as /proc shows them; the signals above belong to the
// C library, which keeps its own for itself when it starts a child.
std::string standard_signals(const std::string& lines) {
  std::string result;
  size_t at = 0;
  for (size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = lines.substr(at, end - at);
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return "malformed: " + lines;
    unsigned long long bits = strtoull(line.c_str() + tab + 1, nullptr, 16) & 0x7fffffffULL;
    result += line.substr(0, tab) + " " + std::to_string(bits) + "\n";
  }
  return result;
}

// Both runs and the version answer start with the signal dispositions and
// mask wendle was started with: ignored stays ignored, blocked stays
// blocked, and whatever wendle catches for itself is at its default again.
// The interpreter notes its own and is compared with itself started directly.
TEST(StartedWithSignalsIgnored, InterpreterInheritsDispositionsAndMask) {
  if (!path_exists("/proc/self/status"))
    GTEST_SKIP() << "no /proc/self/status to read a process's signal mask from";
  struct Setup {
    const char* label;
    std::vector<int> ignored, blocked;
  };
  const Setup setups[] = {
      {"as the defaults", {}, {}},
      {"some ignored, some blocked",
       {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGALRM},
       {SIGUSR2, SIGHUP}},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.label);
    RecordedRun run;
    std::string interp = run.dir / "interp", marks = run.dir / "marks";
    // Playing the expansion too, it ends with the expansion's end record.
    file_write(interp, "#!/bin/sh\n"
                       "[ -n \"$WENDLE_LINE_MAP\" ] && printf '\\036E\\037%s\\n' 0 >&2\n"
                       "exec sed -n '/^Sig\\(Blk\\|Ign\\):/p' /proc/self/status >> '" +
                           marks + "'\n");
    ASSERT_EQ(chmod(interp.c_str(), 0755), 0);
    auto prepare = [&] { set_signals(setup.ignored, setup.blocked); };
    int status = wait_status(start_prepared({interp}, {}, prepare));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string direct = standard_signals(file_read(marks));
    ASSERT_EQ(unlink(marks.c_str()), 0);

    for (const char* request : {"BEGIN { }", "--version"}) {
      SCOPED_TRACE(request);
      std::vector<std::string> argv = {wendle_exe(), request};
      status = wait_status(start_prepared(argv, run.options({"DORV_PATH=" + interp}).env, prepare));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(standard_signals(file_read(marks)), request[0] == '-' ? direct : direct + direct);
      unlink(marks.c_str());
      EXPECT_EQ(run.leftovers(), kNone);
    }
  }
}

// A bash loop "for i in 1 2 3" over a command, in a session of its own
// whose terminal is a new pty; "$0" in the command is wendle.
struct TerminalLoop {
  int master = -1;
  int shell = -1;

  bool start(const std::string& bash, const std::string& command, const std::vector<std::string>& env) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    std::string terminal = ptsname(master);
    std::string loop = "for i in 1 2 3; do " + command + "; echo \"next $?\"; done; echo finished";
    shell = start_prepared({bash, "-c", loop, wendle_exe()}, env, [&] {
      setsid();
      int fd = open(terminal.c_str(), O_RDWR);
      ioctl(fd, TIOCSCTTY, 0);
      for (int standard : {0, 1, 2}) dup2(fd, standard);
      close(fd);
      close(master);
      set_signals({}, {});
    });
    return shell > 0;
  }

  // Types Ctrl-C (when asked), reads what the terminal shows until the
  // shell and its children are gone, and returns the shell's wait status.
  int finish(bool type_interrupt, std::string* shown) {
    if (type_interrupt && write(master, "\x03", 1) != 1) return -1;
    for (double until = now_seconds() + 30; now_seconds() < until;) {
      pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      shown->append(buffer, static_cast<size_t>(got));
    }
    kill(-shell, SIGKILL);  // whatever still runs in the terminal's session
    int status = wait_status(shell);
    close(master);
    return status;
  }
};

bool ended_by_interrupt(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT; }

// Ctrl-C typed at a terminal while a shell loop runs wendle: wendle ends by
// SIGINT, as the engine itself would, so the shell sees an interrupt and
// stops the loop instead of going on to the next call.
TEST(Interrupt, CtrlCAtTheTerminalStopsAShellLoop) {
  std::string bash = find_program("bash");
  if (bash.empty()) GTEST_SKIP() << "needs bash";
  RecordedRun run;
  TerminalLoop loop;
  ASSERT_TRUE(loop.start(bash, "\"$0\" 'BEGIN { }' data", run.options({"RECORD_SLEEP=0,50,0"}).env));
  int child = run.wait_ready(2);
  EXPECT_GT(child, 0) << "the first call's final run never got ready";
  std::string shown;
  int status = loop.finish(child > 0, &shown);
  EXPECT_TRUE(ended_by_interrupt(status)) << status << ": " << shown;
  EXPECT_EQ(shown.find("next"), std::string::npos) << shown;
  EXPECT_EQ(run.calls().size(), 2u);
  if (child > 0) {
    EXPECT_FALSE(is_running(child));
  }
  EXPECT_EQ(run.leftovers(), kNone);
}

// The same with each real engine busy in the final run, through dorv.exe.
TEST(Interrupt, CtrlCStopsAShellLoopOnEachEngine) {
  std::string bash = find_program("bash");
  if (bash.empty()) GTEST_SKIP() << "needs bash";
  for (const char* name : {"mawk", "original-awk", "busybox"}) {
    RecordedRun run;
    std::string engine = engine_program(name, run.dir.path);
    if (engine.empty()) continue;
    SCOPED_TRACE(name);
    std::string mark = run.dir / "mark";
    // Only the first call runs on until it is interrupted.
    std::string command = "\"$0\" -v i=$i -v mark='" + mark +
                          "' 'BEGIN { print \"began\" > mark; close(mark); while (i == 1) n++ }'";
    TerminalLoop loop;
    ASSERT_TRUE(loop.start(bash, command,
                           run.options({"DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + engine}).env));
    bool began = wait_for_file(mark);
    EXPECT_TRUE(began) << "the program never began";
    std::string shown;
    int status = loop.finish(began, &shown);
    EXPECT_TRUE(ended_by_interrupt(status)) << status << ": " << shown;
    EXPECT_EQ(shown.find("next"), std::string::npos) << shown;
    EXPECT_EQ(run.leftovers(), kNone);
  }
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
// three, but for the unnamed files it is handed by /dev/fd names, each only
// in the run that is given it; every named temporary file is the owner's
// alone, whatever the umask. On the named-file hand-off one run is watched
// during its expansion, another during its final run, a third in the parse
// check after a failed final run; on the default hand-off the one run and
// the parse check after it.
TEST(TemporaryFiles, PrivateAndNotInherited) {
  auto mode_of = [](const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  };
  auto start = [](const RecordedRun& run, const std::vector<std::string>& env) {
    mode_t saved_umask = umask(0);
    StartedProcess wendle = run.start({"BEGIN { }", "data"}, env);
    umask(saved_umask);
    return wendle;
  };
  // given: the targets of the unnamed files the call is handed.
  auto expect_no_file_of_wendle = [](const RecordedRun& run, const RecordedCall& call,
                                     bool expansion, std::vector<std::string> given) {
    std::vector<std::string> beyond_standard;
    for (size_t i = 0; i < call.open_fds.size(); ++i) {
      if (call.open_fds[i] > 2) beyond_standard.push_back(call.fd_targets[i]);
      if (i <= 2) {
        EXPECT_EQ(call.open_fds[i], static_cast<int>(i));
      }
      if (expansion && call.open_fds[i] == 1) continue;  // the expanded file
      EXPECT_FALSE(starts_with_text(call.fd_targets[i], run.tmp))
          << "descriptor " << call.open_fds[i] << " is " << call.fd_targets[i];
    }
    if (run.by_name()) given.clear();
    std::sort(beyond_standard.begin(), beyond_standard.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(beyond_standard, given);
  };
  const std::string map_target = "/memfd:wendle-line-map (deleted)";

  RecordedRun during_expansion;
  StartedProcess wendle = start(during_expansion, {"RECORD_SLEEP=50"});
  int child = during_expansion.wait_ready(1);
  ASSERT_GT(child, 0);
  std::vector<RecordedCall> calls = during_expansion.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 4u);
  ASSERT_GE(calls[0].fd_targets.size(), 2u);
  std::string expanded = calls[0].fd_targets[1];
  EXPECT_EQ(mode_of(calls[0].argv[2]), 0600) << "script";
  EXPECT_EQ(mode_of(calls[0].argv[3]), 0600) << "program text";
  EXPECT_EQ(mode_of(expanded), 0600) << "expanded program";
  for (const std::string& name : during_expansion.leftovers())
    EXPECT_EQ(mode_of(during_expansion.tmp + "/" + name), 0600) << name;
  EXPECT_EQ(during_expansion.leftovers().size(), 4u) << "with the line map";
  kill(child, SIGKILL);
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 2) << "a killed expansion is a failure";
  expect_no_file_of_wendle(during_expansion, calls[0], true,
                           {call_target(calls[0], calls[0].argv[2]),
                            call_target(calls[0], calls[0].argv[3]), map_target});
  EXPECT_EQ(during_expansion.leftovers(), kNone);

  RecordedRun during_final_run;
  wendle = start(during_final_run, {"RECORD_SLEEP=0,50"});
  child = during_final_run.wait_ready(2);
  ASSERT_GT(child, 0);
  calls = during_final_run.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(mode_of(calls[1].argv[1].substr(1)), 0600) << "response file";
  kill(child, SIGKILL);
  result = process_wait(&wendle);
  EXPECT_EQ(result.signal, SIGKILL);
  calls = during_final_run.calls();
  ASSERT_EQ(calls.size(), 2u) << "no parse check after a run ended by a signal";
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  expect_no_file_of_wendle(during_final_run, calls[0], true,
                           {call_target(calls[0], calls[0].argv[2]),
                            call_target(calls[0], calls[0].argv[3]), map_target});
  expect_no_file_of_wendle(during_final_run, calls[1], false,
                           {call_target(calls[1], calls[1].argv[1].substr(1)),
                            call_target(calls[1], items[1])});
  EXPECT_EQ(calls[0].fd_targets[1], call_target(calls[1], items[1]));
  EXPECT_EQ(during_final_run.leftovers(), kNone);

  RecordedRun failed_final_run;
  result = failed_final_run.run({"BEGIN { }", "data"}, {"RECORD_STATUS=0,1,0"});
  EXPECT_EQ(result.status, 1);
  calls = failed_final_run.calls();
  ASSERT_EQ(calls.size(), 3u) << "the parse check follows the failed run";
  ASSERT_EQ(calls[2].argv.size(), 5u);
  items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  expect_no_file_of_wendle(failed_final_run, calls[2], false,
                           {call_target(calls[2], calls[2].argv[2]),
                            call_target(calls[2], calls[2].argv[4])});
  EXPECT_EQ(calls[2].argv[4], items[1]);
  EXPECT_EQ(failed_final_run.leftovers(), kNone);

  RecordedRun one_run;
  one_run.handoff = one_run_handoff();
  wendle = start(one_run, {"RECORD_SLEEP=50"});
  child = one_run.wait_ready(1);
  ASSERT_GT(child, 0);
  calls = one_run.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 5u);
  if (one_run.by_name()) {
    EXPECT_EQ(mode_of(calls[0].argv[2]), 0600) << "expanded program";
  } else {
    EXPECT_EQ(one_run.leftovers(), kNone);
  }
  kill(child, SIGKILL);
  result = process_wait(&wendle);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(one_run.calls().size(), 1u);
  expect_no_file_of_wendle(one_run, calls[0], false, {call_target(calls[0], calls[0].argv[2])});
  EXPECT_EQ(one_run.leftovers(), kNone);

  RecordedRun one_run_failed;
  one_run_failed.handoff = one_run_handoff();
  result = one_run_failed.run({"BEGIN { }", "data"}, {"RECORD_STATUS=1,0"});
  EXPECT_EQ(result.status, 1);
  calls = one_run_failed.calls();
  ASSERT_EQ(calls.size(), 2u) << "the parse check follows the failed run";
  ASSERT_EQ(calls[1].argv.size(), 5u);
  expect_no_file_of_wendle(one_run_failed, calls[1], false,
                           {call_target(calls[1], calls[1].argv[2]),
                            call_target(calls[1], calls[1].argv[4])});
  EXPECT_EQ(call_target(calls[1], calls[1].argv[4]), call_target(calls[0], calls[0].argv[2]));
  EXPECT_EQ(one_run_failed.leftovers(), kNone);
}

}  // namespace

namespace {

// WENDLE_HANDOFF=files hands every file over by a name in TMPDIR; with
// "sequential" the one run gets the expanded program as an unnamed file by
// a /dev/fd name, and TMPDIR stays empty while it runs.
TEST(HandOff, WendleHandoffFilesChoosesNamedFiles) {
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    SCOPED_TRACE(handoff);
    RecordedRun run;
    run.handoff = handoff;
    bool two_runs = handoff == two_run_handoff();
    StartedProcess wendle = run.start({"BEGIN { }", "data"},
                                      {two_runs ? "RECORD_SLEEP=0,50" : "RECORD_SLEEP=50"});
    int child = run.wait_ready(two_runs ? 2 : 1);
    ASSERT_GT(child, 0);
    std::vector<std::string> during = run.leftovers();
    kill(child, SIGKILL);
    process_wait(&wendle);
    std::vector<RecordedCall> calls = run.calls();
    ASSERT_EQ(calls.size(), two_runs ? 2u : 1u);
    std::vector<std::string> names;
    if (two_runs) {
      ASSERT_EQ(calls[0].argv.size(), 4u);
      std::vector<std::string> items = response_items(calls[1].files[1]);
      ASSERT_GE(items.size(), 2u);
      names = {calls[0].argv[2], calls[0].argv[3], calls[1].argv[1].substr(1), items[1]};
    } else {
      ASSERT_EQ(calls[0].argv.size(), 5u);
      names = {calls[0].argv[2]};
    }
    const std::string place = run.by_name() ? run.tmp + "/wendle" : "/dev/fd/";
    for (const std::string& name : names) EXPECT_TRUE(starts_with_text(name, place)) << name;
    if (two_runs || !run.by_name()) {
      EXPECT_EQ(during.size(), two_runs ? 4u : 0u);
    }
    EXPECT_EQ(run.leftovers(), kNone);
  }
}

}  // namespace
