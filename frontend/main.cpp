// wendle: expands "@include" directives in AWK programs, then runs the
// interpreter on the result with the user's options and operands.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/wendle.h"
#include "expansion/engine_expansion.h"
#include "expansion/expand_program.h"
#include "expansion/expansion_report.h"
#include "handoff/handoff.h"
#include "placement/line_map.h"
#include "placement/parse_check.h"
#include "launch/response_file.h"
#include "expansion/single_run.h"

namespace {

void cleanup_at_exit() {
  // No run outlives wendle's failure.
  interpreter_kill_all();
  // A file with no name goes with the process.
  if (!program_file.unnamed) temp_discard(&program_file);
  if (!expanded_file.unnamed) temp_discard(&expanded_file);
  temp_remove_all();  // a script or response file cut short by a fatal error
}

void prepare_for_children() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  atexit(cleanup_at_exit);
  interpreter_catch_signals();
}

// Replaces "@file" arguments by the items of their files; the vectors built
// here live until the process ends, and are never destroyed: freeing a
// million operands one by one at exit would only cost time.
void expand_arguments(int* argc, char*** argv) {
  static auto* expanded = new std::vector<std::string>;
  static auto* pointers = new std::vector<char*>;
  std::string error;
  if (!response_expand(*argc, *argv, expanded, &error)) fatal_error(0, "%s", error.c_str());
  pointers->reserve(expanded->size() + 1);
  for (std::string& argument : *expanded) pointers->push_back(argument.data());
  pointers->push_back(nullptr);
  *argc = static_cast<int>(expanded->size());
  *argv = pointers->data();
}

// The call, from its arguments to its end, which it makes itself.
int run_call(int argc, char** argv) {
  alloc_handle_failed_new();
  // Before any file can take descriptor 0.
  expansion_stdin_closed = fcntl(0, F_GETFD) < 0;
  interpreter_hold_standard_descriptors();
  if (argc > 0) program_name = argv[0];
  expand_arguments(&argc, &argv);
  if (argc > 0) program_name = argv[0];

  interpreter_before_first_run(prepare_for_children);
  const char* configured = getenv("DORV_PATH");
  if (configured) interpreter_path = configured;
  interpreter_tell_caller(argc > 0 ? argv[0] : nullptr);

  // The program text is gathered in memory first: a program with nothing
  // to expand runs without any file of wendle's.
  char* text_buffer = nullptr;
  size_t text_size = 0;
  TempFile text_stream = {};
  text_stream.stream = open_memstream(&text_buffer, &text_size);
  text_stream.name = const_cast<char*>("the program text");
  if (!text_stream.stream && errno == ENOMEM) alloc_exhausted();
  if (!text_stream.stream) fatal_error(errno, "Writing %s", text_stream.name);

  ArgList list;
  arglist_init(&list);
  arglist_push(&list, "dorv");
  arglist_push(&list, "-f");
  arglist_push(&list, "");  // the expanded file's name, once it exists

  translate_command_line(&list, &text_stream, argc, argv);
  arglist_push(&list, nullptr);
  // Read where it was gathered, never copied: it lives as long as wendle.
  std::string_view text(text_buffer, text_size);

  // Until a child or a file of wendle's with a name exists, a signal has
  // nothing to pass on or remove, and one run that replaces wendle needs
  // no handler: they go in just before the first of either.
  std::vector<std::string> one_run;
  if (!expand_only && single_run_plan(text, list, &one_run)) single_run(one_run);
  temp_before_named(prepare_for_children);
  interpreter_catch_write_limit();

  temp_create(&expanded_file, "wendle-expanded");
  arglist_replace(&list, 2, expanded_file.name);
  if (handoff_is_original()) {
    // The engine runs the include-expansion program, then the program.
    temp_create(&program_file, "wendle-program-text");
    temp_write(&program_file, text.data(), text.size());
    temp_finish(&program_file);
    expand_includes(&program_file, temp_descriptor(&expanded_file));
  } else {
    line_map_hold(expand_program(text, &expanded_file));
  }
  // The program as the engine would be given it, and no run.
  if (expand_only) {
    expanded_print(&expanded_file);
    exit(0);
  }
  // The operands follow the first "--" after the seeded items; no option
  // item is "--" itself.
  char* const* operands = nullptr;
  for (int at = 3; at < list.count && !operands; ++at)
    if (strcmp(list.items[at], "--") == 0) operands = list.items + at + 1;
  line_map_keep(expanded_file.name, operands);
  int status = run_final(&list, &expanded_file);
  // An engine ended by a signal ends wendle the same way, with nothing
  // after it.
  if (interpreter_last_signal() != 0) {
    cleanup_at_exit();
    signal_end_by(interpreter_last_signal());
  }
  // Only a failed run pays for asking whether the program parses.
  if (status > 0) parse_check_report(&expanded_file);
  exit(status);
}

}  // namespace

// No exception ends wendle by abort: a resource that fails is told, and the
// exit handlers remove what wendle made.
int main(int argc, char** argv) {
  try {
    return run_call(argc, argv);
  } catch (const std::bad_alloc&) {
    alloc_exhausted();
  } catch (const std::length_error&) {
    alloc_exhausted();
  } catch (const std::exception& error) {
    // The system's reason, as the library words it.
    fatal_error(0, "%s", error.what());
  }
}
