// What wendle tells the start-up layer, dorv.exe, through the environment
// of a run; dorv.exe removes each before the engine starts.
#pragma once

// The file started as the interpreter: how dorv.exe knows its own file
// where the system cannot tell it.
extern const char interpreter_self_variable[];

// "ignore" when wendle was started with SIGCHLD ignored, so that the
// engine is too; and wendle's process id, so that dorv.exe ends with
// wendle.
extern const char interpreter_sigchld_variable[];
extern const char interpreter_parent_variable[];

// "DEVICE:INODE" of wendle's own executable, or empty when it is not
// known: an engine that is wendle is refused, and an engine that cannot
// run is told in wendle's words.
inline constexpr char DORV_CALLER_VARIABLE[] = "DORV_CALLER";
