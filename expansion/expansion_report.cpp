#include "expansion/expansion_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "expansion/edit_distance.h"
#include "expansion/search_dirs.h"
#include "support/file_read.h"

bool expansion_stdin_closed = false;

namespace {

std::string unescape(const std::string& text) {
  if (text.find('\\') == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 's' ? '\037' : next;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

enum class Found { missing, directory, unreadable, readable };

struct Probe {
  Found found;
  int error_number;
};

// What the expansion met at path, asked without reading more than one
// byte of a regular file and without opening anything else. open_files is
// how many files the expansion held open when it tried: near the limit,
// a file that opens now failed for want of a descriptor.
Probe probe(int base_fd, const std::string& path, long open_files) {
  struct stat info;
  if (fstatat(base_fd, path.c_str(), &info, 0) != 0) {
    // No file can have a name too long to be looked up.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {Found::missing, errno};
    return {Found::unreadable, errno};
  }
  if (S_ISDIR(info.st_mode)) return {Found::directory, EISDIR};
  if (S_ISREG(info.st_mode)) {
    int fd = openat(base_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {Found::unreadable, errno};
    char byte;
    ssize_t got = pread(fd, &byte, 1, 0);
    int error_number = errno;
    close(fd);
    if (got < 0) return {Found::unreadable, error_number};
  } else if (S_ISSOCK(info.st_mode)) {
    return {Found::unreadable, ENXIO};
  } else if (faccessat(base_fd, path.c_str(), R_OK, AT_EACCESS) != 0) {
    return {Found::unreadable, errno};
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(open_files) + 16 >= limit.rlim_cur)
    return {Found::unreadable, EMFILE};
  return {Found::readable, 0};
}

bool same_file(int base_fd, const std::string& a, const std::string& b) {
  struct stat first, second;
  return fstatat(base_fd, a.c_str(), &first, 0) == 0 && fstatat(base_fd, b.c_str(), &second, 0) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// An AWKPATH value that gives the directories of awkpath and then dir, or
// "" when none can: a single letter or a separator in the wrong place
// changes how the value is read.
std::string awkpath_adding(const char* awkpath, const std::vector<std::string>& dirs,
                           const std::string& dir) {
  std::vector<std::string> wanted = dirs;
  wanted.push_back(dir);
  std::vector<std::string> spellings = {dir};
  if (dir[0] != '/' && dir.compare(0, 2, "./") != 0) spellings.push_back("./" + dir);
  for (const std::string& spelling : spellings) {
    std::string value = dirs.empty() ? spelling : std::string(awkpath) + ":" + spelling;
    std::vector<std::string> read = search_dirs_split(value);
    read.back() = read.back() == spelling ? dir : read.back();
    if (read == wanted) return value;
  }
  return "";
}

// text as one word that a POSIX shell reads back as it is: bare when it
// holds nothing a shell treats specially (a "~" would be expanded in an
// assignment), else in single quotes. A comma is quoted too, so that the
// word cannot run into the message's own punctuation.
std::string shell_word(const std::string& text) {
  static const char plain[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:+=@%-";
  if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// name as a directive in a file reads it back, quoted as the command
// line's program files are (and when it holds a comma, as shell_word); ""
// when no directive can carry it.
std::string directive_word(const std::string& name) {
  bool quoted = name.find_first_of(" \t,") != std::string::npos ||
                (!name.empty() && (name.back() == ';' || name[0] == '#'));
  if (name.find('\n') != std::string::npos || (!name.empty() && name.back() == '\r') ||
      (quoted && name.find('"') != std::string::npos) || (!name.empty() && name[0] == '"'))
    return "";
  return quoted ? "\"" + name + "\"" : name;
}

// The ./NAME step for a directive in file: as the shell needs it on the
// command line, where it is a program file's name, as a directive needs it
// in a file; "" when it cannot be written.
std::string dot_slash_word(const std::string& file, const std::string& name) {
  return file == "command line" ? shell_word("./" + name) : directive_word("./" + name);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An entry read with a drive letter ("a:b", "a:"), which only the drive
// rule gives: every other ":" separates.
bool is_drive_entry(const std::string& dir) { return dir.size() >= 2 && is_letter(dir[0]) && dir[1] == ':'; }

// An AWKPATH value read as exactly the directories wanted, a one-letter
// one written "./x" so that it is no drive letter (the last needs none:
// no separator follows it); "" when none is.
std::string awkpath_naming(const std::vector<std::string>& wanted) {
  std::string value;
  std::vector<std::string> spellings;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& dir = wanted[i];
    bool drive_like = dir.size() == 1 && is_letter(dir[0]) && i + 1 < wanted.size();
    spellings.push_back(drive_like ? "./" + dir : dir);
    value += (i ? ":" : "") + spellings.back();
  }
  return !wanted.empty() && search_dirs_split(value) == spellings ? value : "";
}

std::string quoted_dirs(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) out += (i ? ", \"" : "\"") + dirs[i] + "\"";
  return out;
}

// Whether dir names a directory: true when it does, or when the system
// cannot tell; else *what says what it is.
bool names_directory(int base_fd, const std::string& dir, std::string* what) {
  struct stat info;
  if (fstatat(base_fd, dir.c_str(), &info, 0) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    *what = "not a directory";
    return false;
  }
  if (errno != ENOENT && errno != ENOTDIR) return true;
  *what = "no such directory";
  return false;
}

// The directories as read, each that names none told so.
std::string listed_dirs(int base_fd, const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string what;
    out += (i ? ", \"" : "\"") + dirs[i] + "\"";
    if (!names_directory(base_fd, dirs[i], &what)) out += " (" + what + ")";
  }
  return out;
}

// The home directory of the user named, or of the user with uid when
// name is empty, as the password file gives it; "" when it has none. The
// file is read itself: a statically linked program cannot load the
// system's name services.
std::string passwd_home(const std::string& name, uid_t uid) {
  std::string text;
  if (!file_read_all("/etc/passwd", &text)) return "";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    for (size_t from = at;;) {
      size_t colon = text.find(':', from);
      if (colon == std::string::npos || colon > end) colon = end;
      fields.push_back(text.substr(from, colon - from));
      if (colon == end) break;
      from = colon + 1;
    }
    at = end + 1;
    if (fields.size() < 7) continue;
    bool wanted = name.empty() ? fields[2] == std::to_string(uid) : fields[0] == name;
    if (wanted) return fields[5];
  }
  return "";
}

// dir with a leading "~" or "~user" replaced as a shell replaces it in an
// assignment: by HOME (the user's home when HOME is unset or empty), or by
// that user's home; "" when there is none.
std::string tilde_expanded(const std::string& dir) {
  size_t slash = dir.find('/');
  std::string user = dir.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const char* value = getenv("HOME");
  std::string home = user.empty() && value && *value ? value : passwd_home(user, getuid());
  if (home.empty()) return "";
  return slash == std::string::npos ? home : home + dir.substr(slash);
}

std::string refusal(const std::string& name, const std::string& reason) {
  if (reason == "d") return "cannot include " + name + ": it is a directory";
  return "cannot read " + name + ": " + reason;
}

struct Renderer {
  const ExpansionKnown& known;
  const std::vector<std::string>& dirs;
  const char* awkpath;
  int base_fd;
  ExpansionReport report{"", false, false, -1};
  std::string unset_hint_name;  // the first bare name without a hint of its own
  std::string unset_hint_word;  // the ./NAME step of the first such name in the current directory
  bool searched_missing = false;

  void line(const std::string& text) { report.text += text + "\n"; }

  bool cwd_listed() const {
    for (const std::string& dir : dirs)
      if (same_file(base_fd, dir, ".")) return true;
    return false;
  }

  // The step that finds a bare name that was not found, if one would. Its
  // values are written as they are to be pasted. True when a line says
  // where the name is.
  bool hint(const std::string& file, const std::string& name) {
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : file.substr(0, slash);
      bool listed = false;
      for (const std::string& searched : dirs) listed = listed || same_file(base_fd, searched, dir);
      if (!listed && !same_file(base_fd, dir, ".") &&
          probe(base_fd, join(dir, name), 0).found == Found::readable) {
        std::string value = awkpath_adding(awkpath, dirs, dir);
        if (!value.empty()) {
          line("wendle: " + name + " is beside " + file + "; run with AWKPATH=" + shell_word(value) +
               " to find it there");
          return true;
        }
      }
    }
    bool in_cwd = probe(base_fd, join(".", name), 0).found == Found::readable;
    std::string word = in_cwd ? dot_slash_word(file, name) : "";
    if (dirs.empty()) {
      // One line for them all at the end: the ./NAME step for the first
      // name that it finds, else what AWKPATH must do for the first name.
      if (unset_hint_name.empty()) unset_hint_name = name;
      if (unset_hint_word.empty() && !word.empty()) unset_hint_word = word;
      return false;
    }
    if (!cwd_listed() && in_cwd) {
      std::string value = awkpath_adding(awkpath, dirs, ".");
      std::string steps = word.empty() ? "" : "write " + word;
      if (!value.empty()) steps += (steps.empty() ? "" : ", or ") + ("run with AWKPATH=" + shell_word(value));
      if (!steps.empty()) {
        line("wendle: " + name + " is in the current directory, which AWKPATH does not list; " + steps);
        return true;
      }
    }
    return false;
  }

  // The files of the search directories that the name may have meant,
  // nearest first: the name with ".awk" added, then each whose name is
  // within two edits of it (one for a name of five bytes or fewer). Each
  // is one that the search finds by its own name, and comes with that name
  // as it is to be written. A search directory that is none may be where
  // the name is meant to be: the listing of the directories tells that,
  // and no file elsewhere is named.
  void near_hint(const std::string& file, const std::string& name) {
    for (const std::string& dir : dirs) {
      std::string what;
      if (!names_directory(base_fd, dir, &what)) return;
    }
    struct Near {
      size_t distance;  // 0 for the name with ".awk" added
      size_t place;     // the search directory's place
      std::string entry;
      std::string path;
    };
    const size_t most = name.size() <= 5 ? 1 : 2;
    std::vector<Near> near;
    std::set<std::string> seen_dirs, seen_entries;
    for (size_t place = 0; place < dirs.size(); ++place) {
      const std::string& dir = dirs[place];
      if (!seen_dirs.insert(dir).second) continue;
      for (const std::string& entry : dir_entries(dir)) {
        if (entry == name || entry.find('\n') != std::string::npos || seen_entries.count(entry)) continue;
        size_t distance = entry == name + ".awk" ? 0 : most + 1;
        size_t apart = entry.size() > name.size() ? entry.size() - name.size() : name.size() - entry.size();
        if (distance != 0 && apart <= most) distance = edit_distance(name, entry);
        if (distance > most) continue;
        std::string path = join(dir, entry);
        if (probe(base_fd, path, 0).found != Found::readable) continue;
        seen_entries.insert(entry);
        near.push_back({distance, place, entry, path});
      }
    }
    std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) {
      return std::tie(a.distance, a.place, a.entry) < std::tie(b.distance, b.place, b.entry);
    });
    size_t named = 0;
    for (const Near& candidate : near) {
      std::string word = file == "command line" ? shell_word(candidate.entry) : directive_word(candidate.entry);
      if (word.empty()) continue;
      line("wendle: did you mean " + candidate.path + "? write " + word);
      if (++named == 3) break;
    }
  }

  // The names of the entries of dir, "." and ".." left out; none when it
  // cannot be read.
  std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    int fd = openat(base_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
    if (!stream) {
      if (fd >= 0) close(fd);
      return names;
    }
    while (struct dirent* entry = readdir(stream))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(stream);
    return names;
  }

  // A name that begins with "'" was quoted in a way a directive does not
  // take: said, with the directive quoted as it takes it, made from the
  // text the directive holds after its first word. True when said.
  bool quote_hint(const std::string& written) {
    if (written.empty() || written[0] != '\'') return false;
    size_t close = written.find('\'', 1);
    std::string inner = written.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close == std::string::npos) inner.erase(inner.find_last_not_of(" \t") + 1);
    std::string directive = inner.empty() || inner.find('"') != std::string::npos
                                ? ""
                                : "; write @include \"" + inner + "\"";
    line("wendle: a directive quotes with double quotes only" + directive);
    return true;
  }

