#include <fcntl.h>
#include "launch/spawn.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handoff/handoff.h"
#include "launch/child_run.h"
#include "launch/engine_lookup.h"
#include "support/own_path.h"
#include "support/search_path.h"
#include "support/support.h"

extern char** environ;

const char* interpreter_path = "dorv.exe";

namespace {

// The run in progress, and what every run starts with: one record for the
// process, kept here, where runs start and end, and read by the signal
// handler.
struct Runs {
  ChildRun child;         // the running child and the signals taken meanwhile
  sigset_t caught;        // the signals wendle catches, at their default in every child
  bool sigchld_ignored;   // wendle was started with SIGCHLD ignored
  bool write_limit;       // SIGXFSZ caught already
  bool held[3];           // standard descriptors closed at start, held on /dev/null
  void (*prepare)();      // the driver's, before the first child
};

Runs runs = {};

// Ends wendle by the signal: a child still there is killed, every
// temporary file removed, and the signal raised again at its default, so
// that the caller (a shell loop, say) sees what ended wendle.
[[noreturn]] void end_by(int signal_number) {
  child_run_kill(&runs.child);
  temp_remove_all();
  signal_end_by(signal_number);
}

// Only async-signal-safe calls, over names fixed before the handler could
// run. SIGXFSZ that the kernel raises for wendle's own write past the
// file-size limit only makes that write fail, with a reason wendle reports
// ("Writing"); sent by another process, it is as any other. A SIGPIPE
// raised by wendle's own write to a closed pipe ends wendle. In a child
// before its exec, each is taken at its default.
void on_signal(int signal_number, siginfo_t* info, void*) {
  if (child_run_in_child(signal_number)) return;
  if (signal_number == SIGXFSZ && child_run_own(signal_number, info)) return;
  if (child_run_take(&runs.child, signal_number, info)) return;
  end_by(signal_number);
}

// wendle's own directory, looked up once: where the programs installed
// with it are.
const std::string& own_directory() {
  static const std::string* directory = new std::string(own_path_dir(own_path_find(program_name)));
  return *directory;
}

// The files installed with wendle that a bare name would start.
std::vector<std::string> own_candidates(const std::string& name) {
  std::vector<std::string> own;
  if (!own_directory().empty()) {
    std::string dir = own_directory() == "/" ? "" : own_directory();
    own.push_back(dir + "/" + name);
    own.push_back(dir + "/" WENDLE_HELPER_DIR "/" + name);
  }
  return own;
}

}  // namespace

char* interpreter_resolve(const char* path) {
  std::string name = path;
  if (name.empty() || name.find('/') != std::string::npos) return strdup_or_die(path);
  // What was installed with wendle comes first: beside it (a build tree, a
  // private copy), then its helper directory, so that a stray or older
  // program of that name along PATH never stands in for it.
  std::vector<std::string> own = own_candidates(name);
  for (const std::string& candidate : own)
    if (search_path_runnable(candidate)) return strdup_or_die(candidate.c_str());
  std::string found;
  int error_number = search_path_find(name, &found);
  if (error_number != ENOENT) return strdup_or_die(found.c_str());
  // None anywhere: a file of ours that cannot run gives the reason, else
  // the start fails as for a missing file.
  struct stat info;
  for (const std::string& candidate : own)
    if (stat(candidate.c_str(), &info) == 0) return strdup_or_die(candidate.c_str());
  return strdup_or_die(own.empty() ? "" : own[0].c_str());
}

namespace {

FileId caller_id;
bool caller_known = false;

}  // namespace

const FileId* interpreter_caller() { return caller_known ? &caller_id : nullptr; }

bool interpreter_is_own(const char* file) {
  std::string name = interpreter_path;
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (const std::string& candidate : own_candidates(name))
    if (candidate == file) return true;
  return false;
}

void interpreter_tell_caller(const char* argv0) {
  // The running executable by device and inode; without /proc, the file
  // argv[0] names, as the shell found it.
  struct stat self;
  bool known = stat("/proc/self/exe", &self) == 0;
  if (!known && argv0 && *argv0) {
    std::string path = argv0;
    if (path.find('/') == std::string::npos && search_path_find(argv0, &path) != 0) path.clear();
    known = !path.empty() && stat(path.c_str(), &self) == 0;
  }
  if (known) {
    caller_id = {self.st_dev, self.st_ino};
    caller_known = true;
  }
  std::string value = known ? std::to_string(static_cast<unsigned long long>(self.st_dev)) + ":" +
                                  std::to_string(static_cast<unsigned long long>(self.st_ino))
                            : "";
  setenv(DORV_CALLER_VARIABLE, value.c_str(), 1);
}

void interpreter_before_first_run(void (*prepare)()) { runs.prepare = prepare; }

void interpreter_get_ready() {
  if (void (*prepare)() = runs.prepare) {
    runs.prepare = nullptr;
    prepare();
  }
}

