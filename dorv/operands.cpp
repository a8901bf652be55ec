// Operands beyond what exec can carry: the engine gets its options and
// program files on the command line as usual, and a loader program of our
// own, run first, reads the operands from a file and puts them in ARGV.
//
// The loader and the list reach the engine through two named pipes in a
// directory of their own in TMPDIR. A helper process, the engine's child
// once dorv.exe has become the engine, writes each as the engine opens it
// and removes its name at once, so that neither leaves a descriptor in the
// engine or in the commands it starts, and no name outlives its reading.
// The helper removes what is left when the engine ends, or it is ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(WENDLE_HAVE_PR_SET_PDEATHSIG)
#include <sys/prctl.h>
#elif defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
#include <sys/procctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dorv/dorv.h"
#include "handoff/search_dirs.h"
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

// The names the helper removes, fixed before it starts, for its handler.
const char* pipe_names[3];  // the loader's pipe, the list's, their directory

void remove_pipe_names() {
  if (pipe_names[0]) unlink(pipe_names[0]);
  if (pipe_names[1]) unlink(pipe_names[1]);
  if (pipe_names[2]) rmdir(pipe_names[2]);
}

void on_helper_signal(int) {
  remove_pipe_names();
  _exit(0);
}

// Waits until a reader opens the pipe at path, or the engine is gone
// (the helper then has another parent). Returns the descriptor or -1.
int open_when_read(const char* path, pid_t engine) {
  for (;;) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return -1;
    if (getppid() != engine) return -1;
    usleep(2000);
  }
}

void write_whole(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // the reader is gone: nothing more to give
    done += static_cast<size_t>(wrote);
  }
}

[[noreturn]] void serve_pipes(pid_t engine, const std::string& loader, const std::string& list) {
  struct sigaction action = {};
  action.sa_handler = on_helper_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : ending_signals()) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : ending_signals()) {
    struct sigaction previous;
    sigaction(signal_number, nullptr, &previous);
    if (signal_number != SIGPIPE && previous.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The user's standard streams stay open here until the names are gone:
  // whoever reads the output to its end, as a caller does, finds nothing
  // left of the call once it has seen that end.
#if defined(WENDLE_HAVE_PR_SET_PDEATHSIG)
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
  int signal_number = SIGTERM;
  procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#endif
  if (getppid() != engine) on_helper_signal(SIGTERM);
  const char* texts[2] = {loader.c_str(), list.c_str()};
  size_t sizes[2] = {loader.size(), list.size()};
  for (int i = 0; i < 2; ++i) {
    int fd = open_when_read(pipe_names[i], engine);
    // Open now: the name has served its purpose.
    unlink(pipe_names[i]);
    pipe_names[i] = nullptr;
    if (fd < 0) break;
    write_whole(fd, std::string(texts[i], sizes[i]));
    close(fd);
  }
  remove_pipe_names();
  _exit(0);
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
  std::string dir, loader_path, list_path;
  auto fail = [&](int error_number) {
    for (int fd : opened) close(fd);
    if (!loader_path.empty()) unlink(loader_path.c_str());
    if (!list_path.empty()) unlink(list_path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
    dorv_report("cannot hand the operands to engine " + path + ": " + strerror(error_number));
    return DORV_STATUS_CANNOT_RUN;
  };
  std::string text_path;
  if (program_text != std::string::npos) {
    // The program text becomes a program file, which must follow the
    // loader's: the one descriptor the engine reads its program from.
    text_path = engine_file(arguments[program_text] + "\n", &opened);
    if (text_path.empty()) return fail(errno);
  }
  const char* configured = getenv("TMPDIR");
  std::string made = std::string(configured && *configured ? configured : "/tmp") + "/wendleXXXXXX";
  {
    // Made and named for the helper with the ending signals held, so that
    // none can come between and leave a name behind.
    SignalBlock block;
    if (!mkdtemp(made.data())) return fail(errno);
    dir = made;
    loader_path = dir + "/loader";
    list_path = dir + "/list";
    if (mkfifo(loader_path.c_str(), 0600) != 0) {
      loader_path.clear();
      return fail(errno);
    }
    if (mkfifo(list_path.c_str(), 0600) != 0) {
      list_path.clear();
      return fail(errno);
    }
  }
  std::string loader = operand_loader_text;
  const std::string placeholder = "\"/dev/fd/@FD@\"";
  std::string literal = search_dirs_literal(list_path);
  for (size_t at = 0; (at = loader.find(placeholder, at)) != std::string::npos; at += literal.size())
    loader.replace(at, placeholder.size(), literal);
  std::string list = dorv_operands_list(arguments, first);

  pid_t engine = getpid();
  pid_t helper;
  {
    SignalBlock block;
    helper = fork();
    if (helper == 0) {
      pipe_names[0] = loader_path.c_str();
      pipe_names[1] = list_path.c_str();
      pipe_names[2] = dir.c_str();
      for (int fd : opened) close(fd);
      serve_pipes(engine, loader, list);
    }
  }
  if (helper < 0) return fail(errno);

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
  // The helper removes the names as it ends.
  kill(helper, SIGTERM);
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  dorv_report_engine(path, strerror(error_number),
                     "cannot run engine " + path + ": " + strerror(error_number));
  return error_number == ENOENT ? DORV_STATUS_NOT_FOUND : DORV_STATUS_CANNOT_RUN;
}
