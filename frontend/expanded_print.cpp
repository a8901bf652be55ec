/*
 * Copies the expanded program to standard output block by block, ending wendle with an error when
 * a read or write fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/wendle.h"
#include "handoff/handoff.h"

void expanded_print(const TempFile* expanded) {
  // Standard output that wendle was started without is held open on
  // /dev/null, where the program would vanish unseen.
  if (interpreter_held(1)) fatal_error(EBADF, "Writing the standard output");
  // A descriptor already held is borrowed; only one opened here is closed below.
  int fd = temp_descriptor(expanded);
  bool opened = fd < 0;
  if (opened) fd = open(expanded->name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal_error(errno, "Reading %s", temp_shown_name(expanded));
  char buffer[65536];
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, wherever the
    // writing left it.
    ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal_error(errno, "Reading %s", temp_shown_name(expanded));
    if (got == 0) break;
    at += got;
    // A write may take only part: after 4096 of 65536 bytes, the next starts at buffer + 4096.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(1, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fatal_error(errno, "Writing the standard output");
      done += put;
    }
  }
  if (opened) close(fd);
}
