#include <fcntl.h>
#include "launch/spawn.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expansion/engine_expansion.h"
#include "expansion/expansion_report.h"
#include "handoff/direct_run.h"
#include "handoff/handoff.h"
#include "placement/line_map.h"
#include "expansion/search_dirs.h"
#include "support/descriptor.h"
#include "support/support.h"

namespace {

// The words with which dorv.exe, started by wendle, says that the engine
// cannot run; the engine's name and the reason follow.
const char engine_failure[] = "wendle: cannot run the AWK engine ";

// Starts one expansion run with its standard output on output_descriptor,
// the files it is given passed on, and the error stream on a pipe, and
// reads that to its end. Returns interpreter_run's value; errno is set when
// the start failed.
int run_captured(char* const argv[], int output_descriptor,
                 const std::vector<const TempFile*>& files, std::string* captured) {
  int ends[2];
  // Clear of the standard descriptors, which wendle may have been started
  // without: the child's descriptor 2 is made from it.
  if (descriptor_pipe_above_standard(ends) != 0) return -1;
  SpawnActions actions;
  // wendle's own standard output is left as it is, open or closed. The
  // standard input is the user's, for "-f -": closed when it was.
  spawn_actions_dup2(&actions, output_descriptor, 1);
  if (interpreter_held(0)) spawn_actions_close(&actions, 0);
  spawn_actions_dup2(&actions, ends[1], 2);
  for (const TempFile* file : files) interpreter_pass_file(&actions, file);
  pid_t child = 0;
  int spawn_error = interpreter_start(argv, &actions, &child);
  close(ends[1]);
  if (spawn_error != 0) {
    close(ends[0]);
    errno = spawn_error;
    return -1;
  }
  // Off the stack, which may be small (ulimit -s).
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t got = read(ends[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    captured->append(buffer.data(), static_cast<size_t>(got));
  }
  close(ends[0]);
  return interpreter_wait(child);
}

void write_stderr(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

// The engine never ran the expansion program. dorv.exe has said why in
// wendle's words; or the engine is a multi-call program that does not know
// the name it was called under, which wendle tells; or the words are those
// of the engine, or of a shell or a dynamic loader that could not start it,
// shown once as they came. wendle ends with the run's status, as a shell
// would.
void engine_did_not_run(const std::string& captured, int result) {
  if (result == 127 && captured.compare(0, strlen(engine_failure), engine_failure) != 0)
    direct_run_refuse_multicall();
  write_stderr(captured);
  exit(result);
}

// The lines of the expanded program as written; -1 when it cannot be read.
long lines_written(int fd) {
  long lines = 0;
  std::string buffer(65536, '\0');
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return lines;
    for (ssize_t i = 0; i < got; ++i)
      if (buffer[i] == '\n') ++lines;
    at += got;
  }
}

// The lines the expansion says it wrote, from its closing record; -1 when
// it did not come to its end.
long lines_said(const std::vector<ExpansionEvent>& events) {
  for (const ExpansionEvent& event : events)
    if (event.type == 'E' && !event.fields.empty() && !event.fields[0].empty() &&
        event.fields[0].find_first_not_of("0123456789") == std::string::npos)
      return strtol(event.fields[0].c_str(), nullptr, 10);
  return -1;
}

bool has_engine_lines(const std::vector<ExpansionEvent>& events) {
  for (const ExpansionEvent& event : events)
    if (event.type == 0 && !event.fields[0].empty()) return true;
  return false;
}

// Why the expanded program cannot be written now, or 0 when it can: a
// block is written past its end and taken back, which needs room on its
// file system as the engine's writes did. The file is wendle's own and
// runs no more once the expansion has failed.
int output_write_error(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  // As large as any file system's block, so that it needs a new one.
  static const char zeros[65536] = {};
  int error_number = 0;
  for (size_t done = 0; done < sizeof zeros;) {
    ssize_t put = pwrite(fd, zeros + done, sizeof zeros - done, info.st_size + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error_number = put < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (ftruncate(fd, info.st_size) != 0 && error_number == 0) error_number = errno;
  return error_number;
}

// The directory wendle makes its temporary files in, for messages.
std::string temporary_directory() {
  char* name = temp_template();
  std::string dir = name;
  free(name);
  return dir.substr(0, dir.rfind('/'));
}

bool has_records(const std::vector<ExpansionEvent>& events) {
  for (const ExpansionEvent& event : events)
    if (event.type != 0) return true;
  return false;
}

// What the expansion program is given ahead of it: the name messages give
// the program text, the run's own output and error (as a directive could
// name them), and the search directories with their subdirectories.
std::string expansion_prologue(const std::vector<std::string>& dirs) {
  std::string prologue = "BEGIN { top_name = \"command line\"\n";
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev/stderr",
                           "/dev/fd/2", "/proc/self/fd/2"})
    prologue += std::string("\town_output[\"") + name + "\"] = 1\n";
  return prologue + "}\n" + search_dirs_prologue(dirs, AT_FDCWD);
}

// One run of the expansion program, with the names known refused, over
// program into output_descriptor, written from its start; its error
// stream is captured. Returns the run's status.
int expansion_run_once(const TempFile* program, int output_descriptor, const std::string& prologue,
                       const ExpansionKnown& known, std::string* captured) {
  if (ftruncate(output_descriptor, 0) == 0) lseek(output_descriptor, 0, SEEK_SET);
  TempFile script_file = {};
  temp_create(&script_file, "wendle-expansion");
  std::string known_text = expansion_known_prologue(known);
  temp_write(&script_file, prologue.data(), prologue.size());
  temp_write(&script_file, known_text.data(), known_text.size());
  temp_write(&script_file, include_program_text, strlen(include_program_text));
  temp_finish(&script_file);

  char* run_argv[] = {const_cast<char*>("dorv"), const_cast<char*>("-f"), script_file.name,
                      program->name, nullptr};
  int result = run_captured(run_argv, output_descriptor,
                            {&script_file, program, line_map_file()}, captured);
  int kept_error = errno;
  temp_discard(&script_file);
  if (result < 0) fatal_error(kept_error, "Cannot exec dorv");
  return result;
}

// A run that failed or fell short may have failed to write the expanded
// program, which the engine tells in its own words if at all, and as if
// about the file it was reading: wendle asks the file system, and ends
// the call when the file cannot be written. Returns the lines the file
// holds.
long fail_when_not_written(int result, const std::vector<ExpansionEvent>& events,
                           int output_descriptor, const ExpansionKnown& known,
                           const std::vector<std::string>& dirs, const char* awkpath) {
  long written = lines_written(output_descriptor);
  bool short_or_failed = result != 0 || has_engine_lines(events) || lines_said(events) != written;
  int write_error = short_or_failed ? output_write_error(output_descriptor) : 0;
  if (write_error == 0) return written;
  // The engine's lines are of its failed writes; the records still tell
  // the problems found before them.
  std::vector<ExpansionEvent> records;
  for (const ExpansionEvent& event : events)
    if (event.type != 0) records.push_back(event);
  write_stderr(expansion_render(records, known, dirs, awkpath, AT_FDCWD).text);
  fatal_error_status(EXPANSION_FAILED_STATUS, write_error,
                     "include expansion failed: cannot write the expanded program in TMPDIR (%s)",
                     temporary_directory().c_str());
}

}  // namespace

void expand_includes(const TempFile* program, int output_descriptor) {
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  std::string prologue = expansion_prologue(dirs);

  // The line map's name reaches this run alone; the final run sees the
  // environment as it was.
  const char* had = getenv(line_map_variable);
  std::string saved_map_variable = had ? had : "";
  setenv(line_map_variable, line_map_create(), 1);

  // A run that met a directory or a file the engine could not read runs
  // again with that name refused: some engines end their run there, and
  // each words it its own way. A few runs at most, and only when a run
  // failed.
  ExpansionKnown known;
  for (int attempt = 0;; ++attempt) {
    std::string captured;
    int result = expansion_run_once(program, output_descriptor, prologue, known, &captured);
    std::vector<ExpansionEvent> events = expansion_events(captured);
    bool signalled = interpreter_last_signal() != 0;
    // A run that ends with 126 or 127 (a shell's statuses for a command it
    // could not run) and gave none of the expansion's records never ran it.
    if (!signalled && !has_records(events) &&
        (result == 126 || result == 127 ||
         captured.compare(0, strlen(engine_failure), engine_failure) == 0))
      engine_did_not_run(captured, result);
    long written = signalled ? 0
                             : fail_when_not_written(result, events, output_descriptor, known,
                                                     dirs, awkpath);
    bool can_rerun = false;
    bool learned = !signalled && expansion_learn(events, AT_FDCWD, &known, &can_rerun);
    // The next run meets the name refused and fails, so what it adds to
    // the expanded file never runs.
    if (learned && can_rerun && attempt < 64) continue;
    ExpansionReport report = expansion_render(events, known, dirs, awkpath, AT_FDCWD);
    write_stderr(report.text);
    if (had)
      setenv(line_map_variable, saved_map_variable.c_str(), 1);
    else
      unsetenv(line_map_variable);
    // The program runs only when it is whole: the expansion ended and the
    // file holds every line it wrote, whatever the engine made of a write
    // that failed.
    bool whole = report.ended && report.lines == written;
    if (result == 0 && !signalled && !report.failed && whole) return;
    if (result == 0 && !signalled && !report.failed)
      fatal_error_status(EXPANSION_FAILED_STATUS, 0,
                         "include expansion failed: the expanded program was cut short");
    // A partial expansion must not run. The files go with the exit handlers.
    if (!signalled && (result == EXPANSION_NAMES_MISSING || report.failed))
      exit(EXPANSION_FAILED_STATUS);  // each problem has been reported
    fatal_error_status(EXPANSION_FAILED_STATUS, 0, "include expansion failed: %s",
                       interpreter_ending(result).c_str());
  }
}
