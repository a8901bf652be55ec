#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handoff/handoff.h"
#include "handoff/line_map.h"
#include "support/support.h"

void expand_includes(const char* program_path, int output_descriptor) {
  TempFile script_file = {nullptr, nullptr};
  char* name = temp_template();
  temp_open(&script_file, name);
  free(name);
  // Messages call the program text by what it was made from.
  const char prologue[] = "BEGIN { top_name = \"command line\" }\n";
  temp_write(&script_file, prologue, strlen(prologue));
  temp_write(&script_file, include_program_text, strlen(include_program_text));
  temp_finish(&script_file);

  // Close-on-exec, so the interpreter does not inherit the saved copy.
  int saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (saved_stdout < 0) fatal_error(errno, "Cannot duplicate STDOUT");
  dup2(output_descriptor, 1);

  char* run_argv[] = {const_cast<char*>("dorv"), const_cast<char*>("-f"), script_file.name,
                      const_cast<char*>(program_path), nullptr};
  // The line map's name reaches this run alone; the final run sees the
  // environment as it was.
  const char* had = getenv(line_map_variable);
  std::string saved_map_variable = had ? had : "";
  setenv(line_map_variable, line_map_create(), 1);
  int result = interpreter_run(run_argv);
  int kept_error = errno;
  if (had)
    setenv(line_map_variable, saved_map_variable.c_str(), 1);
  else
    unsetenv(line_map_variable);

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
