// Operands beyond what exec can carry: the engine gets its options and
// program files on the command line as usual, and a loader program of our
// own, run first, reads the operands from a file and puts them in ARGV.
//
// The loader and the list reach the engine through two named pipes in a
// directory of their own in TMPDIR. A helper process, a child of the
// process that becomes or waits for the engine, writes each as the engine
// opens it and removes its name at once, so that neither leaves a
// descriptor in the engine or in the commands it starts, and no name
// outlives its reading. The helper removes what is left when its parent
// ends, or when it is ended itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dorv/dorv.h"
#include "launch/spawn.h"
#include "support/descriptor.h"
#include "support/exec_limit.h"
#include "support/support.h"

extern char** environ;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The files that carry what the command line cannot: nameless files left
// open for the engine, which opens them as /dev/fd/N; or, where /dev/fd
// cannot name them, files with names, which dorv.exe removes once the
// engine has ended, waiting for it instead of becoming it.
struct EngineFiles {
  bool by_name = false;
  std::vector<int> opened;         // left open for the engine
  std::vector<std::string> named;  // to remove when the engine ends
};

void files_release(EngineFiles* files) {
  for (int fd : files->opened) close(fd);
  files->opened.clear();
  for (const std::string& name : files->named) unlink(name.c_str());
  files->named.clear();
}

// TMPDIR (default /tmp), taken from the working directory when relative,
// so that a name handed to the engine never reads as an option.
bool temp_dir(std::string* dir) {
  const char* configured = getenv("TMPDIR");
  *dir = configured && *configured ? configured : "/tmp";
  if ((*dir)[0] == '/') return true;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return false;
  *dir = std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + *dir;
  free(cwd);
  return true;
}

// A file with no name, open for reading and writing at a descriptor above
// the standard ones and inherited across exec. Returns -1 with errno set.
int unnamed_file(const std::string& dir) {
  int fd = -1;
  errno = EOPNOTSUPP;
#if defined(WENDLE_HAVE_O_TMPFILE)
  fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
#endif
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

// Writes text to fd. Returns false with errno set.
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
  return true;
}

