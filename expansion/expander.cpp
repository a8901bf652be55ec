#include "expansion/expander.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace {

const char* const own_outputs[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
                                   "/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"};

// A file's name as a map record holds it: "\\" and "\n" for a backslash
// and a newline, so that every record is one line.
std::string map_name(const std::string& name) {
  if (name.find_first_of("\\\n") == std::string::npos) return name;
  std::string out;
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Opens path for the expansion and looks at it: a directory opens
// without being read, and a pipe waits here for its writer, as reading it
// by name waits. -1 with errno set.
int open_file(const std::string& path, struct stat* info) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 && fstat(fd, info) != 0) {
    int error_number = errno;
    close(fd);
    errno = error_number;
    return -1;
  }
  return fd;
}

// A directive's parts: its name and whatever follows that is not allowed.
struct Directive {
  std::string name;
  std::string after;  // program text after the name, "" when there is none
  std::string rest;   // all the line holds after "@include" and its blanks
};

// True when line is a directive ("@include", any case, as the first word
// after blanks), with *directive set.
bool parse_directive(std::string_view line, Directive* directive) {
  std::string_view rest = line;
  // A carriage return ending the line (a file saved with CRLF line ends)
  // is no part of the directive.
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  size_t word_end = 0;
  while (word_end < rest.size() && !is_blank(rest[word_end])) ++word_end;
  std::string_view first = rest.substr(0, word_end);
  size_t after_blanks = word_end;
  while (after_blanks < rest.size() && is_blank(rest[after_blanks])) ++after_blanks;
  rest.remove_prefix(after_blanks);
  static const char word[] = "@include";
  if (first.size() != sizeof word - 1 || first[0] != '@') return false;
  for (size_t i = 1; i < first.size(); ++i)
    if ((first[i] | 0x20) != word[i]) return false;

  // A quoted name runs to the next quote and may hold blanks; a bare one
  // runs to a blank, a ";" at its end ending the statement. After it may
  // come blanks, one ";" and a comment.
  std::string name, after;
  size_t quote = rest.size() > 1 && rest[0] == '"' ? rest.find('"', 1) : std::string_view::npos;
  if (quote != std::string_view::npos) {
    name = rest.substr(1, quote - 1);
    after = rest.substr(quote + 1);
  } else {
    if (!rest.empty() && rest[0] != '#') {
      size_t blank = 0;
      while (blank < rest.size() && !is_blank(rest[blank])) ++blank;
      name = rest.substr(0, blank);
    }
    after = rest.substr(name.size());
    if (!name.empty() && name.back() == ';') {
      name.pop_back();
      after = ";" + after;
    }
  }
  size_t skip = 0;
  while (skip < after.size() && is_blank(after[skip])) ++skip;
  if (skip < after.size() && after[skip] == ';') {
    ++skip;
    while (skip < after.size() && is_blank(after[skip])) ++skip;
  }
  after.erase(0, skip);
  directive->name = name;
  directive->rest = rest;
  directive->after = after.empty() || after[0] == '#' ? "" : after;
  return true;
}

// What the first bytes of a line tell.
enum class LineStart { plain, directive, undecided };

// Looks at the first bytes of a line (size bytes at data, maybe more than
// the line): plain when it cannot be a directive, directive when its first
// word is the keyword, undecided while too little of it has come; at_end
// when nothing follows them. It never calls plain a line that
// parse_directive takes, so that a long line goes on once it is plain.
LineStart classify_line(const char* data, size_t size, bool at_end) {
  const LineStart short_of_data = at_end ? LineStart::plain : LineStart::undecided;
  size_t at = 0;
  while (at < size && is_blank(data[at])) ++at;
  if (at == size) return short_of_data;
  if (data[at] != '@') return LineStart::plain;
  static const char word[] = "@include";
  for (size_t i = 1; i < sizeof word - 1; ++i) {
    if (at + i == size) return short_of_data;
    if ((data[at + i] | 0x20) != word[i]) return LineStart::plain;
  }
  size_t after = at + sizeof word - 1;
  if (after == size) return at_end ? LineStart::directive : LineStart::undecided;
  char next = data[after];
  if (is_blank(next) || next == '\n') return LineStart::directive;
  // "\r" ends the word only as the line's last byte.
  if (next != '\r') return LineStart::plain;
  if (after + 1 == size) return at_end ? LineStart::directive : LineStart::undecided;
  return data[after + 1] == '\n' ? LineStart::directive : LineStart::plain;
}

