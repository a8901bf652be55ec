// The include search as wendle hands it to the expansion program: the
// directories of AWKPATH and which of their entries are directories, so that
// the expansion never reads a directory and starts no process to find out.
#pragma once

#include <string>
#include <vector>

// Splits an AWKPATH value into its directories: "\" reads as "/", ":" and
// ";" both separate, a single letter before a separator is a drive ("d:"),
// and an empty entry is ".". An empty value gives no directories.
std::vector<std::string> search_dirs_split(const std::string& awkpath);

// text as AWK text for a string that every engine reads back byte for byte:
// printable ASCII as it is, every other byte (1-255) as a three-digit octal
// escape, a long text as several string constants in a row. text must hold
// no NUL byte.
std::string search_dirs_literal(const std::string& text);

// A BEGIN rule, to run before the expansion program's own, that sets:
//   search_path     the directories, in order, joined by ";" (which none
//                   can hold once split);
//   add_subdirs(i, text) calls, for the first place i of each directory,
//                   giving its entries that are directories (or links to
//                   one), "." and ".." left out, in groups: text is "/" and
//                   then each name followed by "/" (which no name can hold);
//   add_specials(i, text) calls, the same for the entries that are no
//                   regular files (pipes, devices, sockets);
//   unlisted[i]     set when the directory exists but cannot be listed, so
//                   its entries are unknown.
// Relative directories are taken from base_fd (AT_FDCWD for the working
// directory). dirs must hold no ";" and no NUL byte.
std::string search_dirs_prologue(const std::vector<std::string>& dirs, int base_fd);
