#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handoff/handoff.h"
#include "support/search_path.h"
#include "support/support.h"

extern char** environ;

const char* interpreter_path = "dorv.exe";
volatile sig_atomic_t interpreter_child = 0;
int interpreter_last_signal = 0;

namespace {

std::string own_directory() {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) return "";
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? "" : target.substr(0, slash);
}

void add_if_caught(sigset_t* set, int signal_number) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) sigaddset(set, signal_number);
}

}  // namespace

char* interpreter_resolve(const char* path) {
  std::string name = path;
  if (name.empty() || name.find('/') != std::string::npos) return strdup_or_die(path);
  std::string found;
  int error_number = search_path_find(name, &found);
  if (error_number == 0) return strdup_or_die(found.c_str());
  // Beside the running executable, so a build tree or an install prefix
  // works without touching PATH; a file on PATH that cannot run gives the
  // reason when there is none there either.
  std::string beside = own_directory() + "/" + name;
  if (error_number == EACCES && !search_path_runnable(beside)) return strdup_or_die(found.c_str());
  return strdup_or_die(beside.c_str());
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
  std::string value = known ? std::to_string(static_cast<unsigned long long>(self.st_dev)) + ":" +
                                  std::to_string(static_cast<unsigned long long>(self.st_ino))
                            : "";
  setenv("DORV_CALLER", value.c_str(), 1);
}

int interpreter_start(char* const argv[], const posix_spawn_file_actions_t* actions,
                      pid_t* child) {
  char* file = interpreter_resolve(interpreter_path);
  int spawn_error;
  {
    // The child must be known to the signal handler from its first moment,
    // so the ending signals wait until it is recorded; the child itself
    // starts with the mask wendle had before, and every signal wendle
    // catches at its default, as wendle was started with it.
    SignalBlock block;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &block.saved);
    sigset_t caught;
    sigemptyset(&caught);
    for (int signal_number : ENDING_SIGNALS) add_if_caught(&caught, signal_number);
    add_if_caught(&caught, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &caught);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawn_error = posix_spawn(child, file, actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error == 0) interpreter_child = *child;
  }
  free(file);
  return spawn_error;
}

int interpreter_wait(pid_t child) {
  // Wait without reaping first, so the handler never signals a reaped pid.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    SignalBlock block;
    interpreter_child = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  interpreter_last_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int interpreter_run(char* const argv[]) {
  pid_t child = 0;
  int spawn_error = interpreter_start(argv, nullptr, &child);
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
