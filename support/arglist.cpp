/*
 * Keeps a growing array of owned C strings that can end in a null pointer, as an argument vector
 * must. arglist_init comes before any other call. count leaves out the terminator, so a later push
 * overwrites it and another null must follow.
 */
#include "support/arglist.h"

#include <cstdlib>
#include <cstring>

#include "support/support.h"

namespace {
const int GROWTH_STEP = 16;
}

void arglist_init(ArgList* list) {
  list->capacity = 0;
  list->count = 0;
  list->items = nullptr;
}

void arglist_push(ArgList* list, const char* text) {
  if (list->capacity <= list->count) {
    list->capacity += GROWTH_STEP;
    list->items = static_cast<char**>(
        realloc_or_die(list->items, sizeof(char*) * static_cast<size_t>(list->capacity)));
  }
  if (text) {
    list->items[list->count] = strdup_or_die(text);
    list->count += 1;
  } else {
    list->items[list->count] = nullptr;
  }
}

void arglist_replace(ArgList* list, int index, const char* text) {
  // The old string goes first, so text must not point into it.
  free(list->items[index]);
  list->items[index] = strdup_or_die(text);
}

void arglist_append_to_last(ArgList* list, const char* text) {
  if (list->count == 0) {
    arglist_push(list, text);
    return;
  }
  if (!text) return;
  char* last = list->items[list->count - 1];
  size_t old_length = strlen(last);
  size_t added = strlen(text);
  last = static_cast<char*>(realloc_or_die(last, old_length + added + 1));
  memcpy(last + old_length, text, added + 1);
  list->items[list->count - 1] = last;
}