// True when /dev/fd names the open descriptor fd.
bool dev_fd_names(int fd) {
#if defined(WENDLE_HAVE_DEV_FD)
  int probe = open(("/dev/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  close(probe);
  return true;
#else
  (void)fd;
  return false;
#endif
}

// A file holding text for the engine, and the name it opens it by; "" with
// errno set on failure. The first file decides how all of them go.
std::string engine_file(const std::string& text, EngineFiles* files) {
  std::string dir;
  if (!temp_dir(&dir)) return "";
  if (!files->by_name) {
    int fd = unnamed_file(dir);
    if (fd < 0) return "";
    files->opened.push_back(fd);
    if (!write_all(fd, text) || lseek(fd, 0, SEEK_SET) != 0) return "";
    if (dev_fd_names(fd)) return "/dev/fd/" + std::to_string(fd);
    if (files->opened.size() > 1) {
      errno = ENOENT;  // /dev/fd named the first one
      return "";
    }
    close(fd);
    files->opened.clear();
    files->by_name = true;
  }
  std::string name = dir + "/wendleXXXXXX";
  int fd = descriptor_mkstemp(name.data());
  if (fd < 0) return "";
  files->named.push_back(name);
  bool written = write_all(fd, text);
  int error_number = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  errno = error_number;
  return written ? name : "";
}

// The text as an AWK string constant.
std::string awk_string(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

// The engine running as dorv.exe's child, for the signal handler.
volatile sig_atomic_t engine_child = 0;

// An ending signal that reaches dorv.exe while it waits goes on to the
// engine, which then ends as it would have ended by it.
void pass_on(int signal_number) {
  pid_t child = engine_child;
  if (child > 0) kill(child, signal_number);
}

// Starts the engine as a child, waits for it, removes the named files and
// ends as the engine ended: by its status, or by the signal that ended it.
// Returns only when the engine cannot be started, with its error number.
int run_and_wait(const std::string& path, char* const argv[], EngineFiles* files,
                 const sigset_t& mask_before, const sigset_t& caught) {
  // The engine gets the mask and the dispositions dorv.exe was started
  // with, the signals it catches at their defaults.
  SpawnSignals signals;
  spawn_signals_init(&signals);
  signals.mask = mask_before;
  signals.caught = &caught;
  pid_t child = 0;
  int spawn_error = spawn_start(path.c_str(), argv, environ, nullptr, &signals, &child);
  if (spawn_error != 0) return spawn_error;
  engine_child = child;
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  engine_child = 0;
  files_release(files);
  if (WIFSIGNALED(status)) signal_end_by(WTERMSIG(status));
  _exit(WEXITSTATUS(status));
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

// Waits until a reader opens the pipe at path, or the parent is gone (the
// helper then has another). Returns the descriptor or -1.
int open_when_read(const char* path, pid_t parent) {
  for (;;) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return -1;
    if (getppid() != parent) return -1;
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

// Sends the directory made, or "!" and the error number, to dorv.exe.
void report_made(int report_fd, const std::string& text) {
  write_whole(report_fd, text);
  close(report_fd);
}

// The helper: makes the pipes (so that none can outlive it, whenever dorv.exe
// is ended), tells dorv.exe where they are, and serves them.
[[noreturn]] void serve_pipes(pid_t parent, int report_fd, const std::string& list) {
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
  // The user's standard streams stay open here until the names are gone:
  // whoever reads the output to its end, as a caller does, finds nothing
  // left of the call once it has seen that end.
  spawn_die_with_parent(SIGTERM);
  std::string dir;
  if (!temp_dir(&dir)) {
    report_made(report_fd, "!" + std::to_string(errno));
    _exit(0);
  }
  dir += "/wendleXXXXXX";
  std::string loader_path = dir.substr(0, dir.size() - 6) + "XXXXXX/loader";
  std::string list_path = loader_path;
  // Each name is known to the handler before it exists; removing one that
  // does not is harmless.
  {
    sigset_t ending, saved;
    sigemptyset(&ending);
    for (int signal_number : ending_signals()) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &saved);
    bool made = mkdtemp(dir.data()) != nullptr;
    int error_number = errno;
    if (made) {
      loader_path = dir + "/loader";
      list_path = dir + "/list";
      pipe_names[2] = dir.c_str();
      pipe_names[0] = loader_path.c_str();
      pipe_names[1] = list_path.c_str();
      if (mkfifo(loader_path.c_str(), 0600) != 0 || mkfifo(list_path.c_str(), 0600) != 0) {
        error_number = errno;
        made = false;
      }
    }
    if (!made) {
      remove_pipe_names();
      report_made(report_fd, "!" + std::to_string(error_number));
      _exit(0);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (getppid() != parent) on_helper_signal(SIGTERM);
  std::string loader = operand_loader_text;
  std::string quoted = awk_string(list_path);
  for (size_t at; (at = loader.find("\"@LIST@\"")) != std::string::npos;)
    loader.replace(at, 8, quoted);
  report_made(report_fd, dir);
  const std::string* texts[2] = {&loader, &list};
  for (int i = 0; i < 2; ++i) {
    int fd = open_when_read(pipe_names[i], parent);
    // Open now: the name has served its purpose.
    unlink(pipe_names[i]);
    pipe_names[i] = nullptr;
    if (fd < 0) break;
    write_whole(fd, *texts[i]);
    close(fd);
  }
  remove_pipe_names();
  _exit(0);
}

}  // namespace

bool dorv_surely_too_long(const std::string& name, const std::vector<std::string>& arguments) {
  size_t bytes = name.size();
  size_t longest = 0;
  for (const std::string& argument : arguments) {
    bytes += argument.size();
    if (argument.size() > longest) longest = argument.size();
  }
  return exec_surely_too_long(arguments.size() + 1, bytes, longest);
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
  list.reserve(list.size() + size + 4);
  for (size_t i = first; i < arguments.size(); ++i) {
    list += arguments[i];
    list += '\n';
  }
  list += "end\n";
  return list;
}

int dorv_operands_exec(const std::string& path, const std::string& name,
                       const std::vector<std::string>& arguments) {
  CommandLine line = dorv_command_line(arguments);
  size_t program_text = line.program_text;
  size_t first = line.operands;
  // Options alone too long: nothing here can shorten them.
  if (first >= arguments.size()) {
    dorv_report_engine(engine_lookup_start_failed(path, E2BIG));
    return DORV_STATUS_CANNOT_RUN;
  }

  // Where the files go by name, an ending signal must not leave them
  // behind: the ending signals wait from before the first file until the
  // engine runs, and are then passed on to it.
  sigset_t mask_before;
  sigset_t caught;
  sigemptyset(&caught);
  {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : ending_signals()) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &mask_before);
  }
  EngineFiles files;
  auto fail = [&](int error_number) {
    files_release(&files);
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    dorv_report("cannot hand the operands to engine " + path + ": " + strerror(error_number));
    return DORV_STATUS_CANNOT_RUN;
  };
  std::string text_path;
  if (program_text != std::string::npos) {
    // The program text becomes a program file, which must follow the
    // loader's: the one descriptor the engine reads its program from.
    text_path = engine_file(arguments[program_text] + "\n", &files);
    if (text_path.empty()) return fail(errno);
  }
  std::string list = dorv_operands_list(arguments, first);
  int report[2];
  if (pipe(report) != 0) return fail(errno);
  pid_t parent = getpid();
  pid_t helper = fork();
  if (helper == 0) {
    close(report[0]);
    for (int fd : files.opened) close(fd);
    serve_pipes(parent, report[1], list);
  }
  int fork_error = errno;
  close(report[1]);
  if (helper < 0) {
    close(report[0]);
    return fail(fork_error);
  }
  auto stop_helper = [&] {
    kill(helper, SIGTERM);
    while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  // Where the helper made the pipes, or why it could not.
  std::string made;
  char buffer[4096];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    made.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  if (made.empty() || made[0] == '!') {
    stop_helper();
    return fail(made.size() > 1 ? atoi(made.c_str() + 1) : EIO);
  }
  const std::string loader_name = made + "/loader";

  std::vector<char*> argv;
  auto push = [&](const std::string& word) { argv.push_back(const_cast<char*>(word.c_str())); };
  const std::string f = "-f";
  push(name);
  push(f);
  push(loader_name);
  // A "--" that ended the options is left out: no operand follows.
  for (size_t i = 0; i < line.options_end; ++i) push(arguments[i]);
  if (!text_path.empty()) {
    push(f);
    push(text_path);
  }
  argv.push_back(nullptr);
  int error_number;
  if (files.by_name) {
    struct sigaction action = {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (int signal_number : ending_signals()) {
      // A fault of dorv.exe's own is no signal to pass on.
      if (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
          signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGSYS ||
          signal_number == SIGABRT)
        continue;
      struct sigaction previous;
      sigaction(signal_number, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) continue;  // stays ignored, for the engine too
      sigaction(signal_number, &action, nullptr);
      sigaddset(&caught, signal_number);
    }
    error_number = run_and_wait(path, argv.data(), &files, mask_before, caught);
  } else {
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    execv(path.c_str(), argv.data());
    error_number = errno;
  }
  files_release(&files);
  // The helper removes the names as it ends.
  stop_helper();
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  EngineLookup failure = engine_lookup_start_failed(path, error_number);
  dorv_report_engine(failure);
  return failure.status;
}
