// Signals that reach wendle while a real engine runs: each is taken as the
// engine run alone would take it. One sent to wendle alone is passed on and
// wendle goes on waiting, so a signal the engine survives leaves the
// engine's own status; one that a terminal sent to the whole process group
// has reached the engine already and is not sent again; a stop stops the
// pair and SIGCONT resumes it. Every case runs on each engine along each
// way a call reaches it: the default hand-off, the named-file hand-off
// (through dorv.exe), and dorv.exe waiting for the engine with an operand
// list too long for exec.
//
// The windows are made certain: the program reports from inside system()
// (its shell writes the engine's pid) and then waits on a named pipe that
// the test writes to only once each process between it and the engine has
// taken the signal, as /proc shows (the signal no longer pending, the
// process back asleep in its wait).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launch/response_file.h"
#include "support/descriptor.h"
#include "tests/support/engine_test.h"
#include "tests/support/process.h"
#include "tests/support/recorded_run.h"

extern char** environ;

namespace {

using Words = std::vector<std::string>;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// What /proc tells of a process: its state letter (0 when it is gone) and
// whether signal_number is pending for it.
struct ProcState {
  char state = 0;
  bool pending = false;
};

ProcState proc_state(int pid, int signal_number) {
  ProcState result;
  std::string status = file_read("/proc/" + std::to_string(pid) + "/status");
  unsigned long long bit = 1ULL << (signal_number - 1);
  size_t at = 0;
  for (size_t end; (end = status.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = status.substr(at, end - at);
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "State:") result.state = value.empty() ? 0 : value[0];
    if ((key == "SigPnd:" || key == "ShdPnd:") && (strtoull(value.c_str(), nullptr, 16) & bit))
      result.pending = true;
  }
  return result;
}

// Waits, with a bound, until the state of pid passes the test.
bool wait_until(int pid, int signal_number, const std::function<bool(const ProcState&)>& test) {
  for (double until = now_seconds() + 30; now_seconds() < until; usleep(2000))
    if (test(proc_state(pid, signal_number))) return true;
  return false;
}

// Once a signal sent to pid is no longer pending and pid sleeps again, its
// handler has run to its end: nothing in it sleeps.
bool wait_taken(int pid, int signal_number) {
  return wait_until(pid, signal_number, [](const ProcState& s) { return !s.pending && s.state == 'S'; });
}

bool wait_pending(int pid, int signal_number) {
  return wait_until(pid, signal_number, [](const ProcState& s) { return s.pending; });
}

bool wait_stopped(int pid) {
  return wait_until(pid, SIGCONT, [](const ProcState& s) { return s.state == 'T'; });
}

int parent_of(int pid) {
  std::string stat = file_read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  char state = 0;
  int parent = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

// wendle and every process between it and the engine, wendle first; empty
// when the engine is not wendle's descendant.
std::vector<int> waiting_chain(int wendle, int engine) {
  std::vector<int> between;
  for (int pid = parent_of(engine); pid > 1; pid = parent_of(pid)) {
    if (pid == wendle) {
      between.insert(between.begin(), wendle);
      return between;
    }
    between.insert(between.begin(), pid);
  }
  return {};
}

// A named pipe that the program waits on. release() opens it as soon as
// the program has it open for reading, writes a line and closes it again,
// so that the program reads the line and then the end: an engine may read
// on until its buffer is full or the input ends.
struct Gate {
  std::string path;
  explicit Gate(const std::string& name) : path(name) { mkfifo(path.c_str(), 0600); }
  bool release(const std::string& line = "go") const {
    for (double until = now_seconds() + 60; now_seconds() < until; usleep(2000)) {
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENXIO) continue;  // no reader yet
      if (fd < 0) return false;
      std::string text = line + "\n";
      bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return written;
    }
    return false;
  }
};

// The ways a call reaches the engine.
struct Route {
  const char* label;
  std::string handoff;
  bool long_list;  // operands too many for exec: dorv.exe waits for the engine
};

std::vector<Route> routes() {
  return {{"the default hand-off", one_run_handoff(), false},
          {"the named-file hand-off", two_run_handoff(), false},
          {"an operand list too long for exec", one_run_handoff(), true}};
}

class EngineSignals : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    if (!path_exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to see a signal taken";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  }

  // wendle's argument vector for program, with mark and the gates given
  // as variables; on the long list's route the operands, which the program
  // never reads, come in a response file.
  Words argv(const Route& route, const std::string& program) {
    Words words = {wendle_exe(), "-v", "mark=" + mark, "-v", "mark2=" + mark2, "-v", "go=" + go.path,
                   "-v", "go2=" + go2.path, "--source", program};
    if (route.long_list) {
      std::string text;
      for (int i = 0; i < 150000; ++i) response_append_item(&text, "operand-" + std::to_string(i));
      file_write(dir / "operands", text);
      words.push_back("@" + dir / "operands");
    }
    return words;
  }

  ProcessOptions options(const Route& route) const {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH", route.handoff};
    result.timeout_seconds = 120;
    return result;
  }

  // The engine's pid, once the program is inside system(), and the chain
  // of processes waiting for it.
  int engine_pid(int wendle, std::vector<int>* chain) {
    if (!wait_for_file(mark, 60)) return 0;
    int engine = atoi(file_read(mark).c_str());
    *chain = waiting_chain(wendle, engine);
    return chain->empty() ? 0 : engine;
  }

  void expect_nothing_left(const ProcessResult& result) {
    EXPECT_EQ(dir_list(tmp), Words{}) << "temporary files left behind";
    EXPECT_EQ(result.err, "");
  }

  std::string tmp = dir / "tmp";
  std::string mark = dir / "mark";
  std::string mark2 = dir / "mark2";
  Gate go{dir / "go"};
  Gate go2{dir / "go2"};
};

// An engine waiting in system() ignores SIGINT: it prints "finished" and
// exits 0, and so does wendle.
TEST_P(EngineSignals, ASignalTheEngineSurvivesLeavesItsStatus) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.label);
    unlink(mark.c_str());
    StartedProcess wendle = process_start(
        argv(route, "BEGIN { system(\"echo $PPID > \" mark \"; read x < \" go); print \"finished\"; exit 0 }"),
        options(route));
    std::vector<int> chain;
    int engine = engine_pid(wendle.pid, &chain);
    EXPECT_GT(engine, 0) << "the program never reached system()";
    if (engine > 0) {
      ASSERT_EQ(kill(wendle.pid, SIGINT), 0);
      for (int pid : chain) EXPECT_TRUE(wait_taken(pid, SIGINT)) << pid << " never took SIGINT";
    }
    EXPECT_TRUE(go.release());
    ProcessResult result = process_wait(&wendle);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "finished\n");
    expect_nothing_left(result);
  }
}

