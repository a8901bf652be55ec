#include "launch/child_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/support.h"

namespace {

bool is_stop(int signal_number) {
  return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Sent by a process, with kill, sigqueue or tgkill; else by the kernel.
bool from_process(const siginfo_t* info) {
  switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
#ifdef SI_TKILL
    case SI_TKILL:
#endif
      return true;
  }
  return false;
}

// The kernel sends a terminal's signals to its foreground process group,
// and SIGHUP with SIGCONT to an orphaned group that has a stopped member;
// but a terminal that hangs up sends them to the session leader alone.
bool for_whole_group(int signal_number, const siginfo_t* info) {
  if (!info || from_process(info)) return false;
  switch (signal_number) {
    case SIGINT:
    case SIGQUIT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return true;
    case SIGHUP:
    case SIGCONT:
      return getsid(0) != getpid();
  }
  return false;
}

// Not yet ended: a child that has ended stays unreaped until
// child_run_reap, and is asked without being reaped.
bool still_running(pid_t child) {
  if (child <= 0) return false;
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// Stops the caller by signal_number as its default action would, and
// returns once it is continued. The handler runs with signal_number
// blocked, so the stop raised here waits until the default is in place; a
// SIGCONT taken since the stop came drops it, as the kernel drops a
// pending stop when SIGCONT comes.
void stop_self(ChildRun* run, int signal_number, sig_atomic_t continued_before) {
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  struct sigaction mine;
  if (sigaction(signal_number, &by_default, &mine) != 0) return;
  raise(signal_number);
  if (run->continued != continued_before) {
    // Ignoring a pending signal discards it.
    struct sigaction ignore = by_default;
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_number, &ignore, nullptr);
  }
  sigset_t only, before;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(signal_number, &mine, nullptr);
}

bool take(ChildRun* run, int signal_number, const siginfo_t* info) {
  sig_atomic_t continued_before = run->continued;
  pid_t child = run->pid;
  bool running = still_running(child);
  bool own = child_run_own(signal_number, info);
  bool pass = running && !own && !for_whole_group(signal_number, info);
  if (signal_number == SIGCONT) {
    run->continued = continued_before + 1;
    if (pass) kill(child, SIGCONT);
    return true;
  }
  if (is_stop(signal_number)) {
    if (pass) kill(child, signal_number);
    stop_self(run, signal_number, continued_before);
    return true;
  }
  if (!running || own) return false;
  if (pass) kill(child, signal_number);
  run->taken[signal_number] = 1;
  return true;
}

// The process that set the handlers.
volatile pid_t catcher = 0;

}  // namespace

const sigset_t& child_run_signals() {
  // Never destroyed: handlers read it to the very end.
  static const sigset_t* set = [] {
    auto* made = new sigset_t(ending_signal_set());
    for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) sigaddset(made, signal_number);
    return made;
  }();
  return *set;
}

namespace {

struct sigaction catching(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  // A handler that returns leaves what it interrupted to go on: a stop
  // and a continue are no reason for a read or a wait to fail.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // One signal at a time, in the order they come; only SIGCONT may come
  // in the middle, so that a stop under way sees it.
  action.sa_mask = child_run_signals();
  sigdelset(&action.sa_mask, SIGCONT);
  return action;
}

bool is_ignored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

bool child_run_catch_one(int signal_number, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) != 0 || is_ignored(current)) return false;
  struct sigaction action = catching(handler);
  return sigaction(signal_number, &action, nullptr) == 0;
}

void child_run_catch(const sigset_t& signals, void (*handler)(int, siginfo_t*, void*),
                     sigset_t* caught) {
  catcher = getpid();
  struct sigaction action = catching(handler);
  sigemptyset(caught);
  // Blocked meanwhile: an ignored signal that comes in the moment its
  // handler stands is dropped when it is ignored again.
  SignalBlock block(child_run_signals());
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&signals, signal_number) != 1) continue;
    // One call sets the handler and tells what was there: a signal the
    // process was started with ignored (nohup, a background job) is put
    // back so.
    struct sigaction previous;
    if (sigaction(signal_number, &action, &previous) != 0) continue;
    if (is_ignored(previous))
      sigaction(signal_number, &previous, nullptr);
    else
      sigaddset(caught, signal_number);
  }
}

bool child_run_in_child(int signal_number) {
  int kept_errno = errno;
  pid_t self = getpid();
  bool in_child = catcher != 0 && self != catcher;
  if (in_child) {
    // Blocked while the handler runs, it comes once the handler returns.
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    sigaction(signal_number, &by_default, nullptr);
    kill(self, signal_number);
  }
  errno = kept_errno;
  return in_child;
}

void child_run_begin(ChildRun* run, pid_t child) {
  for (volatile sig_atomic_t& taken : run->taken) taken = 0;
  run->pid = child;
}

bool child_run_own(int signal_number, const siginfo_t* info) {
  if (!info) return false;
  if (from_process(info)) return info->si_pid == getpid();
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGPIPE:
    case SIGXFSZ:
      return true;
  }
  return false;
}

bool child_run_take(ChildRun* run, int signal_number, const siginfo_t* info) {
  int kept_errno = errno;
  bool taken = take(run, signal_number, info);
  errno = kept_errno;
  return taken;
}

int child_run_wait(ChildRun* run, int* status) {
  pid_t child = run->pid;
  *status = 0;
  run->ended_by = 0;
  if (child <= 0) return ECHILD;
  // A handler that runs once this has reaped the child, before the run
  // in progress is ended, finds it gone (waitid reports on the caller's
  // own children alone) and leaves it.
  pid_t reaped;
  while ((reaped = waitpid(child, status, 0)) < 0 && errno == EINTR) {
  }
  int error_number = reaped < 0 ? errno : 0;
  run->pid = 0;
  run->ended_by = error_number == 0 && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return error_number;
}

int child_run_reap(ChildRun* run, int* status) {
  SignalBlock block(child_run_signals());
  pid_t child = run->pid;
  run->pid = 0;
  *status = 0;
  run->ended_by = 0;
  if (child <= 0) return ECHILD;
  pid_t reaped;
  while ((reaped = waitpid(child, status, 0)) < 0 && errno == EINTR) {
  }
  int error_number = reaped < 0 ? errno : 0;
  run->ended_by = error_number == 0 && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return error_number;
}

bool child_run_ended_by_taken(const ChildRun* run) {
  return run->ended_by > 0 && run->ended_by < NSIG && run->taken[run->ended_by];
}

void child_run_kill(ChildRun* run) {
  // With no run in progress there is nothing to block for: a handler
  // never starts one.
  if (run->pid <= 0) return;
  SignalBlock block(child_run_signals());
  pid_t child = run->pid;
  if (child <= 0) return;
  // Reaped by a wait that a handler has interrupted since: its number may
  // be another process's by now.
  siginfo_t info;
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno == ECHILD) {
    run->pid = 0;
    return;
  }
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  run->pid = 0;
}
