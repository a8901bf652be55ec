// wendle: expands "@include" directives in AWK programs, then runs the
// interpreter on the result with the user's options and operands.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
  temp_discard(&program_file);
  temp_discard(&expanded_file);
  temp_remove_all();  // a script or response file cut short by a fatal error
}

// Ends wendle by the signal that came: the running child gets it too and is
// waited for, every temporary file goes, and then the signal is raised again
// at its default, so the caller (a shell loop, say) sees what ended wendle.
// The same holds for a SIGPIPE raised by wendle's own write to a closed
// pipe. Only async-signal-safe calls, over names fixed before the handler
// could run.
void on_ending_signal(int signal_number) {
  pid_t child = interpreter_child;
  if (child > 0) {
    kill(child, signal_number);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  temp_remove_all();
  signal_end_by(signal_number);
}

// SIGXFSZ that the kernel raises for wendle's own write past the file-size
// limit only makes that write fail, with a reason wendle reports
// ("Writing"); sent by another process, it ends wendle as any other. The
// kernel gives its own as sent by wendle itself.
void on_signal(int signal_number, siginfo_t* info, void*) {
  if (signal_number == SIGXFSZ && info && (info->si_code > 0 || info->si_pid == getpid())) return;
  on_ending_signal(signal_number);
}

void install_ending_handlers() {
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO;
  action.sa_mask = ending_signal_set();
  sigemptyset(&interpreter_caught_signals);
  // Blocked meanwhile: an ignored signal that comes in the moment its
  // handler stands is dropped when it is ignored again.
  SignalBlock block;
  for (int signal_number : ending_signals()) {
    // One call sets the handler and tells what was there: a signal wendle
    // was started with ignored (nohup, a background job) is put back so.
    struct sigaction previous;
    if (sigaction(signal_number, &action, &previous) != 0) continue;
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
      sigaction(signal_number, &previous, nullptr);
    else
      sigaddset(&interpreter_caught_signals, signal_number);
  }
}

// wendle waits for its children, which an ignored SIGCHLD would reap
// unseen; the children get the disposition wendle was given, through
// dorv.exe, which sets it again before it starts the engine.
void reset_child_signal() {
  struct sigaction previous;
  sigaction(SIGCHLD, nullptr, &previous);
  interpreter_sigchld_ignored = !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN;
  if (interpreter_sigchld_ignored)
    setenv(interpreter_sigchld_variable, "ignore", 1);
  else
    unsetenv(interpreter_sigchld_variable);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

void prepare_for_children() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  atexit(cleanup_at_exit);
  reset_child_signal();
  install_ending_handlers();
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

  interpreter_prepare = prepare_for_children;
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

  // Until a child or a file of wendle's exists, a signal has nothing to
  // pass on or remove, and one run that replaces wendle needs no handler.
  std::vector<std::string> one_run;
  if (single_run_plan(text, list, &one_run)) single_run(one_run);
  prepare_for_children();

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
  // The operands follow the first "--" after the seeded items; no option
  // item is "--" itself.
  char* const* operands = nullptr;
  for (int at = 3; at < list.count && !operands; ++at)
    if (strcmp(list.items[at], "--") == 0) operands = list.items + at + 1;
  line_map_keep(expanded_file.name, operands);
  int status = run_final(&list, &expanded_file);
  // An engine ended by a signal ends wendle the same way, with nothing
  // after it.
  if (interpreter_last_signal != 0) {
    cleanup_at_exit();
    signal_end_by(interpreter_last_signal);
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
