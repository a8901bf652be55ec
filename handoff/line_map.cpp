/*
 * Translates a line number of the expanded program into a file and a line there, by way of a map
 * of runs kept in a temporary file. line_map_create makes that file; line_map_load later parses it
 * and counts the expanded program's lines, and line_map_find needs both results. line_map_keep
 * copies the two files out when WENDLE_EXPANDED asks for them.
 */
#include "handoff/line_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

const char line_map_variable[] = "WENDLE_LINE_MAP";

namespace {

// Zeroed until line_map_create fills it, so line_map_keep can tell by the name whether there is a
// map to copy.
TempFile map_file = {};

// Reads a whole file; false when it cannot be opened or read.
bool read_all(const char* path, std::string* text) {
  FILE* stream = fopen(path, "re");
  if (!stream) return false;
  rewind(stream);  // a /dev/fd name may share the offset of wendle's own
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) text->append(buffer, got);
  bool ok = !ferror(stream);
  fclose(stream);
  return ok;
}

// The digit check turns away the signs, leading blanks and empty text that strtol would take; a
// value too large for long shows only in errno, hence the reset before the call.
bool parse_number(const std::string& text, long* number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *number = strtol(text.c_str(), nullptr, 10);
  return errno == 0;
}

// Copies from to the user's file to, replacing it; fatal when that fails.
void copy_file(const char* from, const std::string& to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) fatal_error(errno, "Writing %s", to.c_str());
  lseek(in, 0, SEEK_SET);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // close may change errno, so the reason for the failed open is saved first.
    int error_number = errno;
    close(in);
    fatal_error(error_number, "Writing %s", to.c_str());
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal_error(errno, "Writing %s", to.c_str());
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fatal_error(errno, "Writing %s", to.c_str());
      done += put;
    }
  }
  close(in);
  // Some file systems report a failed write only at close.
  if (close(out) != 0) fatal_error(errno, "Writing %s", to.c_str());
}

}  // namespace

const char* line_map_create() {
  temp_create(&map_file, "wendle-line-map");
  temp_finish(&map_file);
  return map_file.name;
}

const char* line_map_name() { return map_file.name; }

const TempFile* line_map_file() { return &map_file; }

std::vector<LineMapRun> line_map_parse(const std::string& text) {
  std::vector<LineMapRun> runs;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string record = text.substr(at, end - at);
    at = end + 1;
    // The file comes last and may hold tabs itself.
    size_t first = record.find('\t');
    size_t second = first == std::string::npos ? first : record.find('\t', first + 1);
    if (second == std::string::npos) continue;
    LineMapRun run;
    if (!parse_number(record.substr(0, first), &run.start) ||
        !parse_number(record.substr(first + 1, second - first - 1), &run.line))
      continue;
    run.file = record.substr(second + 1);
    runs.push_back(run);
  }
  return runs;
}

bool line_map_load(const char* map_path, const char* expanded_path, LineMap* map) {
  std::string text;
  if (!read_all(map_path, &text)) return false;
  map->runs = line_map_parse(text);
  FILE* stream = fopen(expanded_path, "re");
  if (!stream) return false;
  rewind(stream);
  long lines = 0;
  // Starting as a newline makes an empty program count 0 lines.
  int last = '\n';
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) {
    for (size_t i = 0; i < got; ++i)
      if (buffer[i] == '\n') ++lines;
    last = static_cast<unsigned char>(buffer[got - 1]);
  }
  bool ok = !ferror(stream);
  fclose(stream);
  // A last line without a newline counts too: "a\nb" has one newline but 2 lines.
  map->total_lines = lines + (last != '\n' ? 1 : 0);
  return ok;
}

bool line_map_find(const LineMap& map, long number, std::string* file, long* line) {
  if (map.total_lines < 1) return false;
  if (number < 1 || number > map.total_lines) number = map.total_lines;
  // Empty runs share their start with the next one; the last run that
  // starts at or before the line is the one holding it.
  const LineMapRun* found = nullptr;
  for (const LineMapRun& run : map.runs) {
    // Stopping here relies on the runs being in ascending order of start.
    if (run.start > number) break;
    found = &run;
  }
  if (!found) return false;
  *file = found->file;
  *line = found->line + (number - found->start);
  return true;
}

void line_map_keep(const char* expanded_path) {
  const char* prefix = getenv("WENDLE_EXPANDED");
  if (!prefix || !*prefix) return;
  copy_file(expanded_path, std::string(prefix) + ".awk");
  if (map_file.name) copy_file(map_file.name, std::string(prefix) + ".map");
}
