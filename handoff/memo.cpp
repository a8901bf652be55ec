#include "handoff/memo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(WENDLE_HAVE_STATFS_TYPE)
#include <sys/vfs.h>
#elif defined(WENDLE_HAVE_MNT_LOCAL)
#include <sys/param.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// An entry older than this is renewed when it is used.
const time_t renew_after_seconds = 3600;

void put_number(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// Each field goes with its length, so that no two lists of fields run
// together into the same bytes.
void put_field(std::string* out, const char* data, size_t size) {
  put_number(out, size);
  out->append(data, size);
}

void put_field(std::string* out, const std::string& text) { put_field(out, text.data(), text.size()); }

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The settings that decide how the engine, or the C library under it,
// reads the program text: the locale, and what the loader adds.
bool parse_setting(const char* entry) {
  if (starts_with(entry, "LC_")) return strchr(entry, '=') != nullptr;
  for (const char* name : {"LANG", "LOCPATH", "POSIXLY_CORRECT", "LD_PRELOAD", "LD_LIBRARY_PATH"}) {
    size_t length = strlen(name);
    if (strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

// An option word as far as it can change a parse: a -v assignment by its
// name (a name can clash with a function's), -F without its separator.
std::string option_part(const char* word) {
  if (starts_with(word, "-v")) {
    const char* equals = strchr(word, '=');
    return equals ? std::string(word, static_cast<size_t>(equals - word) + 1) : word;
  }
  if (starts_with(word, "-F")) return "-F";
  return word;
}

bool fit_to_trust(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

#if defined(WENDLE_HAVE_STATFS_TYPE)
// File systems over a network, or in a process of their own: a mount that
// hangs must not hang every call.
bool remote_type(uint64_t type) {
  static const uint64_t remote[] = {
      0x6969,      // NFS
      0x517b,      // SMB
      0xff534d42,  // CIFS
      0xfe534d42,  // SMB2
      0x73757245,  // Coda
      0x5346414f,  // AFS
      0x6b414653,  // kAFS
      0x01021997,  // 9P
      0x00c36400,  // Ceph
      0x564c,      // NCP
      0x65735546,  // FUSE
      0x0bd00bd0,  // Lustre
      0x47504653,  // GPFS
      0x7461636f,  // OCFS2
      0x01161970,  // GFS2
      0x20030528,  // OrangeFS
  };
  return std::find(std::begin(remote), std::end(remote), type) != std::end(remote);
}

bool local_fd(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && !remote_type(static_cast<uint64_t>(info.f_type));
}

bool local_path(const std::string& path) {
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && !remote_type(static_cast<uint64_t>(info.f_type));
}
#elif defined(WENDLE_HAVE_MNT_LOCAL)
bool local_fd(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && (info.f_flags & MNT_LOCAL);
}

bool local_path(const std::string& path) {
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && (info.f_flags & MNT_LOCAL);
}
#else
// No portable way to tell: taken for local.
bool local_fd(int) { return true; }
bool local_path(const std::string&) { return true; }
#endif

std::string part_name(const Hash128& key) {
  unsigned char bytes[16];
  hash128_bytes(key, bytes);
  static const char digits[] = "0123456789abcdef";
  unsigned part = bytes[0] % memo_parts;
  return {digits[part >> 4 & 15], digits[part & 15]};
}

// path without its last name (and the slashes before it); "/" for a name
// in the root.
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  path.resize(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

// Makes dir with mode 0700 in a parent that the effective user owns, the
// parent too (levels more) when it is missing: never a directory of one
// user's in another's, as root under sudo with the user's HOME would.
bool make_owned(const std::string& dir, int levels) {
  std::string parent = parent_of(dir);
  if (parent.empty() || parent == dir) return false;
  struct stat info;
  if (stat(parent.c_str(), &info) != 0) {
    if (errno != ENOENT || levels == 0 || !make_owned(parent, levels - 1)) return false;
    if (stat(parent.c_str(), &info) != 0) return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The memo's directory, open, once it is fit to be trusted; made when it
// is missing. -1 otherwise.
int open_memo(const std::string& dir) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(dir.c_str(), flags);
  if (fd < 0 && errno == ENOENT && make_owned(dir, 1)) fd = open(dir.c_str(), flags);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !fit_to_trust(info) || !local_fd(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Aged {
  struct timespec time;
  std::string name;
};

bool older(const Aged& one, const Aged& other) {
  if (one.time.tv_sec != other.time.tv_sec) return one.time.tv_sec < other.time.tv_sec;
  if (one.time.tv_nsec != other.time.tv_nsec) return one.time.tv_nsec < other.time.tv_nsec;
  return one.name < other.name;
}

// Removes the oldest entries of the part beyond memo_part_entries, never
// kept, the one just made. Calls that prune at once may each remove some;
// whichever looks last leaves the part within its bound.
void prune(int part, const std::string& kept) {
  int listing_fd = openat(part, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (!listing) {
    close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(listing);
  if (names.size() <= memo_part_entries) return;
  size_t excess = names.size() - memo_part_entries;
  std::vector<Aged> aged;
  for (const std::string& name : names) {
    if (name == kept) continue;
    struct stat info;
    if (fstatat(part, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      aged.push_back({info.st_mtim, name});
    else if (errno == ENOENT && excess > 0)
      --excess;  // gone already
  }
  std::sort(aged.begin(), aged.end(), older);
  for (size_t i = 0; i < aged.size() && excess > 0; ++i)
    if (unlinkat(part, aged[i].name.c_str(), 0) == 0 || errno == ENOENT) --excess;
}

// A SIGPIPE may come from writing a parse error to a standard error that
// nobody reads any more; the run then says nothing of the program.
bool standard_error_broken() {
  struct pollfd error = {2, POLLOUT, 0};
  return poll(&error, 1, 0) == 1 && (error.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// The key of the failed run, for the parse check that follows it.
Hash128 pending_key;
bool pending = false;

}  // namespace

bool memo_enabled() {
  const char* setting = getenv("WENDLE_MEMO");
  return !setting || strcmp(setting, "off") != 0;
}

std::string memo_dir() {
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/wendle";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/wendle";
  return "";
}

bool memo_read_program(const TempFile* file, std::string* bytes) {
  if (!file || !file->unnamed || file->fd < 0) return false;
  struct stat info;
  if (fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) > memo_largest_program)
    return false;
  bytes->resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t read_now = pread(file->fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
    if (read_now < 0 && errno == EINTR) continue;
    if (read_now <= 0) return false;
    got += static_cast<size_t>(read_now);
  }
  return true;
}

bool memo_key(const MemoCall& call, Hash128* key) {
  char* const* argv = call.argv;
  if (!argv || !argv[0] || !argv[1] || strcmp(argv[1], "-f") != 0 || !argv[2]) return false;
  struct stat engine;
  if (stat(call.engine.c_str(), &engine) != 0) return false;

  std::string text = "wendle memo 1";
  text.push_back('\0');
  put_field(&text, call.engine);
  for (uint64_t number :
       {static_cast<uint64_t>(engine.st_dev), static_cast<uint64_t>(engine.st_ino),
        static_cast<uint64_t>(engine.st_size), static_cast<uint64_t>(engine.st_mtim.tv_sec),
        static_cast<uint64_t>(engine.st_mtim.tv_nsec), static_cast<uint64_t>(engine.st_ctim.tv_sec),
        static_cast<uint64_t>(engine.st_ctim.tv_nsec)})
    put_number(&text, number);
  put_field(&text, argv[0], strlen(argv[0]));

  // The options, after "-f" and the program's name, up to the operands.
  std::vector<std::string> words;
  for (char* const* word = argv + 3; *word && strcmp(*word, "--") != 0; ++word)
    words.push_back(option_part(*word));
  put_number(&text, words.size());
  for (const std::string& word : words) put_field(&text, word);

  // In an order of their own: the same settings in another order are the
  // same settings.
  std::vector<std::string> settings;
  for (char* const* entry = call.envp; entry && *entry; ++entry)
    if (parse_setting(*entry)) settings.push_back(*entry);
  std::sort(settings.begin(), settings.end());
  put_number(&text, settings.size());
  for (const std::string& setting : settings) put_field(&text, setting);

  put_field(&text, *call.program);
  *key = hash128_of(text.data(), text.size());
  return true;
}

bool memo_holds(const std::string& dir, const Hash128& key) {
  if (dir.empty()) return false;
  // The entry first: a program not in the memo costs one look.
  std::string entry = dir + "/" + part_name(key) + "/" + hash128_hex(key);
  struct stat info;
  if (lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  struct stat dir_info;
  if (lstat(dir.c_str(), &dir_info) != 0 || !fit_to_trust(dir_info) || !local_path(dir)) return false;
  time_t now = time(nullptr);
  if (now - info.st_mtime > renew_after_seconds)
    utimensat(AT_FDCWD, entry.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return true;
}

void memo_add(const std::string& dir, const Hash128& key) {
  if (dir.empty()) return;
  int top = open_memo(dir);
  if (top < 0) return;
  std::string part_dir = part_name(key);
  int part = -1;
  if (mkdirat(top, part_dir.c_str(), 0700) == 0 || errno == EEXIST)
    part = openat(top, part_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(top);
  if (part < 0) return;
  // An empty file is whole the moment it exists: no call ever sees half an
  // entry.
  std::string name = hash128_hex(key);
  int entry = openat(part, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (entry >= 0) {
    close(entry);
    prune(part, name);
  } else if (errno == EEXIST) {
    utimensat(part, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
  close(part);
}

MemoAnswer memo_look_up(const TempFile* program, const std::string& engine, char* const* argv,
                        char* const* envp, Hash128* key) {
  pending = false;
  if (!memo_enabled() || temp_named_handoff()) return MemoAnswer::unused;
  std::string dir = memo_dir();
  if (dir.empty() || !program || !program->unnamed || !argv || !argv[1] || !argv[2] ||
      strcmp(argv[2], program->name) != 0)
    return MemoAnswer::unused;
  std::string bytes;
  if (!memo_read_program(program, &bytes)) return MemoAnswer::unused;
  MemoCall call = {&bytes, engine, argv, envp};
  if (!memo_key(call, key)) return MemoAnswer::unused;
  return memo_holds(dir, *key) ? MemoAnswer::known : MemoAnswer::unknown;
}

void memo_run_ended(const Hash128& key, int status, int signal_number) {
  pending = false;
  if ((signal_number == 0 && status == 0) || (signal_number == SIGPIPE && !standard_error_broken())) {
    memo_add(memo_dir(), key);
  } else if (signal_number == 0 && status > 0) {
    pending_key = key;
    pending = true;
  }
}

void memo_program_parses() {
  if (!pending) return;
  pending = false;
  memo_add(memo_dir(), pending_key);
}
