# What the system offers beyond POSIX, found by trying it rather than by the
# system's name. Each facility found becomes a WENDLE_HAVE_... definition;
# the code has a POSIX way for every one that is missing.
#
# WENDLE_PORTABLE=ON finds none of them, so that a Linux machine builds and
# tests the code every other system runs.
option(WENDLE_PORTABLE "Use the POSIX fallback for every system-specific facility" OFF)

include(CheckCXXSymbolExists)
include(CheckCXXSourceRuns)

set(WENDLE_FEATURES)
function(wendle_feature name)
  if(${name})
    list(APPEND WENDLE_FEATURES ${name})
    set(WENDLE_FEATURES ${WENDLE_FEATURES} PARENT_SCOPE)
  endif()
endfunction()

if(NOT WENDLE_PORTABLE)
  # The running program's own file.
  if(IS_SYMLINK /proc/self/exe)
    set(WENDLE_HAVE_PROC_SELF_EXE ON)
  endif()
  check_cxx_symbol_exists(_NSGetExecutablePath mach-o/dyld.h WENDLE_HAVE_NS_GET_EXECUTABLE_PATH)
  check_cxx_symbol_exists(KERN_PROC_PATHNAME "sys/types.h;sys/sysctl.h" WENDLE_HAVE_KERN_PROC_PATHNAME)
  check_cxx_symbol_exists(getexecname stdlib.h WENDLE_HAVE_GETEXECNAME)

  # Descriptors: files without a name, pipes made close-on-exec at once,
  # files made close-on-exec at once.
  check_cxx_symbol_exists(O_TMPFILE fcntl.h WENDLE_HAVE_O_TMPFILE)
  check_cxx_symbol_exists(pipe2 unistd.h WENDLE_HAVE_PIPE2)
  check_cxx_symbol_exists(mkostemp stdlib.h WENDLE_HAVE_MKOSTEMP)
  check_cxx_symbol_exists(memfd_create sys/mman.h WENDLE_HAVE_MEMFD_CREATE)

  # A child asking to be ended when its parent ends.
  check_cxx_symbol_exists(PR_SET_PDEATHSIG sys/prctl.h WENDLE_HAVE_PR_SET_PDEATHSIG)
  check_cxx_symbol_exists(PROC_PDEATHSIG_CTL "sys/types.h;sys/procctl.h" WENDLE_HAVE_PROCCTL_PDEATHSIG)

  # A child that runs on the parent's memory, the parent suspended until
  # its exec: the cheapest start of a program. Tried, since some systems
  # give fork under the name.
  if(NOT CMAKE_CROSSCOMPILING)
    check_cxx_source_runs([=[
#include <sys/wait.h>
#include <unistd.h>
static volatile int seen = 0;
int main() {
  pid_t child = vfork();
  if (child == 0) {
    seen = 1;
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  return seen == 1 && WIFEXITED(status) ? 0 : 1;
}]=] WENDLE_HAVE_VFORK)
  endif()

  # The processors a process may run on (taskset), not only those online.
  check_cxx_symbol_exists(sched_getaffinity sched.h WENDLE_HAVE_SCHED_GETAFFINITY)

  # A kernel limit on the length of one argument of exec.
  check_cxx_symbol_exists(MAX_ARG_STRLEN linux/binfmts.h WENDLE_HAVE_ARG_STRLEN_LIMIT)

  # Whether sysconf(_SC_ARG_MAX) is the kernel's true limit, which follows
  # the stack limit, or only a fixed hint.
  if(NOT CMAKE_CROSSCOMPILING)
    check_cxx_source_runs([=[
#include <sys/resource.h>
#include <unistd.h>
int main() {
  rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) != 0) return 1;
  long seen[2];
  const rlim_t sizes[2] = {8L << 20, 16L << 20};
  for (int i = 0; i < 2; ++i) {
    rlimit changed = stack;
    changed.rlim_cur = sizes[i];
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < sizes[i]) return 1;
    if (setrlimit(RLIMIT_STACK, &changed) != 0) return 1;
    seen[i] = sysconf(_SC_ARG_MAX);
  }
  return seen[0] == (long)(sizes[0] / 4) && seen[1] == (long)(sizes[1] / 4) ? 0 : 1;
}]=] WENDLE_HAVE_EXACT_ARG_MAX)

    # /dev/fd/N naming any open descriptor, not only the standard three.
    check_cxx_source_runs([=[
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
int main() {
  int fd = open("/dev/null", O_RDONLY);
  while (fd >= 0 && fd < 5) fd = dup(fd);
  if (fd < 0) return 1;
  int again = open(("/dev/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
  return again >= 0 ? 0 : 1;
}]=] WENDLE_HAVE_DEV_FD)
  endif()

  # Used by the tests alone; their fallbacks are tried in the portable build too.
  check_cxx_symbol_exists(close_range unistd.h WENDLE_HAVE_CLOSE_RANGE)
  check_cxx_symbol_exists(sigabbrev_np string.h WENDLE_HAVE_SIGABBREV_NP)
endif()
# A test that needs this skips where it is missing; the portable build keeps
# it, since the tests that use it check the fallbacks all the same.
check_cxx_symbol_exists(PR_SET_CHILD_SUBREAPER sys/prctl.h WENDLE_HAVE_CHILD_SUBREAPER)

foreach(feature
    WENDLE_HAVE_PROC_SELF_EXE WENDLE_HAVE_NS_GET_EXECUTABLE_PATH WENDLE_HAVE_KERN_PROC_PATHNAME
    WENDLE_HAVE_GETEXECNAME WENDLE_HAVE_O_TMPFILE WENDLE_HAVE_PIPE2 WENDLE_HAVE_MKOSTEMP
    WENDLE_HAVE_MEMFD_CREATE WENDLE_HAVE_PR_SET_PDEATHSIG WENDLE_HAVE_PROCCTL_PDEATHSIG
    WENDLE_HAVE_ARG_STRLEN_LIMIT WENDLE_HAVE_EXACT_ARG_MAX WENDLE_HAVE_DEV_FD
    WENDLE_HAVE_CLOSE_RANGE WENDLE_HAVE_SIGABBREV_NP WENDLE_HAVE_CHILD_SUBREAPER
    WENDLE_HAVE_SCHED_GETAFFINITY WENDLE_HAVE_VFORK)
  wendle_feature(${feature})
endforeach()
add_compile_definitions(${WENDLE_FEATURES})
if(WENDLE_PORTABLE)
  message(STATUS "wendle: portable build, every POSIX fallback in use")
else()
  message(STATUS "wendle: system facilities: ${WENDLE_FEATURES}")
endif()
