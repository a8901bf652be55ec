// dorv.exe: the start-up layer between wendle and an installed AWK engine.
// It reads "@file" response files, answers --version and --help, and then
// replaces itself with the engine.
#pragma once

#include <string>
#include <vector>

#include "launch/engine_lookup.h"
#include "launch/startup_interface.h"

extern const char dorv_version_text[];

// The AWK program that loads operands handed over in a list (see
// dorv_operands_exec); "@LIST@", with its quotes, stands for the list's
// name as an AWK string.
extern const char operand_loader_text[];

// Exit statuses of dorv's own failures; the engine's statuses pass through
// the exec untouched.
constexpr int DORV_STATUS_FAILED = 2;         // bad response file, loop, output
constexpr int DORV_STATUS_CANNOT_RUN = ENGINE_STATUS_CANNOT_RUN;
constexpr int DORV_STATUS_NOT_FOUND = ENGINE_STATUS_NOT_FOUND;
constexpr int DORV_STATUS_AS_WENDLE = 1;      // an error wendle has of its own

// Reads and removes DORV_CALLER: when set, an engine that cannot run is
// told in wendle's words ("wendle: cannot run the AWK engine NAME:
// REASON"), and an engine that is the calling wendle is refused.
void dorv_take_caller();

// Tells an engine that cannot run: in wendle's words when wendle started
// dorv.exe, else in dorv's.
void dorv_report_engine(const EngineLookup& lookup);

// When wendle started dorv.exe (interpreter_parent_variable set): asks to
// be ended when wendle ends, where the system offers that, and ends at once
// when wendle has ended already. Removes the variable.
void dorv_bind_to_wendle();

// Ignores SIGCHLD, for the engine, when wendle was started with it ignored
// (interpreter_sigchld_variable); removes the variable.
void dorv_restore_child_signal();

// Refuses the run for a reason that wendle itself refuses it for (message,
// without a name): told in wendle's words ("wendle: MESSAGE") with wendle's
// status when wendle started dorv.exe, else as dorv's ("dorv: MESSAGE")
// with DORV_STATUS_CANNOT_RUN. Returns the status to end with.
int dorv_refuse(const std::string& message);

// Writes one line "dorv: <message>" to the error stream.
void dorv_report(const std::string& message);

// Writes line to the error stream in one write where it can, so that it is
// not split among other processes' output.
void dorv_write_error_line(const std::string& line);

// dorv.exe's own file, set by dorv_self_init: the system's answer, else
// the file wendle says it started (WENDLE_DORV_SELF, which it then removes
// from the environment), else the file argv0 names; "" when none tells.
extern std::string dorv_self_path;
void dorv_self_init(const char* argv0);

// Checks that name resolves to an engine other than dorv itself or the
// calling wendle (engine_lookup). Returns 0 with *path set, or reports the
// failure and returns the status to end with.
int dorv_engine_check(const std::string& name, std::string* path);

// Replaces the process with the engine: element 0 is name as configured,
// then arguments unchanged. Returns only on failure, having reported it,
// with the status to end with.
int dorv_engine_exec(const std::string& name, const std::vector<std::string>& arguments);

// How an engine's arguments divide, read as the engine reads them: the
// options end at "--" (which is not one of them), at a lone "-", at another
// option letter, or at the first word not beginning with "-".
struct CommandLine {
  size_t options_end = 0;                     // the first word after the options
  size_t program_text = std::string::npos;    // when no option gave a program
  size_t operands = 0;                        // the first operand
};
CommandLine dorv_command_line(const std::vector<std::string>& arguments);

// The list the operand loader reads: the operands from index first on.
std::string dorv_operands_list(const std::vector<std::string>& arguments, size_t first);

// True when name and arguments, with the environment, are certainly more
// than exec takes; false leaves the answer to exec itself.
bool dorv_surely_too_long(const std::string& name, const std::vector<std::string>& arguments);

// For a command line too long for exec: starts the engine at path with the
// options and program files only, the loader before the program, and the
// operands in a list for the loader, both in a directory of their own in
// TMPDIR (refused where others may swap them: temp_dir_refusal); waits
// for the engine as its parent, removes the directory and ends as the
// engine ended. Returns only on failure, having reported it, with the
// status to end with.
int dorv_operands_exec(const std::string& path, const std::string& name,
                       const std::vector<std::string>& arguments);

// The answer to --help, with program as the name the user called.
std::string dorv_usage_text(const std::string& program);

// The answer to --version: dorv's version and the engine that would run.
std::string dorv_version_line(const std::string& engine_path);
