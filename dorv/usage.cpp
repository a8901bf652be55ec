/*
 * Builds two texts as strings, the help and the one-line version answer, and prints neither, so
 * the caller chooses the stream and deals with a failed write. The help depends on nothing but the
 * program name passed in, while the version line also asks the file system where the engine's path
 * leads. The two functions keep no state and can be called in any order.
 */
#include <cstdlib>

#include "dorv/dorv.h"

// A const array at namespace scope is private to its source file unless an earlier declaration
// makes it extern, so the include of dorv.h has to stay above this line for other files to link to
// it. The version line and its test both take the number from here, so a new version is a change
// in this one place.
const char dorv_version_text[] = "1.0";

// The text is a single expression: neighbouring literals are joined at compile time, and a plus
// sign is needed only on either side of p. Names written out in the literals, such as the "#!"
// line, ../libexec/wendle and the WENDLE_ variables, do not follow program. The tests hold each
// line but the "#!" one to 80 columns with the name "wendle"; a longer name widens the lines that
// contain p. They also look for certain words, so rewording an option or a variable can fail them.
std::string dorv_usage_text(const std::string& program) {
  const std::string& p = program;
  return "Usage: " + p + " [options] -f progfile [--] [operand ...]\n"
         "       " + p + " [options] [--] 'program text' [operand ...]\n"
         "\n"
         "Runs an AWK program whose files and text may hold lines \"@include name\":\n"
         "each such line is replaced by the named file, itself expanded the same way.\n"
         "A name without \"/\" is searched for in the directories of AWKPATH;\n"
         "a name with blanks is written between double quotes: @include \"my lib.awk\".\n"
         "Every name that cannot be found is reported, and then nothing runs.\n"
         "\n"
         "The program:\n"
         "  -f progfile, -fprogfile        run the program in progfile; may be repeated,\n"
         "  --file progfile, --file=progfile   the files are joined in order\n"
         "  -W file progfile, -Wfile=progfile, -W file=progfile   the same\n"
         "  --source text, --source=text   program text from the command line; may be\n"
         "  -W source text, -Wsource=text    repeated and mixed with -f, in order\n"
         "  -W exec progfile, -Wexec=progfile, --exec progfile, --exec=progfile\n"
         "                                 the last program file, found as for -f; every\n"
         "                                 word after it is an operand, so a script whose\n"
         "                                 first line is \"#!/usr/bin/wendle -Wexec\" gets\n"
         "                                 the words it is called with (\"-W exec\" there,\n"
         "                                 one word with the blank, is the same)\n"
         "  program text                   when no option gave a program, the first word\n"
         "                                 after the options is the program text\n"
         "\n"
         "Options passed on to the AWK engine:\n"
         "  -v var=value, -vvar=value      set var before the program starts\n"
         "  -F sep, -Fsep                  set the field separator\n"
         "  -W word, -Wword, --word        any other long or -W option, unchanged\n"
         "\n"
         "Answered here:\n"
         "  --version, -W version          the versions of " + p + " and dorv, and the\n"
         "                                 AWK engine that runs\n"
         "  --help, -W help                this text\n"
         "\n"
         "The options end at \"--\", at a lone \"-\", at any other option letter such\n"
         "as -x, at the first word not beginning with \"-\", or after -W exec's file;\n"
         "only \"--\" is dropped.\n"
         "The word that ends them is the program text when no option gave one, and\n"
         "every word after the program is an operand: an input file or var=value,\n"
         "handed to the program unchanged, even when it begins with \"-\".\n"
         "\n"
         "@file: any argument \"@\" followed by the name of a readable file is replaced\n"
         "by the arguments that file holds, one per line; a line beginning with a\n"
         "double quote holds one argument up to the closing quote, across lines, with\n"
         "\\\" standing for a quote and \\\\ before a quote for a backslash. An argument\n"
         "whose file cannot be read stays as it is. Operands too many or too long for\n"
         "the engine's command line reach the program all the same, through a loader\n"
         "run before it that uses no name a program could define.\n"
         "\n"
         "Environment:\n"
         "  AWKPATH      directories searched for included files, separated by \":\"\n"
         "               or \";\"; an empty entry is the current directory; unset or\n"
         "               empty, only names holding \"/\" are found\n"
         "  DORV_PATH    the start-up layer to run (default dorv.exe, looked up\n"
         "               beside " + p + ", then in ../libexec/wendle, along PATH last);\n"
         "               unset, " + p + " does the work of its own dorv.exe itself\n"
         "  DORV_ENGINE  the AWK engine to run (default awk, looked up along PATH)\n"
         "  TMPDIR       where temporary files are made (default /tmp) when they\n"
         "               cannot be memory files; refused for files opened by name\n"
         "               when others may write to it and it is not sticky\n"
         "  WENDLE_EXPANDED  a prefix: the expanded program is also written to\n"
         "               PREFIX.awk and its line map to PREFIX.map\n"
         "  WENDLE_HANDOFF  sequential: expand even a program with nothing to\n"
         "               expand; files: the engine expands the program, then runs\n"
         "               it, given the files by names in TMPDIR (the way back\n"
         "               should " + p + "'s expansion or unnamed files misbehave)\n"
         "\n"
         "Exit status:\n"
         "  the AWK engine's status; an engine ended by signal N ends " + p + "\n"
         "  by the same signal (128+N in a shell);\n"
         "  after --version and --help, dorv's: 0 when the answer was given;\n"
         "  1 when " + p + " fails (no program, a file it cannot make, dorv that\n"
         "  cannot start); 2, without running the program, when a program or\n"
         "  included file cannot be found or the include expansion fails; from\n"
         "  dorv: 2 for a malformed @file, an engine that is dorv itself or an\n"
         "  answer it cannot write, 126 when the engine cannot be run, 127 when\n"
         "  it cannot be found. Ended by a signal (an interrupt, say), " + p + "\n"
         "  removes its files, passes the signal on to the engine and ends by\n"
         "  that same signal.\n";
}

// With /usr/bin/awk linked to /usr/bin/mawk the result is "dorv 1.0, engine /usr/bin/awk ->
// /usr/bin/mawk" and a newline. A bare name is resolved against the current directory and not
// along PATH, so the caller has to pass the path it found for the link to be followed.
std::string dorv_version_line(const std::string& engine_path) {
  // The first literal is made a std::string because two character arrays cannot be added with a
  // plus sign.
  std::string line = std::string("dorv ") + dorv_version_text + ", engine " + engine_path;
  // Say which engine that really is when the name is a link (awk, say).
  if (char* real = realpath(engine_path.c_str(), nullptr)) {
    // This compares the characters, since engine_path is a std::string. realpath also resolves
    // linked directories, "." and "..", so a relative path such as ./mawk gets an arrow to its
    // absolute form even when the file itself is no link.
    if (engine_path != real) line += std::string(" -> ") + real;
    // Given a null buffer, realpath allocates the result with malloc, and it belongs to this
    // function; it is released only after its text has been copied into line.
    free(real);
  }
  // A path that cannot be resolved is no error here: realpath gives null, the block is skipped and
  // the name stands as it was given, as in "dorv 1.0, engine awk".
  return line + "\n";
}
