/*
 * Starts programs for the tests with chosen input, environment, directory and signal state,
 * collects what they print and how they end, and reads back what a recorder left on disk about its
 * calls. process_start forks and hands its pipe ends to a StartedProcess, and process_wait feeds,
 * drains and reaps it; process_run is the two in a row. Scratch directories and scoped environment
 * settings undo themselves in their destructors. The rest finds programs, names signals and looks
 * through /proc for processes that outlived their parent.
 */
#include "tests/support/process.h"

#include "support/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef WENDLE_HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Every run the tests start, and every process they start in turn, has the
// memo of accepted programs off, so that a test of the waiting path waits
// and no test writes to the home directory or depends on what another test
// left there. A test of the memo turns it on ("WENDLE_MEMO" unset) with an
// XDG_CACHE_HOME of its own.
const bool memo_off_for_tests = setenv("WENDLE_MEMO", "off", 1) == 0;

}  // namespace

std::string wendle_exe() { return WENDLE_EXE; }
std::string dorv_exe() { return DORV_EXE; }
std::string recorder_exe() { return RECORDER_EXE; }
std::string source_dir() { return SOURCE_DIR; }

namespace {

// Applies the changes in order to a copy of this process's environment: "NAME=value" sets and a
// bare "NAME" removes. With A=1 and B=2 inherited, the changes {"A", "C=3"} give B=2, C=3. A
// removed name stays in the order list and is passed over when the result is built.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> table;
  std::vector<std::string> order;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (!table.count(name)) order.push_back(name);
    table[name] = text;
  }
  for (const std::string& change : changes) {
    size_t equals = change.find('=');
    std::string name = change.substr(0, equals);
    if (equals == std::string::npos) {
      table.erase(name);
    } else {
      if (!table.count(name)) order.push_back(name);
      table[name] = change;
    }
  }
  std::vector<std::string> result;
  for (const std::string& name : order)
    if (table.count(name)) result.push_back(table[name]);
  return result;
}

