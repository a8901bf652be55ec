#include "launch/response_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool response_needs_quotes(std::string_view item) {
  // A bare line beginning with a quote would be read back as a quoted item.
  // One search per trigger: find_first_of searches the triggers anew for
  // every byte of the item, which made it the writer's main cost.
  return item.find(' ') != std::string_view::npos || item.find('\t') != std::string_view::npos ||
         item.find('\n') != std::string_view::npos || (!item.empty() && item.front() == '"');
}

void response_append_backslashes(std::string* out, size_t count) {
  out->append(count, '\\');
}

}  // namespace

void response_append_item(std::string* out, std::string_view item) {
  if (!response_needs_quotes(item)) {
    out->append(item);
    out->push_back('\n');
    return;
  }
  out->push_back('"');
  // Backslashes are copied as they come; a run that stands before a quote,
  // or before the closing quote, is written twice so it cannot escape it.
  size_t run = 0;
  for (char c : item) {
    if (c == '\\') {
      ++run;
      out->push_back(c);
      continue;
    }
    if (c == '"') {
      response_append_backslashes(out, run);
      out->push_back('\\');
    }
    run = 0;
    out->push_back(c);
  }
  response_append_backslashes(out, run);
  out->append("\"\n");
}

bool response_parse(std::string_view text, std::vector<std::string>* items,
                    std::string* error) {
  size_t at = 0;
  long line = 1;
  auto fail = [&](long where, const char* reason) {
    *error = std::to_string(where) + ": " + reason;
    return false;
  };
  // At most one item per line: room for all of them at once, since growing
  // by doubling would touch about as much memory again. Never less than
  // double, so that many small files still grow the list geometrically.
  size_t lines = 1;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1))
    ++lines;
  if (items->capacity() - items->size() < lines)
    items->reserve(std::max(items->size() + lines, 2 * items->capacity()));
  while (at < text.size()) {
    if (text[at] != '"') {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view bare = text.substr(at, end - at);
      if (bare.find('\0') != std::string_view::npos)
        return fail(line, "NUL byte in an argument");
      items->emplace_back(bare);
      at = end + 1;
      ++line;
      continue;
    }
    std::string item;
    long first_line = line;
    ++at;
    bool closed = false;
    while (at < text.size()) {
      char c = text[at];
      if (c == '\\') {
        size_t run_end = text.find_first_not_of('\\', at);
        if (run_end == std::string_view::npos) run_end = text.size();
        size_t run = run_end - at;
        at = run_end;
        if (at < text.size() && text[at] == '"') {
          // 2n backslashes end the item, 2n+1 make the quote literal.
          response_append_backslashes(&item, run / 2);
          ++at;
          if (run % 2 == 0) {
            closed = true;
            break;
          }
          item.push_back('"');
        } else {
          response_append_backslashes(&item, run);
        }
        continue;
      }
      ++at;
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\0') return fail(line, "NUL byte in an argument");
      if (c == '\n') ++line;
      item.push_back(c);
    }
    if (!closed) return fail(first_line, "missing closing double quote");
    if (at < text.size()) {
      if (text[at] != '\n') return fail(line, "text after the closing double quote");
      ++at;
    }
    ++line;
    items->push_back(std::move(item));
  }
  return true;
}

int response_read_file(const char* name, std::vector<std::string>* items,
                       std::string* error) {
  int descriptor = open(name, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  // Room for the whole of a regular file at once, and for the read that
  // finds its end: growing by steps would copy the text again each time.
  struct stat info;
  size_t expected = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)
                        ? static_cast<size_t>(info.st_size) + 4096
                        : 0;
  std::string text(expected, '\0');
  size_t used = 0;
  for (;;) {
    if (text.size() - used < 4096) text.resize(text.size() * 2 + 65536);
    ssize_t got = read(descriptor, text.data() + used, text.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(descriptor);
      errno = saved;
      return 0;
    }
    used += static_cast<size_t>(got);
  }
  text.resize(used);
  close(descriptor);
  std::string where;
  if (!response_parse(text, items, &where)) {
    *error = std::string(name) + ":" + where;
    return -1;
  }
  return 1;
}

bool response_expand(int argc, char** argv, std::vector<std::string>* out,
                     std::string* error) {
  for (int index = 0; index < argc; ++index) {
    const char* argument = argv[index];
    if (index > 0 && argument[0] == '@') {
      // The items go straight into out: a file that cannot be read adds
      // none, and a malformed one ends the expansion.
      int read = response_read_file(argument + 1, out, error);
      if (read < 0) return false;
      if (read > 0) continue;
    }
    out->push_back(argument);
  }
  return true;
}
