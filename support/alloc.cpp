#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/support.h"

namespace {

// A failure met again while the exit handlers run (one of them could not
// allocate either) is not told twice: the files go and the process ends.
volatile sig_atomic_t exhausted = 0;

void on_failed_new() { alloc_exhausted(); }

}  // namespace

void alloc_exhausted() {
  if (exhausted) {
    temp_remove_all();
    _exit(1);
  }
  exhausted = 1;
  fatal_error(0, "Memory exhausted");
}

void alloc_handle_failed_new() { std::set_new_handler(on_failed_new); }

void* alloc_or_die(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (!block) alloc_exhausted();
  return block;
}

void* realloc_or_die(void* block, size_t size) {
  if (!block) return alloc_or_die(size);
  void* resized = realloc(block, size == 0 ? 1 : size);
  if (!resized) alloc_exhausted();
  return resized;
}

char* strdup_or_die(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_die(size));
  memcpy(copy, text, size);
  return copy;
}
