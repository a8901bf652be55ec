// dorv.exe: reads "@file" response files and hands the arguments to an
// installed AWK engine, which replaces this process.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dorv/dorv.h"
#include "launch/response_file.h"

namespace {

// Writes an answer to standard output; a failed write is not a success.
int answer(const std::string& text, int status) {
  fwrite(text.data(), 1, text.size(), stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    dorv_report(std::string("writing standard output: ") + strerror(errno));
    return DORV_STATUS_FAILED;
  }
  return status;
}

// A response file handed over as "@/dev/fd/N" is read now; its descriptor
// must not reach the engine and the commands the user's program starts.
void close_response_descriptors(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* text = argv[i];
    if (strncmp(text, "@/dev/fd/", 9) != 0) continue;
    char* end = nullptr;
    long fd = strtol(text + 9, &end, 10);
    if (end != text + 9 && *end == '\0' && fd > 2 && fd < INT_MAX)
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dorv_bind_to_wendle();
  dorv_restore_child_signal();
  dorv_self_init(argc > 0 ? argv[0] : nullptr);
  dorv_take_caller();
  std::vector<std::string> arguments;
  std::string error;
  if (!response_expand(argc, argv, &arguments, &error)) {
    dorv_report(error);
    return DORV_STATUS_FAILED;
  }
  close_response_descriptors(argc, argv);
  std::string program = arguments.empty() ? "dorv" : arguments[0];
  if (!arguments.empty()) arguments.erase(arguments.begin());

  std::string engine = engine_lookup_name();
  if (!arguments.empty() && arguments[0] == "--help") return answer(dorv_usage_text(program), 0);
  if (!arguments.empty() && arguments[0] == "--version") {
    std::string path;
    int status = dorv_engine_check(engine, &path);
    return answer(dorv_version_line(path), status);
  }
  return dorv_engine_exec(engine, arguments);
}