  // An entry read with a drive letter that names no directory here was
  // most likely meant as two: said, with a value that names them.
  void drive_hint() {
    std::vector<std::string> drives, meant;
    for (const std::string& dir : dirs) {
      struct stat info;
      if (!is_drive_entry(dir) || (fstatat(base_fd, dir.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode))) {
        meant.push_back(dir);
        continue;
      }
      drives.push_back(dir);
      meant.push_back(dir.substr(0, 1));
      meant.push_back(dir.size() > 2 ? dir.substr(2) : ".");
    }
    if (drives.empty()) return;
    std::string value = awkpath_naming(meant);
    line("wendle: a letter before \":\" in AWKPATH is read as a drive letter (" + quoted_dirs(drives) +
         "); for the directories " + quoted_dirs(meant) +
         (value.empty() ? "" : ", run with AWKPATH=" + shell_word(value)));
  }

  // An entry that begins with "~" and names no directory was left as
  // written where the shell expands it only outside quotes: said, with a
  // value that names the directory in full, which holds in a crontab or a
  // service's settings too.
  void tilde_hint() {
    std::vector<std::string> tildes, meant;
    bool expanded = true;
    for (const std::string& dir : dirs) {
      std::string what;
      if (dir[0] != '~' || names_directory(base_fd, dir, &what)) {
        meant.push_back(dir);
        continue;
      }
      tildes.push_back(dir);
      meant.push_back(tilde_expanded(dir));
      expanded = expanded && !meant.back().empty();
    }
    if (tildes.empty()) return;
    std::string value = expanded ? awkpath_naming(meant) : "";
    line("wendle: the shell expands \"~\" only outside quotes, and AWKPATH holds it unexpanded (" +
         quoted_dirs(tildes) + "); give the directory in full" +
         (value.empty() ? "" : ": run with AWKPATH=" + shell_word(value)));
  }

