// Operands beyond what exec can carry: the engine gets its options and
// program files on the command line as usual, and a loader program of our
// own, run first, reads the operands from a list and puts them in ARGV.
//
// The loader and the list are in a directory of their own in TMPDIR: the
// loader a file, written whole before the engine starts, the list a named
// pipe. A helper process, dorv.exe's child, makes them by names that
// dorv.exe chose, writes the list as the engine opens it and then removes
// their names, so that neither leaves a descriptor in the engine or in the
// commands it starts, and no name outlives its reading. dorv.exe waits for
// the engine as its parent, and removes what is left once it has ended,
// however the helper ended; the helper removes it when dorv.exe ends first.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include "dorv/dorv.h"
#include "launch/child_run.h"
#include "launch/spawn.h"
#include "support/descriptor.h"
#include "support/exec_limit.h"
#include "support/support.h"

extern char** environ;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The file for program text, which the command line cannot carry beside
// the loader: a nameless file left open for the engine, which opens it as
// /dev/fd/N; or, where /dev/fd cannot name it, a file with a name, which
// dorv.exe removes once the engine has ended.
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
  *dir = temp_dir_setting();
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
ChildRun engine_run = {};
// A signal that came with no engine to take it: it ends dorv.exe once the
// engine's files are gone.
volatile sig_atomic_t ending_signal = 0;

// A signal that reaches dorv.exe while it waits is taken as child_run_take
// says: passed on to the engine, which then takes it as it would alone,
// and dorv.exe goes on waiting.
void pass_on(int signal_number, siginfo_t* info, void*) {
  if (!child_run_take(&engine_run, signal_number, info)) ending_signal = signal_number;
}

// The helper's directory in TMPDIR and what it makes there: the loader's
// file and the list's pipe.
struct PrivateNames {
  std::string loader, list, dir;
};

PrivateNames private_names(const std::string& dir) { return {dir + "/loader", dir + "/list", dir}; }

// Sixteen letters and digits, from the system's randomness where there is
// some: a name that no other process will have chosen, or can guess.
std::string random_name_part() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 random;
  try {
    std::random_device device;
    random.seed((static_cast<uint64_t>(device()) << 32) ^ device());
  } catch (const std::exception&) {
    random.seed(static_cast<uint64_t>(time(nullptr)) * 1000003u ^ static_cast<uint64_t>(getpid()));
  }
  std::string part;
  for (int i = 0; i < 16; ++i) part += letters[random() % (sizeof letters - 1)];
  return part;
}

void private_remove(const PrivateNames& names) {
  if (names.dir.empty()) return;
  unlink(names.loader.c_str());
  unlink(names.list.c_str());
  rmdir(names.dir.c_str());
}

// The names the helper removes, fixed before it starts, for its handler;
// null once removed.
const char* helper_names[3];  // the loader's file, the list's pipe, their directory
pid_t helper_parent = 0;

void helper_remove_names() {
  if (helper_names[0]) unlink(helper_names[0]);
  if (helper_names[1]) unlink(helper_names[1]);
  if (helper_names[2]) rmdir(helper_names[2]);
}

