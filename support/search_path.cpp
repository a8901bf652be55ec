/*
 * Walks the PATH entries from left to right, joining each to the name and checking the result with
 * stat and then access. A runnable regular file ends the walk at once, while an unrunnable match
 * is only remembered, to choose between EACCES and ENOENT at the end.
 */
#include "support/search_path.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Directories commonly pass X_OK too, hence the type check; access goes by the real user and
// group, not the effective ones.
bool runnable(const std::string& path, const struct stat& info) {
  return S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool search_path_runnable(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && runnable(path, info);
}

int search_path_find(const std::string& name, std::string* path, struct stat* found) {
  const char* search = getenv("PATH");
  // The list execvp falls back on when PATH is unset.
  const char* dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::string unrunnable;
  std::string candidate;
  std::vector<std::string_view> looked;
  for (const char* dir = dirs;;) {
    const char* end = dir;
    while (*end && *end != ':') ++end;
    // Views into the environment's own string, so PATH must not change during the loop.
    std::string_view entry(dir, static_cast<size_t>(end - dir));
    // A directory listed again (profiles often add one twice) would only
    // give the same answer again.
    if (std::find(looked.begin(), looked.end(), entry) == looked.end()) {
      looked.push_back(entry);
      candidate.assign(entry.empty() ? std::string_view(".") : entry);
      candidate += '/';
      candidate += name;
      struct stat info;
      if (stat(candidate.c_str(), &info) == 0) {
        if (runnable(candidate, info)) {
          if (found) *found = info;
          *path = candidate;
          return 0;
        }
        if (unrunnable.empty()) unrunnable = candidate;
      }
    }
    // Tested after the body so that an empty last entry counts: "/bin:" gives "/bin", then "",
    // tried as "./name".
    if (!*end) break;
    dir = end + 1;
  }
  if (!unrunnable.empty()) {
    *path = unrunnable;
    return EACCES;
  }
  *path = name;
  return ENOENT;
}
