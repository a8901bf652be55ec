#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff/handoff.h"
#include "support/support.h"

void expand_includes(const char* program_path, int output_descriptor) {
  TempFile script_file = {nullptr, nullptr};
  char* name = temp_template();
  temp_open(&script_file, name);
  free(name);
  temp_write(&script_file, include_program_text, strlen(include_program_text));
  temp_finish(&script_file);

  // Close-on-exec, so the interpreter does not inherit the saved copy.
  int saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (saved_stdout < 0) fatal_error(errno, "Cannot duplicate STDOUT");
  dup2(output_descriptor, 1);

  // Messages call the program text by what it was made from.
  char* run_argv[] = {const_cast<char*>("dorv"), const_cast<char*>("-f"), script_file.name,
                      const_cast<char*>(program_path), const_cast<char*>("command line"),
                      nullptr};
  int result = interpreter_run(run_argv);
  int kept_error = errno;

  dup2(saved_stdout, 1);
  close(saved_stdout);
  temp_discard(&script_file);
  if (result < 0) fatal_error(kept_error, "Cannot exec dorv");
  if (result == 0 && interpreter_last_signal == 0) return;
  // A partial expansion must not run. The files go with the exit handlers.
  if (result == EXPANSION_NAMES_MISSING && interpreter_last_signal == 0)
    exit(EXPANSION_FAILED_STATUS);  // each missing name has been reported
  fatal_error_status(EXPANSION_FAILED_STATUS, 0, "include expansion failed: %s",
                     interpreter_ending(result).c_str());
}
