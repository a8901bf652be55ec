// What dorv.exe sets up for the engine when wendle started it: the engine
// ends with wendle, and gets the SIGCHLD disposition wendle was given.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dorv/dorv.h"
#include "launch/startup_interface.h"
#include "launch/spawn.h"

void dorv_bind_to_wendle() {
  const char* parent = getenv(interpreter_parent_variable);
  if (!parent) return;
  char* end = nullptr;
  long wendle = strtol(parent, &end, 10);
  bool valid = end != parent && *end == '\0' && wendle > 1;
  // The engine and the commands it starts are no children of wendle's.
  unsetenv(interpreter_parent_variable);
  if (!valid) return;
  // Survives the exec into the engine: a wendle ended by SIGKILL, which no
  // handler sees, takes the engine with it.
  spawn_die_with_parent(SIGKILL);
  // wendle may have ended before the request was made; then no signal
  // comes, and the parent is another process by now.
  if (getppid() != static_cast<pid_t>(wendle)) kill(getpid(), SIGKILL);
}

void dorv_restore_child_signal() {
  const char* wanted = getenv(interpreter_sigchld_variable);
  bool ignore = wanted && strcmp(wanted, "ignore") == 0;
  unsetenv(interpreter_sigchld_variable);
  if (ignore) signal(SIGCHLD, SIG_IGN);
}
