// Handing the program to the interpreter: starting and waiting for its
// runs, the descriptors and signals they get, and the final run.
#pragma once

#include <signal.h>

#include <string>

#include "launch/engine_lookup.h"
#include "launch/spawn.h"
#include "launch/startup_interface.h"
#include "support/arglist.h"
#include "support/support.h"

// The interpreter to start: DORV_PATH, or "dorv.exe".
extern const char* interpreter_path;

// Called once, before the first child starts: the driver's part of getting
// ready (its exit handler, interpreter_catch_signals), which until then
// has nothing to pass on or clean up. A program that the engine runs in
// wendle's place starts no child, and never calls it.
void interpreter_before_first_run(void (*prepare)());
// Calls that, once.
void interpreter_get_ready();

// Takes the signals for the runs: SIGCHLD back at its default, so that
// wendle can wait for its children (whose engine gets it as wendle was
// started with it), and a handler for every signal of child_run_signals
// that wendle was not started with ignored. While a child runs, each
// signal is passed on or left to it as child_run_take says, and wendle
// goes on waiting; with none running, and for a fault of wendle's own, it
// ends wendle by the same signal with every temporary file removed (the
// child, if any, killed). Every child gets these signals at their default.
void interpreter_catch_signals();

// Catches SIGXFSZ alone, unless wendle was started with it ignored, so
// that a write of wendle's own past the file-size limit fails as a write
// (EFBIG) rather than ending wendle; every other signal keeps its
// disposition until interpreter_catch_signals. The engine that takes
// wendle's place gets it at its default, as exec leaves a caught signal.
void interpreter_catch_write_limit();

// The file that runs for path: a path with "/" as it stands; a bare name
// beside the running wendle, then in its helper directory (libexec/wendle
// as installed), then along PATH; "" stays "" (fails). Returns the text to
// start; the caller owns it.
char* interpreter_resolve(const char* path);

// True for file, as interpreter_resolve gives it, when it is the start-up
// layer installed with wendle (beside it, or in its helper directory).
bool interpreter_is_own(const char* file);

// wendle's own file as interpreter_tell_caller found it, or nullptr.
const FileId* interpreter_caller();

// Whether wendle was started with SIGCHLD ignored, which the engine then
// gets; known once interpreter_catch_signals has run.
bool interpreter_sigchld_ignored();

// Sets DORV_CALLER for every run: dorv.exe then tells an engine that
// cannot run in wendle's words, and refuses an engine that is this wendle
// (its device and inode; argv0 serves where the system cannot tell).
// dorv.exe removes the variable before the engine starts.
void interpreter_tell_caller(const char* argv0);

// The signal that ended the last child interpreter_run waited for, or 0
// when it exited: tells 128+N from an exit status of that value.
int interpreter_last_signal();

// How the last child ended, given interpreter_run's value, for a message:
// "exit status N" or "killed by SIGNAME".
std::string interpreter_ending(int result);

// Starts interpreter_path with argv (null-terminated), inheriting the
// environment and standard streams, and waits. Returns the exit status,
// 128+N for a child ended by signal N, or -1 with errno set when the
// interpreter cannot be started.
int interpreter_run(char* const argv[]);

// Starts file as a child, the run in progress, with argv, envp and
// actions, SIGCHLD ignored in it when asked, ended with wendle; returns 0
// with *child set, or the start's error number. One child runs at a time.
int interpreter_spawn(const char* file, char* const argv[], char* const envp[],
                      const SpawnActions* actions, bool ignore_sigchld, pid_t* child);

// interpreter_run in two halves, for a caller that gives the child file
// actions of its own: interpreter_spawn for interpreter_path.
int interpreter_start(char* const argv[], const SpawnActions* actions,
                      pid_t* child);
// Waits for the child of interpreter_start or interpreter_spawn; returns as
// interpreter_run. A wait that fails is fatal: "Cannot wait for dorv". A
// child ended by a signal that was sent to wendle while it ran ends wendle
// by that signal at once, as the signal would have ended wendle with no
// child running, every temporary file removed.
int interpreter_wait(pid_t child);

// Ends the running child at once (SIGKILL) and reaps it; for the exit
// handler, so that no run outlives a failure.
void interpreter_kill_all();

// Standard descriptors closed at start are held open on /dev/null, so that
// no file of wendle's takes their place and wendle's own runs have usable
// streams. Called first thing.
void interpreter_hold_standard_descriptors();
// True when descriptor fd (0, 1 or 2) was closed at start.
bool interpreter_held(int fd);
// Closes the held descriptors again in a run of the user's program (or for
// an exec), so that it sees them closed, as it would run directly.
void interpreter_close_held(SpawnActions* actions);
void interpreter_close_held_now();

// interpreter_run with file actions of the caller's.
int interpreter_run_with(char* const argv[], const SpawnActions* actions);

// Lets the child of actions open file by its name: an unnamed file's
// descriptor is kept open across exec in that child alone, and read from
// the start by whoever opens /dev/fd/N as a duplicate. A named file, or
// none, needs nothing.
void interpreter_pass_file(SpawnActions* actions, const TempFile* file);


// True on the named-file hand-off (WENDLE_HANDOFF=files), where the engine
// runs the include expansion and every list goes through a response file.
bool handoff_is_original();

// Runs the interpreter on the list with the expanded program (if any)
// passed on, and returns interpreter_run's status: the list as the run's
// command line where it fits, else items 1..count-1 in a response file for
// "dorv @file". Ends the process when the interpreter cannot start.
int run_final(ArgList* list, const TempFile* expanded);
