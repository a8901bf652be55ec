// wendle's own expansion of the program text into a temporary file, with
// its messages; the default hand-off's, where no engine run is spent on it.
#pragma once

#include <string>
#include <string_view>

#include "support/support.h"

// Expands text into expanded (left finished, its stream closed), writes
// the messages to the standard error and returns the line map's records.
// Ends the process with status 2 when a name cannot be included: nothing
// of the program runs then.
std::string expand_program(std::string_view text, TempFile* expanded);
