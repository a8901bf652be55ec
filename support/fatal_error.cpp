#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

void fatal_error(int error_number, const char* format, ...) {
  fprintf(stderr, "%s: ", program_name ? program_name : "wendle");
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  if (error_number != 0) fprintf(stderr, ": %s", strerror(error_number));
  fputc('\n', stderr);
  fflush(stderr);
  exit(1);
}
