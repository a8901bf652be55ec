// The final run started while the expansion runs: its engine starts and
// then waits on a pipe for its program, which wendle writes only once the
// expansion has ended well. Should the expansion fail, the run is killed
// before a byte reaches it, so none of the user's program runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(WENDLE_HAVE_SCHED_GETAFFINITY)
#include <sched.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handoff/handoff.h"
#include "support/descriptor.h"
#include "support/support.h"

namespace {

int program_pipe = -1;  // the write end, while the final run waits on it

#if defined(WENDLE_HAVE_DEV_FD)
// The processors this process may run on.
[[maybe_unused]] long usable_processors() {
#if defined(WENDLE_HAVE_SCHED_GETAFFINITY)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
#if defined(_SC_NPROCESSORS_ONLN)
  return sysconf(_SC_NPROCESSORS_ONLN);
#else
  return 1;
#endif
}
#endif

// Kills the waiting run and ends wendle with a fatal error.
[[noreturn]] void fail(int error_number, const char* what) {
  interpreter_kill_all();
  fatal_error(error_number, "Writing %s", what);
}

}  // namespace

bool early_final_possible() {
#if !defined(WENDLE_HAVE_DEV_FD)
  return false;
#else
  const char* mode = getenv("WENDLE_HANDOFF");
  if (mode && (strcmp(mode, "sequential") == 0 || strcmp(mode, "files") == 0)) return false;
  return usable_processors() >= 2;
#endif
}

void early_final_start(ArgList* list) {
  int ends[2];
  // Without a pipe the final run waits for the expansion, as it does on
  // one processor.
  if (descriptor_pipe_above_standard(ends) != 0) return;
  program_pipe = ends[1];
  std::string name = "/dev/fd/" + std::to_string(ends[0]);
  arglist_replace(list, 2, name.c_str());
  run_final_start(list, nullptr, ends[0], true);
  close(ends[0]);
}

bool early_final_started() { return program_pipe >= 0; }

int early_final_feed(int expanded_fd) {
  // A run that stops reading makes the write fail with EPIPE, which is its
  // business to report; the signal that comes with it is not wendle's end.
  sigset_t pipe_only, saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_only, &saved);
  bool broken = false;
  char buffer[65536];
  for (off_t at = 0; !broken;) {
    ssize_t got = pread(expanded_fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno, "the expanded program");
    if (got == 0) break;
    at += got;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(program_pipe, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EPIPE) {
        broken = true;
        break;
      }
      if (put < 0) fail(errno, "the program pipe");
      done += put;
    }
  }
  close(program_pipe);
  program_pipe = -1;
  if (broken) {
    // Ignoring a pending signal discards it.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    sigaction(SIGPIPE, &previous, nullptr);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return run_final_wait();
}
