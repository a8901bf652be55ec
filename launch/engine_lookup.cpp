/*
 * Resolves an engine name to a file, compares that file by device and inode with two files that
 * must not run, and turns the outcome into a status and message. Both look-up functions go through
 * locate; engine_lookup also keeps the stat result, so the engine it judges is the file just
 * found. Failures carry their wording for both programs from the start, and engine_lookup_line
 * only picks one. Nothing is executed here, so an exec that fails later is reported through
 * engine_lookup_start_failed.
 */
#include "launch/engine_lookup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/search_path.h"

namespace {

EngineLookup failed(int status, const std::string& path, const std::string& reason,
                    const std::string& dorv_words) {
  EngineLookup lookup;
  lookup.status = status;
  lookup.path = path;
  lookup.reason = reason;
  lookup.dorv_words = dorv_words;
  return lookup;
}

bool same_file(const FileId& one, const FileId& other) {
  return one.device == other.device && one.inode == other.inode;
}

// engine_lookup_locate, with what stat told of the file found.
int locate(const std::string& name, std::string* path, struct stat* info) {
  // A name with a slash is only checked for existence: a file without execute permission still
  // gives 0 here, and its failure shows at the exec.
  if (name.find('/') != std::string::npos) {
    *path = name;
    return stat(name.c_str(), info) == 0 ? 0 : errno;
  }
  return search_path_find(name, path, info);
}

}  // namespace

bool file_id_get(const std::string& path, FileId* id) {
  struct stat info;
  // An empty path means the file is unknown. On false, *id is left as it was.
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  id->device = info.st_dev;
  id->inode = info.st_ino;
  return true;
}

bool file_id_parse(const char* text, FileId* id) {
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The trailing %c catches leftover text: "12:345" converts two fields and passes, "12:345x"
  // converts three and "12:" one, so both fail.
  if (!text || sscanf(text, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  id->device = static_cast<dev_t>(device);
  id->inode = static_cast<ino_t>(inode);
  return true;
}

std::string engine_lookup_name() {
  const char* configured = getenv("DORV_ENGINE");
  return configured && *configured ? configured : "awk";
}

int engine_lookup_locate(const std::string& name, std::string* path) {
  struct stat info;
  return locate(name, path, &info);
}

EngineLookup engine_lookup(const std::string& name, const std::string& dorv_path,
                           const FileId* caller) {
  std::string path;
  struct stat info;
  int error_number = locate(name, &path, &info);
  // ENOTDIR counts as not found too, as for "plain/x" where plain is a regular file.
  if (error_number == ENOENT || error_number == ENOTDIR)
    return failed(ENGINE_STATUS_NOT_FOUND, path, strerror(error_number),
                  "cannot find engine " + path + ": " + strerror(error_number));
  if (error_number != 0) return engine_lookup_start_failed(path, error_number);
  // info is filled only when locate returned 0, so this must stay below the error returns.
  FileId engine = {info.st_dev, info.st_ino};
  FileId dorv;
  // When dorv_path is empty or can't be read, the comparison is skipped and the look-up goes on.
  if (file_id_get(dorv_path, &dorv) && same_file(engine, dorv))
    return failed(ENGINE_STATUS_REFUSED, path, "it is dorv.exe itself; set DORV_ENGINE to an AWK engine",
                  "engine " + path + " is dorv itself; set DORV_ENGINE to an AWK engine");
  if (caller && same_file(engine, *caller))
    return failed(ENGINE_STATUS_REFUSED, path, "it is wendle itself; set DORV_ENGINE to an AWK engine",
                  "engine " + path + " is wendle itself; set DORV_ENGINE to an AWK engine");
  EngineLookup found;
  found.path = path;
  return found;
}

EngineLookup engine_lookup_start_failed(const std::string& path, int error_number) {
  // Only ENOENT gives 127 here; ENOTDIR from an exec gives 126, unlike in engine_lookup.
  return failed(error_number == ENOENT ? ENGINE_STATUS_NOT_FOUND : ENGINE_STATUS_CANNOT_RUN, path,
                strerror(error_number), "cannot run engine " + path + ": " + strerror(error_number));
}

std::string engine_lookup_line(const EngineLookup& lookup, bool for_wendle) {
  if (for_wendle) return "wendle: cannot run the AWK engine " + lookup.path + ": " + lookup.reason + "\n";
  return "dorv: " + lookup.dorv_words + "\n";
}

const char engine_lookup_multicall_reason[] =
    "it ended with status 127 before running anything; a multi-call program runs as awk only "
    "under that name: make a link named awk to it in a directory of its own and set DORV_ENGINE "
    "to the link";

bool engine_lookup_called_awk(const std::string& name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string called = name.substr(name.rfind('/') + 1);
  // The size test comes first because size() - 3 would wrap for a shorter name.
  return called.size() >= 3 && called.compare(called.size() - 3, 3, "awk") == 0;
}
