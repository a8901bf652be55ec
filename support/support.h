// Fatal errors, allocation that cannot fail, and temporary files.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Set by the driver before anything can fail; prefixes every fatal message.
extern const char* program_name;

// Writes "<program_name>: <message>[: <reason>]" and ends the process with
// status 1, running the exit handlers. An error number of 0 adds no reason.
[[noreturn]] void fatal_error(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// fatal_error ending with status in place of 1.
[[noreturn]] void fatal_error_status(int status, int error_number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "Memory exhausted" (fatal_error): an allocation has failed.
[[noreturn]] void alloc_exhausted();
// Makes every failed C++ allocation (operator new) end the process as
// alloc_or_die does, not by an exception nothing catches.
void alloc_handle_failed_new();

void* alloc_or_die(size_t size);
void* realloc_or_die(void* block, size_t size);
char* strdup_or_die(const char* text);

// A temporary file: its open stream and its owned name, either may be none.
// An unnamed file (see temp_create) has no name in any directory: it lives
// as long as its descriptor, and name is "/dev/fd/N", the name a child that
// inherits descriptor N opens it by.
struct TempFile {
  FILE* stream;
  char* name;
  bool unnamed;  // name is "/dev/fd/N" for descriptor fd
  int fd;        // an unnamed file's own descriptor, open until discarded
};

// The directory temporary files go in, as the user set it: TMPDIR, or /tmp
// when it is unset or empty.
std::string temp_dir_setting();

// "" when files may be made in dir for another program to open by name;
// else the one line that refuses it, without wendle's name: "TMPDIR DIR is
// writable by others and not sticky; set TMPDIR to a directory of your
// own". In such a directory anyone may rename or replace a file of
// another's before it is opened. Only the permission for others counts: a
// group that may write is taken for the user's own. A directory that
// cannot be looked at is let pass; making a file there then says why.
std::string temp_dir_refusal(const std::string& dir);

// A fresh template for temp_open: "$TMPDIR/wendleXXXXXX" (TMPDIR unset or
// empty means /tmp; a relative one is taken from the current directory, so
// the name is absolute). The caller owns the returned text.
char* temp_template();

// Creates the file exclusively from the template (owner-only, close-on-exec)
// and opens it for writing; fatal "Opening <name>" when that fails.
TempFile* temp_open(TempFile* file, const char* name_template);

// True when temporary files for children go by name, as temp_open makes
// them: WENDLE_HANDOFF=files asks for it, and it is the way on a system
// without unnamed files or without /dev/fd. Decided once, at the first
// temp_create.
bool temp_named_handoff();

// True when a child that inherits descriptor fd opens that very file by
// the name DIR/N (the hand-off's DIR is /dev/fd): known at once where DIR
// is the Linux link to /proc/self/fd, else found by opening the name.
bool temp_fd_name_works(int fd, const char* dir);

// A temporary file that a child is handed: unnamed where the system allows
// it (a memory file, else an unlinked file in TMPDIR), so that no way out
// leaves it behind; else as temp_open makes it in TMPDIR. label names the
// memory file for anyone who looks at the descriptors of a process.
TempFile* temp_create(TempFile* file, const char* label);

// The descriptor a child can be given for the file: an unnamed file's own,
// or that of the open stream; -1 when there is neither.
int temp_descriptor(const TempFile* file);

// The name of a temporary file in messages: its path, or for an unnamed
// file "temporary file", since no name of it can be opened by the user.
const char* temp_shown_name(const TempFile* file);

// temp_open for a file that messages must not name: returns 0, or the
// error number with nothing made, the caller reporting it.
int temp_try_open(TempFile* file, const char* name_template);

// Forgets the file without deleting it: it was renamed to a file of the
// user's.
void temp_release(TempFile* file);

// Writes size bytes to the open file; a failed write is fatal, "Writing
// <name>" with the reason of that very write.
void temp_write(TempFile* file, const char* data, size_t size);

// Closes the stream, keeping the name (and an unnamed file's descriptor).
// -1 when given none, else 0.
int temp_close(TempFile* file);

// Like temp_close, but a failed write or close is fatal: "Writing <name>".
void temp_finish(TempFile* file);

// Closes and deletes the file and forgets its name. -1 when given none.
int temp_discard(TempFile* file);

// Sets what runs once, just before the first temporary file with a name is
// made: the driver's signal handlers, which remove it should a signal end
// wendle. Files with no name need none.
void temp_before_named(void (*prepare)());

// Deletes every temporary file that still exists, using only
// async-signal-safe calls; for the signal handler and the exit handler.
void temp_remove_all();

// The catchable signals that end a process by default: every one from 1 to
// SIGRTMAX but those the C library keeps for itself, SIGXFSZ included.
// wendle catches each one it was not started with ignored, to end its child
// and remove its files before it ends by the same signal. The list is made
// at the first call, which the driver makes before any handler can run.
const std::vector<int>& ending_signals();
// The same signals as a set.
const sigset_t& ending_signal_set();

// Ends the process by signal_number at its default action, unblocked, as
// the caller's caller would have seen it end; async-signal-safe.
[[noreturn]] void signal_end_by(int signal_number);

// Blocks the signals that end wendle while a critical section runs, so the
// handler never sees a half-made change; the destructor restores the mask.
struct SignalBlock {
  SignalBlock();
  // Blocks the signals of set instead.
  explicit SignalBlock(const sigset_t& set);
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  sigset_t saved;
};
