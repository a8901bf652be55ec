// The engine started by wendle itself: where the start-up layer would be
// wendle's own dorv.exe, its work (the engine's look-up and refusal, the
// parent-death signal, the signals and descriptors the engine starts with)
// is done here, and the engine is started without dorv.exe's exec.
#pragma once

#include "launch/spawn.h"
#include "support/support.h"

// True when no DORV_PATH is set and the start-up layer that would run is
// the dorv.exe installed with wendle.
bool direct_run_possible();

// Starts the engine on argv (element 0 is replaced by the engine's
// configured name) with actions, and waits. Returns its status as
// interpreter_wait, or -1 when the list is too long for exec, for the
// caller to hand it to dorv.exe. An engine that cannot run is told in
// wendle's words, and wendle ends as dorv.exe would have ended. program,
// when given, is the expanded program that argv names, in an unnamed file:
// one that the memo knows this engine has accepted is handed over by exec,
// with what the waiting path would give the engine, and the memo learns
// the ones that the engine accepts.
int direct_run(char* const argv[], const SpawnActions* actions, const TempFile* program = nullptr);

// Replaces wendle with the engine on argv, as direct_run starts it, for a
// run that nothing follows. Returns only when the list is too long for
// exec.
void direct_run_exec(char* const argv[]);

// After a run that ended with status 127 through a start-up layer, which
// cannot tell why: when the engine is a multi-call program that does not
// know the name it is called by (it ends with 127 on an empty program, and
// runs it when called awk), says so in wendle's words and ends with status
// 126. Returns otherwise, the engine's own words standing.
void direct_run_refuse_multicall();