// A signal that comes after one the engine survived is passed on too, at
// once: SIGTERM ends the engine inside system(), and wendle with it.
TEST_P(EngineSignals, ASignalAfterASurvivedOneEndsTheCall) {
  Subreaper subreaper;
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.label);
    unlink(mark.c_str());
    StartedProcess wendle = process_start(
        argv(route, "BEGIN { while (1) system(\"exec >/dev/null 2>&1; echo $PPID > \" mark \"; read x < \" go) }"),
        options(route));
    std::vector<int> chain;
    int engine = engine_pid(wendle.pid, &chain);
    EXPECT_GT(engine, 0) << "the program never reached system()";
    double sent = now_seconds();
    if (engine > 0) {
      ASSERT_EQ(kill(wendle.pid, SIGINT), 0);
      for (int pid : chain) EXPECT_TRUE(wait_taken(pid, SIGINT)) << pid << " never took SIGINT";
      sent = now_seconds();
      ASSERT_EQ(kill(wendle.pid, SIGTERM), 0);
    }
    wendle.timeout_seconds = 30;
    ProcessResult result = process_wait(&wendle);
    EXPECT_EQ(result.signal, SIGTERM) << result.status << " " << result.err;
    EXPECT_LT(now_seconds() - sent, 30) << "SIGTERM stayed blocked";
    expect_nothing_left(result);
    // The shell inside system(), which keeps none of wendle's output, outlives
    // the engine until it is let go.
    EXPECT_TRUE(go.release());
    EXPECT_EQ(orphans_left(30), std::vector<int>{});
  }
}

