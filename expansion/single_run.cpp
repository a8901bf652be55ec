#include "expansion/single_run.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "handoff/direct_run.h"
#include "handoff/handoff.h"
#include "launch/engine_lookup.h"
#include "expansion/search_dirs.h"
#include "support/exec_limit.h"
#include "support/search_path.h"
#include "support/support.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The name of a directive line exactly as the translation writes it for a
// program file, or false. Only names the expansion reads back unchanged
// are taken: no quote inside, no carriage return, and blanks or tabs only
// in a quoted name.
bool plain_directive(std::string_view line, std::string_view* name) {
  const std::string_view bare = "@include ";
  if (line.substr(0, bare.size()) != bare) return false;
  std::string_view rest = line.substr(bare.size());
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    *name = rest.substr(1, rest.size() - 2);
    return name->find_first_of("\"\r") == std::string_view::npos;
  }
  *name = rest;
  return !rest.empty() && rest.find_first_of(" \t\"\r") == std::string_view::npos;
}

// Whether a file can be handed over as it is, found by reading it through
// a buffer: it is not empty, ends with a newline, and holds no NUL byte and
// no line that could be a directive.
struct PlainCheck {
  bool line_start = true;  // the bytes looked at so far end a line, or blanks begin one
  bool plain = true;
  char last = '\0';
  size_t size = 0;
};

void plain_check_add(PlainCheck* check, const char* data, size_t size) {
  if (size == 0) return;
  for (size_t i = 0; i < size && check->plain; ++i) {
    char c = data[i];
    if (c == '\0' || (check->line_start && c == '@')) check->plain = false;
    else if (c == '\n') check->line_start = true;
    else if (c != ' ' && c != '\t') check->line_start = false;
  }
  check->last = data[size - 1];
  check->size += size;
}

// Reads all of fd, of size bytes when opened, into the check; false on a
// read error. The buffer is no larger than the file needs.
bool read_all(int fd, off_t size, PlainCheck* check) {
  std::string buffer(static_cast<size_t>(std::min<off_t>(size, 65535)) + 1, '\0');
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    plain_check_add(check, buffer.data(), static_cast<size_t>(got));
    if (!check->plain) return true;
  }
}

enum class Probe { missing, handed_over, unsure };

// Opens path as the expansion's probe would, without blocking on a pipe.
// A file that opens is the one the expansion would read.
Probe probe(const std::string& path) {
  // Not even opened unless it is a regular file: opening a named pipe lets
  // its writer go on, with no reader once it is closed again.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return Probe::missing;
  if (!S_ISREG(info.st_mode)) return Probe::unsure;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Probe::missing;
  PlainCheck check;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  bool ok = regular && read_all(fd, info.st_size, &check);
  close(fd);
  if (!ok || !check.plain || check.size == 0 || check.last != '\n') return Probe::unsure;
  return Probe::handed_over;
}

const char* handoff_switch() {
  const char* value = getenv("WENDLE_HANDOFF");
  return value ? value : "";
}

}  // namespace

bool single_run_has_directive(const char* data, size_t size) {
  bool line_start = true;
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      line_start = true;
    } else if (line_start && c == '@') {
      return true;
    } else if (c != ' ' && c != '\t') {
      line_start = false;
    }
  }
  return false;
}

bool single_run_pieces(std::string_view text, std::vector<ProgramPiece>* pieces) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, end - at);
    at = end;
    std::string_view bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    std::string_view name;
    if (plain_directive(bare, &name)) {
      pieces->push_back({true, name});
      continue;
    }
    if (single_run_has_directive(bare.data(), bare.size())) return false;
    // Lines of text that follow each other are one piece of the text.
    if (pieces->empty() || pieces->back().is_file)
      pieces->push_back({false, line});
    else
      pieces->back().text = std::string_view(pieces->back().text.data(), pieces->back().text.size() + line.size());
  }
  return true;
}

std::string single_run_find(const std::string& name, const std::vector<std::string>& dirs) {
  if (name == "-" || name == "/dev/stdin") return "";
  if (name.find('/') != std::string::npos) {
    if (starts_with(name, "/dev/") || starts_with(name, "/proc/")) return "";
    return probe(name) == Probe::handed_over ? name : "";
  }
  if (name.empty() || name == "." || name == "..") return "";
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    if (starts_with(path, "/dev/") || starts_with(path, "/proc/")) return "";
    Probe result = probe(path);
    if (result == Probe::handed_over) return path;
    // A directory here is passed over by the search, anything else that
    // opened is read: either way not a case to hand over on a guess.
    if (result == Probe::unsure) return "";
  }
  return "";
}

