#include "support/own_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/search_path.h"

#if defined(WENDLE_HAVE_NS_GET_EXECUTABLE_PATH)
#include <mach-o/dyld.h>
#include <cstdint>
#endif
#if defined(WENDLE_HAVE_KERN_PROC_PATHNAME)
#include <sys/types.h>
#include <sys/sysctl.h>
#endif

namespace {

// The absolute name of path's file with every link resolved, or "".
std::string resolved(const std::string& path) {
  if (path.empty()) return "";
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string result = real;
  free(real);
  return result;
}

#if defined(WENDLE_HAVE_PROC_SELF_EXE)
std::string from_proc() {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) return "";  // no /proc mounted after all
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      // The kernel gives the path from the root with every link already
      // resolved, so one look that it exists is all realpath would add: a
      // file deleted while it runs is shown with " (deleted)" after it, a
      // file outside the root by no absolute path, and either gives "".
      struct stat info;
      if (target[0] != '/' || stat(target.c_str(), &info) != 0) return "";
      return target;
    }
    target.resize(target.size() * 2);
  }
}
#endif

}  // namespace

std::string own_path_from_system() {
  std::string found;
#if defined(WENDLE_HAVE_PROC_SELF_EXE)
  found = from_proc();
  if (!found.empty()) return found;
#endif
#if defined(WENDLE_HAVE_NS_GET_EXECUTABLE_PATH)
  {
    uint32_t size = 0;
    // With a size of 0 this call only stores the size needed.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size + 1, '\0');
    // Going through c_str() ends the path at its first NUL and drops the padding after it.
    if (_NSGetExecutablePath(buffer.data(), &size) == 0) found = resolved(buffer.c_str());
    if (!found.empty()) return found;
  }
#endif
#if defined(WENDLE_HAVE_KERN_PROC_PATHNAME)
  {
    // The -1 asks for the calling process. The first sysctl call gets only the length, the second
    // the path.
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    size_t size = 0;
    if (sysctl(name, 4, nullptr, &size, nullptr, 0) == 0 && size > 0) {
      std::string buffer(size, '\0');
      if (sysctl(name, 4, buffer.data(), &size, nullptr, 0) == 0) found = resolved(buffer.c_str());
    }
    if (!found.empty()) return found;
  }
#endif
#if defined(WENDLE_HAVE_GETEXECNAME)
  found = resolved(getexecname() ? getexecname() : "");
#endif
  return found;
}

std::string own_path_from_argv0(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return resolved(name);
  std::string found;
  // EACCES is turned down too, although found then names an existing file: one that cannot be run
  // is not the program.
  if (search_path_find(name, &found) != 0) return "";
  return resolved(found);
}

std::string own_path_find(const char* argv0) {
  std::string found = own_path_from_system();
  return found.empty() ? own_path_from_argv0(argv0) : found;
}

std::string own_path_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // For "/usr/bin/wendle" the slash is at 8, giving "/usr/bin"; for "/wendle" it is at 0, where
  // substr would give "".
  return slash == 0 ? "/" : path.substr(0, slash);
}
