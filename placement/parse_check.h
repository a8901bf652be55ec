// After a failed run: asks the engine whether the expanded program parses
// and shows its parse errors again at the user's own files and lines.
#pragma once

#include <string>
#include <vector>

#include "placement/line_map.h"
#include "support/support.h"

extern const char parse_stopper_text[];

// A program file of the check, named name, holding the expanded program's
// lines first .. first+lines-1.
struct CheckFile {
  std::string name;
  long first;
  long lines;
};

// One message of the engine about a line of the program.
struct CheckMessage {
  std::string text;   // the message, without the engine's name and the place
  long line;          // the expanded program's line, 0 when it cannot be told
  bool named;         // the message named the file, not only a line number
  bool past_the_end;  // placed past the end of a file that is not the last
  long file;          // the index of the file it named, -1 for none
  long number;        // the line number as the engine gave it
};

// The messages in the engine's standard error errors that place themselves
// in one of files. Names are matched whole, whatever bytes they hold, a
// newline included; a message that gives a line number but no file is
// placed when files holds one file alone. engine_name is the engine's
// program name as configured.
std::vector<CheckMessage> parse_check_messages(const std::string& errors,
                                               const std::vector<CheckFile>& files,
                                               const std::string& engine_name);

// True when text, a piece of the program, holds more than comments and
// blank lines: a line whose first character other than a blank or a tab
// is not "#".
bool parse_check_holds_code(const std::string& text);

// "FILE:LINE: message" for a message, at the user's file and line; "" when
// the map has no place for it.
std::string parse_check_placed(const LineMap& map, const CheckMessage& message);

// Runs the check through the interpreter on the expanded program and
// writes the rewritten lines to the standard error. Writes nothing when the
// program parses or the check cannot be made.
void parse_check_report(const TempFile* expanded);
