#include "support/exec_limit.h"

#include <unistd.h>

#include <cstring>

extern char** environ;

bool exec_surely_too_long(size_t count, size_t bytes, size_t longest) {
#if defined(WENDLE_HAVE_ARG_STRLEN_LIMIT)
  // Linux takes at most 32 pages for one string, however much room the
  // whole list has.
  if (longest >= 32 * static_cast<size_t>(sysconf(_SC_PAGESIZE))) return true;
#else
  (void)longest;
#endif
#if defined(WENDLE_HAVE_EXACT_ARG_MAX)
  // The kernel counts every string with its NUL and a pointer for each, and
  // takes at most the figure sysconf gives, a quarter of the stack limit.
  // Counting less than it does, this never refuses a list that would fit.
  // Asked once: it follows the stack limit, which no program of ours
  // changes.
  static const size_t limit = static_cast<size_t>(sysconf(_SC_ARG_MAX));
  size_t total = bytes + count * (1 + sizeof(char*));
  for (char** variable = environ; *variable; ++variable)
    total += strlen(*variable) + 1 + sizeof(char*);
  return total > limit;
#else
  // Elsewhere sysconf's figure is only a hint; exec itself decides.
  (void)count;
  (void)bytes;
  return false;
#endif
}

bool exec_list_surely_too_long(char* const* items, size_t count) {
  size_t bytes = 0;
  size_t longest = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t size = strlen(items[i]);
    bytes += size;
    if (size > longest) longest = size;
  }
  return exec_surely_too_long(count, bytes, longest);
}
