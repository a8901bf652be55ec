#include "launch/child_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

#ifdef SI_KERNEL
const int kernel_code = SI_KERNEL;
#else
const int kernel_code = 0x80;
#endif

// A child that waits with every signal at its default; started once it
// says it is ready, so that no signal comes before its defaults stand.
pid_t start_waiting_child() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)!write(ready[1], "", 1);
    for (;;) pause();
  }
  char byte;
  close(ready[1]);
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  return pid;
}

siginfo_t info_of(int signal_number, int code, pid_t sender) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = signal_number;
  info.si_code = code;
  info.si_pid = sender;
  return info;
}

// What the child ends by once it is killed after the signal: a signal
// passed on to it has set its ending already, as soon as it was sent.
int ended_by_after_kill(ChildRun* run) {
  kill(run->pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(child_run_wait(run, &status), 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Which signals go on to the running child, which the child has already
// (sent by the kernel to the whole process group), and which are the
// caller's own and end it instead.
TEST(ChildRun, TakesEachSignalAsItsSenderMeantIt) {
  pid_t self = getpid(), other = getppid();
  // A terminal's hang-up reaches a session leader alone.
  bool leader = getsid(0) == self;
  struct Case {
    const char* label;
    int signal_number;
    int code;
    pid_t sender;
    bool taken;
    bool passed_on;
  } cases[] = {
      {"kill to the caller alone", SIGTERM, SI_USER, other, true, true},
      {"sigqueue to the caller alone", SIGUSR1, SI_QUEUE, other, true, true},
      {"a timer of the caller's", SIGALRM, kernel_code, 0, true, true},
      {"a terminal's Ctrl-C", SIGINT, kernel_code, 0, true, false},
      {"a terminal's Ctrl-\\", SIGQUIT, kernel_code, 0, true, false},
      {"a terminal's hang-up", SIGHUP, kernel_code, 0, true, leader},
      {"raised by the caller itself", SIGTERM, SI_USER, self, false, false},
      {"the caller's own write to a closed pipe", SIGPIPE, SI_USER, self, false, false},
      {"a fault of the caller's", SIGSEGV, SEGV_MAPERR, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ChildRun run = {};
    pid_t child = start_waiting_child();
    ASSERT_GT(child, 0);
    child_run_begin(&run, child);
    siginfo_t info = info_of(c.signal_number, c.code, c.sender);
    errno = ENOTDIR;
    EXPECT_EQ(child_run_take(&run, c.signal_number, &info), c.taken);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ended_by_after_kill(&run), c.passed_on ? c.signal_number : SIGKILL);
    EXPECT_EQ(child_run_ended_by_taken(&run), c.taken && c.passed_on);
    EXPECT_EQ(run.pid, 0);
  }
}

// With no child running, or one that has ended and waits to be reaped, a
// signal is not taken: it is the caller's to end by.
TEST(ChildRun, NoChildRunningTakesNoSignal) {
  ChildRun run = {};
  siginfo_t info = info_of(SIGTERM, SI_USER, getppid());
  EXPECT_FALSE(child_run_take(&run, SIGTERM, &info));

  pid_t child = fork();
  if (child == 0) _exit(3);
  ASSERT_GT(child, 0);
  child_run_begin(&run, child);
  siginfo_t ended;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(child_run_take(&run, SIGTERM, &info));
  int status = 0;
  ASSERT_EQ(child_run_reap(&run, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(run.ended_by, 0);
  EXPECT_FALSE(child_run_ended_by_taken(&run));
}

}  // namespace

namespace {

volatile sig_atomic_t took_here = 0;

void take_here(int signal_number, siginfo_t*, void*) {
  if (child_run_in_child(signal_number)) return;
  took_here = signal_number;
}

}  // namespace

// A handler that runs in a child before its exec acts as the signal's
// default there, never as the parent's own handler; in the process that
// set it, it is the handler.
TEST(ChildRun, AHandlerInAChildTakesTheSignalAtItsDefault) {
  struct Case {
    int signal_number;
    int ended_by;  // in the child, 0 when it goes on and exits
  };
  const Case cases[] = {{SIGUSR1, SIGUSR1}, {SIGTERM, SIGTERM}, {SIGCONT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    struct sigaction before;
    ASSERT_EQ(sigaction(c.signal_number, nullptr, &before), 0);
    sigset_t only, caught;
    sigemptyset(&only);
    sigaddset(&only, c.signal_number);
    child_run_catch(only, take_here, &caught);
    ASSERT_EQ(sigismember(&caught, c.signal_number), 1);
    took_here = 0;
    pid_t pid = fork();
    if (pid == 0) {
      kill(getpid(), c.signal_number);
      // Past the handler: still here only where the default goes on.
      _exit(took_here == 0 ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ended_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.ended_by);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    raise(c.signal_number);
    EXPECT_EQ(took_here, c.signal_number);
    sigaction(c.signal_number, &before, nullptr);
  }
}
