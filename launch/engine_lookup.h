// Which AWK engine runs: DORV_ENGINE or "awk", found as the shell finds a
// command, and never dorv.exe or the calling wendle, which would only read
// the same arguments again, forever. wendle and dorv.exe both look it up
// so, and word a failure alike.
#pragma once

#include <sys/types.h>

#include <string>

// The statuses to end with when no engine runs.
constexpr int ENGINE_STATUS_REFUSED = 2;       // the engine is dorv.exe or wendle
constexpr int ENGINE_STATUS_CANNOT_RUN = 126;  // it exists, and won't start
constexpr int ENGINE_STATUS_NOT_FOUND = 127;   // there is no such engine

// A file by device and inode: two names are one file when these agree.
struct FileId {
  dev_t device;
  ino_t inode;
};

// The file path names, links followed. False when it names none.
bool file_id_get(const std::string& path, FileId* id);

// "DEVICE:INODE", as wendle tells dorv.exe its own file. False for any
// other text.
bool file_id_parse(const char* text, FileId* id);

// The outcome of a look-up, or of a start that failed.
struct EngineLookup {
  int status = 0;  // 0, or ENGINE_STATUS_*
  // The engine's file; on failure the file it concerns, or the name when
  // nothing was found.
  std::string path;
  std::string reason;      // on failure, why, in wendle's message
  std::string dorv_words;  // on failure, dorv.exe's message without "dorv: "
};

// The engine as configured: DORV_ENGINE when set and not empty, else "awk".
std::string engine_lookup_name();

// Finds the file that runs for name: a name holding "/" as it stands,
// otherwise the first executable file of that name along PATH. Returns 0
// and sets *path, or returns an error number (ENOENT, EACCES, ...) with
// *path set to the file it concerns, or to name when nothing was found.
int engine_lookup_locate(const std::string& name, std::string* path);

// Finds name's file and refuses it when it is dorv_path's file ("" when
// unknown) or the caller's (null when unknown). Execs nothing.
EngineLookup engine_lookup(const std::string& name, const std::string& dorv_path,
                           const FileId* caller);

// The outcome for an engine at path whose exec failed with error_number.
EngineLookup engine_lookup_start_failed(const std::string& path, int error_number);

// The line that tells a failure, newline included: "wendle: cannot run the
// AWK engine PATH: REASON" for wendle, else "dorv: " and dorv_words.
std::string engine_lookup_line(const EngineLookup& lookup, bool for_wendle);

// Why an engine called by a name that is no AWK's ended with status 127
// before it ran anything: a multi-call program that does not know the name.
extern const char engine_lookup_multicall_reason[];

// True when name, as configured, is called by a name ending in "awk".
bool engine_lookup_called_awk(const std::string& name);
