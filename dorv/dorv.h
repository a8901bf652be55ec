// dorv.exe: the start-up layer between wendle and an installed AWK engine.
// It reads "@file" response files, answers --version and --help, and then
// replaces itself with the engine.
#pragma once

#include <string>
#include <vector>

extern const char dorv_version_text[];

// Exit statuses of dorv's own failures; the engine's statuses pass through
// the exec untouched.
constexpr int DORV_STATUS_FAILED = 2;         // bad response file, loop, output
constexpr int DORV_STATUS_CANNOT_RUN = 126;   // the engine exists, won't start
constexpr int DORV_STATUS_NOT_FOUND = 127;    // no such engine

// Writes one line "dorv: <message>" to the error stream.
void dorv_report(const std::string& message);

// The engine as configured: DORV_ENGINE when set and not empty, else "awk".
std::string dorv_engine_name();

// Finds the file that runs for name: a name holding "/" as it stands,
// otherwise the first executable file of that name along PATH. Returns 0
// and sets *path, or returns an error number (ENOENT, EACCES, ...) with
// *path set to the file it concerns, or to name when nothing was found.
int dorv_engine_locate(const std::string& name, std::string* path);

// True when path is the running executable itself (same device and inode).
bool dorv_is_self(const std::string& path);

// Checks that name resolves to an engine other than dorv itself. Returns 0
// with *path set, or reports the failure and returns the status to end with.
int dorv_engine_check(const std::string& name, std::string* path);

// Replaces the process with the engine: element 0 is name as configured,
// then arguments unchanged. Returns only on failure, having reported it,
// with the status to end with.
int dorv_engine_exec(const std::string& name, const std::vector<std::string>& arguments);

// The answer to --help, with program as the name the user called.
std::string dorv_usage_text(const std::string& program);

// The answer to --version: dorv's version and the engine that would run.
std::string dorv_version_line(const std::string& engine_path);
