/*
 * Makes pipes and temporary files whose descriptors are closed by exec, and moves descriptors off
 * 0 to 2. Where the build lacks the one-call form, the pipe and mkstemp wrappers mark each
 * descriptor through close_on_exec, which closes one it cannot mark. Cleanup calls may change
 * errno, so failure paths save it first and put it back.
 */
#include "support/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Sets close-on-exec on fd; closes it and returns -1 with errno set when
// that fails.
[[maybe_unused]] int close_on_exec(int fd) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  int error_number = errno;
  close(fd);
  errno = error_number;
  return -1;
}

}  // namespace

int descriptor_pipe(int ends[2]) {
#if defined(WENDLE_HAVE_PIPE2)
  return pipe2(ends, O_CLOEXEC);
#else
  if (pipe(ends) != 0) return -1;
  if (close_on_exec(ends[0]) < 0) {
    int error_number = errno;
    // close_on_exec has already closed the end it failed on, so only the other one is left to
    // close.
    close(ends[1]);
    errno = error_number;
    return -1;
  }
  if (close_on_exec(ends[1]) < 0) {
    int error_number = errno;
    close(ends[0]);
    errno = error_number;
    return -1;
  }
  return 0;
#endif
}

int descriptor_above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free number from 3 up: with 3 and 4 in use, 1 becomes 5. The old descriptor
  // is closed even when this fails.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error_number = errno;
  close(fd);
  errno = error_number;
  return moved;
}

int descriptor_pipe_above_standard(int ends[2]) {
  if (descriptor_pipe(ends) != 0) return -1;
  ends[0] = descriptor_above_standard(ends[0]);
  int error_number = errno;
  ends[1] = descriptor_above_standard(ends[1]);
  // When both moves fail, the second one's reason is reported.
  if (ends[1] < 0) error_number = errno;
  if (ends[0] >= 0 && ends[1] >= 0) return 0;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) close(ends[i]);
  errno = error_number;
  return -1;
}

int descriptor_mkstemp(char* name_template) {
#if defined(WENDLE_HAVE_MKOSTEMP)
  return mkostemp(name_template, O_CLOEXEC);
#else
  int fd = mkstemp(name_template);
  if (fd < 0) return -1;
  if (close_on_exec(fd) >= 0) return fd;
  int error_number = errno;
  unlink(name_template);
  errno = error_number;
  return -1;
#endif
}
