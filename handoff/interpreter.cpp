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
#include "launch/engine_lookup.h"
#include "support/own_path.h"
#include "support/search_path.h"
#include "support/support.h"

extern char** environ;

const char* interpreter_path = "dorv.exe";
volatile sig_atomic_t interpreter_child = 0;
int interpreter_last_signal = 0;
bool interpreter_sigchld_ignored = false;
sigset_t interpreter_caught_signals;
void (*interpreter_prepare)() = nullptr;

namespace {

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

void interpreter_get_ready() {
  if (void (*prepare)() = interpreter_prepare) {
    interpreter_prepare = nullptr;
    prepare();
  }
}

int interpreter_spawn(const char* file, char* const argv[], char* const envp[],
                      const SpawnActions* actions, bool ignore_sigchld, pid_t* child) {
  interpreter_get_ready();
  // The child must be known to the signal handler from its first moment,
  // so the ending signals wait until it is recorded; the child itself
  // starts with the mask wendle had before, and every signal wendle
  // catches at its default, as wendle was started with it.
  SignalBlock block;
  SpawnSignals signals;
  signals.mask = block.saved;
  signals.ignore_sigchld = ignore_sigchld;
  signals.end_with_parent = true;
  signals.caught = &interpreter_caught_signals;
  int spawn_error = spawn_start(file, argv, envp, actions, &signals, child);
  if (spawn_error == 0) interpreter_child = *child;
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

void interpreter_kill_all() {
  SignalBlock block;
  pid_t child = interpreter_child;
  if (child <= 0) return;
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  interpreter_child = 0;
}

int interpreter_wait(pid_t child) {
  // Wait without reaping first, so the handler never signals a reaped pid.
  siginfo_t info;
  int waited;
  while ((waited = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  int error_number = waited < 0 ? errno : 0;
  int status = 0;
  {
    SignalBlock block;
    if (interpreter_child == child) interpreter_child = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped < 0 && error_number == 0) error_number = errno;
  }
  // Never a success: the child's status is unknown.
  if (error_number != 0) fatal_error(error_number, "Cannot wait for dorv");
  interpreter_last_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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

namespace {

bool held[3] = {false, false, false};

}  // namespace

void interpreter_hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below are open by now.
    int opened = open("/dev/null", O_RDWR);
    if (opened == fd) {
      held[fd] = true;
    } else if (opened >= 0) {
      close(opened);
    }
  }
}

bool interpreter_held(int fd) { return fd >= 0 && fd <= 2 && held[fd]; }

void interpreter_close_held(SpawnActions* actions) {
  for (int fd = 0; fd <= 2; ++fd)
    if (held[fd]) spawn_actions_close(actions, fd);
}

void interpreter_close_held_now() {
  for (int fd = 0; fd <= 2; ++fd)
    if (held[fd]) close(fd);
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
  if (interpreter_last_signal == 0) return "exit status " + std::to_string(result);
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
    if (entry.number == interpreter_last_signal) return std::string("killed by ") + entry.name;
  return "killed by signal " + std::to_string(interpreter_last_signal);
}