void on_helper_signal(int) {
  // While dorv.exe lives it removes them itself once the engine has
  // ended: the engine may not have opened the loader yet.
  if (getppid() != helper_parent) helper_remove_names();
  _exit(1);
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

// Writes text to fd. Returns false when the reader is gone or the write
// fails.
bool write_whole(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Tells dorv.exe that the helper made its files ("+"), or "!" and the
// error number.
void report_made(int report_fd, const std::string& text) {
  write_whole(report_fd, text);
  close(report_fd);
}

// The loader's file, written whole before the engine can open it, so that
// a helper ended early can never leave the engine a part of it to run.
bool write_loader(const char* path, const std::string& list_path) {
  std::string loader = operand_loader_text;
  std::string quoted = awk_string(list_path);
  for (size_t at; (at = loader.find("\"@LIST@\"")) != std::string::npos;)
    loader.replace(at, 8, quoted);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write_all(fd, loader);
  int error_number = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  errno = error_number;
  return written;
}

// The helper: makes the directory, the loader and the list's pipe, by the
// names that dorv.exe chose, tells dorv.exe whether it could ("+", or "!"
// and the error number, having removed what it made), waits for its word
// that it holds the pipe, and writes the list once the engine opens it.
// Ends with status 0 once the list is written whole. Should dorv.exe end
// first, the helper removes the directory. Starts with the ending signals
// blocked.
[[noreturn]] void serve_list(pid_t parent, int report_fd, int go_fd, const PrivateNames& names,
                             const std::string& list) {
  helper_parent = parent;
  helper_names[0] = names.loader.c_str();
  helper_names[1] = names.list.c_str();
  helper_names[2] = names.dir.c_str();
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
  // A name already taken is another's, to be left alone.
  if (mkdir(names.dir.c_str(), 0700) != 0) {
    report_made(report_fd, "!" + std::to_string(errno));
    _exit(1);
  }
  if (!write_loader(names.loader.c_str(), names.list) || mkfifo(names.list.c_str(), 0600) != 0) {
    int error_number = errno;
    helper_remove_names();
    report_made(report_fd, "!" + std::to_string(error_number));
    _exit(1);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (getppid() != parent) on_helper_signal(SIGTERM);
  report_made(report_fd, "+");
  // dorv.exe closes its end once it holds the pipe open for writing: until
  // then an open for writing would take dorv.exe's own opening for the
  // engine's.
  char byte;
  while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(go_fd);
  int fd = open_when_read(names.list.c_str(), parent);
  // The engine parsed its program, the loader included, before the loader
  // opened the list: neither name has more to serve.
  helper_remove_names();
  helper_names[0] = helper_names[1] = helper_names[2] = nullptr;
  bool written = fd >= 0 && write_whole(fd, list);
  if (fd >= 0) close(fd);
  _exit(written ? 0 : 1);
}

// Ends the helper if it still runs, then removes what it left.
void helper_stop(pid_t* helper, const PrivateNames& names) {
  if (*helper > 0) {
    kill(*helper, SIGTERM);
    while (waitpid(*helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    *helper = 0;
  }
  private_remove(names);
}

// Starts the engine as a child and waits for it; when the helper ends
// first, however it ended, lets go of the list's pipe, so that the loader
// reads what was written and then its end, and never waits for more. Once
// the engine has ended, stops the helper, removes every name and ends as
// the engine ended: by its status, or by the signal that ended it. Returns
// only when the engine cannot be started, with its error number, the
// helper still to stop.
int run_and_wait(const std::string& path, char* const argv[], EngineFiles* files, pid_t* helper,
                 int* list_hold, const PrivateNames& names, bool ignore_sigchld,
                 const sigset_t& mask_before, const sigset_t& caught) {
  // The engine gets the mask and the dispositions dorv.exe was started
  // with, the signals it catches at their defaults, and ends with dorv.exe,
  // which it would have been.
  SpawnSignals signals;
  spawn_signals_init(&signals);
  signals.mask = mask_before;
  signals.caught = &caught;
  signals.ignore_sigchld = ignore_sigchld;
  signals.end_with_parent = true;
  pid_t child = 0;
  // The engine is known to the handler from its first moment.
  sigprocmask(SIG_BLOCK, &child_run_signals(), nullptr);
  int spawn_error = spawn_start(path.c_str(), argv, environ, nullptr, &signals, &child);
  if (spawn_error != 0) return spawn_error;
  child_run_begin(&engine_run, child);
  for (int fd : files->opened) close(fd);
  files->opened.clear();
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  int status = 0;
  int wait_error = 0;
  for (;;) {
    // The engine is left unreaped until child_run_reap, so that the
    // handler never signals a process that is gone.
    siginfo_t ended;
    ended.si_pid = 0;
    if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      wait_error = errno;
      break;
    }
    if (ended.si_pid == child) break;
    while (waitpid(ended.si_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (ended.si_pid == *helper) {
      *helper = 0;
      // An engine that has not opened the list yet would wait for a writer
      // for ever: without its name, the loader's open fails and refuses.
      unlink(names.list.c_str());
      close(*list_hold);
      *list_hold = -1;
    }
  }
  if (wait_error == 0) wait_error = child_run_reap(&engine_run, &status);
  if (wait_error != 0) child_run_kill(&engine_run);
  if (*list_hold >= 0) close(*list_hold);
  helper_stop(helper, names);
  files_release(files);
  if (wait_error != 0) {
    // The engine's status is unknown: never a success.
    dorv_report("cannot wait for engine " + path + ": " + strerror(wait_error));
    _exit(DORV_STATUS_FAILED);
  }
  // A signal that came once the engine had ended ends dorv.exe, as it
  // would have with no engine running.
  if (ending_signal != 0) signal_end_by(ending_signal);
  if (WIFSIGNALED(status)) signal_end_by(WTERMSIG(status));
  _exit(WEXITSTATUS(status));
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
  // Every file here is made in TMPDIR, and the engine opens the loader and
  // the list by their names.
  std::string refusal = temp_dir_refusal(temp_dir_setting());
  if (!refusal.empty()) return dorv_refuse(refusal);

  // dorv.exe waits for the engine and the helper; the engine gets SIGCHLD
  // as dorv.exe was given it.
  struct sigaction child_action;
  sigaction(SIGCHLD, nullptr, &child_action);
  bool ignore_sigchld = child_action.sa_handler == SIG_IGN;
  if (ignore_sigchld) signal(SIGCHLD, SIG_DFL);

  // An ending signal must not leave the files behind: the ending signals
  // wait from before the first file until the engine runs, and are then
  // passed on to it.
  sigset_t mask_before;
  sigset_t caught;
  sigemptyset(&caught);
  sigprocmask(SIG_BLOCK, &ending_signal_set(), &mask_before);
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
  // The directory's name is fixed before the helper makes it, so that
  // dorv.exe can remove it however the helper ends, and the helper however
  // dorv.exe ends.
  std::string dir;
  if (!temp_dir(&dir)) return fail(errno);
  PrivateNames names = private_names(dir + "/wendle" + random_name_part());
  int report[2], go[2];
  if (descriptor_pipe(report) != 0) return fail(errno);
  if (descriptor_pipe(go) != 0) {
    int error_number = errno;
    close(report[0]);
    close(report[1]);
    return fail(error_number);
  }
  pid_t parent = getpid();
  pid_t helper = fork();
  if (helper == 0) {
    close(report[0]);
    close(go[1]);
    for (int fd : files.opened) close(fd);
    serve_list(parent, report[1], go[0], names, list);
  }
  int fork_error = errno;
  close(report[1]);
  close(go[0]);
  if (helper < 0) {
    close(report[0]);
    close(go[1]);
    return fail(fork_error);
  }
  // Whether the helper made its files, or why it could not; nothing when
  // it ended first.
  std::string made;
  char buffer[64];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    made.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  auto fail_helper = [&](int error_number) {
    close(go[1]);
    helper_stop(&helper, names);
    return fail(error_number);
  };
  if (made.size() > 1 && made[0] == '!') {
    // The helper removed what it made; the name may be another's.
    names = PrivateNames{};
    return fail_helper(atoi(made.c_str() + 1));
  }
  if (made != "+") return fail_helper(EIO);
  // dorv.exe holds the list's pipe open for writing until the helper has
  // ended: the engine's open never waits for a helper that is gone, and
  // the end of the list comes only when the helper's writing has ended.
  int list_hold = -1;
  {
    int reader = open(names.list.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) list_hold = open(names.list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int error_number = errno;
    if (reader >= 0) close(reader);
    if (list_hold < 0) return fail_helper(error_number);
  }
  close(go[1]);

  std::vector<char*> argv;
  auto push = [&](const std::string& word) { argv.push_back(const_cast<char*>(word.c_str())); };
  const std::string f = "-f";
  push(name);
  push(f);
  push(names.loader);
  // A "--" that ended the options is left out: no operand follows.
  for (size_t i = 0; i < line.options_end; ++i) push(arguments[i]);
  if (!text_path.empty()) {
    push(f);
    push(text_path);
  }
  argv.push_back(nullptr);
  // A fault of dorv.exe's own is no signal to pass on. One that was
  // ignored stays so, for the engine too.
  sigset_t taken = child_run_signals();
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&taken, fault);
  child_run_catch(taken, pass_on, &caught);
  int error_number = run_and_wait(path, argv.data(), &files, &helper, &list_hold, names, ignore_sigchld,
                                  mask_before, caught);
  close(list_hold);
  helper_stop(&helper, names);
  files_release(&files);
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  EngineLookup failure = engine_lookup_start_failed(path, error_number);
  dorv_report_engine(failure);
  if (ending_signal != 0) signal_end_by(ending_signal);
  return failure.status;
}
