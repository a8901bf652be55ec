#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dorv/dorv.h"
#include "handoff/handoff.h"
#include "support/own_path.h"
#include "support/search_path.h"

namespace {

std::string reason(int error_number) { return strerror(error_number); }

// Set by dorv_take_caller when wendle started dorv.exe.
bool for_wendle = false;
bool caller_known = false;
dev_t caller_device = 0;
ino_t caller_inode = 0;

}  // namespace

int dorv_program_pipe = -1;

void dorv_note_program_pipe(const std::vector<std::string>& arguments) {
  const std::string prefix = "/dev/fd/";
  if (arguments.size() < 2 || arguments[0] != "-f" || arguments[1].compare(0, prefix.size(), prefix) != 0)
    return;
  int fd = atoi(arguments[1].c_str() + prefix.size());
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) dorv_program_pipe = fd;
}

void dorv_report_engine(const std::string& path, const std::string& why,
                        const std::string& dorv_words) {
  if (!for_wendle) {
    dorv_report(dorv_words);
    return;
  }
  // A final run started beside the expansion says nothing until its program
  // comes: wendle ends it unread when the expansion fails, and the
  // expansion has said it then, once.
  if (dorv_program_pipe >= 0) {
    struct pollfd wait = {dorv_program_pipe, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
  }
  dorv_write_error_line("wendle: cannot run the AWK engine " + path + ": " + why + "\n");
}

void dorv_take_caller() {
  const char* caller = getenv(DORV_CALLER_VARIABLE);
  if (!caller) return;
  for_wendle = true;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  caller_known = sscanf(caller, "%llu:%llu%c", &device, &inode, &end) == 2;
  caller_device = static_cast<dev_t>(device);
  caller_inode = static_cast<ino_t>(inode);
  // Neither the engine nor the programs it starts are wendle's children.
  unsetenv(DORV_CALLER_VARIABLE);
}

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
    dorv_report_engine(*path, reason(error_number), "cannot find engine " + *path + ": " + reason(error_number));
    return DORV_STATUS_NOT_FOUND;
  }
  if (error_number != 0) {
    dorv_report_engine(*path, reason(error_number), "cannot run engine " + *path + ": " + reason(error_number));
    return DORV_STATUS_CANNOT_RUN;
  }
  // Running ourselves, or the wendle that started us, would only read the
  // same arguments again, forever.
  if (dorv_is_self(*path)) {
    dorv_report_engine(*path, "it is dorv.exe itself; set DORV_ENGINE to an AWK engine",
                  "engine " + *path + " is dorv itself; set DORV_ENGINE to an AWK engine");
    return DORV_STATUS_FAILED;
  }
  struct stat engine;
  if (caller_known && stat(path->c_str(), &engine) == 0 && engine.st_dev == caller_device &&
      engine.st_ino == caller_inode) {
    dorv_report_engine(*path, "it is wendle itself; set DORV_ENGINE to an AWK engine",
                  "engine " + *path + " is wendle itself; set DORV_ENGINE to an AWK engine");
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
  dorv_report_engine(path, reason(error_number), "cannot run engine " + path + ": " + reason(error_number));
  return error_number == ENOENT ? DORV_STATUS_NOT_FOUND : DORV_STATUS_CANNOT_RUN;
}
