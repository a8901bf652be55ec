#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef WENDLE_HAVE_MEMFD_CREATE
#include <sys/mman.h>
#endif
#ifdef WENDLE_HAVE_PROC_SUPER_MAGIC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/descriptor.h"
#include "support/support.h"

namespace {

// The named files that exist right now, for removal from a signal handler:
// the program text, expanded program and line map, then the script, the
// response file, the parse check's stopper and its files (one per run of
// lines, see parse_check.cpp), or the two new copies that WENDLE_EXPANDED
// asks for. Every change happens with the ending signals blocked, so the
// handler never sees a half-made one. Unnamed files need no removal.
// Only the slots below live_end are ever filled, so that a call with few
// files never walks the rest.
TempFile* live_files[512];
size_t live_end = 0;

void live_add(TempFile* file) {
  for (size_t at = 0; at < live_end; ++at) {
    if (!live_files[at]) {
      live_files[at] = file;
      return;
    }
  }
  if (live_end == sizeof live_files / sizeof live_files[0]) fatal_error(0, "Too many temporary files");
  live_files[live_end] = file;
  ++live_end;
}

void live_remove(TempFile* file) {
  for (size_t at = 0; at < live_end; ++at)
    if (live_files[at] == file) live_files[at] = nullptr;
  while (live_end > 0 && !live_files[live_end - 1]) --live_end;
}

void (*before_named)() = nullptr;

void named_file_coming() {
  if (void (*prepare)() = before_named) {
    before_named = nullptr;
    prepare();
  }
}

enum class Handoff { undecided, unnamed, named };
Handoff handoff = Handoff::undecided;

// A file with no name, open for reading and writing, close-on-exec: a
// memory file, else one in TMPDIR that is never linked or is unlinked at
// once. -1 when the system offers none of them.
int unnamed_file(const char* label) {
  int fd = -1;
#ifdef WENDLE_HAVE_MEMFD_CREATE
  fd = memfd_create(label, MFD_CLOEXEC);
  if (fd >= 0) return descriptor_above_standard(fd);
#else
  (void)label;
#endif
  char* name = temp_template();
  std::string dir(name, strlen(name) - strlen("/wendleXXXXXX"));
#ifdef WENDLE_HAVE_O_TMPFILE
  fd = open(dir.empty() ? "/" : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    // Unlinked before an ending signal could leave it behind.
    SignalBlock block;
    fd = descriptor_mkstemp(name);
    if (fd >= 0) unlink(name);
  }
  free(name);
  return descriptor_above_standard(fd);
}

#if defined(WENDLE_HAVE_PROC_SUPER_MAGIC)
// Whether dir is the link to /proc/self/fd that Linux systems make, with
// /proc the process file system and this process (so its children too) in
// it: then dir/N opens the very file of descriptor N. Two cheap looks,
// where opening the name costs a process file system entry made afresh.
bool is_proc_fd_link(const char* dir) {
  static const char proc_fd[] = "/proc/self/fd";
  char target[sizeof proc_fd];
  ssize_t length = readlink(dir, target, sizeof target);
  if (length != static_cast<ssize_t>(sizeof proc_fd - 1) || memcmp(target, proc_fd, sizeof proc_fd - 1) != 0)
    return false;
  struct statfs info;
  return statfs("/proc/self", &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}
#endif

}  // namespace

bool temp_fd_name_works(int fd, const char* dir) {
#if defined(WENDLE_HAVE_PROC_SUPER_MAGIC)
  if (is_proc_fd_link(dir)) return true;
#endif
  // Anything else is tried: opening the name must give the very file (not,
  // say, an empty /dev/fd directory's entry).
  std::string path = std::string(dir) + "/" + std::to_string(fd);
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  struct stat mine, opened;
  bool same = fstat(fd, &mine) == 0 && fstat(probe, &opened) == 0 && mine.st_dev == opened.st_dev &&
              mine.st_ino == opened.st_ino;
  close(probe);
  return same;
}

namespace {

// Decides the hand-off, trying an unnamed file made for label; returns it
// when the unnamed hand-off is chosen, so that the first file serves as
// its own probe, else -1.
int decide_handoff(const char* label) {
  const char* asked = getenv("WENDLE_HANDOFF");
  bool dev_fd = true;
#ifndef WENDLE_HAVE_DEV_FD
  dev_fd = false;  // a build for systems without it
#endif
  if ((asked && strcmp(asked, "files") == 0) || !dev_fd) {
    handoff = Handoff::named;
    return -1;
  }
  int fd = unnamed_file(label);
  handoff = fd >= 0 && temp_fd_name_works(fd, "/dev/fd") ? Handoff::unnamed : Handoff::named;
  if (handoff == Handoff::unnamed) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

bool temp_named_handoff() {
  if (handoff == Handoff::undecided) {
    int fd = decide_handoff("wendle");
    if (fd >= 0) close(fd);
  }
  return handoff == Handoff::named;
}

TempFile* temp_create(TempFile* file, const char* label) {
  int probed = handoff == Handoff::undecided ? decide_handoff(label) : -1;
  if (!temp_named_handoff()) {
    int fd = probed >= 0 ? probed : unnamed_file(label);
    if (fd >= 0) {
      int for_stream = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      FILE* stream = for_stream < 0 ? nullptr : fdopen(for_stream, "w");
      if (stream) {
        file->stream = stream;
        file->name = strdup_or_die(("/dev/fd/" + std::to_string(fd)).c_str());
        file->unnamed = true;
        file->fd = fd;
        return file;
      }
      if (for_stream >= 0) close(for_stream);
      close(fd);
    }
    // None to be had now (out of descriptors or memory): a named one says why.
  }
  // A child opens the file by its name: nobody else may swap it first.
  std::string refusal = temp_dir_refusal(temp_dir_setting());
  if (!refusal.empty()) fatal_error(0, "%s", refusal.c_str());
  char* name = temp_template();
  temp_open(file, name);
  free(name);
  return file;
}

int temp_descriptor(const TempFile* file) {
  if (file->unnamed) return file->fd;
  return file->stream ? fileno(file->stream) : -1;
}

const char* temp_shown_name(const TempFile* file) {
  return file->unnamed ? "temporary file" : file->name;
}

void signal_end_by(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // a signal that ends no process by default
}

const std::vector<int>& ending_signals() {
  // Never destroyed: the exit handlers and the signal handler read it to
  // the very end.
  static const std::vector<int>* signals = [] {
    auto* list_made = new std::vector<int>;
    std::vector<int>& list = *list_made;
#ifdef SIGRTMAX
    const int last = SIGRTMAX;
#else
    const int last = NSIG - 1;
#endif
    for (int signal_number = 1; signal_number <= last; ++signal_number) {
      switch (signal_number) {
        case SIGKILL: case SIGSTOP:                              // cannot be caught
        case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:  // ignored by default
        case SIGTSTP: case SIGTTIN: case SIGTTOU:                // stop by default
#ifdef SIGINFO
        case SIGINFO:
#endif
          continue;
      }
      // The C library's own (between the standard and the real-time ones)
      // cannot be looked at; the standard ones and those from SIGRTMIN on,
      // which are the program's by definition, need no look.
      bool looked_at = signal_number > 31;
#ifdef SIGRTMIN
      looked_at = looked_at && signal_number < SIGRTMIN;
#endif
      struct sigaction current;
      if (looked_at && sigaction(signal_number, nullptr, &current) != 0) continue;
      list.push_back(signal_number);
    }
    return list_made;
  }();
  return *signals;
}

const sigset_t& ending_signal_set() {
  static const sigset_t* set = [] {
    auto* made = new sigset_t;
    sigemptyset(made);
    for (int signal_number : ending_signals()) sigaddset(made, signal_number);
    return made;
  }();
  return *set;
}

SignalBlock::SignalBlock() { sigprocmask(SIG_BLOCK, &ending_signal_set(), &saved); }

SignalBlock::SignalBlock(const sigset_t& set) { sigprocmask(SIG_BLOCK, &set, &saved); }

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

std::string temp_dir_setting() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string temp_dir_refusal(const std::string& dir) {
  struct stat info;
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  if (!(info.st_mode & S_IWOTH) || (info.st_mode & S_ISVTX)) return "";
  return "TMPDIR " + dir + " is writable by others and not sticky; set TMPDIR to a directory of your own";
}

char* temp_template() {
  std::string name = temp_dir_setting() + "/wendleXXXXXX";
  // The name goes to the interpreter as an argument: relative, it could
  // read as an option ("-x/wendle...").
  if (name[0] != '/') {
    std::string cwd(256, '\0');
    while (!getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE) fatal_error(errno, "Opening %s", name.c_str());
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(strlen(cwd.c_str()));
    name = cwd + (cwd == "/" ? "" : "/") + name;
  }
  return strdup_or_die(name.c_str());
}

void temp_before_named(void (*prepare)()) { before_named = prepare; }

TempFile* temp_open(TempFile* file, const char* name_template) {
  named_file_coming();
  SignalBlock block;
  file->stream = nullptr;
  file->unnamed = false;
  file->fd = -1;
  file->name = strdup_or_die(name_template);
  int fd = descriptor_mkstemp(file->name);
  if (fd < 0) {
    int error_number = errno;
    // Nothing was created, so there is nothing for the exit handler to delete.
    free(file->name);
    file->name = nullptr;
    fatal_error(error_number, "Opening %s", name_template);
  }
  live_add(file);
  // A standard descriptor closed at start must stay free: a temporary file
  // there would pass for standard output once the expansion restores it,
  // and swallow the program's output.
  fd = descriptor_above_standard(fd);
  if (fd < 0) fatal_error(errno, "Opening %s", file->name);
  file->stream = fdopen(fd, "w");
  if (!file->stream) {
    int error_number = errno;
    close(fd);
    fatal_error(error_number, "Opening %s", file->name);
  }
  return file;
}

int temp_close(TempFile* file) {
  if (!file) return -1;
  if (file->stream) fclose(file->stream);
  file->stream = nullptr;
  return 0;
}

void temp_write(TempFile* file, const char* data, size_t size) {
  if (size == 0) return;
  errno = 0;
  if (fwrite(data, 1, size, file->stream) != size)
    fatal_error(errno ? errno : EIO, "Writing %s", temp_shown_name(file));
}

void temp_finish(TempFile* file) {
  if (!file || !file->stream) return;
  FILE* stream = file->stream;
  file->stream = nullptr;
  errno = 0;
  int error_number = 0;
  if (fflush(stream) != 0 || ferror(stream)) error_number = errno ? errno : EIO;
  if (fclose(stream) != 0 && error_number == 0) error_number = errno ? errno : EIO;
  if (error_number != 0) fatal_error(error_number, "Writing %s", temp_shown_name(file));
}

int temp_discard(TempFile* file) {
  if (temp_close(file) < 0) return -1;
  if (file->unnamed) {
    close(file->fd);
    file->unnamed = false;
    file->fd = -1;
    free(file->name);
    file->name = nullptr;
  }
  if (file->name) {
    SignalBlock block;
    unlink(file->name);
    live_remove(file);
    free(file->name);
    file->name = nullptr;
  }
  return 0;
}

void temp_remove_all() {
  for (size_t at = 0; at < live_end; ++at)
    if (TempFile* file = live_files[at]; file && file->name) unlink(file->name);
}

int temp_try_open(TempFile* file, const char* name_template) {
  named_file_coming();
  SignalBlock block;
  *file = {};
  file->fd = -1;
  file->name = strdup_or_die(name_template);
  int fd = descriptor_mkstemp(file->name);
  int error_number = errno;
  if (fd >= 0 && fd <= 2) {
    fd = descriptor_above_standard(fd);
    error_number = errno;
    if (fd < 0) unlink(file->name);
  }
  FILE* stream = fd < 0 ? nullptr : fdopen(fd, "w");
  if (fd >= 0 && !stream) {
    error_number = errno;
    close(fd);
    unlink(file->name);
  }
  if (!stream) {
    free(file->name);
    file->name = nullptr;
    return error_number ? error_number : EIO;
  }
  file->stream = stream;
  live_add(file);
  return 0;
}

void temp_release(TempFile* file) {
  SignalBlock block;
  temp_close(file);
  live_remove(file);
  free(file->name);
  file->name = nullptr;
}
