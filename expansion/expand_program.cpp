#include "expansion/expand_program.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "expansion/expander.h"
#include "handoff/expansion_report.h"
#include "handoff/search_dirs.h"

namespace {

void write_to_file(void* context, const char* data, size_t size) {
  temp_write(static_cast<TempFile*>(context), data, size);
}

}  // namespace

std::string expand_program(const std::string& text, TempFile* expanded) {
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  ExpanderResult result = expander_run(text, dirs, {write_to_file, expanded});
  ExpansionReport report = expansion_render(result.events, result.known, dirs, awkpath, AT_FDCWD);
  if (!report.text.empty()) {
    fwrite(report.text.data(), 1, report.text.size(), stderr);
    fflush(stderr);
  }
  // Each problem has been reported; the file goes with the exit handlers.
  if (result.failed || report.failed) exit(2);
  temp_finish(expanded);
  return std::move(result.map);
}
