// Starting a program as a child, in one exec: vfork where the system has
// it (fork elsewhere), and in the child only the system calls that set up
// what the program starts with.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <vector>

// One file action, applied in the child in the order given.
struct SpawnAction {
  bool close;  // close(from); else dup2(from, to)
  int from;
  int to;
};

// The child's file actions, in order; an empty list leaves the descriptors
// as exec leaves them.
struct SpawnActions {
  std::vector<SpawnAction> list;
};

// dup2(from, to) in the child. With from == to the descriptor stays open
// across the exec (its close-on-exec flag is cleared): spawn_actions_keep.
void spawn_actions_dup2(SpawnActions* actions, int from, int to);
void spawn_actions_keep(SpawnActions* actions, int fd);
// close(fd) in the child; a descriptor that is not open is no failure.
void spawn_actions_close(SpawnActions* actions, int fd);

// The signals the child starts with. Every signal the parent catches is at
// its default in the child (as exec leaves it); every other disposition is
// the parent's, but for SIGCHLD when ignore_sigchld is set.
struct SpawnSignals {
  sigset_t mask;         // the child's signal mask
  bool ignore_sigchld;   // SIGCHLD ignored in the child
  // The child is sent SIGKILL when the parent (the thread that calls
  // spawn_start) ends, where the system offers that (Linux, FreeBSD), and
  // ends at once when the parent has ended before the request was made.
  bool end_with_parent;
  // The signals the parent catches, when it knows them; else each
  // signal's handler is looked at.
  const sigset_t* caught;
  // The caller has every signal blocked already, as the start needs: the
  // mask is then left as it is.
  bool all_blocked;
  // The parent's handlers tell a child from the parent, and there take the
  // signal at its default (child_run_in_child): where the child shares
  // the parent's memory until its exec (vfork), it then resets none of
  // them, as its exec does that. Elsewhere it resets them all the same.
  bool handlers_see_child;
};

// The calling thread's mask, SIGCHLD as the parent has it, not ended with
// the parent.
void spawn_signals_init(SpawnSignals* signals);

// Starts path with argv and envp (both null-terminated) as a child, with
// the file actions (none when null) and signals (as spawn_signals_init
// gives, when null). Returns 0 with *child set once the child runs the
// program, or an error number as posix_spawn does: that of vfork or fork,
// of a file action, or of execve (ENOENT, EACCES, ...), the child then
// reaped. The parent's signal mask is the same on return.
int spawn_start(const char* path, char* const argv[], char* const envp[],
                const SpawnActions* actions, const SpawnSignals* signals, pid_t* child);

// Asks the system to send signal_number to the calling process when its
// parent ends, where it offers that (Linux, FreeBSD); elsewhere nothing.
// Survives exec; async-signal-safe.
void spawn_die_with_parent(int signal_number);
