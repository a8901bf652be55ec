#include "handoff/direct_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handoff/handoff.h"
#include "handoff/memo.h"
#include "launch/engine_lookup.h"
#include "support/support.h"

extern char** environ;

namespace {

// What wendle sets for dorv.exe alone, which the engine never sees.
bool private_variable(const char* entry) {
  for (const char* name : {DORV_CALLER_VARIABLE, interpreter_self_variable, interpreter_parent_variable,
                           interpreter_sigchld_variable}) {
    if (entry[0] != name[0]) continue;  // most entries, at a glance
    size_t length = strlen(name);
    if (strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

std::vector<char*> engine_environment() {
  size_t count = 0;
  while (environ[count]) ++count;
  std::vector<char*> out;
  out.reserve(count + 1);
  for (char** entry = environ; *entry; ++entry)
    if (!private_variable(*entry)) out.push_back(*entry);
  out.push_back(nullptr);
  return out;
}

// The start-up layer that would run, looked up once.
const std::string& start_up_layer() {
  static const std::string* file = [] {
    char* found = interpreter_resolve(interpreter_path);
    auto* made = new std::string(found);
    free(found);
    return made;
  }();
  return *file;
}

// The engine to run, found and checked, never dorv.exe or wendle itself.
EngineLookup find_engine(const std::string& name) {
  return engine_lookup(name, start_up_layer(), interpreter_caller());
}

[[noreturn]] void fail(const EngineLookup& lookup) {
  std::string line = engine_lookup_line(lookup, true);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  exit(lookup.status);
}

std::vector<char*> engine_argv(char* const argv[], const std::string& name) {
  std::vector<char*> out = {const_cast<char*>(name.c_str())};
  for (char* const* item = argv + 1; *item; ++item) out.push_back(*item);
  out.push_back(nullptr);
  return out;
}

// The status of the engine at path, called as name, on an empty program,
// its standard streams on /dev/null, as interpreter_wait gives it; -1
// with errno set when it cannot be started.
int probe(const std::string& path, const char* name, const std::vector<char*>& environment) {
  int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnActions actions;
  for (int fd = 0; fd <= 2 && quiet >= 0; ++fd) spawn_actions_dup2(&actions, quiet, fd);
  char* argv[] = {const_cast<char*>(name), const_cast<char*>("BEGIN { }"), nullptr};
  pid_t child = 0;
  int spawn_error = interpreter_spawn(path.c_str(), argv, environment.data(), &actions,
                                      interpreter_sigchld_ignored(), &child);
  if (quiet >= 0) close(quiet);
  if (spawn_error != 0) {
    errno = spawn_error;
    return -1;
  }
  return interpreter_wait(child);
}

// An engine called by a name that is no AWK's may be a multi-call program
// that does not know that name: it ends with status 127 at once, with
// words of its own, and runs the empty program when called awk. Only
// then does wendle say so; any other 127 (a wrapper whose target is
// missing, a dynamic loader that fails) is the engine's own, whose words
// show when it runs. Asked first, so that nothing of the program meets
// it. A start that fails is told as the run's would be, when fatal is
// set; else it leaves the question open.
void refuse_multicall(const EngineLookup& lookup, const std::string& name,
                      const std::vector<char*>& environment, bool fatal) {
  if (engine_lookup_called_awk(name)) return;
  int status = probe(lookup.path, name.c_str(), environment);
  if (status < 0 && fatal) fail(engine_lookup_start_failed(lookup.path, errno));
  if (status != 127 || probe(lookup.path, "awk", environment) != 0) return;
  EngineLookup refused = lookup;
  refused.status = ENGINE_STATUS_CANNOT_RUN;
  refused.path = name;
  refused.reason = engine_lookup_multicall_reason;
  fail(refused);
}

// A program the memo knows this engine has accepted cannot fail to parse,
// so nothing is left to wait for: the engine takes wendle's place, with
// the descriptors the waiting path's actions give it (the held standard
// ones closed, the program's kept open), and the mask and dispositions
// wendle was started with, as exec leaves caught signals at their
// defaults. Returns, with all as it was, when the exec fails: the waiting
// path then goes on, and says why where that matters.
void exec_accepted(const EngineLookup& lookup, std::vector<char*>& engine,
                   std::vector<char*>& environment, const SpawnActions* actions) {
  for (const SpawnAction& action : actions->list) {
    bool held_close = action.close && interpreter_held(action.from);
    if (!held_close && (action.close || action.from != action.to)) return;
  }
  std::vector<std::pair<int, int>> kept;  // descriptor, its flags before
  for (const SpawnAction& action : actions->list) {
    if (action.close) continue;
    int flags = fcntl(action.from, F_GETFD);
    if (flags < 0 || fcntl(action.from, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
      for (const auto& [fd, before] : kept) fcntl(fd, F_SETFD, before);
      return;
    }
    kept.push_back({action.from, flags});
  }
  fflush(stdout);
  fflush(stderr);
  if (interpreter_sigchld_ignored()) signal(SIGCHLD, SIG_IGN);
  interpreter_close_held_now();
  execve(lookup.path.c_str(), engine.data(), environment.data());
  interpreter_hold_standard_descriptors();
  if (interpreter_sigchld_ignored()) signal(SIGCHLD, SIG_DFL);
  for (const auto& [fd, before] : kept) fcntl(fd, F_SETFD, before);
}

}  // namespace

bool direct_run_possible() {
  return !getenv("DORV_PATH") && interpreter_is_own(start_up_layer().c_str());
}

int direct_run(char* const argv[], const SpawnActions* actions, const TempFile* program) {
  std::string name = engine_lookup_name();
  EngineLookup lookup = find_engine(name);
  if (lookup.status != 0) fail(lookup);
  std::vector<char*> engine = engine_argv(argv, name);
  std::vector<char*> environment = engine_environment();
  Hash128 key;
  MemoAnswer memo = program ? memo_look_up(program, lookup.path, engine.data(), environment.data(), &key)
                            : MemoAnswer::unused;
  if (memo == MemoAnswer::known) exec_accepted(lookup, engine, environment, actions);
  // A child is to be waited for: the handlers go in now, and the SIGCHLD
  // wendle was started with is known after.
  interpreter_get_ready();
  refuse_multicall(lookup, name, environment, true);
  // The engine starts with the mask and the dispositions wendle was
  // started with.
  pid_t child = 0;
  int spawn_error = interpreter_spawn(lookup.path.c_str(), engine.data(), environment.data(),
                                      actions, interpreter_sigchld_ignored(), &child);
  if (spawn_error == E2BIG) return -1;
  if (spawn_error != 0) fail(engine_lookup_start_failed(lookup.path, spawn_error));
  int status = interpreter_wait(child);
  if (memo != MemoAnswer::unused) memo_run_ended(key, status, interpreter_last_signal());
  return status;
}

void direct_run_exec(char* const argv[]) {
  std::string name = engine_lookup_name();
  EngineLookup lookup = find_engine(name);
  if (lookup.status != 0) fail(lookup);
  std::vector<char*> engine = engine_argv(argv, name);
  std::vector<char*> environment = engine_environment();
  // The engine takes wendle's place: caught signals return to their
  // defaults with the exec, and the rest wendle has left as it found them.
  if (interpreter_sigchld_ignored()) signal(SIGCHLD, SIG_IGN);
  interpreter_close_held_now();
  execve(lookup.path.c_str(), engine.data(), environment.data());
  int error_number = errno;
  interpreter_hold_standard_descriptors();
  if (error_number == E2BIG) return;
  fail(engine_lookup_start_failed(lookup.path, error_number));
}

void direct_run_refuse_multicall() {
  std::string name = engine_lookup_name();
  EngineLookup lookup = find_engine(name);
  if (lookup.status == 0) refuse_multicall(lookup, name, engine_environment(), false);
}
