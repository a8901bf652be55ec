// The memo of programs the engine has accepted. wendle waits for its
// engine only to place the engine's messages at the user's files after a
// failed run; a program that this very engine has parsed before, with the
// same options, locale and loader settings, cannot fail to parse, so the
// engine takes wendle's place instead. Each program is an empty file named
// by its key, so that a look-up is one stat.
#pragma once

#include <cstddef>
#include <string>

#include "support/hash128.h"
#include "support/support.h"

// A larger program always waits: the wait is then a small part of its call.
constexpr size_t memo_largest_program = size_t{1} << 20;

// The memo is kept in parts, the first byte of a key choosing its part, so
// that a write looks at one small directory only. When a part is full its
// oldest entries (by modification time) go: 256 parts of 39 hold at most
// 9,984 programs, and their directories about 1 MiB.
constexpr unsigned memo_parts = 256;
constexpr size_t memo_part_entries = 39;

// What a run's key covers, as the engine is started on the program.
struct MemoCall {
  const std::string* program;  // the expanded program's bytes
  std::string engine;          // the engine's file, as looked up
  // The engine's arguments: its name, "-f", the program's name, the
  // options, then "--" and the operands when there are any.
  char* const* argv;
  char* const* envp;  // the engine's environment
};

// False when WENDLE_MEMO is "off"; any other value, or none, is on.
bool memo_enabled();

// $XDG_CACHE_HOME/wendle, or $HOME/.cache/wendle when XDG_CACHE_HOME is
// unset, empty or not absolute; "" when HOME is not absolute either.
std::string memo_dir();

// Reads an unnamed file's bytes from its start; false for a named file,
// one larger than memo_largest_program, or a failed read.
bool memo_read_program(const TempFile* file, std::string* bytes);

// The key: the program's bytes; the engine's file (its path, device,
// inode, size, modification and change times); its name and option words,
// a -v assignment by its name alone and -F without its value; and the
// settings the engine or its C library read while parsing (LANG, every
// LC_*, LOCPATH, POSIXLY_CORRECT, LD_PRELOAD, LD_LIBRARY_PATH). Operands
// and the program's descriptor number stay out. False when the engine's
// file cannot be looked at or argv is not laid out so.
bool memo_key(const MemoCall& call, Hash128* key);

// True when the memo in dir holds key and dir is fit to be trusted: a
// directory (not a symbolic link) of the effective user's, that neither
// its group nor others may write to, on a local file system. An entry not
// used for an hour gets its time renewed, so that programs in use stay.
bool memo_holds(const std::string& dir, const Hash128& key);

// Adds key to the memo in dir, making dir (mode 0700), and its parent when
// that is missing, only in a directory the effective user owns; removes
// the oldest entries of its part beyond memo_part_entries. Any failure
// leaves it undone, silently.
void memo_add(const std::string& dir, const Hash128& key);

// The waiting path's side, for one run of the program.
enum class MemoAnswer { unused, unknown, known };

// Whether the memo knows the run of program (the expanded program, an
// unnamed file) on the engine with argv and envp; *key is set unless the
// memo is unused for it: WENDLE_MEMO=off, no place for it, a named file, a
// program that is too large.
MemoAnswer memo_look_up(const TempFile* program, const std::string& engine, char* const* argv,
                        char* const* envp, Hash128* key);

// The run of key's program has ended: with status 0, or by SIGPIPE (but
// for one written to a standard error nobody reads, which may have cut a
// parse error short), the engine accepted it and it is recorded; after a
// failure, it is kept for memo_program_parses.
void memo_run_ended(const Hash128& key, int status, int signal_number);

// The parse check after the failed run has found that the program parses.
void memo_program_parses();
