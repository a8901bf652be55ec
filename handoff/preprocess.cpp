#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handoff/handoff.h"
#include "handoff/line_map.h"
#include "handoff/search_dirs.h"
#include "support/support.h"

namespace {

// A name the expansion opened without knowing what it is must not have been
// a directory: depending on the engine, reading one ends the run, reads as an
// empty file or as a missing one, and no engine says so in a way a caller
// can rely on. The expansion appends those names to its own script, after
// the program text, which saves a file of their own on every call.
void check_opened(const char* script_name, long program_size) {
  FILE* script = fopen(script_name, "r");
  if (!script) return;
  if (fseek(script, program_size, SEEK_SET) != 0) {
    fclose(script);
    return;
  }
  char* line = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, script)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    struct stat info;
    if (stat(line, &info) == 0 && S_ISDIR(info.st_mode)) {
      std::string name = line;
      free(line);
      fclose(script);
      // A partial expansion must not run. The files go with the exit handlers.
      fatal_error_status(EXPANSION_FAILED_STATUS, 0, "Cannot include %s: it is a directory",
                         name.c_str());
    }
  }
  free(line);
  fclose(script);
}

}  // namespace

void expand_includes(const char* program_path, int output_descriptor, void (*while_running)()) {
  TempFile script_file = {nullptr, nullptr};
  char* name = temp_template();
  temp_open(&script_file, name);
  free(name);
  // Ahead of the program: the name messages give the program text, and the
  // search directories with their subdirectories.
  const char* awkpath = getenv("AWKPATH");
  std::string prologue = "BEGIN { top_name = \"command line\" }\n" +
      search_dirs_prologue(search_dirs_split(awkpath ? awkpath : ""), AT_FDCWD, script_file.name);
  temp_write(&script_file, prologue.data(), prologue.size());
  size_t program_size = strlen(include_program_text);
  temp_write(&script_file, include_program_text, program_size);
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
  pid_t child = 0;
  int start_error = interpreter_start(run_argv, nullptr, &child);
  if (had)
    setenv(line_map_variable, saved_map_variable.c_str(), 1);
  else
    unsetenv(line_map_variable);
  // The child has its descriptors; wendle's own are its own again, for a
  // run started while this one goes on.
  dup2(saved_stdout, 1);
  close(saved_stdout);
  int result = -1;
  if (start_error == 0) {
    if (while_running) while_running();
    result = interpreter_wait(child);
  }
  int kept_error = start_error;

  // Looked at before the status: an engine that ended on a directory has
  // said only that a read failed.
  if (result >= 0 && interpreter_last_signal == 0)
    check_opened(script_file.name, static_cast<long>(prologue.size() + program_size));
  temp_discard(&script_file);
  if (result < 0) fatal_error(kept_error, "Cannot exec dorv");
  if (result == 0 && interpreter_last_signal == 0) return;
  // A partial expansion must not run. The files go with the exit handlers.
  if (result == EXPANSION_NAMES_MISSING && interpreter_last_signal == 0)
    exit(EXPANSION_FAILED_STATUS);  // each missing name has been reported
  fatal_error_status(EXPANSION_FAILED_STATUS, 0, "include expansion failed: %s",
                     interpreter_ending(result).c_str());
}
