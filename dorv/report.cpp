/*
 * Prefixes messages and writes them unbuffered to standard error, resuming after short writes.
 */
#include <unistd.h>

#include <cerrno>

#include "dorv/dorv.h"

void dorv_report(const std::string& message) { dorv_write_error_line("dorv: " + message + "\n"); }

void dorv_write_error_line(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest silently, rather than looping forever.
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}
