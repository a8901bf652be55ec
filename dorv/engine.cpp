#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dorv/dorv.h"
#include "launch/startup_interface.h"
#include "launch/engine_lookup.h"
#include "support/own_path.h"

namespace {

// Set by dorv_take_caller when wendle started dorv.exe.
bool for_wendle = false;
bool caller_known = false;
FileId caller = {};

}  // namespace

void dorv_report_engine(const EngineLookup& lookup) {
  dorv_write_error_line(engine_lookup_line(lookup, for_wendle));
}

int dorv_refuse(const std::string& message) {
  if (!for_wendle) {
    dorv_report(message);
    return DORV_STATUS_CANNOT_RUN;
  }
  dorv_write_error_line("wendle: " + message + "\n");
  return DORV_STATUS_AS_WENDLE;
}

void dorv_take_caller() {
  const char* text = getenv(DORV_CALLER_VARIABLE);
  if (!text) return;
  for_wendle = true;
  caller_known = file_id_parse(text, &caller);
  // Neither the engine nor the programs it starts are wendle's children.
  unsetenv(DORV_CALLER_VARIABLE);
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

int dorv_engine_check(const std::string& name, std::string* path) {
  EngineLookup lookup = engine_lookup(name, dorv_self_path, caller_known ? &caller : nullptr);
  *path = lookup.path;
  if (lookup.status != 0) dorv_report_engine(lookup);
  return lookup.status;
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
  EngineLookup failure = engine_lookup_start_failed(path, error_number);
  dorv_report_engine(failure);
  return failure.status;
}
