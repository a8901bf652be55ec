// The owning list of argument strings of the interpreter's final run.
#pragma once

struct ArgList {
  int capacity;
  int count;
  char** items;
};

void arglist_init(ArgList* list);
// Appends a copy of text, or writes the terminating null when text is null.
void arglist_push(ArgList* list, const char* text);
// Replaces item index (below count) by a copy of text.
void arglist_replace(ArgList* list, int index, const char* text);
// Concatenates text onto the last string (pushes it when the list is empty).
void arglist_append_to_last(ArgList* list, const char* text);
