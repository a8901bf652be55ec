#include "expansion/search_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The names of the entries of dir that are directories (or links to one)
// and of those that are no regular files either (pipes, devices, sockets),
// "." and ".." left out. Returns false when dir exists but cannot be read;
// a missing directory, or a name that is no directory, has no entries.
bool list_entries(int base_fd, const std::string& dir, std::vector<std::string>* subdirs,
                  std::vector<std::string>* specials) {
  int fd = openat(base_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (!stream) {
    int error_number = errno;
    if (fd >= 0) close(fd);
    return error_number == ENOENT || error_number == ENOTDIR;
  }
  while (struct dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    // A link counts as what it leads to: reading through it reads that.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat info;
      if (fstatat(dirfd(stream), name, &info, 0) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR) subdirs->push_back(name);
    else if (type != DT_REG) specials->push_back(name);
  }
  closedir(stream);
  return true;
}

// Calls of function for place, giving names in groups of a few kilobytes:
// a statement per name, or one text that grows by joining, costs some
// engines time that grows with the square of the count.
std::string name_groups(const char* function, const std::string& place,
                        const std::vector<std::string>& names) {
  const size_t group = 2000;
  std::string out, text = "/";
  for (size_t n = 0; n < names.size(); ++n) {
    text += names[n] + "/";
    if (text.size() >= group || n + 1 == names.size()) {
      out += std::string("\t") + function + "(" + place + ", " + search_dirs_literal(text) + ")\n";
      text = "/";
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> search_dirs_split(const std::string& awkpath) {
  std::string path = awkpath;
  for (char& c : path) {
    if (c == '\\') c = '/';
    if (c == ':') c = ';';
  }
  // Give a drive letter its colon back: a letter standing alone at the start
  // or after a ";" and followed by a ";". The ";" after the letter is used
  // up, so it cannot start the next such letter.
  std::string fixed;
  size_t from = 0;
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ';') {
    fixed = path.substr(0, 1) + ":";
    from = 2;
  }
  for (size_t at = from; at + 2 < path.size(); ++at) {
    if (path[at] == ';' && is_letter(path[at + 1]) && path[at + 2] == ';') {
      fixed += path.substr(from, at + 2 - from) + ":";
      from = at + 3;
      at = from - 1;
    }
  }
  path = fixed + path.substr(from);

  std::vector<std::string> dirs;
  if (path.empty()) return dirs;
  for (size_t start = 0;;) {
    size_t end = path.find(';', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    dirs.push_back(dir.empty() ? "." : dir);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dirs;
}

std::string search_dirs_literal(const std::string& text) {
  // mawk refuses a string constant of 8 KB or more as written, so a long
  // text becomes several constants that AWK joins.
  const size_t piece = 4000;
  std::string out = "\"";
  size_t written = 0;
  for (unsigned char c : text) {
    if (written >= piece) {
      out += "\" \"";
      written = 0;
    }
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      written += 1;
    } else {
      // Always three digits, so that a digit after the escape stays a digit.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      written += 4;
    }
  }
  return out + "\"";
}

std::string search_dirs_prologue(const std::vector<std::string>& dirs, int base_fd) {
  std::string joined;
  for (size_t i = 0; i < dirs.size(); ++i) joined += (i ? ";" : "") + dirs[i];
  std::string out = "BEGIN {\n\tsearch_path = " + search_dirs_literal(joined) + "\n";
  // A directory named twice is listed once, under its first place.
  std::set<std::string> seen;
  for (size_t i = 1; i <= dirs.size(); ++i) {
    if (!seen.insert(dirs[i - 1]).second) continue;
    std::string place = std::to_string(i);
    std::vector<std::string> subdirs, specials;
    if (!list_entries(base_fd, dirs[i - 1], &subdirs, &specials)) {
      out += "\tunlisted[" + place + "] = 1\n";
      continue;
    }
    out += name_groups("add_subdirs", place, subdirs) + name_groups("add_specials", place, specials);
  }
  return out + "}\n";
}
