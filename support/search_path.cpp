/*
 * Tries the entries of PATH in order and stops at the first runnable file, remembering the first
 * candidate that exists but cannot be run, so the caller can tell a refused program from a missing
 * one.
 */
#include "support/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool search_path_runnable(const std::string& path) {
  struct stat info;
  // The file type is checked as well because a directory with search permission also passes X_OK.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

int search_path_find(const std::string& name, std::string* path) {
  const char* search = getenv("PATH");
  // The list execvp falls back on when PATH is unset.
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::string unrunnable;
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    // "/a::/b" gives "/a", "" and "/b"; the empty one becomes "." below.
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0) {
      if (search_path_runnable(candidate)) {
        *path = candidate;
        return 0;
      }
      // Only remembered, since a later entry may still hold a runnable file.
      if (unrunnable.empty()) unrunnable = candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!unrunnable.empty()) {
    *path = unrunnable;
    return EACCES;
  }
  *path = name;
  return ENOENT;
}