bool single_run_plan(std::string_view text, const ArgList& list,
                     std::vector<std::string>* argv) {
  std::string mode = handoff_switch();
  if (mode == "sequential" || mode == "files") return false;
  const char* keep = getenv("WENDLE_EXPANDED");
  if (keep && *keep) return false;
  // An engine called by a name that is no AWK's may be a multi-call
  // program that does not know that name; the expanded run asks it first
  // and says so, where the one run would leave the user the program's
  // riddle.
  if (!engine_lookup_called_awk(engine_lookup_name())) return false;

  // A list too long for a command line goes through a response file and
  // dorv.exe's loader either way; copying it into the one run's vector
  // would cost more than the expansion it saves.
  if (exec_list_surely_too_long(list.items, static_cast<size_t>(list.count))) return false;

  // One piece only: an engine given several program files reads each
  // apart, so a backslash-newline or an open string at the end of one
  // does not run on into the next as it does in the expanded program.
  std::vector<ProgramPiece> pieces;
  if (!single_run_pieces(text, &pieces) || pieces.size() != 1) return false;

  // The options and operands of the final run, after its "dorv -f FILE".
  std::vector<std::string> rest;
  for (int i = 3; i < list.count; ++i) rest.push_back(list.items[i]);

  argv->assign(1, list.items[0]);
  if (pieces.size() == 1 && !pieces[0].is_file) {
    // The text alone, as the program operand. Its final newline goes: a
    // backslash before it could then join nothing, so that text is
    // expanded. An option wendle passes on may take the next word as its
    // own and so take the "--" given here, so only -v and -F pass.
    std::string_view program = pieces[0].text.substr(0, pieces[0].text.size() - 1);
    if (program.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos || program.back() == '\\')
      return false;
    // Too long for one argument of exec, which a response file would hand
    // on all the same: the expanded program carries it. Where the system's
    // own limit is not known, text of 128 KiB or more is expanded.
    const size_t surely_too_long = 128 * 1024;
    if (program.size() >= surely_too_long || exec_surely_too_long(1, program.size(), program.size()))
      return false;
    size_t split = 0;
    while (split < rest.size() && rest[split] != "--") {
      const std::string& item = rest[split];
      if (!starts_with(item, "-v") && !starts_with(item, "-F")) return false;
      // An empty value goes as a word of its own after a bare option; a
      // bare one at the end would take the "--".
      if (item == "-v" || item == "-F") {
        if (split + 1 >= rest.size() || rest[split + 1] == "--") return false;
        ++split;
      }
      ++split;
    }
    argv->insert(argv->end(), std::make_move_iterator(rest.begin()),
                 std::make_move_iterator(rest.begin() + static_cast<long>(split)));
    argv->push_back("--");
    argv->push_back(std::string(program));
    if (split < rest.size())
      argv->insert(argv->end(), std::make_move_iterator(rest.begin() + static_cast<long>(split) + 1),
                   std::make_move_iterator(rest.end()));
    return true;
  }

  // A program file, found and handed over as it is.
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  std::string path = single_run_find(std::string(pieces[0].text), dirs);
  if (path.empty()) return false;
  argv->push_back("-f");
  argv->push_back(path);
  argv->insert(argv->end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return true;
}

void single_run(const std::vector<std::string>& argv) {
  bool no_response = true;
  size_t bytes = 0;
  size_t longest = 0;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0 && starts_with(argv[i], "@")) no_response = false;
    bytes += argv[i].size();
    if (argv[i].size() > longest) longest = argv[i].size();
  }
  // Not worth the kernel's time to copy a list it will refuse.
  bool fits = !exec_surely_too_long(argv.size(), bytes, longest);
  std::vector<char*> pointers;
  for (const std::string& item : argv) pointers.push_back(const_cast<char*>(item.c_str()));
  pointers.push_back(nullptr);
  // Nothing of wendle's is left to clean up or to wait for, so the engine
  // takes its place, or the interpreter where it is not wendle's own.
  if (fits && direct_run_possible()) {
    direct_run_exec(pointers.data());
    fits = false;  // too long for exec after all
  }
  if (fits && no_response) {
    char* file = interpreter_resolve(interpreter_path);
    setenv(interpreter_self_variable, file, 1);
    // dorv.exe takes wendle's place, so it has no wendle to end with.
    unsetenv(interpreter_parent_variable);
    interpreter_close_held_now();
    execv(file, pointers.data());
    int error_number = errno;
    interpreter_hold_standard_descriptors();
    free(file);
    // Too long for a command line: a response file carries it.
    if (error_number != E2BIG) fatal_error(error_number, "Cannot exec dorv");
  }
  // An argument beginning with "@" would be read as a response file by the
  // interpreter's start-up; in a response file it is only an argument.
  // The run that carries it is waited for.
  ArgList list;
  arglist_init(&list);
  for (const std::string& item : argv) arglist_push(&list, item.c_str());
  arglist_push(&list, nullptr);
  int status = run_final(&list, nullptr);
  // An engine ended by a signal ends wendle the same way, as where wendle
  // gave way to it.
  if (interpreter_last_signal() != 0) signal_end_by(interpreter_last_signal());
  exit(status);
}
