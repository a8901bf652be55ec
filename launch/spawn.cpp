#include "launch/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(WENDLE_HAVE_PR_SET_PDEATHSIG)
#include <sys/prctl.h>
#elif defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
#include <sys/procctl.h>
#endif

#include <algorithm>
#include <cerrno>

#include "support/descriptor.h"

namespace {

// Everything the child reads, made before it starts: between vfork and
// exec it may only make system calls, since it runs on the parent's memory
// and a lock or a heap the parent held would be left in a state the parent
// never sees coming.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const SpawnAction* actions;
  size_t action_count;
  const int* caught;  // the signals whose handlers go back to SIG_DFL
  size_t caught_count;
  sigset_t mask;
  bool ignore_sigchld;
  bool end_with_parent;
  pid_t parent;
  volatile int* error;  // under vfork: where the child leaves its error number
  int report_fd;        // under fork: the pipe it writes it to
};

int highest_signal() {
#ifdef SIGRTMAX
  return SIGRTMAX;
#else
  return NSIG - 1;
#endif
}

bool is_caught(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

[[noreturn]] void child_fail(const ChildPlan* plan, int error_number) {
#if defined(WENDLE_HAVE_VFORK)
  *plan->error = error_number;
#else
  ssize_t wrote = write(plan->report_fd, &error_number, sizeof error_number);
  (void)wrote;  // the parent then sees the child end before its exec
#endif
  _exit(127);
}

int apply_action(const SpawnAction& action) {
  if (action.close) {
    // Not open is as good as closed.
    close(action.from);
    return 0;
  }
  if (action.from == action.to) {
    int flags = fcntl(action.from, F_GETFD);
    if (flags < 0) return errno;
    if ((flags & FD_CLOEXEC) && fcntl(action.from, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
    return 0;
  }
  while (dup2(action.from, action.to) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

// The child, from vfork or fork to exec. Its own function, so that it
// writes nothing in the frame of spawn_start, which the parent resumes
// under vfork.
[[noreturn]] __attribute__((noinline)) void child_run(const ChildPlan* plan) {
  if (plan->end_with_parent) {
    spawn_die_with_parent(SIGKILL);
    // The parent may have ended before the request: then no signal comes,
    // and the parent is another process by now.
    if (getppid() != plan->parent) {
      kill(getpid(), SIGKILL);
      _exit(127);
    }
  }
  // Still with every signal blocked, so that no handler of the parent's
  // can run here before it is gone.
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (size_t i = 0; i < plan->caught_count; ++i) sigaction(plan->caught[i], &action, nullptr);
  if (plan->ignore_sigchld) {
    action.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  for (size_t i = 0; i < plan->action_count; ++i) {
    int error_number = apply_action(plan->actions[i]);
    if (error_number != 0) child_fail(plan, error_number);
  }
  execve(plan->path, plan->argv, plan->envp);
  child_fail(plan, errno);
}

#if !defined(WENDLE_HAVE_VFORK)
// The pipe that tells the parent why the exec failed, its ends above every
// descriptor the file actions name, so that none of them closes or
// replaces it. 0, or an error number with nothing left open.
int report_pipe(int ends[2], const SpawnActions* actions) {
  if (descriptor_pipe(ends) != 0) return errno;
  int highest = 2;
  if (actions)
    for (const SpawnAction& action : actions->list) highest = std::max({highest, action.from, action.to});
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > highest) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, highest + 1);
    int error_number = errno;
    close(ends[i]);
    ends[i] = moved;
    if (moved < 0) {
      if (ends[1 - i] >= 0) close(ends[1 - i]);
      return error_number;
    }
  }
  return 0;
}
#endif

}  // namespace

void spawn_actions_dup2(SpawnActions* actions, int from, int to) {
  actions->list.push_back({false, from, to});
}

void spawn_actions_keep(SpawnActions* actions, int fd) { spawn_actions_dup2(actions, fd, fd); }

void spawn_actions_close(SpawnActions* actions, int fd) { actions->list.push_back({true, fd, fd}); }

void spawn_signals_init(SpawnSignals* signals) {
  sigprocmask(SIG_BLOCK, nullptr, &signals->mask);
  signals->ignore_sigchld = false;
  signals->end_with_parent = false;
  signals->caught = nullptr;
  signals->all_blocked = false;
  signals->handlers_see_child = false;
}

int spawn_start(const char* path, char* const argv[], char* const envp[],
                const SpawnActions* actions, const SpawnSignals* signals, pid_t* child) {
  // Every signal waits until the child has run exec or ended. A handler of
  // the parent's run in the child would act for the parent (end its
  // children, remove its files) and, under vfork, on the parent's memory
  // and stack; the child sets them back to SIG_DFL before it takes the
  // mask it is to run with.
  bool block = !signals || !signals->all_blocked;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (block) sigprocmask(SIG_SETMASK, &all, &before);

  std::vector<int> caught;
  bool reset = true;
#if defined(WENDLE_HAVE_VFORK)
  reset = !(signals && signals->handlers_see_child);
#endif
  for (int signal_number = 1; reset && signal_number <= highest_signal(); ++signal_number) {
    if (signals && signals->caught) {
      if (sigismember(signals->caught, signal_number) == 1) caught.push_back(signal_number);
      continue;
    }
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 && is_caught(current))
      caught.push_back(signal_number);
  }

  volatile int child_error = 0;
  ChildPlan plan = {};
  plan.path = path;
  plan.argv = argv;
  plan.envp = envp;
  plan.actions = actions ? actions->list.data() : nullptr;
  plan.action_count = actions ? actions->list.size() : 0;
  plan.caught = caught.data();
  plan.caught_count = caught.size();
  plan.mask = block ? (signals ? signals->mask : before) : signals->mask;
  plan.ignore_sigchld = signals && signals->ignore_sigchld;
  plan.end_with_parent = signals && signals->end_with_parent;
  plan.parent = getpid();
  plan.error = &child_error;
  plan.report_fd = -1;

  int error_number = 0;
#if defined(WENDLE_HAVE_VFORK)
  // The parent waits, suspended, until the child runs exec or ends; what
  // the child left in child_error is then there to read.
  pid_t started = vfork();
  if (started == 0) child_run(&plan);
  if (started < 0) error_number = errno;
  if (started > 0) error_number = child_error;
#else
  int report[2];
  pid_t started = -1;
  error_number = report_pipe(report, actions);
  if (error_number == 0) {
    plan.report_fd = report[1];
    started = fork();
    if (started == 0) child_run(&plan);
    if (started < 0) error_number = errno;
    close(report[1]);
    if (started > 0) {
      // An exec that succeeds closes the pipe unwritten.
      int reported = 0;
      ssize_t got;
      while ((got = read(report[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
      }
      if (got == static_cast<ssize_t>(sizeof reported)) error_number = reported;
    }
    close(report[0]);
  }
#endif

  if (started > 0 && error_number != 0) {
    while (waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (started > 0) {
    *child = started;
  }
  if (block) sigprocmask(SIG_SETMASK, &before, nullptr);
  return error_number;
}

void spawn_die_with_parent(int signal_number) {
#if defined(WENDLE_HAVE_PR_SET_PDEATHSIG)
  prctl(PR_SET_PDEATHSIG, signal_number);
#elif defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
  procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#else
  (void)signal_number;
#endif
}
