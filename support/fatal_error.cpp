/*
 * Prints a printf-style message to stderr and exits; the two public functions gather their
 * arguments and pass them on with the status, 1 for the plain one.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

namespace {

[[noreturn]] void report_and_exit(int status, int error_number, const char* format, va_list args) {
  fprintf(stderr, "%s: ", program_name ? program_name : "wendle");
  vfprintf(stderr, format, args);
  // The reason comes from the number passed in, since the writes above may change errno.
  if (error_number != 0) fprintf(stderr, ": %s", strerror(error_number));
  fputc('\n', stderr);
  fflush(stderr);
  exit(status);
}

}  // namespace

void fatal_error(int error_number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_and_exit(1, error_number, format, args);
}

void fatal_error_status(int status, int error_number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_and_exit(status, error_number, format, args);
}
