#include "expansion/expand_program.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "expansion/expander.h"
#include "support/background_write.h"
#include "expansion/expansion_report.h"
#include "expansion/search_dirs.h"

namespace {

void write_to_file(void* context, const char* data, size_t size) {
  background_write_put(static_cast<BackgroundWrite*>(context), data, size);
}

}  // namespace

std::string expand_program(const std::string& text, TempFile* expanded) {
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  // The file's own descriptor is written: its stream holds nothing yet.
  BackgroundWrite out;
  background_write_init(&out, temp_descriptor(expanded));
  ExpanderResult result = expander_run(text, dirs, {write_to_file, &out});
  int write_error = background_write_finish(&out);
  ExpansionReport report = expansion_render(result.events, result.known, dirs, awkpath, AT_FDCWD);
  if (!report.text.empty()) {
    fwrite(report.text.data(), 1, report.text.size(), stderr);
    fflush(stderr);
  }
  // Each problem has been reported; the file goes with the exit handlers.
  if (result.failed || report.failed) exit(2);
  // Cut short, the program must not run.
  if (write_error != 0) fatal_error(write_error, "Writing %s", temp_shown_name(expanded));
  temp_finish(expanded);
  return std::move(result.map);
}
