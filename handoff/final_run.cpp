#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "handoff/handoff.h"
#include "handoff/response_file.h"
#include "support/support.h"

int run_final(ArgList* list, const TempFile* expanded) {
  TempFile response_file = {};
  temp_create(&response_file, "wendle-arguments");
  // Written in pieces of about 64 KiB: a list of any length costs no more
  // memory than that on top of the list itself.
  const size_t piece = 65536;
  std::string text;
  text.reserve(2 * piece);
  for (int i = 1; i < list->count; ++i) {
    response_append_item(&text, list->items[i]);
    if (text.size() >= piece) {
      temp_write(&response_file, text.data(), text.size());
      text.clear();
    }
  }
  temp_write(&response_file, text.data(), text.size());
  temp_finish(&response_file);

  std::string response_argument = std::string("@") + response_file.name;
  char* run_argv[] = {const_cast<char*>("dorv"), response_argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  interpreter_pass_file(&actions, &response_file);
  interpreter_pass_file(&actions, expanded);
  int result = interpreter_run_with(run_argv, &actions);
  int kept_error = errno;
  posix_spawn_file_actions_destroy(&actions);
  temp_discard(&response_file);
  if (result < 0) fatal_error(kept_error, "Cannot exec dorv");
  return result;
}