// The monotonic clock keeps deadlines right when the system time is changed during a run.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Uses lstat so that a symbolic link is itself removed and never followed out of the tree. A path
// that is not there is no error.
void remove_tree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    // A test may have taken away its own access to a directory; without this its entries could not
    // be listed or unlinked.
    chmod(path.c_str(), 0700);
    for (const std::string& name : dir_list(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

ProcessResult process_run(const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  StartedProcess process = process_start(argv, options);
  return process_wait(&process);
}

// Returns as soon as the child is forked. The caller owns the descriptors and the process until it
// gives them to process_wait. The child cannot report a failed start except by its exit status:
// 126 for the directory, 127 for the program.
StartedProcess process_start(const std::vector<std::string>& argv,
                             const ProcessOptions& options) {
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> env_pointers;
  // The pointers refer into the strings of env, which must not change or go away before execve.
  // The same holds for args below.
  for (std::string& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (descriptor_pipe(in_pipe) || descriptor_pipe(out_pipe) || descriptor_pipe(err_pipe))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    if (options.close_stdout)
      close(1);
    else
      dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The program sees only the three standard descriptors, whatever the
    // test runner left open, and the default handling of the signals that
    // end a process, whatever the runner ignored or blocked.
#if defined(WENDLE_HAVE_CLOSE_RANGE)
    if (close_range(3, ~0U, 0) != 0)
#endif
      for (int fd = 3, last = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < last; ++fd) close(fd);
    // An ignored signal stays ignored across execve, so it has to be reset here by hand.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
      signal(signal_number, SIG_DFL);
    // Comes after the defaults, so a signal named in the options ends up ignored even when the
    // loop above has just reset it.
    for (int signal_number : options.ignored_signals) signal(signal_number, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal_number : options.blocked_signals) sigaddset(&mask, signal_number);
    // Replaces the whole mask, which also unblocks whatever was blocked in the test process.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A program ended by SIGQUIT or SIGXCPU leaves no core file about.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // The change of directory comes before the search, so a relative program path or PATH entry is
    // taken from options.cwd.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::string file = argv.empty() ? "" : argv[0];
    // The search uses the PATH of the test process; a PATH in options.env reaches the program but
    // does not affect which file is started.
    if (file.find('/') == std::string::npos) file = find_program(file);
    execve(file.c_str(), arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end of the output pipes itself,
  // process_wait would never see their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  StartedProcess process;
  process.pid = pid;
  process.in_fd = in_pipe[1];
  process.out_fd = out_pipe[0];
  process.err_fd = err_pipe[0];
  process.input = options.input;
  process.timeout_seconds = options.timeout_seconds;
  return process;
}

// Feeds the input and reads both outputs in one poll loop, since doing one after the other could
// leave parent and child each blocked on a full pipe. Closes all three descriptors and reaps the
// child, so it can be called once per started process.
ProcessResult process_wait(StartedProcess* process) {
  ProcessResult result;
  pid_t pid = process->pid;
  size_t written = 0;
  int in_fd = process->in_fd;
  const std::string& input = process->input;
  if (input.empty()) {
    // With no input the program reads end of file at once.
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe holds would stop the loop from draining the outputs;
    // this way it writes what fits and goes on at the next POLLOUT.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // A program may end without reading its input; the write then fails
    // with EPIPE instead of killing the test. Children get SIGPIPE back at
    // its default.
    static const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_ignored;
  }
  int out_fd = process->out_fd, err_fd = process->err_fd;
  process->in_fd = process->out_fd = process->err_fd = -1;
  double deadline = now_seconds() + process->timeout_seconds;
  bool timed_out = false;
  // Runs until both outputs reach end of file, not until the child exits. A descendant that keeps
  // one of them open therefore prolongs the wait, up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Computed anew each round, so steady output does not extend the time allowed. Less than a
    // millisecond left rounds down to 0 and counts as timed out.
    int wait_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (wait_ms <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-up and error bits count too: the read or write that follows then reports the end or
      // the failure, which closes the descriptor.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t got = write(in_fd, input.data() + written, input.size() - written);
        if (got > 0) written += got;
        // After a failed write the rest of the input is dropped, while the outputs are still read
        // to their end.
        if (got < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (got > 0) {
        sink.append(buffer, got);
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  // Must come before waitpid, which would otherwise wait for a program that may never end.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process->pid = -1;
  // A death by signal is given as a shell gives it: SIGTERM, 15, sets signal to 15 and status to
  // 143. After a time-out the status is normally 137, from SIGKILL.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + (result.signal = WTERMSIG(status));
  if (timed_out) result.err += "\n[test harness: timed out]\n";
  return result;
}

// A final newline is the sign that the writer has finished its line, so a file that is empty or
// half written keeps the wait going. The file is looked at before the clock, so even a zero
// time-out gets one look.
bool wait_for_file(const std::string& path, double timeout_seconds) {
  double deadline = now_seconds() + timeout_seconds;
  for (;;) {
    std::string text = file_read(path);
    if (!text.empty() && text.back() == '\n') return true;
    if (now_seconds() > deadline) return false;
    usleep(5000);
  }
}

ScratchDir::ScratchDir() {
  std::string root = SCRATCH_DIR;
  // The result is not checked because the root is usually there already; if it could not be made,
  // mkdtemp fails below.
  mkdir(root.c_str(), 0700);
  std::string pattern = root + "/testXXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
}

ScratchDir::~ScratchDir() {
  if (!getenv("KEEP_SCRATCH")) remove_tree(path);
}

// A file that cannot be opened reads as empty text, which callers such as wait_for_file and
// recorder_calls rely on.
std::string file_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void file_write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A directory that cannot be opened gives an empty list. The names are sorted because readdir
// promises no order.
std::vector<std::string> dir_list(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the subdirectories 1, 2, 3 and so on, and stops at the first number missing.
std::vector<RecordedCall> recorder_calls(const std::string& record_dir) {
  std::vector<RecordedCall> calls;
  for (int call = 1;; ++call) {
    std::string dir = record_dir + "/" + std::to_string(call);
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) break;
    RecordedCall recorded;
    recorded.dir = dir;
    std::string vector = file_read(dir + "/argv");
    size_t start = 0;
    for (size_t i = 0; i < vector.size(); ++i) {
      // Each argument ends in a null byte, so "dorv\0\0x\0" gives "dorv", an empty argument and
      // "x". Bytes after the last null are ignored.
      if (vector[i] == '\0') {
        recorded.argv.push_back(vector.substr(start, i - start));
        start = i + 1;
      }
    }
    for (size_t i = 0; i < recorded.argv.size(); ++i) {
      std::string copy = dir + "/file." + std::to_string(i);
      // An argument without a copy gets an empty entry, so that files[i] always belongs to
      // argv[i].
      recorded.files.push_back(stat(copy.c_str(), &info) == 0 ? file_read(copy) : "");
    }
    std::stringstream fds(file_read(dir + "/fds"));
    for (std::string line; std::getline(fds, line);) {
      // A line "5 /tmp/a b" gives descriptor 5 and target "/tmp/a b": only the first blank
      // separates. Both lists grow together, and call_target depends on their equal indexes.
      size_t blank = line.find(' ');
      recorded.open_fds.push_back(atoi(line.substr(0, blank).c_str()));
      recorded.fd_targets.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    std::string listed = file_read(dir + "/args");
    for (size_t at = 0, end; (end = listed.find('\0', at)) != std::string::npos; at = end + 1)
      recorded.args.push_back(listed.substr(at, end - at));
    // Looks for "-f" options after element 0 and before "--". For "-f a -f b -- -f c" it reads
    // program.0 and program.1 and leaves the last pair alone, as operands.
    for (size_t i = 1; i < recorded.args.size() && recorded.args[i] != "--"; ++i) {
      if (recorded.args[i] != "-f" || i + 1 == recorded.args.size()) continue;
      std::string copy = dir + "/program." + std::to_string(recorded.programs.size());
      recorded.programs.push_back(stat(copy.c_str(), &info) == 0 ? file_read(copy) : "");
      // Steps over the file name, so that a file called "-f" is not taken for another option.
      ++i;
    }
    calls.push_back(recorded);
  }
  return calls;
}

bool handoff_by_name(const std::string& handoff) {
#if !defined(WENDLE_HAVE_DEV_FD)
  (void)handoff;
  return true;  // a build for systems where /dev/fd cannot name a file
#else
  return handoff == "WENDLE_HANDOFF=files";
#endif
}

std::string two_run_handoff() { return "WENDLE_HANDOFF=files"; }

std::string one_run_handoff() { return "WENDLE_HANDOFF=sequential"; }

namespace {

// N for a name "/dev/fd/N", else -1.
int dev_fd_number(const std::string& name) {
  const std::string prefix = "/dev/fd/";
  // Only decimal digits after the prefix count: "/dev/fd/12" gives 12, while "/dev/fd/" and
  // "/dev/fd/1x" give -1.
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return -1;
  std::string digits = name.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return atoi(digits.c_str());
}

}  // namespace

std::string call_target(const RecordedCall& call, const std::string& name) {
  int fd = dev_fd_number(name);
  if (fd < 0) return name;
  for (size_t i = 0; i < call.open_fds.size(); ++i)
    if (call.open_fds[i] == fd) return call.fd_targets[i];
  return "(descriptor " + std::to_string(fd) + " not open)";
}

// For a descriptor name the text is the recorder's copy, since the number means nothing in this
// process. Any other name is read from disk as it is now, so the file must still exist.
std::string call_file_text(const RecordedCall& call, const std::string& name) {
  int fd = dev_fd_number(name);
  if (fd < 0) return file_read(name);
  return file_read(call.dir + "/fd." + std::to_string(fd));
}

std::string find_program(const std::string& name) {
  // A name with a slash is returned unchecked; only names searched for on PATH are known to be
  // executable regular files.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

std::string engine_program(const std::string& label, const std::string& dir) {
  std::string found = find_program(label);
  if (found.empty() || label != "busybox") return found;
  // busybox picks its applet by the name it is called by, so it needs a link named awk. An
  // existing entry of that name makes symlink fail, so one directory serves one such call.
  std::string link = dir + "/awk";
  if (symlink(found.c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
  return link;
}

std::string signal_abbrev(int signal_number) {
#if defined(WENDLE_HAVE_SIGABBREV_NP)
  const char* name = sigabbrev_np(signal_number);
  if (name) return name;
#else
  static const struct {
    int number;
    const char* name;
  } names[] = {
      {SIGHUP, "HUP"},   {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
      {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
      {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},     {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
      {SIGCONT, "CONT"}, {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
      {SIGTTOU, "TTOU"}, {SIGURG, "URG"},       {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
      {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
  };
  for (const auto& entry : names)
    if (entry.number == signal_number) return entry.name;
#endif
  // A signal without a name comes back as its number in digits, which signal_label recognises by
  // comparing.
  return std::to_string(signal_number);
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string any_engine(const std::string& dir) {
  for (const char* label : {"mawk", "original-awk", "busybox"}) {
    std::string engine = engine_program(label, dir);
    if (!engine.empty()) return engine;
  }
  return "";
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name(name) {
  const char* old = getenv(name.c_str());
  had_value = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv. A variable that was set
  // but empty is put back as empty rather than unset.
  if (had_value) old_value = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value)
    setenv(name.c_str(), old_value.c_str(), 1);
  else
    unsetenv(name.c_str());
}

// As a subreaper this process becomes the parent of descendants whose own parent has ended, which
// is what running_orphans looks for.
Subreaper::Subreaper() {
#ifdef WENDLE_HAVE_CHILD_SUBREAPER
  // running_orphans finds them through /proc.
  active = path_exists("/proc/self/stat") && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#endif
}

Subreaper::~Subreaper() {
#ifdef WENDLE_HAVE_CHILD_SUBREAPER
  if (active) prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
}

// Lists the children of this process that have not ended. It first reaps any child that has, so a
// process still awaiting process_wait would lose its status here.
std::vector<int> running_orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<int> found;
  for (const std::string& name : dir_list("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = file_read("/proc/" + name + "/stat");
    // The command name may itself contain parentheses, as in "12 (a) b) S 1", so the fields start
    // after the last one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state != 'Z') found.push_back(atoi(name.c_str()));
  }
  return found;
}

// Gives orphans until the time-out to end by themselves, then kills the rest and returns their
// numbers; an empty result means that none stayed.
std::vector<int> orphans_left(double timeout_seconds) {
  std::vector<int> orphans = running_orphans();
  for (double until = now_seconds() + timeout_seconds; !orphans.empty() && now_seconds() < until;
       orphans = running_orphans())
    usleep(10000);
  for (int pid : orphans) kill(pid, SIGKILL);
  while (!orphans.empty() && waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return orphans;
}

std::string signal_label(int signal_number) {
  // Real-time signals are named by their distance from SIGRTMIN: the one two above it is
  // "RTMIN_2". They are handled first because SIGRTMIN is not a compile-time constant on every
  // system.
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
    return signal_number == SIGRTMIN ? "RTMIN" : "RTMIN_" + std::to_string(signal_number - SIGRTMIN);
  std::string name = signal_abbrev(signal_number);
  return name == std::to_string(signal_number) ? "SIGNAL_" + name : name;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "original-awk"
// becomes "original_awk".
std::string test_name(std::string label) {
  for (char& c : label)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return label;
}

namespace {

// The fields of /proc/pid/stat after the name, which may hold anything.
std::string stat_after_name(int pid) {
  std::string stat = file_read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos ? "" : stat.substr(close + 1);
}

}  // namespace

// Gives 0 when the process is gone or its line cannot be read.
char process_state(int pid) {
  char state = 0;
  return sscanf(stat_after_name(pid).c_str(), " %c", &state) == 1 ? state : 0;
}

int process_parent(int pid) {
  int parent = -1;
  // The skipped state letter is not counted by sscanf, so one converted field means success.
  return sscanf(stat_after_name(pid).c_str(), " %*c %d", &parent) == 1 ? parent : -1;
}

long process_waiting_call(int pid) {
  // "running", or the call's number and its arguments.
  std::string text = file_read("/proc/" + std::to_string(pid) + "/syscall");
  // Gives -1 for a process that is running, gone or not readable, so a result of 0 or more is a
  // call it is blocked in.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return strtol(text.c_str(), nullptr, 10);
}
