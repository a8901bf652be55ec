// The run in progress: the one child a parent waits for, and the signals
// that reach the parent meanwhile, taken as the child would take them had
// it been started alone. The parent's handler gives each signal to
// child_run_take; what the handler reaches here is async-signal-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct ChildRun {
  volatile sig_atomic_t pid;          // the running child, 0 when none
  volatile sig_atomic_t taken[NSIG];  // per signal: taken while this child ran
  volatile sig_atomic_t continued;    // SIGCONTs taken, ever
  int ended_by;                       // the signal that ended the last child, 0 when it exited
};

// The signals a waiting parent takes: every ending signal (ending_signals),
// the stops SIGTSTP, SIGTTIN and SIGTTOU, and SIGCONT.
const sigset_t& child_run_signals();

// Sets handler for each signal of signals that is not ignored now (one that
// the process was started with ignored stays so, for its children too),
// with the other signals of child_run_signals but SIGCONT blocked while it
// runs, and the calls it interrupts restarted; *caught gets the signals it
// was set for.
void child_run_catch(const sigset_t& signals, void (*handler)(int, siginfo_t*, void*),
                     sigset_t* caught);

// As child_run_catch for one signal, its disposition looked at first, so
// that the mask stays as it is: true when it is caught now.
bool child_run_catch_one(int signal_number, void (*handler)(int, siginfo_t*, void*));

// For the handler, before anything else: true when it runs in a child of
// the process that last called child_run_catch, not yet past its exec,
// which must never act for its parent. The signal is then set back to its
// default and sent again, so that it acts on the child as the default
// would once the handler returns: a child that starts its program this
// way needs no handler reset before its exec. Async-signal-safe.
bool child_run_in_child(int signal_number);

// Makes child the run in progress; the caller has had child_run_signals
// blocked since before it started the child.
void child_run_begin(ChildRun* run, pid_t child);

// True when info tells of the caller's own doing: a fault of its code, a
// signal raised by itself, or one that its own write raised (SIGPIPE,
// SIGXFSZ).
bool child_run_own(int signal_number, const siginfo_t* info);

// For the handler, with the signal that came. While a child runs:
// - a signal sent to the caller alone is passed on to it;
// - one that the kernel sent to the whole process group (a terminal's
//   Ctrl-C, Ctrl-\, Ctrl-Z, hang-up) has reached the child already and is
//   not sent again;
// - a stop (SIGTSTP, SIGTTIN, SIGTTOU) then stops the caller too, until it
//   is continued, and SIGCONT goes on as any other.
// Returns true when the signal is taken so and the caller goes on waiting;
// false when the caller is to end by it: no child runs (or it has ended),
// or the signal is the caller's own (child_run_own). A stop with no child
// stops the caller alone. Keeps errno.
bool child_run_take(ChildRun* run, int signal_number, const siginfo_t* info);

// Waits for the running child and reaps it, in one call, setting ended_by
// and ending the run in progress. The handler signals the child only once
// it has found it unreaped, so never a process that is gone and another's
// by now. Returns 0 with *status set (waitpid's), or an error number.
int child_run_wait(ChildRun* run, int* status);

// For a child that has ended: with child_run_signals blocked, ends the run
// in progress and reaps the child, setting ended_by. Returns 0 with
// *status set, or waitpid's error number.
int child_run_reap(ChildRun* run, int* status);

// True when the last child ended by a signal that reached the parent while
// the child ran: a signal meant for the whole call, which ends the parent
// the same way.
bool child_run_ended_by_taken(const ChildRun* run);

// Ends the running child at once (SIGKILL) and reaps it; nothing when
// none runs, or when it is reaped already and no longer the caller's.
// Async-signal-safe.
void child_run_kill(ChildRun* run);