  void not_read(const std::string& file, const std::string& number, const std::string& name,
                long open_files, const std::string& written) {
    report.failed = true;
    std::string where = "wendle:" + file + ":" + number + ": ";
    if (name == "-" || name == "/dev/stdin") {
      line(where + "cannot read the standard input" +
           (expansion_stdin_closed ? ": " + std::string(strerror(EBADF)) : ""));
      return;
    }
    if (name.find('/') != std::string::npos) {
      auto it = known.refused.find(name);
      if (it != known.refused.end()) {
        line(where + refusal(name, it->second));
        return;
      }
      Probe found = probe(base_fd, name, open_files);
      if (found.found == Found::missing) line(where + "cannot find " + name);
      else if (found.found == Found::directory) line(where + refusal(name, "d"));
      else if (found.found == Found::unreadable) line(where + refusal(name, strerror(found.error_number)));
      else line(where + "cannot read " + name);
      return;
    }
    searched_missing = searched_missing || !dirs.empty();
    // The first candidate that is a directory; "." and ".." are one in
    // every directory, which says nothing.
    std::string directory;
    bool dot_name = name == "." || name == "..";
    for (const std::string& dir : dirs) {
      std::string candidate = join(dir, name);
      Probe found = probe(base_fd, candidate, open_files);
      if (found.found == Found::directory && directory.empty() && !dot_name) directory = candidate;
      if (found.found == Found::missing || found.found == Found::directory) continue;
      line(where + (found.found == Found::unreadable ? refusal(candidate, strerror(found.error_number))
                                                     : "cannot read " + candidate));
      return;
    }
    line(where + "cannot find " + name + (directory.empty() ? "" : ": " + directory + " is a directory"));
    if (dot_name || quote_hint(written)) return;
    if (!hint(file, name) && directory.empty()) near_hint(file, name);
  }