// Starts argv with env applied over the test's own environment, standard
// input from /dev/null (or what prepare puts there), output and error on
// pipes for process_wait, every signal at its default, nothing blocked.
StartedProcess start_prepared(const Words& argv, const Words& env,
                              const std::function<void()>& prepare) {
  int out[2], err[2];
  if (descriptor_pipe(out) != 0 || descriptor_pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    prepare();
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd = 3, last = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < last; ++fd) close(fd);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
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
  close(out[1]);
  close(err[1]);
  StartedProcess started;
  started.pid = pid;
  started.out_fd = out[0];
  started.err_fd = err[0];
  started.timeout_seconds = 120;
  return started;
}

// A Ctrl-C typed at the terminal reaches the engine inside system(), which
// survives it, and reaches wendle (and dorv.exe) too: they do not send it
// again, which would end the engine once it has left system(). To see
// that, wendle and dorv.exe are stopped before the Ctrl-C, so that they
// take it only once the engine is out of system() again, waiting on the
// second gate with SIGINT at its default.
TEST_P(EngineSignals, ACtrlCIsNotSentTwice) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no terminal to be had";
  std::string terminal = ptsname(master);
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.label);
    unlink(mark.c_str());
    unlink(mark2.c_str());
    // wendle leads a session of its own, on the terminal.
    StartedProcess wendle = start_prepared(
        argv(route,
             "BEGIN { system(\"trap '' INT; echo $PPID > \" mark \"; read x < \" go)\n"
             "        print \"out\" > mark2; close(mark2)\n"
             "        getline x < go2; print \"finished\"; exit 0 }"),
        options(route).env, [&] {
          setsid();
          int fd = open(terminal.c_str(), O_RDWR);
          ioctl(fd, TIOCSCTTY, 0);
          dup2(fd, 0);
        });
    ASSERT_GT(wendle.pid, 0);
    std::vector<int> chain;
    int engine = engine_pid(wendle.pid, &chain);
    EXPECT_GT(engine, 0) << "the program never reached system()";
    if (engine > 0) {
      for (int pid : chain) {
        kill(pid, SIGSTOP);
        EXPECT_TRUE(wait_stopped(pid)) << pid;
      }
      ASSERT_EQ(write(master, "\x03", 1), 1);
      for (int pid : chain) EXPECT_TRUE(wait_pending(pid, SIGINT)) << pid << " never got the Ctrl-C";
    }
    EXPECT_TRUE(go.release());
    EXPECT_TRUE(wait_for_file(mark2, 60)) << "the engine did not survive the Ctrl-C in system()";
    for (int pid : chain) kill(pid, SIGCONT);
    for (int pid : chain) EXPECT_TRUE(wait_taken(pid, SIGINT)) << pid << " never took SIGINT";
    EXPECT_TRUE(go2.release());
    ProcessResult result = process_wait(&wendle);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "finished\n");
    expect_nothing_left(result);
  }
  close(master);
}

