// spawn_bench posix|own PROGRAM [ARGUMENT...]: starts PROGRAM once, as
// wendle starts its child, and ends as it ended. "posix" is posix_spawn
// with the mask and the caught signals at their defaults given as
// attributes; "own" is spawn_start, with the child ended with its parent.
// Both catch the ending signals first, as wendle does, so each start has
// the same handlers to undo. For hyperfine; linked statically, as wendle is.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "launch/spawn.h"
#include "support/support.h"

extern char** environ;

namespace {

void on_signal(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "posix") != 0 && strcmp(argv[1], "own") != 0)) {
    fprintf(stderr, "usage: spawn_bench posix|own PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigset_t caught;
  sigemptyset(&caught);
  for (int signal_number : ending_signals()) {
    sigaction(signal_number, &action, nullptr);
    sigaddset(&caught, signal_number);
  }

  pid_t child = 0;
  int error_number;
  SignalBlock block;
  if (strcmp(argv[1], "posix") == 0) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &block.saved);
    posix_spawnattr_setsigdefault(&attributes, &caught);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    error_number = posix_spawn(&child, argv[2], nullptr, &attributes, argv + 2, environ);
    posix_spawnattr_destroy(&attributes);
  } else {
    SpawnSignals signals;
    spawn_signals_init(&signals);
    signals.mask = block.saved;
    signals.end_with_parent = true;
    error_number = spawn_start(argv[2], argv + 2, environ, nullptr, &signals, &child);
  }
  if (error_number != 0) {
    fprintf(stderr, "spawn_bench: cannot start %s: %s\n", argv[2], strerror(error_number));
    return 127;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
