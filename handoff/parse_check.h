// After a failed run: asks the engine whether the expanded program parses
// and shows its parse errors again at the user's own files and lines.
#pragma once

#include <string>

#include "handoff/line_map.h"

extern const char parse_stopper_text[];

// One line of the engine's standard error written again as
// "FILE:LINE: message" when it places a message in the file named
// expanded_name; "" for any other line. previous_message keeps the message
// of the last line that was not context, for a line that carries only a
// place; it is updated.
// engine_name is the engine's program name as configured.
std::string parse_check_rewrite(const std::string& line, const std::string& expanded_name,
                                const std::string& engine_name, const LineMap& map,
                                std::string* previous_message);

// Runs the check through the interpreter on expanded_path and writes the rewritten lines to the
// standard error. Writes nothing when the program parses or the check
// cannot be made.
void parse_check_report(const TempFile* expanded);
