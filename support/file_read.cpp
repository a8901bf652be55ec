/*
 * Reads a file through stdio in pieces of up to 65536 bytes, appending each to the caller's
 * string.
 */
#include "support/file_read.h"

#include <cstdio>

bool file_read_all(const char* path, std::string* text) {
  FILE* stream = fopen(path, "re");
  if (!stream) return false;
  rewind(stream);
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) text->append(buffer, got);
  // fread gives 0 both at the end and on an error; text read before an error stays in *text.
  bool ok = !ferror(stream);
  fclose(stream);
  return ok;
}
