#include "expansion/expand_program.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "expansion/expander.h"
#include "support/background_write.h"
#include "expansion/expansion_report.h"
#include "expansion/search_dirs.h"

namespace {

// The most the expanded program may hold: no more than the address space
// wendle may use (ulimit -v), nor half the machine's memory, the most a
// memory file system takes by default. It is kept in a memory file where
// the system has them, which takes memory outside wendle's own; an include
// without end, such as /dev/zero, then ends as memory exhausted where it
// would fill the machine's memory, or its disk, unseen.
uint64_t program_bound() {
  uint64_t bound = UINT64_MAX;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) bound = limit.rlim_cur;
#ifdef _SC_PHYS_PAGES
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    bound = std::min(bound, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2);
#endif
  return bound;
}

// Where the expanded program goes, and how much of it may go there.
struct ProgramOutput {
  BackgroundWrite file;
  uint64_t written;
  uint64_t bound;     // program_bound(), once the program is large enough to ask
  bool bound_known;
};

void write_to_file(void* context, const char* data, size_t size) {
  ProgramOutput* out = static_cast<ProgramOutput*>(context);
  out->written += size;
  if (out->written > out->bound && !out->bound_known) {
    out->bound = program_bound();
    out->bound_known = true;
  }
  if (out->written > out->bound) alloc_exhausted();
  background_write_put(&out->file, data, size);
}

}  // namespace

std::string expand_program(std::string_view text, TempFile* expanded) {
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  // The file's own descriptor is written: its stream holds nothing yet.
  ProgramOutput out;
  background_write_init(&out.file, temp_descriptor(expanded));
  out.written = 0;
  out.bound = 16 << 20;  // a program this small needs no look at the limits
  out.bound_known = false;
  ExpanderResult result = expander_run(text, dirs, {write_to_file, &out});
  int write_error = background_write_finish(&out.file);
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
