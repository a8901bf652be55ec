// The include expansion run by the engine, the named-file hand-off's
// (WENDLE_HANDOFF=files): the embedded include-expansion program, its runs
// and their records read back.
#pragma once

#include "support/support.h"

extern const char include_program_text[];

// The include-expansion program's status after it has reported every name
// it could not find; no engine uses it for its own errors.
constexpr int EXPANSION_NAMES_MISSING = 3;

// wendle's status when the expansion fails: that of an engine that cannot
// open a program file.
constexpr int EXPANSION_FAILED_STATUS = 2;

// Runs the include-expansion program over the program text, its output
// going to output_descriptor. Ends the process when the interpreter cannot start (status 1) and when
// the expansion fails (EXPANSION_FAILED_STATUS).
void expand_includes(const TempFile* program, int output_descriptor);
