// Response files: one argument per line, quoted when it holds a blank, tab
// or newline or begins with a double quote. Inside quotes a double quote is
// written \", and backslashes right before a quote are doubled. The writer
// and the reader live together so that every list written comes back
// exactly as it went in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Appends the line that carries item to out.
void response_append_item(std::string* out, std::string_view item);

// Parses a response file's text, appending its items to *items. On
// malformed text (an unclosed quote, text after a closing quote, a NUL
// byte) returns false and sets *error to "<line>: <reason>" (line counted
// from 1).
bool response_parse(std::string_view text, std::vector<std::string>* items,
                    std::string* error);

// Reads and parses the named file, appending its items. Returns 1 on
// success, 0 when the file cannot be read (errno set, nothing appended),
// -1 when it is malformed, with *error set to "<name>:<line>: <reason>".
int response_read_file(const char* name, std::vector<std::string>* items,
                       std::string* error);

// Start-up expansion: every argument after element 0 that is "@" and the name
// of a readable file is replaced, in place, by that file's items, which are
// not expanded again; other arguments are kept as they are. Returns false
// with *error set (as response_read_file) when a file is malformed.
bool response_expand(int argc, char** argv, std::vector<std::string>* out,
                     std::string* error);