void interpreter_catch_signals() {
  // wendle waits for its children, which an ignored SIGCHLD would reap
  // unseen; the children get the disposition wendle was given, through
  // dorv.exe, which sets it again before it starts the engine.
  // One call sets the default and tells what was there.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  sigaction(SIGCHLD, &action, &previous);
  runs.sigchld_ignored = !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN;
  if (runs.sigchld_ignored)
    setenv(interpreter_sigchld_variable, "ignore", 1);
  else
    unsetenv(interpreter_sigchld_variable);
  sigset_t rest = child_run_signals();
  if (runs.write_limit) sigdelset(&rest, SIGXFSZ);
  child_run_catch(rest, on_signal, &runs.caught);
  if (runs.write_limit) sigaddset(&runs.caught, SIGXFSZ);
}

void interpreter_catch_write_limit() { runs.write_limit = child_run_catch_one(SIGXFSZ, on_signal); }

bool interpreter_sigchld_ignored() { return runs.sigchld_ignored; }

int interpreter_last_signal() { return runs.child.ended_by; }

int interpreter_spawn(const char* file, char* const argv[], char* const envp[],
                      const SpawnActions* actions, bool ignore_sigchld, pid_t* child) {
  interpreter_get_ready();
  // The child must be known to the signal handler from its first moment,
  // so the signals it takes wait until it is recorded; the child itself
  // starts with the mask wendle had before, and every signal wendle
  // catches at its default, as wendle was started with it. Every signal
  // waits, as the start needs, in one call.
  static const sigset_t every = [] {
    sigset_t made;
    sigfillset(&made);
    return made;
  }();
  SignalBlock block(every);
  SpawnSignals signals;
  signals.mask = block.saved;
  signals.ignore_sigchld = ignore_sigchld;
  signals.end_with_parent = true;
  signals.caught = &runs.caught;
  signals.all_blocked = true;
  signals.handlers_see_child = true;
  int spawn_error = spawn_start(file, argv, envp, actions, &signals, child);
  if (spawn_error == 0) child_run_begin(&runs.child, *child);
  return spawn_error;
}

int interpreter_start(char* const argv[], const SpawnActions* actions, pid_t* child) {
  char* file = interpreter_resolve(interpreter_path);
  // dorv.exe tells itself from its engine by this where the system cannot
  // say which file it runs.
  setenv(interpreter_self_variable, file, 1);
  setenv(interpreter_parent_variable, std::to_string(getpid()).c_str(), 1);
  // dorv.exe sets SIGCHLD for its engine itself, and waits for children of
  // its own.
  int spawn_error = interpreter_spawn(file, argv, environ, actions, false, child);
  free(file);
  return spawn_error;
}

void interpreter_kill_all() { child_run_kill(&runs.child); }

int interpreter_wait(pid_t child) {
  int status = 0;
  int error_number = runs.child.pid == child ? child_run_wait(&runs.child, &status) : ECHILD;
  // Never a success: the child's status is unknown.
  if (error_number != 0) fatal_error(error_number, "Cannot wait for dorv");
  // The signal was meant for the whole call, at whatever stage it came.
  if (child_run_ended_by_taken(&runs.child)) end_by(runs.child.ended_by);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void interpreter_pass_file(SpawnActions* actions, const TempFile* file) {
  if (!file || !file->unnamed) return;
  // Where /dev/fd/N duplicates the descriptor, the reader shares its offset.
  lseek(file->fd, 0, SEEK_SET);
  // A descriptor duplicated onto itself loses its close-on-exec flag.
  spawn_actions_dup2(actions, file->fd, file->fd);
}

void interpreter_hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below are open by now.
    int opened = open("/dev/null", O_RDWR);
    if (opened == fd) {
      runs.held[fd] = true;
    } else if (opened >= 0) {
      close(opened);
    }
  }
}

bool interpreter_held(int fd) { return fd >= 0 && fd <= 2 && runs.held[fd]; }

void interpreter_close_held(SpawnActions* actions) {
  for (int fd = 0; fd <= 2; ++fd)
    if (runs.held[fd]) spawn_actions_close(actions, fd);
}

void interpreter_close_held_now() {
  for (int fd = 0; fd <= 2; ++fd)
    if (runs.held[fd]) close(fd);
}

int interpreter_run(char* const argv[]) {
  // Only the answers to --version and --help start this way: the user's
  // streams, as they were given.
  SpawnActions actions;
  interpreter_close_held(&actions);
  int result = interpreter_run_with(argv, &actions);
  int kept_error = errno;
  errno = kept_error;
  return result;
}

int interpreter_run_with(char* const argv[], const SpawnActions* actions) {
  pid_t child = 0;
  int spawn_error = interpreter_start(argv, actions, &child);
  if (spawn_error != 0) {
    errno = spawn_error;
    return -1;
  }
  return interpreter_wait(child);
}

std::string interpreter_ending(int result) {
  int ended_by = runs.child.ended_by;
  if (ended_by == 0) return "exit status " + std::to_string(result);
  static const struct {
    int number;
    const char* name;
  } names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& entry : names)
    if (entry.number == ended_by) return std::string("killed by ") + entry.name;
  return "killed by signal " + std::to_string(ended_by);
}
