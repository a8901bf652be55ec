#include "support/file_read.h"

#include <cstdio>

bool file_read_all(const char* path, std::string* text) {
  FILE* stream = fopen(path, "re");
  if (!stream) return false;
  rewind(stream);
  // Off the stack, which may be small (ulimit -s).
  std::string buffer(65536, '\0');
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), stream)) > 0) text->append(buffer.data(), got);
  bool ok = !ferror(stream);
  fclose(stream);
  return ok;
}
