#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dorv/dorv.h"
#include "handoff/handoff.h"
#include "support/own_path.h"
#include "support/search_path.h"

namespace {

std::string reason(int error_number) { return strerror(error_number); }

}  // namespace

std::string dorv_engine_name() {
  const char* configured = getenv("DORV_ENGINE");
  return configured && *configured ? configured : "awk";
}

int dorv_engine_locate(const std::string& name, std::string* path) {
  struct stat info;
  if (name.find('/') != std::string::npos) {
    *path = name;
    return stat(name.c_str(), &info) == 0 ? 0 : errno;
  }
  return search_path_find(name, path);
}

std::string dorv_self_path = "";

void dorv_self_init(const char* argv0) {
  // wendle starts dorv.exe as "dorv", so argv0 tells its file only when a
  // user ran it by hand; wendle names the file it started instead.
  dorv_self_path = own_path_from_system();
  const char* started = getenv(interpreter_self_variable);
  if (dorv_self_path.empty() && started && *started) dorv_self_path = started;
  if (dorv_self_path.empty()) dorv_self_path = own_path_from_argv0(argv0);
  // For dorv.exe alone: the engine and the user's program need not see it.
  unsetenv(interpreter_self_variable);
}

bool dorv_same_file(const std::string& one, const std::string& other) {
  struct stat first;
  struct stat second;
  return !one.empty() && !other.empty() && stat(one.c_str(), &first) == 0 &&
         stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool dorv_is_self(const std::string& path) { return dorv_same_file(path, dorv_self_path); }

int dorv_engine_check(const std::string& name, std::string* path) {
  int error_number = dorv_engine_locate(name, path);
  if (error_number == ENOENT || error_number == ENOTDIR) {
    dorv_report("cannot find engine " + *path + ": " + reason(error_number));
    return DORV_STATUS_NOT_FOUND;
  }
  if (error_number != 0) {
    dorv_report("cannot run engine " + *path + ": " + reason(error_number));
    return DORV_STATUS_CANNOT_RUN;
  }
  // Running ourselves would only read the same arguments again, forever.
  if (dorv_is_self(*path)) {
    dorv_report("engine " + *path + " is dorv itself; set DORV_ENGINE to an AWK engine");
    return DORV_STATUS_FAILED;
  }
  return 0;
}

int dorv_engine_exec(const std::string& name, const std::vector<std::string>& arguments) {
  std::string path;
  int status = dorv_engine_check(name, &path);
  if (status != 0) return status;

  // Not worth the kernel's time to copy a list that cannot fit.
  if (dorv_surely_too_long(name, arguments)) return dorv_operands_exec(path, name, arguments);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());

  int error_number = errno;
  // Too long for exec: the operands go another way.
  if (error_number == E2BIG) return dorv_operands_exec(path, name, arguments);
  dorv_report("cannot run engine " + path + ": " + reason(error_number));
  return error_number == ENOENT ? DORV_STATUS_NOT_FOUND : DORV_STATUS_CANNOT_RUN;
}
