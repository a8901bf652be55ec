// Reading a whole file into memory.
#pragma once

#include <string>

// Appends the file's whole text to *text, from its start even where the
// name is a /dev/fd one sharing the offset of a descriptor wendle holds.
// False when it cannot be opened or read.
bool file_read_all(const char* path, std::string* text);
