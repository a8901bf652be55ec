// Operands beyond what exec can carry: the engine gets its options and
// program files on the command line as usual, and a loader program of our
// own, run first, reads the operands from a file and puts them in ARGV.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dorv/dorv.h"
#include "support/support.h"

extern char** environ;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// A file with no name, open for reading and writing at a descriptor above
// the standard ones and inherited across exec. Returns -1 with errno set.
int unnamed_file() {
  const char* configured = getenv("TMPDIR");
  std::string dir = configured && *configured ? configured : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files there: a named one, unlinked before an ending
    // signal could leave it behind.
    SignalBlock block;
    std::string name = dir + "/wendleXXXXXX";
    fd = mkstemp(name.data());
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0 || fd > 2) return fd;
  // A standard stream that was closed at start must stay closed for the
  // engine, or the list would pass for its input or output.
  int moved = fcntl(fd, F_DUPFD, 3);
  int error_number = errno;
  close(fd);
  errno = error_number;
  return moved;
}

// Writes text to fd and rewinds it. Returns false with errno set.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = ENOSPC;  // a regular file takes nothing only when it is full
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

// A file holding text for the engine; "" with errno set on failure.
std::string engine_file(const std::string& text, std::vector<int>* opened) {
  int fd = unnamed_file();
  if (fd < 0) return "";
  opened->push_back(fd);
  if (!write_all(fd, text)) return "";
  std::string path = "/dev/fd/" + std::to_string(fd);
  // The engine opens the file by that name; where there is no such name
  // the loader could not run at all.
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return "";
  close(probe);
  return path;
}

}  // namespace

bool dorv_surely_too_long(const std::string& name, const std::vector<std::string>& arguments) {
  // The kernel counts every string with its NUL and a pointer for each, and
  // takes at most a quarter of the stack limit, the figure sysconf gives,
  // and at most 32 pages for one string. Counting less than it does, this
  // never refuses a list that would fit.
  size_t limit = static_cast<size_t>(sysconf(_SC_ARG_MAX));
  size_t one_limit = 32 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t total = name.size() + 1 + sizeof(char*);
  for (const std::string& argument : arguments) {
    if (argument.size() >= one_limit) return true;
    total += argument.size() + 1 + sizeof(char*);
  }
  for (char** variable = environ; *variable; ++variable)
    total += strlen(*variable) + 1 + sizeof(char*);
  return total > limit;
}

CommandLine dorv_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  size_t index = 0;
  bool has_program = false;
  bool dashes = false;
  // Takes the next argument as the value of the current option.
  auto takes_value = [&]() {
    if (index + 1 < arguments.size()) ++index;
  };
  while (index < arguments.size()) {
    std::string word = arguments[index];
    if (word.empty() || word[0] != '-') break;
    if (word == "--") {
      dashes = true;
      break;
    }
    if (word == "-W" && index + 1 < arguments.size()) word += arguments[++index];
    std::string r = word.substr(1);
    if (starts_with(r, "v") || starts_with(r, "F")) {
      if (r.size() == 1) takes_value();
    } else if (starts_with(r, "f")) {
      if (r.size() == 1) takes_value();
      has_program = true;
    } else if (starts_with(r, "-") || starts_with(r, "W")) {
      std::string o = r.substr(1);
      if (o == "file" || o == "source") takes_value();
      if (o == "file" || o == "source" || starts_with(o, "file=") || starts_with(o, "source="))
        has_program = true;
    } else {
      break;  // a lone "-" or another letter ends the options
    }
    ++index;
  }
  line.options_end = index;
  if (dashes) ++index;
  if (!has_program && index < arguments.size()) line.program_text = index++;
  line.operands = index;
  return line;
}

std::string dorv_operands_list(const std::vector<std::string>& arguments, size_t first) {
  std::string joins;
  size_t count = 0;
  size_t joined = 0;
  size_t size = 0;
  for (size_t i = first; i < arguments.size(); ++i) {
    const std::string& operand = arguments[i];
    ++count;
    size += operand.size() + 1;
    size_t newlines = 0;
    for (size_t at = operand.find('\n'); at != std::string::npos; at = operand.find('\n', at + 1))
      ++newlines;
    if (newlines > 0) ++joined;
    if (newlines > 0) joins += std::to_string(count) + " " + std::to_string(newlines) + "\n";
  }
  std::string list = std::to_string(count) + "\n";
  list += std::to_string(joined) + "\n";
  list += joins;
  list.reserve(list.size() + size);
  for (size_t i = first; i < arguments.size(); ++i) {
    list += arguments[i];
    list += '\n';
  }
  return list;
}

int dorv_operands_exec(const std::string& path, const std::string& name,
                       const std::vector<std::string>& arguments) {
  CommandLine line = dorv_command_line(arguments);
  size_t program_text = line.program_text;
  size_t first = line.operands;
  // Options alone too long: nothing here can shorten them.
  if (first >= arguments.size()) {
    dorv_report_engine(path, strerror(E2BIG), "cannot run engine " + path + ": " + strerror(E2BIG));
    return DORV_STATUS_CANNOT_RUN;
  }

  std::vector<int> opened;
  auto fail = [&](int error_number) {
    for (int fd : opened) close(fd);
    dorv_report("cannot hand the operands to engine " + path + ": " + strerror(error_number));
    return DORV_STATUS_CANNOT_RUN;
  };
  std::string list = engine_file(dorv_operands_list(arguments, first), &opened);
  if (list.empty()) return fail(errno);
  std::string loader = operand_loader_text;
  std::string fd_number = list.substr(list.rfind('/') + 1);
  for (size_t at; (at = loader.find("@FD@")) != std::string::npos;) loader.replace(at, 4, fd_number);
  std::string loader_path = engine_file(loader, &opened);
  if (loader_path.empty()) return fail(errno);
  std::string text_path;
  if (program_text != std::string::npos) {
    // The program text becomes a program file, which must follow the loader's.
    text_path = engine_file(arguments[program_text] + "\n", &opened);
    if (text_path.empty()) return fail(errno);
  }

  std::vector<char*> argv;
  auto push = [&](const std::string& word) { argv.push_back(const_cast<char*>(word.c_str())); };
  const std::string f = "-f";
  push(name);
  push(f);
  push(loader_path);
  // A "--" that ended the options is left out: no operand follows.
  for (size_t i = 0; i < line.options_end; ++i) push(arguments[i]);
  if (!text_path.empty()) {
    push(f);
    push(text_path);
  }
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  int error_number = errno;
  for (int fd : opened) close(fd);
  dorv_report_engine(path, strerror(error_number),
                     "cannot run engine " + path + ": " + strerror(error_number));
  return error_number == ENOENT ? DORV_STATUS_NOT_FOUND : DORV_STATUS_CANNOT_RUN;
}
