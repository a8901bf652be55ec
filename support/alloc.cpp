/*
 * Wraps the C allocator so that a failed request ends the program and callers need no null check;
 * they release blocks with free.
 */
#include <cstdlib>
#include <cstring>

#include "support/support.h"

void* alloc_or_die(size_t size) {
  // malloc(0) may return null, which would pass for exhaustion.
  void* block = malloc(size == 0 ? 1 : size);
  if (!block) fatal_error(0, "Memory exhausted");
  return block;
}

void* realloc_or_die(void* block, size_t size) {
  if (!block) return alloc_or_die(size);
  void* resized = realloc(block, size == 0 ? 1 : size);
  if (!resized) fatal_error(0, "Memory exhausted");
  return resized;
}

char* strdup_or_die(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_die(size));
  memcpy(copy, text, size);
  return copy;
}
