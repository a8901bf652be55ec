// The include expansion's error stream read back: its records become
// wendle's messages, with the reasons and hints that only the file system
// can give, and the engine's own lines are placed at the directive whose
// file they concern.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// Whether wendle was started with its standard input closed, which an
// engine may read as an empty file; set before anything is opened.
extern bool expansion_stdin_closed;

// One line of the stream: a record (type is its letter, fields unescaped)
// or, with type 0, a line of the engine's own in fields[0].
struct ExpansionEvent {
  char type;
  std::vector<std::string> fields;
};

std::vector<ExpansionEvent> expansion_events(const std::string& text);

// What wendle has learned about names that a run opened.
struct ExpansionKnown {
  std::map<std::string, std::string> refused;  // name -> "d" (a directory) or a reason
  std::set<std::string> consumed;              // read once, cannot be read again
};

// Learns from a run's events. True when a name is newly refused, so that a
// run with that knowledge reports more; *can_rerun is false when the run
// read something that a new run could not read again.
bool expansion_learn(const std::vector<ExpansionEvent>& events, int base_fd, ExpansionKnown* known,
                     bool* can_rerun);

// A BEGIN rule that hands known to the expansion program.
std::string expansion_known_prologue(const ExpansionKnown& known);

struct ExpansionReport {
  std::string text;  // the messages, each a line
  bool failed;       // a problem was reported that fails the run
  bool ended;        // the expansion came to its end
  long lines;        // the lines it says it wrote, or -1
};

// The messages for a run's events. dirs are the search directories, awkpath
// the value they came from (nullptr when unset); names are taken from
// base_fd.
ExpansionReport expansion_render(const std::vector<ExpansionEvent>& events,
                                 const ExpansionKnown& known, const std::vector<std::string>& dirs,
                                 const char* awkpath, int base_fd);
