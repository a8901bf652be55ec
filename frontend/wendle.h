// The front end: process-wide settings and the command-line translation.
#pragma once

#include "support/arglist.h"
#include "support/support.h"

extern const char* version_text;      // "1.0"
extern TempFile program_file;         // the user's program text
extern TempFile expanded_file;        // the program with includes expanded
// Set by --expand: the expanded program is printed, and no engine runs.
extern bool expand_only;

// Splits the command line into the program-text file and the argument list.
// Returns with program_file finished (closed, name kept); ends the process
// for --version, --help and when no program is given, and with --expand
// for any option or operand that only a run would use.
void translate_command_line(ArgList* list, TempFile* program_file, int argc,
                            char** argv);

// True when text holds nothing but white space (isspace).
bool is_blank_text(const char* text);

// Writes the expanded program to the standard output as it is; a read or
// a write that fails is fatal.
void expanded_print(const TempFile* expanded);