  void render(const std::vector<ExpansionEvent>& events) {
    // The files being read, innermost last, each with the directive that
    // opened it; an engine's line belongs to the innermost.
    std::vector<const ExpansionEvent*> reading;
    std::set<std::string> reported;  // "FILE:LINE" of directives reported at their opening
    bool silenced = false;           // the innermost file's engine lines are told already
    for (const ExpansionEvent& event : events) {
      const std::vector<std::string>& f = event.fields;
      switch (event.type) {
        case 'S':
          if (!f.empty()) line(f[0]);
          break;
        case 'N':
          if (f.size() >= 4 && !reported.count(f[0] + ":" + f[1]))
            not_read(f[0], f[1], f[2], strtol(f[3].c_str(), nullptr, 10), f.size() >= 5 ? f[4] : "");
          break;
        case 'R':
          if (f.size() >= 3) {
            auto it = known.refused.find(f[2]);
            line("wendle:" + f[0] + ":" + f[1] + ": " +
                 refusal(f[2], it == known.refused.end() ? "d" : it->second));
            report.failed = true;
          }
          break;
        case 'O': {
          if (f.size() < 4) break;
          reading.push_back(&event);
          silenced = false;
          if (f[3] == "i" && expansion_stdin_closed) {
            line("wendle:" + f[0] + ":" + f[1] + ": cannot read the standard input: " + strerror(EBADF));
            reported.insert(f[0] + ":" + f[1]);
            report.failed = true;
            silenced = true;
            break;
          }
          auto it = known.refused.find(f[2]);
          if (it != known.refused.end()) {
            line("wendle:" + f[0] + ":" + f[1] + ": " + refusal(f[2], it->second));
            reported.insert(f[0] + ":" + f[1]);
            report.failed = true;
            silenced = true;
          }
          break;
        }
        case 'P':
          if (!reading.empty()) reading.pop_back();
          silenced = false;
          break;
        case 'E':
          report.ended = true;
          if (f.size() >= 1 && !f[0].empty() && f[0].find_first_not_of("0123456789") == std::string::npos)
            report.lines = strtol(f[0].c_str(), nullptr, 10);
          break;
        case 0: {
          const std::string& text = f[0];
          // A line that goes on the message above: a place in the
          // expansion program or its context, nothing of the user's.
          if (text.empty() || text[0] == ' ' || text[0] == '\t') break;
          if (reading.empty()) {
            line(text);
            break;
          }
          const std::vector<std::string>& open = reading.back()->fields;
          if (!silenced) {
            line("wendle:" + open[0] + ":" + open[1] + ": cannot read " + open[2] + ": " + text);
            reported.insert(open[0] + ":" + open[1]);
          }
          silenced = true;
          report.failed = true;
          break;
        }
      }
    }
    const std::string unset = "wendle: with AWKPATH unset or empty, only names holding a \"/\" are found; ";
    if (!unset_hint_word.empty())
      line(unset + "write " + unset_hint_word + " for a file in the current directory");
    else if (!unset_hint_name.empty())
      line(unset + "AWKPATH must list the directory that holds " + unset_hint_name);
    if (searched_missing) {
      line("wendle: AWKPATH was read as the directories " + listed_dirs(base_fd, dirs));
      drive_hint();
      tilde_hint();
    }
  }
};

}  // namespace

