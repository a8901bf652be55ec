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

// Where the expanded program goes, and how much of it may go there.
struct ProgramOutput {
  BackgroundWrite file;
  uint64_t written;
  uint64_t bound;
};

void write_to_file(void* context, const char* data, size_t size) {
  ProgramOutput* out = static_cast<ProgramOutput*>(context);
  out->written += size;
  if (out->written > out->bound) alloc_exhausted();
  background_write_put(&out->file, data, size);
}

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

// The expansion holds a descriptor for each level of includes: for it the
// limit on open files is raised as far as the hard limit lets, and then put
// back, so that the engine gets the limit wendle was given. False when the
// limit stays as it was.
bool raise_open_file_limit(struct rlimit* given) {
  if (getrlimit(RLIMIT_NOFILE, given) != 0 || given->rlim_cur == given->rlim_max) return false;
  struct rlimit raised = {given->rlim_max, given->rlim_max};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

}  // namespace

std::string expand_program(std::string_view text, TempFile* expanded) {
  const char* awkpath = getenv("AWKPATH");
  std::vector<std::string> dirs = search_dirs_split(awkpath ? awkpath : "");
  // The file's own descriptor is written: its stream holds nothing yet.
  ProgramOutput out;
  background_write_init(&out.file, temp_descriptor(expanded));
  out.written = 0;
  out.bound = program_bound();
  struct rlimit given;
  bool raised = raise_open_file_limit(&given);
  ExpanderResult result = expander_run(text, dirs, {write_to_file, &out});
  if (raised) setrlimit(RLIMIT_NOFILE, &given);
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