// One file being expanded, or the program text. The file of every
// directive being expanded stays open, one descriptor a level, until its
// end: a file is read once, never opened again by name. Its buffer holds
// what has been read and not yet written, at most a read's worth but for a
// line that must be held whole to be told from a directive.
struct Source {
  int fd = -1;              // -1 for the program text, taken from memory
  bool owned = false;       // closed at the end; the standard input is not
  std::string_view memory;  // the program text not yet taken
  std::string name;         // as found: "-" for the standard input
  std::string named;        // as the directive names it
  std::string shown;        // as messages call it
  std::string buffer;       // its first filled bytes are read
  size_t filled = 0;
  size_t written = 0;     // the bytes before this are written, or dropped
  size_t line_start = 0;  // where the line being looked at begins
  size_t scanned = 0;     // how far that line is searched for its end
  bool plain = false;     // that line is no directive; it goes out as it comes
  bool ended = false;     // no more can be read
  int error = 0;          // the error number of the read that failed
  off_t size = 0;         // a regular file's size when opened, or 0
  off_t taken = 0;        // the bytes read
  long line = 0;          // the lines ended so far
  long from = 1;          // the first line of the run being copied
};

struct Expander {
  const std::vector<std::string>& dirs;
  ExpanderOutput output;
  size_t read_size;
  ExpanderResult result;
  std::unordered_map<std::string, std::string> processed;  // key -> who included it first
  std::deque<Source> open;  // the program text first, the innermost file last
  std::vector<std::string> spare;  // buffers of a read's worth that files are done with
  long out = 0;             // lines written so far
  bool limit_raised = false;  // the open-file limit, limit_given before, is raised
  struct rlimit limit_given = {};

  // How many levels keep their buffer whole while a file they include is
  // read.
  static const long levels_with_buffers = 16;

  void put(const char* data, size_t size) {
    if (size > 0) output.write(output.context, data, size);
  }

  void say(char type, std::vector<std::string> fields) {
    result.events.push_back({type, std::move(fields)});
  }

  void problem(const std::string& shown, long line, const std::string& text) {
    say('S', {"wendle:" + shown + ":" + std::to_string(line) + ": " + text});
    result.failed = true;
  }

  void map_record(long line, const std::string& shown) {
    result.map += std::to_string(out + 1) + "\t" + std::to_string(line) + "\t" + map_name(shown) + "\n";
  }

  // How many files are being expanded inside the program text.
  long depth() const { return static_cast<long>(open.size()) - 1; }

  // open_file, with the limit on open files raised as far as the hard
  // limit lets it the first time it is reached: each level of includes
  // holds a descriptor. The limit is put back when the expansion ends.
  int open_source(const std::string& path, struct stat* info) {
    int fd = open_file(path, info);
    if (fd >= 0 || errno != EMFILE || limit_raised) return fd;
    if (getrlimit(RLIMIT_NOFILE, &limit_given) != 0 || limit_given.rlim_cur == limit_given.rlim_max) {
      errno = EMFILE;
      return -1;
    }
    struct rlimit raised = {limit_given.rlim_max, limit_given.rlim_max};
    limit_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    if (!limit_raised) {
      errno = EMFILE;
      return -1;
    }
    return open_file(path, info);
  }

