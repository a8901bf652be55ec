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
#include "launch/engine_lookup.h"
#include "support/support.h"

extern char** environ;

namespace {

// What wendle sets for dorv.exe alone, which the engine never sees.
bool private_variable(const char* entry) {
  for (const char* name : {DORV_CALLER_VARIABLE, interpreter_self_variable, interpreter_parent_variable,
                           interpreter_sigchld_variable}) {
    size_t length = strlen(name);
    if (strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

std::vector<char*> engine_environment() {
  std::vector<char*> out;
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

// An engine called by a name that is no AWK's may be a multi-call program
// that does not know that name: it ends with status 127 at once, with
// words of its own. Asked first, so that wendle says so, and nothing of
// the program meets it.
void refuse_multicall(const EngineLookup& lookup, const std::string& name,
                      const std::vector<char*>& environment) {
  if (engine_lookup_called_awk(name)) return;
  int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnActions actions;
  for (int fd = 0; fd <= 2 && quiet >= 0; ++fd) spawn_actions_dup2(&actions, quiet, fd);
  char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("BEGIN { }"), nullptr};
  pid_t child = 0;
  int spawn_error = interpreter_spawn(lookup.path.c_str(), argv, environment.data(), &actions,
                                      interpreter_sigchld_ignored(), &child);
  if (quiet >= 0) close(quiet);
  if (spawn_error != 0) fail(engine_lookup_start_failed(lookup.path, spawn_error));
  if (interpreter_wait(child) != 127 || interpreter_last_signal() != 0) return;
  EngineLookup refused = lookup;
  refused.status = ENGINE_STATUS_CANNOT_RUN;
  refused.path = name;
  refused.reason = engine_lookup_multicall_reason;
  fail(refused);
}

}  // namespace

bool direct_run_possible() {
  return !getenv("DORV_PATH") && interpreter_is_own(start_up_layer().c_str());
}

int direct_run(char* const argv[], const SpawnActions* actions) {
  interpreter_get_ready();  // the SIGCHLD it was started with is known after
  std::string name = engine_lookup_name();
  EngineLookup lookup = find_engine(name);
  if (lookup.status != 0) fail(lookup);
  std::vector<char*> engine = engine_argv(argv, name);
  std::vector<char*> environment = engine_environment();
  refuse_multicall(lookup, name, environment);
  // The engine starts with the mask and the dispositions wendle was
  // started with.
  pid_t child = 0;
  int spawn_error = interpreter_spawn(lookup.path.c_str(), engine.data(), environment.data(),
                                      actions, interpreter_sigchld_ignored(), &child);
  if (spawn_error == E2BIG) return -1;
  if (spawn_error != 0) fail(engine_lookup_start_failed(lookup.path, spawn_error));
  return interpreter_wait(child);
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