std::vector<ExpansionEvent> expansion_events(const std::string& text) {
  std::vector<ExpansionEvent> events;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < 2 || line[0] != '\036') {
      events.push_back({0, {line}});
      continue;
    }
    ExpansionEvent event{line[1], {}};
    for (size_t from = line.find('\037', 2); from != std::string::npos;) {
      size_t next = line.find('\037', from + 1);
      event.fields.push_back(unescape(line.substr(from + 1, next == std::string::npos ? std::string::npos : next - from - 1)));
      from = next;
    }
    events.push_back(event);
  }
  return events;
}

bool expansion_learn(const std::vector<ExpansionEvent>& events, int base_fd, ExpansionKnown* known,
                     bool* can_rerun) {
  bool learned = false;
  *can_rerun = true;
  auto refuse = [&](const std::string& name, const std::string& reason) {
    if (known->refused.emplace(name, reason).second) learned = true;
  };
  std::vector<const ExpansionEvent*> reading;  // O and Q events whose file may be at fault
  const ExpansionEvent* last = nullptr;        // the last O or Q
  for (const ExpansionEvent& event : events) {
    const std::vector<std::string>& f = event.fields;
    if ((event.type == 'O' && f.size() >= 4) || (event.type == 'Q' && !f.empty())) {
      const std::string& name = event.type == 'O' ? f[2] : f[0];
      char kind = event.type == 'O' ? f[3][0] : 'u';
      last = &event;
      if (event.type == 'O') reading.push_back(&event);
      if (kind == 'i' || kind == 's') {
        known->consumed.insert(name);
        *can_rerun = false;
      }
      if (kind != 'u') continue;
      struct stat info;
      if (fstatat(base_fd, name.c_str(), &info, 0) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        refuse(name, "d");
      } else if (!S_ISREG(info.st_mode) && event.type == 'O') {
        known->consumed.insert(name);
        *can_rerun = false;
      }
    } else if (event.type != 0) {
      // The search is over (a result) or the file is done with (P).
      if (event.type == 'P' && !reading.empty()) reading.pop_back();
      last = reading.empty() ? nullptr : reading.back();
    } else if (event.type == 0 && last && !f[0].empty() && f[0][0] != ' ' && f[0][0] != '\t') {
      // The engine failed on the file it was reading: say why, if the
      // file system can, else in the engine's words.
      const std::string& name = last->type == 'O' ? last->fields[2] : last->fields[0];
      if (known->refused.count(name)) continue;
      Probe found = probe(base_fd, name, 0);
      if (found.found == Found::directory) refuse(name, "d");
      else if (found.found == Found::unreadable) refuse(name, strerror(found.error_number));
      else refuse(name, f[0]);
    }
  }
  return learned;
}

std::string expansion_known_prologue(const ExpansionKnown& known) {
  if (known.refused.empty() && known.consumed.empty()) return "";
  std::string out = "BEGIN {\n";
  for (const auto& [name, reason] : known.refused)
    out += "\trefused[" + search_dirs_literal(name) + "] = " + search_dirs_literal(reason == "d" ? "d" : "x") + "\n";
  for (const std::string& name : known.consumed) out += "\tconsumed[" + search_dirs_literal(name) + "] = 1\n";
  return out + "}\n";
}

ExpansionReport expansion_render(const std::vector<ExpansionEvent>& events,
                                 const ExpansionKnown& known, const std::vector<std::string>& dirs,
                                 const char* awkpath, int base_fd) {
  Renderer renderer{known, dirs, awkpath ? awkpath : "", base_fd, {"", false, false, -1}, "", "", false};
  renderer.render(events);
  return renderer.report;
}