  // The name a directive's name is read by, or "" when none is found;
  // *kind tells how it was found ('i' the standard input, 'u' a name with a
  // "/", 's' no regular file in a search directory, 'r' a regular one, in
  // which case *fd is open on it). Directories in the search directories
  // are passed over, and a file there that is no regular file is never
  // opened to look: a pipe would lose what the look read.
  std::string resolve(const std::string& name, char* kind, int* fd, struct stat* info) {
    *fd = -1;
    *kind = 'r';
    if (name == "-" || name == "/dev/stdin") {
      *kind = 'i';
      return "-";
    }
    if (name.find('/') != std::string::npos) {
      *kind = 'u';
      return name;
    }
    if (name == "." || name == "..") return "";
    for (const std::string& dir : dirs) {
      std::string path = !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
      // A file included already is known; it needs no second look.
      if (processed.count(expander_file_key(path))) return path;
      // An empty file can be opened and is found; it holds no line.
      int opened = open_source(path, info);
      if (opened < 0) {
        // No regular file that cannot be opened is found; anything else
        // is, and says why when it is read. A name that is not there needs
        // no second look.
        struct stat seen;
        if (errno != ENOENT && errno != ENOTDIR && stat(path.c_str(), &seen) == 0 &&
            !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
          *kind = 's';
          return path;
        }
        continue;
      }
      if (S_ISDIR(info->st_mode)) {
        close(opened);
        continue;
      }
      if (!S_ISREG(info->st_mode)) *kind = 's';
      *fd = opened;
      return path;
    }
    return "";
  }

  // Writes what comes before the line being held, moves the rest to the
  // front and reads more after it, until the end of the file or an error:
  // a short read is no end.
  void refill(Source& source) {
    size_t keep = source.plain ? source.filled : source.line_start;
    put(source.buffer.data() + source.written, keep - source.written);
    if (keep > 0) {
      memmove(source.buffer.data(), source.buffer.data() + keep, source.filled - keep);
      source.filled -= keep;
      source.scanned -= keep;
      source.line_start = source.plain ? 0 : source.line_start - keep;
    }
    source.written = 0;
    make_room(source);
    read_more(source);
  }

  // Room in the buffer for the next read: a read's worth, or what is left
  // of a file of known size and one byte more, which shows its end. A line
  // held whole doubles the buffer; once it is done with, the buffer shrinks
  // back.
  void make_room(Source& source) const {
    size_t left = read_size;
    if (source.fd < 0) left = source.memory.size();
    else if (source.size > source.taken) left = static_cast<size_t>(source.size - source.taken);
    size_t want = std::min(read_size, left + 1);
    size_t room = source.buffer.size() - source.filled;
    if (room < want / 2 + 1)
      source.buffer.resize(std::max(source.buffer.size() * 2, source.filled + want));
    else if (source.buffer.size() > 4 * read_size && source.filled < read_size)
      std::string(source.buffer, 0, source.filled + read_size).swap(source.buffer);
  }

  // Fills the buffer's room from the file, or from the program text.
  static void read_more(Source& source) {
    size_t room = source.buffer.size() - source.filled;
    char* into = source.buffer.data() + source.filled;
    ssize_t got;
    if (source.fd < 0) {
      got = static_cast<ssize_t>(std::min(room, source.memory.size()));
      memcpy(into, source.memory.data(), static_cast<size_t>(got));
      source.memory.remove_prefix(static_cast<size_t>(got));
    } else {
      do got = read(source.fd, into, room);
      while (got < 0 && errno == EINTR);
    }
    if (got > 0) {
      source.filled += static_cast<size_t>(got);
      source.taken += got;
    }
    // A regular file read short just as it reached the size it had when
    // opened is at its end: no read needs to say so.
    if (got <= 0 || (source.size > 0 && source.taken == source.size && static_cast<size_t>(got) < room))
      source.ended = true;
    if (got < 0) source.error = errno;
  }

