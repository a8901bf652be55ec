// Handing the program to the interpreter: its two runs and the embedded
// include-expansion program.
#pragma once

#include <signal.h>

#include "support/arglist.h"

extern const char include_program_text[];

// The interpreter to start: DORV_PATH, or "dorv.exe".
extern const char* interpreter_path;

// The running child, or 0; read by the signal handler to pass signals on.
extern volatile sig_atomic_t interpreter_child;

// The file that runs for path: a path with "/" as it stands; a bare name
// along PATH, then beside the running executable; "" stays "" (fails).
// Returns the text to start; the caller owns it.
char* interpreter_resolve(const char* path);

// Starts interpreter_path with argv (null-terminated), inheriting the
// environment and standard streams, and waits. Returns the exit status,
// 128+N for a child ended by signal N, or -1 with errno set when the
// interpreter cannot be started.
int interpreter_run(char* const argv[]);

// Runs the include-expansion program over program_path, its output going
// to output_descriptor. Ends the process when the interpreter cannot start.
void expand_includes(const char* program_path, int output_descriptor);

// Writes items 1..count-1 to a response file, runs "dorv @file" and returns
// interpreter_run's status. Ends the process when the interpreter cannot
// start.
int run_final(ArgList* list);
