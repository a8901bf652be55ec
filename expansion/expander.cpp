#include "expansion/expander.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Reads all of fd, described by info, into *text; false with errno set on
// a read error. A regular file read short of what was asked has ended.
bool read_all(int fd, const struct stat& info, std::string* text) {
  bool regular = S_ISREG(info.st_mode);
  if (regular && info.st_size > 0) text->reserve(static_cast<size_t>(info.st_size) + 1);
  char piece[65536];
  for (;;) {
    // Straight into the text where it has room, else through the piece.
    size_t room = text->capacity() - text->size();
    ssize_t got;
    size_t asked;
    if (room >= sizeof piece || (regular && room > 0)) {
      size_t had = text->size();
      text->resize(text->capacity());
      asked = room;
      got = read(fd, text->data() + had, room);
      text->resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    } else {
      asked = sizeof piece;
      got = read(fd, piece, sizeof piece);
      if (got > 0) text->append(piece, static_cast<size_t>(got));
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0 || (regular && static_cast<size_t>(got) < asked)) return true;
  }
}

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

struct Expander {
  const std::vector<std::string>& dirs;
  ExpanderOutput output;
  ExpanderResult result;
  std::unordered_map<std::string, std::string> processed;  // key -> who included it first
  long out = 0;  // lines written so far
  int depth = 0;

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
      int opened = open_file(path, info);
      if (opened < 0) {
        // No regular file that cannot be opened is found; anything else
        // is, and says why when it is read.
        struct stat seen;
        if (stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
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

  // Reads and expands the file a directive on line of shown names.
  void include(const std::string& shown, long line, const Directive& directive) {
    const std::string& name = directive.name;
    char kind;
    int fd;
    struct stat info;
    std::string resolved = resolve(name, &kind, &fd, &info);
    if (!resolved.empty() && expander_is_own_output(expander_file_key(resolved))) {
      if (fd >= 0) close(fd);
      problem(shown, line, "cannot include " + name + ": it is the expansion's own output");
      return;
    }
    if (resolved.empty()) {
      // A quote the directive does not take may have cut the name short.
      not_read(shown, line, name, name[0] == '\'' ? directive.rest : "");
      return;
    }
    std::string key = expander_file_key(resolved);
    auto found = processed.find(key);
    if (found != processed.end()) {
      if (fd >= 0) close(fd);
      say('S', {name + " included in " + shown + " already included in " + found->second});
      return;
    }
    std::string text;
    if (kind == 'i') {
      if (expansion_stdin_closed || fstat(0, &info) != 0 || !read_all(0, info, &text)) {
        // Told at the directive, as a name that was not read.
        say('O', {shown, std::to_string(line), resolved, "i"});
        say('P', {});
        not_read(shown, line, name);
        return;
      }
    } else {
      if (fd < 0) fd = open_file(resolved, &info);
      if (fd < 0) {
        int error_number = errno;
        if (error_number != ENOENT && error_number != ENOTDIR && error_number != ENAMETOOLONG &&
            kind == 'u')
          result.known.refused.emplace(resolved, strerror(error_number));
        not_read(shown, line, name);
        return;
      }
      bool directory = S_ISDIR(info.st_mode);
      bool read_well = !directory && read_all(fd, info, &text);
      int error_number = errno;
      close(fd);
      if (!read_well) {
        result.known.refused.emplace(resolved, directory ? "d" : strerror(error_number));
        say('R', {shown, std::to_string(line), resolved});
        result.failed = true;
        return;
      }
    }
    processed.emplace(key, shown);
    say('O', {shown, std::to_string(line), resolved, std::string(1, kind)});
    ++depth;
    expand(text, resolved == "-" ? "standard input" : resolved);
    --depth;
    say('P', {});
  }

  void not_read(const std::string& shown, long line, const std::string& name,
                const std::string& written = "") {
    say('N', {shown, std::to_string(line), name, std::to_string(depth + 1)});
    if (!written.empty()) result.events.back().fields.push_back(written);
    result.failed = true;
  }

  // Copies text, the contents of the file messages call shown, replacing
  // its directives; a last line without a newline gets one.
  void expand(const std::string& text, const std::string& shown) {
    long line = 0;
    long from = 1;  // the first line of the run being copied
    map_record(from, shown);
    const char* data = text.data();
    size_t size = text.size();
    size_t copied = 0;  // the bytes before this are written
    for (size_t at = 0; at < size;) {
      const char* newline = static_cast<const char*>(memchr(data + at, '\n', size - at));
      size_t end = newline ? static_cast<size_t>(newline - data) : size;
      size_t next = newline ? end + 1 : size;
      ++line;
      // Most lines cannot be directives; they are copied with the rest.
      size_t first = at;
      while (first < end && is_blank(data[first])) ++first;
      Directive directive;
      if (first == end || data[first] != '@' ||
          !parse_directive(std::string_view(data + at, end - at), &directive)) {
        at = next;
        continue;
      }
      put(data + copied, at - copied);
      copied = next;
      // The run of copied lines ends before the directive, whose line is
      // not copied.
      out += line - from;
      if (!directive.after.empty())
        problem(shown, line, "text after the included name: " + directive.after);
      if (directive.name.empty())
        problem(shown, line, "the file name is empty");
      else
        include(shown, line, directive);
      from = line + 1;
      map_record(from, shown);
      at = next;
    }
    put(data + copied, size - copied);
    // A directive on the last line is not copied, so it needs none.
    if (copied < size && data[size - 1] != '\n') put("\n", 1);
    out += line - from + 1;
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

ExpanderResult expander_run(const std::string& text, const std::vector<std::string>& dirs,
                            ExpanderOutput output) {
  Expander expander{dirs, output, {{}, {}, {}, false}, {}, 0, 0};
  expander.expand(text, "command line");
  return std::move(expander.result);
}
