#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/descriptor.h"
#include "support/support.h"

namespace {

// The files that exist right now, for removal from a signal handler. At most
// five live at once (program text, expanded program, line map, then the
// script, the response file or the parse check's stopper);
// every change happens with the ending signals blocked, so the handler never
// sees a half-made one.
TempFile* live_files[8];

void live_add(TempFile* file) {
  for (TempFile*& slot : live_files) {
    if (!slot) {
      slot = file;
      return;
    }
  }
  fatal_error(0, "Too many temporary files");
}

void live_remove(TempFile* file) {
  for (TempFile*& slot : live_files)
    if (slot == file) slot = nullptr;
}

}  // namespace

SignalBlock::SignalBlock() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number : ENDING_SIGNALS) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &saved);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

char* temp_template() {
  const char* dir = getenv("TMPDIR");
  std::string name = (dir && *dir) ? dir : "/tmp";
  name += "/wendleXXXXXX";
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

TempFile* temp_open(TempFile* file, const char* name_template) {
  SignalBlock block;
  file->stream = nullptr;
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
  if (fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error_number = errno;
    close(fd);
    if (moved < 0) fatal_error(error_number, "Opening %s", file->name);
    fd = moved;
  }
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
    fatal_error(errno ? errno : EIO, "Writing %s", file->name);
}

void temp_finish(TempFile* file) {
  if (!file || !file->stream) return;
  FILE* stream = file->stream;
  file->stream = nullptr;
  errno = 0;
  int error_number = 0;
  if (fflush(stream) != 0 || ferror(stream)) error_number = errno ? errno : EIO;
  if (fclose(stream) != 0 && error_number == 0) error_number = errno ? errno : EIO;
  if (error_number != 0) fatal_error(error_number, "Writing %s", file->name);
}

int temp_discard(TempFile* file) {
  if (temp_close(file) < 0) return -1;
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
  for (TempFile* file : live_files)
    if (file && file->name) unlink(file->name);
}