  // Looks through the lines read for the next directive: true with it in
  // *directive and the end of its line at *line_end, false when more must
  // be read first (or the source has ended).
  bool next_directive(Source& source, Directive* directive, size_t* line_end) {
    for (;;) {
      const char* data = source.buffer.data();
      if (!source.plain) {
        if (source.line_start == source.filled) return false;
        // Most lines begin with neither a blank nor "@": no more to look at.
        char first = data[source.line_start];
        LineStart kind = first != '@' && !is_blank(first)
                             ? LineStart::plain
                             : classify_line(data + source.line_start, source.filled - source.line_start,
                                             source.ended);
        if (kind == LineStart::undecided) return false;
        if (kind == LineStart::directive) {
          // Its name and whatever follows it are needed whole.
          const void* newline = memchr(data + source.scanned, '\n', source.filled - source.scanned);
          if (!newline && !source.ended) {
            source.scanned = source.filled;
            return false;
          }
          size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) : source.filled;
          if (parse_directive(std::string_view(data + source.line_start, end - source.line_start), directive)) {
            *line_end = end;
            return true;
          }
        }
        source.plain = true;
      }
      const void* newline = memchr(data + source.scanned, '\n', source.filled - source.scanned);
      if (!newline) {
        source.scanned = source.filled;
        return false;
      }
      ++source.line;
      source.line_start = source.scanned = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
      source.plain = false;
    }
  }

  // Writes the lines before the directive, whose own line is not copied,
  // and expands the file it names.
  void take_directive(Source& source, const Directive& directive, size_t line_end) {
    put(source.buffer.data() + source.written, source.line_start - source.written);
    size_t next = line_end < source.filled ? line_end + 1 : source.filled;
    source.written = source.line_start = source.scanned = next;
    ++source.line;
    // The run of copied lines ends before the directive.
    out += source.line - source.from;
    if (!directive.after.empty())
      problem(source.shown, source.line, "text after the included name: " + directive.after);
    if (directive.name.empty())
      problem(source.shown, source.line, "the file name is empty");
    else if (include(source, directive))
      return;  // its end takes this file on again
    resume(source);
  }

  // A new run of copied lines begins after the directive.
  void resume(Source& source) {
    source.from = source.line + 1;
    map_record(source.from, source.shown);
  }

  // What a file read on needs kept while the file it includes is read.
  // Past the first few levels, only its lines not yet looked at, in a
  // buffer of their size: a deep chain holds no read's worth a level, and
  // a file with many includes near the top is not copied at each of them.
  void suspend(Source& source) {
    if (depth() < levels_with_buffers) return;
    std::string rest(source.buffer, source.written, source.filled - source.written);
    source.buffer.swap(rest);  // the read's worth goes with rest
    source.filled = source.buffer.size();
    source.line_start -= source.written;
    source.scanned -= source.written;
    source.written = 0;
  }

  // Opens and starts to read the file a directive in the innermost source
  // names; true when it is now the innermost, false when it is not read.
  bool include(Source& including, const Directive& directive) {
    const std::string& name = directive.name;
    const std::string& shown = including.shown;
    long line = including.line;
    char kind;
    int fd;
    struct stat info;
    std::string resolved = resolve(name, &kind, &fd, &info);
    if (!resolved.empty() && expander_is_own_output(expander_file_key(resolved))) {
      if (fd >= 0) close(fd);
      problem(shown, line, "cannot include " + name + ": it is the expansion's own output");
      return false;
    }
    if (resolved.empty()) {
      // A quote the directive does not take may have cut the name short.
      not_read(shown, line, name, name[0] == '\'' ? directive.rest : "");
      return false;
    }
    std::string key = expander_file_key(resolved);
    auto found = processed.find(key);
    if (found != processed.end()) {
      if (fd >= 0) close(fd);
      say('S', {name + " included in " + shown + " already included in " + found->second});
      return false;
    }
    Source file;
    if (!spare.empty()) {
      file.buffer = std::move(spare.back());
      spare.pop_back();
    }
    file.name = resolved;
    file.named = name;
    file.shown = resolved == "-" ? "standard input" : resolved;
    if (!start_reading(&file, kind, fd, &info, shown, line)) return false;
    processed.emplace(key, shown);
    say('O', {shown, std::to_string(line), resolved, std::string(1, kind)});
    suspend(including);
    open.push_back(std::move(file));
    map_record(1, open.back().shown);
    return true;
  }

  // Opens file, found as kind says (fd open on it already, or -1), and
  // reads its first bytes, which a directory does not have. False when
  // that fails, the failure told as at the directive on line of shown.
  bool start_reading(Source* file, char kind, int fd, struct stat* info, const std::string& shown,
                     long line) {
    if (kind == 'i') {
      file->fd = 0;
      bool readable = !expansion_stdin_closed && fstat(0, info) == 0;
      if (readable) refill(*file);
      if (readable && file->error == 0) return true;
      // Told at the directive, as a name that was not read.
      say('O', {shown, std::to_string(line), file->name, "i"});
      say('P', {});
      not_read(shown, line, file->named);
      return false;
    }
    if (fd < 0) fd = open_source(file->name, info);
    if (fd < 0) {
      int error_number = errno;
      if (error_number != ENOENT && error_number != ENOTDIR && error_number != ENAMETOOLONG &&
          kind == 'u')
        result.known.refused.emplace(file->name, strerror(error_number));
      not_read(shown, line, file->named);
      return false;
    }
    file->fd = fd;
    file->owned = true;
    if (S_ISREG(info->st_mode)) file->size = info->st_size;
    bool directory = S_ISDIR(info->st_mode);
    if (!directory) refill(*file);
    if (!directory && file->error == 0) return true;
    close(fd);
    result.known.refused.emplace(file->name, directory ? "d" : strerror(file->error));
    say('R', {shown, std::to_string(line), file->name});
    result.failed = true;
    return false;
  }

  void not_read(const std::string& shown, long line, const std::string& name,
                const std::string& written = "") {
    say('N', {shown, std::to_string(line), name, std::to_string(depth() + 1)});
    if (!written.empty()) result.events.back().fields.push_back(written);
    result.failed = true;
  }

  // Ends the innermost source: a last line without a newline gets one, and
  // the source that included it goes on.
  void finish() {
    Source& source = open.back();
    put(source.buffer.data() + source.written, source.filled - source.written);
    if (source.plain) {
      ++source.line;
      put("\n", 1);
    }
    out += source.line - source.from + 1;
    if (source.owned) close(source.fd);
    // Taken by the next file, which then needs no new one.
    if (source.buffer.size() <= read_size && spare.size() < 2) spare.push_back(std::move(source.buffer));
    Source ended = std::move(source);
    open.pop_back();
    if (open.empty()) return;
    say('P', {});
    if (ended.error != 0) read_failed(ended);
    resume(open.back());
  }

  // A read that failed after the file's first: nothing of the program may
  // run, and the file is refused where its expansion began.
  void read_failed(const Source& file) {
    processed.erase(expander_file_key(file.name));
    if (file.name == "-") {
      not_read(open.back().shown, open.back().line, file.named);
      return;
    }
    result.known.refused.emplace(file.name, strerror(file.error));
    result.failed = true;
  }

  // Expands the sources in turn, the innermost first.
  void run() {
    while (!open.empty()) {
      Source& source = open.back();
      Directive directive;
      size_t line_end;
      bool found;
      while (!(found = next_directive(source, &directive, &line_end)) && !source.ended) refill(source);
      if (found)
        take_directive(source, directive, line_end);
      else
        finish();
    }
  }
};

}  // namespace

bool expander_is_own_output(const std::string& key) {
  for (const char* name : own_outputs)
    if (key == name) return true;
  return false;
}

std::string expander_file_key(const std::string& name) {
  if (name.find("//") == std::string::npos && name.find("./") == std::string::npos) return name;
  std::string key;
  for (char c : name)
    if (!(c == '/' && !key.empty() && key.back() == '/')) key += c;
  for (size_t at; (at = key.find("/./")) != std::string::npos;) key.erase(at, 2);
  while (key.compare(0, 2, "./") == 0) key.erase(0, 2);
  return key;
}

ExpanderResult expander_run(std::string_view text, const std::vector<std::string>& dirs,
                            ExpanderOutput output, size_t read_size) {
  Expander expander{dirs, output, std::max<size_t>(read_size, 1), {{}, {}, {}, false}, {}, {}, {}, 0, false, {}};
  Source program;
  program.memory = text;
  program.shown = "command line";
  expander.open.push_back(std::move(program));
  expander.map_record(1, "command line");
  expander.run();
  // The engine runs with the limit wendle was given.
  if (expander.limit_raised) setrlimit(RLIMIT_NOFILE, &expander.limit_given);
  return std::move(expander.result);
}