// A stop sent to wendle alone stops wendle, by that signal, and the engine
// (and dorv.exe between them); SIGCONT sent to wendle resumes them all,
// and the program ends as it would have. SIGTSTP along every way, the
// other two stops, which take the same path, along the first.
TEST_P(EngineSignals, AStopAndAContinueTakeThePair) {
  std::vector<Route> ways = routes();
  for (size_t way = 0; way < ways.size(); ++way) {
    const Route& route = ways[way];
    for (int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) {
      if (stop != SIGTSTP && way > 0) continue;
      SCOPED_TRACE(std::string(route.label) + ", SIG" + signal_abbrev(stop));
      unlink(mark.c_str());
      // In a process group of its own in the test's session, which a stop
      // signal at its default does stop.
      StartedProcess wendle = start_prepared(
          argv(route, "BEGIN { system(\"echo $PPID > \" mark); getline x < go; print \"finished\", x; exit 0 }"),
          options(route).env, [] { setpgid(0, 0); });
      ASSERT_GT(wendle.pid, 0);
      std::vector<int> chain;
      int engine = engine_pid(wendle.pid, &chain);
      EXPECT_GT(engine, 0) << "the program never reported its pid";
      if (engine > 0) {
        ASSERT_EQ(kill(wendle.pid, stop), 0);
        int status = 0;
        bool stopped = false;
        for (double until = now_seconds() + 30; !stopped && now_seconds() < until; usleep(2000))
          stopped = waitpid(wendle.pid, &status, WUNTRACED | WNOHANG) == wendle.pid;
        EXPECT_TRUE(stopped && WIFSTOPPED(status) && WSTOPSIG(status) == stop) << status;
        for (size_t i = 1; i < chain.size(); ++i) EXPECT_TRUE(wait_stopped(chain[i])) << chain[i];
        EXPECT_TRUE(wait_stopped(engine)) << "the engine was not stopped";
        ASSERT_EQ(kill(wendle.pid, SIGCONT), 0);
      }
      // Only an engine that runs again opens the gate.
      EXPECT_TRUE(go.release("line")) << "the engine was not continued";
      ProcessResult result = process_wait(&wendle);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "finished line\n");
      expect_nothing_left(result);
    }
  }
}

// With no child running, a signal ends wendle by that signal, as it ends a
// process that does not catch it, and nothing of wendle's is left: here
// while wendle reads the program from a named pipe for its own expansion.
TEST(RunSignals, WithNoChildRunningASignalEndsWendle) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE("SIG" + signal_abbrev(signal_number));
    RecordedRun run;
    run.handoff = one_run_handoff();
    std::string program = run.dir / "program.awk";
    ASSERT_EQ(mkfifo(program.c_str(), 0600), 0);
    StartedProcess wendle = run.start({"-f", program});
    // Opens once wendle has opened it for reading.
    int fd = -1;
    for (double until = now_seconds() + 60; fd < 0 && now_seconds() < until; usleep(2000))
      fd = open(program.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "wendle never read its program";
    ASSERT_EQ(kill(wendle.pid, signal_number), 0);
    ProcessResult result = process_wait(&wendle);
    close(fd);
    EXPECT_EQ(result.signal, signal_number) << result.status << " " << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(run.calls().size(), 0u);
    EXPECT_EQ(run.leftovers(), Words{});
  }
}

// The parse check's runs take signals as the engine's own run does: a run
// of the check that survives a signal lets the check go on, and the call
// ends with the failed run's status. The interpreter is a shell script
// that fails the run, then, as the check's first run, ignores SIGINT and
// waits on a gate.
TEST(RunSignals, TheParseCheckGoesOnAfterASignalItsRunSurvives) {
  if (!path_exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to see a signal taken";
  RecordedRun run;
  run.handoff = one_run_handoff();
  Gate go(run.dir / "go");
  std::string interp = run.dir / "interp", count = run.dir / "count", mark = run.dir / "mark";
  file_write(interp, "#!/bin/sh\n"
                     "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + count + "'\n"
                     "[ $n = 1 ] && exit 1\n"
                     "[ $n = 2 ] || exit 0\n"
                     "trap '' INT\n"
                     "echo $$ > '" + mark + "'\n"
                     "read x < '" + go.path + "'\n"
                     "exit 0\n");
  ASSERT_EQ(chmod(interp.c_str(), 0755), 0);
  StartedProcess wendle = run.start({"BEGIN { }"}, {"DORV_PATH=" + interp});
  ASSERT_TRUE(wait_for_file(mark, 60)) << "the check never ran";
  ASSERT_EQ(parent_of(atoi(file_read(mark).c_str())), wendle.pid);
  ASSERT_EQ(kill(wendle.pid, SIGINT), 0);
  EXPECT_TRUE(wait_taken(wendle.pid, SIGINT));
  EXPECT_TRUE(go.release());
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_GE(atoi(file_read(count).c_str()), 2);
  EXPECT_EQ(run.leftovers(), Words{});
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineSignals, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
