#include "launch/spawn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handoff/direct_run.h"
#include "handoff/handoff.h"
#include "launch/response_file.h"
#include "support/exec_limit.h"
#include "support/support.h"

namespace {

// The response file of a final run; it lives until the run has ended.
void write_response(TempFile* response_file, ArgList* list) {
  temp_create(response_file, "wendle-arguments");
  // Written in pieces of about 64 KiB: a list of any length costs no more
  // memory than that on top of the list itself.
  const size_t piece = 65536;
  std::string text;
  text.reserve(2 * piece);
  for (int i = 1; i < list->count; ++i) {
    response_append_item(&text, list->items[i]);
    if (text.size() >= piece) {
      temp_write(response_file, text.data(), text.size());
      text.clear();
    }
  }
  temp_write(response_file, text.data(), text.size());
  temp_finish(response_file);
}

// The run with the list in a response file, for "dorv @file".
int run_with_response(ArgList* list, const TempFile* expanded) {
  TempFile response_file = {};
  write_response(&response_file, list);
  std::string response_argument = std::string("@") + response_file.name;
  char* run_argv[] = {const_cast<char*>("dorv"), response_argument.data(), nullptr};
  SpawnActions actions;
  // The user's program sees the standard descriptors as wendle was given them.
  interpreter_close_held(&actions);
  interpreter_pass_file(&actions, &response_file);
  interpreter_pass_file(&actions, expanded);
  pid_t child = 0;
  int start_error = interpreter_start(run_argv, &actions, &child);
  if (start_error != 0) {
    temp_discard(&response_file);
    fatal_error(start_error, "Cannot exec dorv");
  }
  int result = interpreter_wait(child);
  temp_discard(&response_file);
  return result;
}

}  // namespace

bool handoff_is_original() {
  const char* mode = getenv("WENDLE_HANDOFF");
  return mode && strcmp(mode, "files") == 0;
}

namespace {

// A list that exec would refuse is not worth the kernel's copy.
bool surely_too_long(const ArgList* list) {
  return exec_list_surely_too_long(list->items, static_cast<size_t>(list->count));
}

// The list as the run's own command line, when it can go so: dorv.exe
// reads an argument beginning with "@" as a response file.
bool fits_command_line(const ArgList* list) {
  for (int i = 1; i < list->count; ++i)
    if (list->items[i][0] == '@') return false;
  return !surely_too_long(list);
}

// On the default hand-off the final run is the engine's first: one through
// the start-up layer that ended with 127 may have met a multi-call program
// that does not know the name it is called by, which the layer cannot
// tell.
int through_layer(int status) {
  if (status == 127 && !handoff_is_original()) direct_run_refuse_multicall();
  return status;
}

}  // namespace

int run_final(ArgList* list, const TempFile* expanded) {
  // The named-file hand-off hands every list through a response file.
  if (!handoff_is_original()) {
    SpawnActions actions;
    interpreter_close_held(&actions);
    interpreter_pass_file(&actions, expanded);
    if (direct_run_possible() && !surely_too_long(list)) {
      int status = direct_run(list->items, &actions, expanded);
      if (status >= 0) return status;
    } else if (fits_command_line(list)) {
      pid_t child = 0;
      int start_error = interpreter_start(list->items, &actions, &child);
      if (start_error == 0) return through_layer(interpreter_wait(child));
      if (start_error != E2BIG) fatal_error(start_error, "Cannot exec dorv");
    }
  }
  // Too long for a command line: dorv.exe reads it from a response file
  // and hands the operands over another way.
  return through_layer(run_with_response(list, expanded));
}
