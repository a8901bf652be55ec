// The include expansion done by wendle itself: the program text and the
// files it includes are read here and the expanded program is written
// whole before any engine starts. It follows the rules of the expansion
// program that the engine runs on the named-file hand-off, record for
// record, so that both give the same program, line map and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "expansion/expansion_report.h"

// Where the expanded program goes, piece by piece: write gathers them as
// it needs.
struct ExpanderOutput {
  void (*write)(void* context, const char* data, size_t size);
  void* context;
};

struct ExpanderResult {
  std::vector<ExpansionEvent> events;  // as the expansion program would record them
  ExpansionKnown known;                // names refused, with the reason
  std::string map;                     // the line map's records
  bool failed;                         // a problem was found: nothing may run
};

// The names of wendle's own output and error, which no directive may
// include: the expansion would read what it writes.
bool expander_is_own_output(const std::string& key);

// The name a file is known by: "./" segments and repeated slashes make no
// difference.
std::string expander_file_key(const std::string& name);

// How much is read of a file at a time.
const size_t expander_read_size = 64 * 1024;

// Expands text, the program text ("command line" in messages), searching
// dirs for bare names; the standard input is read for "-" and "/dev/stdin".
// Each file is read read_size bytes at a time through a buffer of its own,
// which grows past that only to hold a directive's line whole: the
// expansion's memory grows with the depth of the includes, not with the
// size of the files. Each level holds a descriptor; the limit on open files
// is raised to the hard one when it is reached, and put back at the end.
ExpanderResult expander_run(std::string_view text, const std::vector<std::string>& dirs,
                            ExpanderOutput output, size_t read_size = expander_read_size);
