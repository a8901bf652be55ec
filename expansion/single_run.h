// The one run for a program with nothing to expand: the engine is given
// the user's program file itself, or the program text, and takes wendle's
// place; no file of wendle's is made. Taken only where the result is
// surely the one the expanded program would give; everywhere else the
// program is expanded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/arglist.h"

// A piece of the program text as the translation writes it: a run of text
// lines (each ended by a newline), or a program file named by a directive.
struct ProgramPiece {
  bool is_file;
  std::string_view text;  // the lines, or the file's name as the user gave it, in the text
};

// Splits the program text into pieces. False when a line could be a
// directive but is not one the translation writes for a plain name.
bool single_run_pieces(std::string_view text, std::vector<ProgramPiece>* pieces);

// True when some line of data has "@" as its first character after blanks
// and tabs: the expansion would look at it as a possible directive.
bool single_run_has_directive(const char* data, size_t size);

// The name the expansion would read the program file name from, found as
// it finds one: "-" and "/dev/stdin" are standard input, a name with "/" is
// taken as it stands, any other is looked for in dirs in order. Returns ""
// unless the file is found and can be handed over as it is: a regular file,
// not empty, ending with a newline, with no NUL byte and no line that could
// be a directive. Names under /dev/ and /proc/ are never handed over.
std::string single_run_find(const std::string& name, const std::vector<std::string>& dirs);

// The arguments of the one run (element 0 the interpreter's name), made
// from the program text and the final run's list ("dorv", "-f", the
// expanded file's place, the options, then "--" and the operands when there
// are any). False when the program must be expanded: WENDLE_HANDOFF asks
// for it, the expanded program is to be kept, or the result could differ.
bool single_run_plan(std::string_view text, const ArgList& list,
                     std::vector<std::string>* argv);

// Runs the interpreter on argv and ends wendle with its status: wendle is
// replaced by the interpreter where the arguments can go on its command
// line as they are, else they go through a response file.
[[noreturn]] void single_run(const std::vector<std::string>& argv);
