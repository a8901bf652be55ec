#include "handoff/parse_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff/handoff.h"
#include "support/descriptor.h"
#include "support/support.h"

namespace {

// The stopper, parse_stopper.awk, is the first program file of the check.
// The engines parse every program file before any action runs, so its
// BEGIN, the first of all, is reached only when the whole program parsed;
// it prints this marker, then waits on a pipe that wendle holds open until
// it is killed (exit would still run the program's END rules), ending
// itself the same way should the pipe close first. It stays short: a long
// first file changes which errors original-awk reports in the next one.
const char parsed_marker[] = "wendle: parsed\n";

bool starts_with(const std::string& text, size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Reads the digits at *at into *number and moves past them; false when
// there are none.
bool read_number(const std::string& text, size_t* at, long* number) {
  size_t end = *at;
  while (end < text.size() && end - *at < 18 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == *at) return false;
  *number = strtol(text.substr(*at, end - *at).c_str(), nullptr, 10);
  *at = end;
  return true;
}

std::string placed(const LineMap& map, long number, const std::string& message) {
  std::string file;
  long line;
  if (!line_map_find(map, number, &file, &line)) return "";
  return file + ":" + std::to_string(line) + ": " + message;
}

// "...: T: line N: message" and "...: T:N: message". The name is found
// whole, never by splitting on ":", since it may hold colons itself.
bool file_first_form(const std::string& text, const std::string& name, long* number,
                     std::string* message) {
  const std::string lead = ": " + name + ":";
  for (size_t from = text.find(lead); from != std::string::npos; from = text.find(lead, from + 1)) {
    size_t at = from + lead.size();
    if (starts_with(text, at, " line ")) at += 6;
    if (read_number(text, &at, number) && starts_with(text, at, ": ")) {
      *message = text.substr(at + 2);
      return true;
    }
  }
  return false;
}

// "P: message at source line N[ in function F] source file T", and
// " source line number N source file T" below a message.
bool file_last_form(const std::string& text, const std::string& name, const std::string& engine,
                    long* number, std::string* message) {
  const std::string tail = " source file " + name;
  if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string head = text.substr(0, text.size() - tail.size());
  size_t at = 0;
  if (starts_with(head, 0, " source line number ")) {
    at = 20;
    return read_number(head, &at, number) && at == head.size();
  }
  size_t where = head.rfind(" at source line ");
  if (where == std::string::npos) return false;
  at = where + 16;
  if (!read_number(head, &at, number)) return false;
  std::string function;
  if (at < head.size()) {
    if (!starts_with(head, at, " in function ")) return false;
    function = head.substr(at);
  }
  std::string prefix = engine + ": ";
  size_t start = starts_with(head, 0, prefix) ? prefix.size() : 0;
  *message = head.substr(start, where - start) + function;
  return true;
}

// A close-on-exec pipe whose ends are above the standard descriptors: one
// that wendle started without would otherwise be taken, and the child's
// descriptors mixed up when they are set.
bool make_pipe(int ends[2]) {
  if (descriptor_pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > 2) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    close(ends[i]);
    ends[i] = moved;
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) close(ends[i]);
  return false;
}

// Drains a descriptor into text; false at end of file or on an error.
bool drain(int fd, std::string* text) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  text->append(buffer, static_cast<size_t>(got));
  return true;
}

// Runs the engine on the stopper and the expanded program. Returns false
// when the check could not be made; else *parsed and the captured errors.
bool run_check(const TempFile* stopper, const TempFile* expanded, bool* parsed,
               std::string* errors) {
  int in[2], out[2], err[2];
  if (!make_pipe(in)) return false;
  if (!make_pipe(out)) {
    close(in[0]), close(in[1]);
    return false;
  }
  if (!make_pipe(err)) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  interpreter_pass_file(&actions, stopper);
  interpreter_pass_file(&actions, expanded);
  char* argv[] = {const_cast<char*>("dorv"), const_cast<char*>("-f"), stopper->name,
                  const_cast<char*>("-f"), expanded->name, nullptr};
  pid_t child = 0;
  int spawn_error = interpreter_start(argv, &actions, &child);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawn_error != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return false;
  }

  // Until the marker comes, or the engine has ended and closed both.
  std::string output;
  *parsed = false;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && !*parsed) {
    struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && fds[0].revents) out_open = drain(out[0], &output);
    if (err_open && fds[1].revents) err_open = drain(err[0], errors);
    *parsed = output.find(parsed_marker) != std::string::npos;
  }
  // Stopped at once: the stopper must never get past its wait.
  if (*parsed) kill(child, SIGKILL);
  close(in[1]);
  close(out[0]);
  close(err[0]);

  interpreter_wait(child);
  return true;
}

}  // namespace

std::string parse_check_rewrite(const std::string& line, const std::string& expanded_name,
                                const std::string& engine_name, const LineMap& map,
                                std::string* previous_message) {
  long number = 0;
  std::string message;
  if (file_first_form(line, expanded_name, &number, &message) ||
      file_last_form(line, expanded_name, engine_name, &number, &message)) {
    // A line that gives only the place belongs to the message above it.
    if (message.empty()) message = *previous_message;
    *previous_message = message;
    return placed(map, number, message);
  }
  // Context lines begin with a blank or a tab; any other line may be the
  // message that a place on the next line belongs to.
  if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
    std::string prefix = engine_name + ": ";
    *previous_message = starts_with(line, 0, prefix) ? line.substr(prefix.size()) : line;
  }
  return "";
}

void parse_check_report(const TempFile* expanded) {
  const char* expanded_path = expanded->name;
  const char* map_path = line_map_name();
  if (!map_path) return;
  LineMap map;
  if (!line_map_load(map_path, expanded_path, &map)) return;

  TempFile stopper = {};
  temp_create(&stopper, "wendle-stopper");
  temp_write(&stopper, parse_stopper_text, strlen(parse_stopper_text));
  temp_finish(&stopper);
  bool parsed = false;
  std::string errors;
  bool checked = run_check(&stopper, expanded, &parsed, &errors);
  temp_discard(&stopper);
  if (!checked || parsed) return;

  // The engine's program name, as dorv.exe starts it.
  const char* configured = getenv("DORV_ENGINE");
  std::string engine = configured && *configured ? configured : "awk";
  std::string previous;
  std::string report;
  size_t at = 0;
  while (at < errors.size()) {
    size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    std::string rewritten = parse_check_rewrite(errors.substr(at, end - at), expanded_path, engine, map, &previous);
    if (!rewritten.empty()) report += rewritten + "\n";
    at = end + 1;
  }
  fputs(report.c_str(), stderr);
  fflush(stderr);
}
