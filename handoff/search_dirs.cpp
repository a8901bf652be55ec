#include "handoff/search_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Appends one "subdirs[key, name] = 1" line per subdirectory of dir, or an
// "unlisted" line when dir exists but cannot be read. A missing directory,
// or a name that is no directory, has no entries to find.
void list_subdirs(std::string* out, int base_fd, const std::string& dir, size_t key) {
  std::string prefix = "\tsubdirs[" + std::to_string(key) + ", ";
  int fd = openat(base_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (!stream) {
    int error_number = errno;
    if (fd >= 0) close(fd);
    if (error_number != ENOENT && error_number != ENOTDIR)
      *out += "\tunlisted[" + std::to_string(key) + "] = 1\n";
    return;
  }
  while (struct dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool directory = entry->d_type == DT_DIR;
    // A link counts as what it leads to: reading through it reads that.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info;
      directory = fstatat(dirfd(stream), name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    if (directory) *out += prefix + search_dirs_literal(name) + "] = 1\n";
  }
  closedir(stream);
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
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      // Always three digits, so that a digit after the escape stays a digit.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out + "\"";
}

std::string search_dirs_prologue(const std::vector<std::string>& dirs, int base_fd,
                                 const std::string& opened_list) {
  std::string out = "BEGIN {\n\tndirs = " + std::to_string(dirs.size()) + "\n";
  out += "\topened_list = " + search_dirs_literal(opened_list) + "\n";
  // A directory named twice is listed once.
  std::map<std::string, size_t> first;
  for (size_t i = 1; i <= dirs.size(); ++i) {
    const std::string& dir = dirs[i - 1];
    auto [place, fresh] = first.emplace(dir, i);
    std::string index = std::to_string(i);
    out += "\tpathlist[" + index + "] = " + search_dirs_literal(dir) + "\n";
    out += "\tdirkey[" + index + "] = " + std::to_string(place->second) + "\n";
    if (fresh) list_subdirs(&out, base_fd, dir, i);
  }
  return out + "}\n";
}
