#include "placement/line_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff/handoff.h"
#include "support/file_read.h"
#include "support/support.h"

const char line_map_variable[] = "WENDLE_LINE_MAP";

namespace {

TempFile map_file = {};
std::string held_records;
bool held = false;

bool parse_number(const std::string& text, long* number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *number = strtol(text.c_str(), nullptr, 10);
  return errno == 0;
}

// A file's name as a record holds it: a backslash followed by another or
// by "n" stands for a backslash or a newline, so that a record is one line.
std::string unescape_name(const std::string& text) {
  if (text.find('\\') == std::string::npos) return text;
  std::string name;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '\\' || text[at + 1] == 'n')) {
      name += text[++at] == 'n' ? '\n' : '\\';
      continue;
    }
    name += text[at];
  }
  return name;
}

// The copy of from that is to become the user's file to: a new file in the
// same directory, written whole, with the mode a new file of the user's
// gets. Fatal, "Writing <to>", when that fails; the exit handlers then
// remove it, and to is as it was.
void copy_beside(const char* from, const std::string* text, const std::string& to, TempFile* copy) {
  int error_number = temp_try_open(copy, (to + ".XXXXXX").c_str());
  if (error_number != 0) fatal_error(error_number, "Writing %s", to.c_str());
  int out = fileno(copy->stream);
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(out, 0666 & ~mask) != 0) fatal_error(errno, "Writing %s", to.c_str());
  if (text) {
    for (size_t done = 0; done < text->size();) {
      ssize_t put = write(out, text->data() + done, text->size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fatal_error(errno, "Writing %s", to.c_str());
      done += static_cast<size_t>(put);
    }
  }
  int in = text ? -1 : open(from, O_RDONLY | O_CLOEXEC);
  if (!text && in < 0) fatal_error(errno, "Writing %s", to.c_str());
  if (in >= 0) lseek(in, 0, SEEK_SET);
  // Off the stack, which may be small (ulimit -s).
  std::string buffer(65536, '\0');
  while (in >= 0) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal_error(errno, "Writing %s", to.c_str());
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fatal_error(errno, "Writing %s", to.c_str());
      done += put;
    }
  }
  if (in >= 0) close(in);
  // Whole on the disk before it replaces anything.
  if (fsync(out) != 0 && errno != EINVAL) fatal_error(errno, "Writing %s", to.c_str());
  FILE* stream = copy->stream;
  copy->stream = nullptr;
  if (fclose(stream) != 0) fatal_error(errno, "Writing %s", to.c_str());
}

// The copy takes to's place: a symbolic link there is replaced, never
// followed.
void put_in_place(TempFile* copy, const std::string& to) {
  if (rename(copy->name, to.c_str()) != 0) fatal_error(errno, "Writing %s", to.c_str());
  temp_release(copy);
}

struct FileId {
  dev_t device;
  ino_t inode;
  bool program;  // read as program text, not as data
};

// An operand of the form NAME=value assigns a variable; the engine opens
// every other one as a file.
bool is_assignment(const char* operand) {
  const char* at = operand;
  if (!(isalpha(static_cast<unsigned char>(*at)) || *at == '_')) return false;
  while (isalnum(static_cast<unsigned char>(*at)) || *at == '_') ++at;
  return *at == '=';
}

void add_file(std::vector<FileId>* files, const struct stat& info, bool program) {
  files->push_back({info.st_dev, info.st_ino, program});
}

// A kept file must never replace one that the run reads, whatever name or
// link leads to it: the expanded program, every program file and included
// file, the standard input when it is a file (read as a program file or
// as data) and every operand that names a file, which the engine opens by
// its name after the copy is made. The files are known by device and inode.
void refuse_files_read(const std::vector<std::string>& targets, const char* expanded_path,
                       char* const* operands) {
  std::vector<FileId> read;
  struct stat info;
  if (stat(expanded_path, &info) == 0) add_file(&read, info, true);
  bool program_from_stdin = false;
  std::string text;
  if (line_map_records(&text)) {
    for (const LineMapRun& run : line_map_parse(text)) {
      // A name without a "/" is one of the expansion's own ("command line",
      // "standard input"): every file found has one.
      if (run.file.find('/') == std::string::npos) {
        program_from_stdin = program_from_stdin || run.file == "standard input";
        continue;
      }
      if (stat(run.file.c_str(), &info) == 0) add_file(&read, info, true);
    }
  }
  // A standard input that wendle was started without is its own /dev/null;
  // one that is no regular file holds nothing to lose.
  if (!interpreter_held(0) && fstat(0, &info) == 0 && S_ISREG(info.st_mode))
    add_file(&read, info, program_from_stdin);
  for (char* const* operand = operands; operand && *operand; ++operand)
    if (!is_assignment(*operand) && stat(*operand, &info) == 0) add_file(&read, info, false);
  for (const std::string& target : targets) {
    struct stat kept;
    if (stat(target.c_str(), &kept) != 0) continue;
    for (const FileId& file : read) {
      if (file.device != kept.st_dev || file.inode != kept.st_ino) continue;
      if (file.program) fatal_error(0, "Cannot write %s: the program is read from it", target.c_str());
      fatal_error(0, "Cannot write %s: the run reads it as data", target.c_str());
    }
  }
}

}  // namespace

const char* line_map_create() {
  temp_create(&map_file, "wendle-line-map");
  temp_finish(&map_file);
  return map_file.name;
}

const char* line_map_name() { return map_file.name; }

void line_map_hold(std::string records) {
  held_records = std::move(records);
  held = true;
}

bool line_map_records(std::string* text) {
  if (held) {
    *text = held_records;
    return true;
  }
  return map_file.name && file_read_all(map_file.name, text);
}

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
    run.file = unescape_name(record.substr(second + 1));
    runs.push_back(run);
  }
  return runs;
}

bool line_map_load(const char* expanded_path, LineMap* map) {
  std::string text;
  if (!line_map_records(&text)) return false;
  map->runs = line_map_parse(text);
  std::string program;
  if (!file_read_all(expanded_path, &program)) return false;
  long lines = std::count(program.begin(), program.end(), '\n');
  map->total_lines = lines + (!program.empty() && program.back() != '\n' ? 1 : 0);
  return true;
}

bool line_map_find(const LineMap& map, long number, std::string* file, long* line) {
  if (map.total_lines < 1) return false;
  if (number < 1 || number > map.total_lines) number = map.total_lines;
  // Empty runs share their start with the next one; the last run that
  // starts at or before the line is the one holding it.
  const LineMapRun* found = nullptr;
  for (const LineMapRun& run : map.runs) {
    if (run.start > number) break;
    found = &run;
  }
  if (!found) return false;
  *file = found->file;
  *line = found->line + (number - found->start);
  return true;
}

void line_map_keep(const char* expanded_path, char* const* operands) {
  const char* prefix = getenv("WENDLE_EXPANDED");
  if (!prefix || !*prefix) return;
  const std::string program = std::string(prefix) + ".awk";
  const std::string map = std::string(prefix) + ".map";
  refuse_files_read({program, map}, expanded_path, operands);
  // Both copies are made whole before either replaces a file.
  TempFile program_copy = {};
  TempFile map_copy = {};
  bool has_map = held || map_file.name;
  copy_beside(expanded_path, nullptr, program, &program_copy);
  if (held) copy_beside(nullptr, &held_records, map, &map_copy);
  else if (map_file.name) copy_beside(map_file.name, nullptr, map, &map_copy);
  put_in_place(&program_copy, program);
  if (has_map) put_in_place(&map_copy, map);
}
