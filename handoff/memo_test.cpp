/*
 * Checks the memo through its public functions, on real files in scratch directories. The key
 * tests compute a key, change one thing about the call or the engine's file, and compare it with a
 * second key. The store tests add made-up keys with memo_add and look for them both through
 * memo_holds and straight on the disk, where entry_path works out the entry's place for itself.
 * Other tests set the environment variables that choose or switch off the memo, and read a program
 * back from a temporary file. Tests that give a directory to another user need root and are
 * skipped otherwise.
 */
#include "handoff/memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

// A call as direct_run makes it, from words that live as long as it does.
struct CallWords {
  std::string program = "BEGIN { print 1 }\n";
  std::string engine;
  // The cases below edit these words by index, so their order matters. memo_key wants "-f" at 1,
  // leaves out the name at 2, and stops at "--": of the options it hashes "-vx=" and "-F".
  Words argv = {"awk", "-f", "/dev/fd/5", "-vx=1", "-F:", "--", "data.txt"};
  // Of these, LANG (1) and LC_CTYPE (3) go into the key; the cases reach both by index, and swap
  // them to show that memo_key sorts its settings.
  Words envp = {"HOME=/home/u", "LANG=C.UTF-8", "PATH=/usr/bin", "LC_CTYPE=C"};
};

// The pointer arrays borrow the strings in words and end in a null, which is how memo_key finds
// their end. The const_cast is harmless because memo_key only reads through them. On failure the
// test is marked failed but goes on with a zero key.
Hash128 key_of(const CallWords& words) {
  std::vector<char*> argv, envp;
  for (const std::string& word : words.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : words.envp) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  MemoCall call = {&words.program, words.engine, argv.data(), envp.data()};
  Hash128 key = {0, 0};
  EXPECT_TRUE(memo_key(call, &key));
  return key;
}

class MemoKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // memo_key calls stat on the engine, so the file has to exist before a key is asked for.
    base.engine = scratch / "engine";
    file_write(base.engine, "#!/bin/sh\n");
    file_write(scratch / "other-engine", "#!/bin/sh\n");
  }
  ScratchDir scratch;
  CallWords base;
};

// Everything that can change whether the engine accepts the program
// changes the key; -v and -F values, operands, the program's descriptor
// and the rest of the environment do not, so that a loop over -v values
// finds its program remembered.
TEST_F(MemoKeyTest, CoversWhatCanChangeAParseAndNothingElse) {
  // The flag changes says whether the key must differ once change has edited the words, or the
  // files in the directory it is given.
  struct Case {
    const char* label;
    bool changes;
    std::function<void(CallWords*, const ScratchDir&)> change;
  };
  const std::vector<Case> cases = {
      {"a byte of the program", true, [](CallWords* c, const ScratchDir&) { c->program[15] = '2'; }},
      {"another engine file", true,
       [](CallWords* c, const ScratchDir& dir) { c->engine = dir / "other-engine"; }},
      {"the engine under another name", true,
       [](CallWords* c, const ScratchDir& dir) {
         // stat follows the link to the same inode, size and times, so the path alone makes this
         // key differ.
         ASSERT_EQ(symlink(c->engine.c_str(), (dir / "awk").c_str()), 0);
         c->engine = dir / "awk";
       }},
      {"the engine's modification time", true,
       [](CallWords* c, const ScratchDir&) {
         // The second element is the modification time. 1000 seconds after the epoch cannot be the
         // time of a file written just now.
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, c->engine.c_str(), times, 0), 0);
       }},
      {"the engine's change time", true,
       [](CallWords* c, const ScratchDir&) {
         // The change time follows the clock: set it once more, a moment on.
         struct stat before, after;
         ASSERT_EQ(stat(c->engine.c_str(), &before), 0);
         // A chmod moves the change time but neither size nor modification time, and the mode is
         // not in the key. Two changes within one step of the clock can get equal times, so it
         // repeats until the time has moved; a failed call leaves the lambda, so the loop cannot
         // spin on an error.
         do {
           ASSERT_EQ(chmod(c->engine.c_str(), 0700), 0);
           ASSERT_EQ(chmod(c->engine.c_str(), 0644), 0);
           ASSERT_EQ(stat(c->engine.c_str(), &after), 0);
         } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                  after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
       }},
      {"the engine's size", true, [](CallWords* c, const ScratchDir&) { file_write(c->engine, "#!/bin/sh\n\n"); }},
      {"the engine's program name", true, [](CallWords* c, const ScratchDir&) { c->argv[0] = "mawk"; }},
      {"another -v name", true, [](CallWords* c, const ScratchDir&) { c->argv[3] = "-vy=1"; }},
      {"another option word", true,
       [](CallWords* c, const ScratchDir&) { c->argv.insert(c->argv.begin() + 5, "-Wposix"); }},
      {"no -F", true, [](CallWords* c, const ScratchDir&) { c->argv.erase(c->argv.begin() + 4); }},
      {"another LANG", true, [](CallWords* c, const ScratchDir&) { c->envp[1] = "LANG=C"; }},
      {"an empty LANG", true, [](CallWords* c, const ScratchDir&) { c->envp[1] = "LANG="; }},
      {"no LANG", true, [](CallWords* c, const ScratchDir&) { c->envp.erase(c->envp.begin() + 1); }},
      {"LC_ALL", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("LC_ALL=C"); }},
      {"LC_NUMERIC", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("LC_NUMERIC=de_DE"); }},
      {"LOCPATH", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("LOCPATH=/x"); }},
      {"POSIXLY_CORRECT", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("POSIXLY_CORRECT=1"); }},
      {"LD_PRELOAD", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("LD_PRELOAD=/x.so"); }},
      {"LD_LIBRARY_PATH", true, [](CallWords* c, const ScratchDir&) { c->envp.push_back("LD_LIBRARY_PATH=/x"); }},

      {"another -v value", false, [](CallWords* c, const ScratchDir&) { c->argv[3] = "-vx=2"; }},
      {"another -F value", false, [](CallWords* c, const ScratchDir&) { c->argv[4] = "-F,"; }},
      {"other operands", false,
       [](CallWords* c, const ScratchDir&) { c->argv.back() = "other.txt", c->argv.push_back("-vz=3"); }},
      {"another descriptor", false, [](CallWords* c, const ScratchDir&) { c->argv[2] = "/dev/fd/9"; }},
      {"other variables", false,
       [](CallWords* c, const ScratchDir&) {
         c->envp[0] = "HOME=/root";
         c->envp.push_back("AWKPATH=lib");
         // LCX lacks the underscore of the "LC_" prefix, so parse_setting must pass it over.
         c->envp.push_back("LCX=1");
       }},
      {"the settings in another order", false,
       [](CallWords* c, const ScratchDir&) { std::swap(c->envp[1], c->envp[3]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own directory and engine file, so a link or a changed time from one case
    // cannot reach the next.
    ScratchDir dir;
    CallWords words = base;
    words.engine = dir / "engine";
    file_write(words.engine, "#!/bin/sh\n");
    file_write(dir / "other-engine", "#!/bin/sh\n");
    Hash128 before = key_of(words);
    c.change(&words, dir);
    Hash128 after = key_of(words);
    // Tests both directions: a key that should differ and does not fails, and so does one that
    // should stay and moves.
    EXPECT_EQ(!hash128_equal(before, after), c.changes);
  }
}

// The same call is refused, accepted, then refused again, with one thing altered each time, so
// each refusal has one cause: first an engine that stat cannot find, then a word other than "-f"
// at index 1.
TEST_F(MemoKeyTest, NeedsTheEngineAndTheProgramAfterF) {
  Hash128 key;
  CallWords words = base;
  std::vector<char*> argv;
  for (std::string& word : words.argv) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  MemoCall call = {&words.program, scratch / "missing", argv.data(), envp};
  EXPECT_FALSE(memo_key(call, &key));
  call.engine = base.engine;
  EXPECT_TRUE(memo_key(call, &key));
  argv[1] = const_cast<char*>("-v");
  EXPECT_FALSE(memo_key(call, &key));
}

TEST(MemoDir, FollowsXdgCacheHomeThenHome) {
  struct Case {
    const char* cache;  // nullptr: unset
    const char* home;
    const char* dir;
  };
  const Case cases[] = {
      {"/c", "/h", "/c/wendle"},    {nullptr, "/h", "/h/.cache/wendle"},
      {"", "/h", "/h/.cache/wendle"}, {"rel", "/h", "/h/.cache/wendle"},
      {nullptr, "h", ""},           {nullptr, nullptr, ""},
      {"/c", nullptr, "/c/wendle"},
  };
  ScopedEnv cache("XDG_CACHE_HOME", ""), home("HOME", "");
  for (const Case& c : cases) {
    // A null in the table means unset, which is not the same input as the empty string, so the two
    // need different calls.
    c.cache ? setenv("XDG_CACHE_HOME", c.cache, 1) : unsetenv("XDG_CACHE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(memo_dir(), c.dir) << (c.cache ? c.cache : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(MemoSwitch, OnlyOffTurnsItOff) {
  ScopedEnv setting("WENDLE_MEMO", "off");
  EXPECT_FALSE(memo_enabled());
  for (const char* value : {"", "on", "0", "OFF", "no"}) {
    setenv("WENDLE_MEMO", value, 1);
    EXPECT_TRUE(memo_enabled()) << value;
  }
  unsetenv("WENDLE_MEMO");
  EXPECT_TRUE(memo_enabled());
}

// Builds a key that lands in a chosen part. The part must be below 256, as number starts at bit 8:
// part 9 with number 1000 gives 256000 | 9 = 256009, whose low byte is still 9, so the entry goes
// to "09".
Hash128 numbered_key(uint64_t part, uint64_t number) {
  // The part is the key's first output byte.
  return {part | (number << 8), number * 0x9e3779b97f4a7c15ULL};
}

// Works out the layout apart from part_name, so a change of layout in the memo shows up here. The
// remainder is at most 255, so two hex digits and the null fill the three bytes.
std::string entry_path(const std::string& dir, const Hash128& key) {
  char part[3];
  unsigned char bytes[16];
  hash128_bytes(key, bytes);
  snprintf(part, sizeof part, "%02x", bytes[0] % memo_parts);
  return dir + "/" + part + "/" + hash128_hex(key);
}

// Uses lstat, so a link is reported as a link. A missing path gives 0, which matches neither
// S_ISREG nor the 0700 the callers expect.
mode_t mode_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(MemoStore, MakesItsDirectoriesPrivateAndFindsWhatItAdded) {
  ScratchDir scratch;
  // The cache directory is missing too: made as well, in a parent that is
  // the user's own.
  std::string dir = scratch / "cache/wendle";
  Hash128 key = numbered_key(7, 1);
  EXPECT_FALSE(memo_holds(dir, key));
  // make_owned finds "cache" missing and makes it with its one spare level, then "wendle" inside
  // it; memo_add itself makes the part "07".
  memo_add(dir, key);
  EXPECT_TRUE(memo_holds(dir, key));
  EXPECT_FALSE(memo_holds(dir, numbered_key(7, 2)));
  EXPECT_EQ(mode_of(scratch / "cache") & 07777, 0700u);
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_EQ(mode_of(dir + "/07") & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(mode_of(entry_path(dir, key))));
  struct stat info;
  ASSERT_EQ(stat(entry_path(dir, key).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  // Added again, it stays one entry.
  memo_add(dir, key);
  EXPECT_EQ(dir_list(dir + "/07").size(), 1u);

  // Two levels missing is more than it makes.
  std::string deeper = scratch / "a/b/wendle";
  // Here "a/b" is missing and so is "a": the spare level is used up on "a/b", and make_owned gives
  // up before any mkdir.
  memo_add(deeper, key);
  EXPECT_FALSE(path_exists(scratch / "a"));
  // An empty directory name, which memo_dir gives when there is no place for the memo, must simply
  // return.
  memo_add("", key);
}

// A memo in a directory that anyone but the user could have written to
// says nothing: an entry there is not trusted, and nothing is added.
TEST(MemoStore, TrustsOnlyTheUsersOwnPrivateDirectory) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dir)> spoil;
  };
  // The case that can skip stays last: once a test is marked skipped, IsSkipped holds for the rest
  // of the loop, and later cases would be passed over.
  const std::vector<Case> cases = {
      {"writable by others", [](const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0703), 0); }},
      {"writable by its group", [](const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0770), 0); }},
      {"a symbolic link",
       [](const std::string& dir) {
         // The directory behind the link would still pass on its own, so the refusal comes from
         // the link itself.
         ASSERT_EQ(rename(dir.c_str(), (dir + ".real").c_str()), 0);
         ASSERT_EQ(symlink((dir + ".real").c_str(), dir.c_str()), 0);
       }},
      {"owned by another user",
       [](const std::string& dir) {
         if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
         // Root can write here whoever owns it, so the owner check has to refuse, not the file
         // permissions.
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    std::string dir = scratch / "wendle";
    Hash128 known = numbered_key(3, 1), added = numbered_key(3, 2);
    memo_add(dir, known);
    // The entry must be found before the directory is spoiled; otherwise the false below could
    // just mean that it was never added.
    ASSERT_TRUE(memo_holds(dir, known));
    c.spoil(dir);
    if (::testing::Test::IsSkipped()) continue;
    EXPECT_FALSE(memo_holds(dir, known));
    memo_add(dir, added);
    EXPECT_FALSE(path_exists(entry_path(dir, added)));
  }
}

// Under sudo with the user's HOME, root makes no directory of its own in
// the user's home.
TEST(MemoStore, MakesNothingInADirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  ScratchDir scratch;
  std::string home = scratch / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  // ".cache" is missing, so make_owned tries to make it in home and stops at home's owner,
  // although root would be able to write there.
  memo_add(home + "/.cache/wendle", numbered_key(1, 1));
  EXPECT_EQ(dir_list(home), Words{});
}

// A full part loses its oldest entries, by modification time, and keeps
// the one just added.
TEST(MemoStore, AFullPartLosesItsOldestEntries) {
  ScratchDir scratch;
  std::string dir = scratch / "wendle";
  std::vector<Hash128> keys;
  for (uint64_t i = 0; i < memo_part_entries; ++i) {
    keys.push_back(numbered_key(9, i));
    memo_add(dir, keys.back());
    // Entry i is the i-th oldest, whatever the clock's grain.
    struct timespec times[2] = {{static_cast<time_t>(1000000 + i), 0}, {static_cast<time_t>(1000000 + i), 0}};
    // Set after the add, since creating the file stamps it with the present. These times lie far
    // in the past, so the entries added below are newer than all of them.
    ASSERT_EQ(utimensat(AT_FDCWD, entry_path(dir, keys.back()).c_str(), times, 0), 0);
  }
  for (uint64_t extra = 0; extra < 5; ++extra) {
    // Numbers from 1000 keep clear of the 0 to 38 used above, so each add makes a 40th entry and
    // one has to go.
    Hash128 key = numbered_key(9, 1000 + extra);
    memo_add(dir, key);
    EXPECT_TRUE(memo_holds(dir, key));
    EXPECT_EQ(dir_list(dir + "/09").size(), memo_part_entries);
    // Looks with path_exists, as memo_holds would renew an old entry's time and upset the order of
    // removal. After extra = 4, entries 0 to 4 are gone, and 5 to 38 with the five new ones make
    // 39.
    for (uint64_t i = 0; i < memo_part_entries; ++i)
      EXPECT_EQ(path_exists(entry_path(dir, keys[i])), i > extra) << i << " after " << extra;
  }
  // Others parts are left alone.
  memo_add(dir, numbered_key(10, 1));
  EXPECT_EQ(dir_list(dir), (Words{"09", "0a"}));
}

// apparent size of a tree: what du --apparent-size counts.
uint64_t apparent_size(const std::string& path, size_t* files) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : dir_list(path)) size += apparent_size(path + "/" + name, files);
  } else {
    ++*files;
  }
  return size;
}

// More programs than it holds leave it within 10,000 entries and 4 MiB,
// and the newest remembered.
TEST(MemoStore, StaysWithinItsBounds) {
  ScratchDir scratch;
  std::string dir = scratch / "wendle";
  // A fixed seed gives the same keys on each run, so the counts below do not vary by chance.
  std::mt19937_64 random(29);
  Hash128 key = {0, 0};
  // 11,000 keys over 256 parts is about 43 each, a little above the 39 a part holds. Some parts
  // may stay below 39, so the count is checked against a range and not against 256 * 39 = 9,984.
  for (int i = 0; i < 11000; ++i) {
    key = {random(), random()};
    memo_add(dir, key);
  }
  EXPECT_TRUE(memo_holds(dir, key));
  size_t files = 0;
  uint64_t size = apparent_size(dir, &files);
  EXPECT_LE(files, 10000u);
  EXPECT_GT(files, 9000u);
  EXPECT_LE(size, 4u << 20);
  EXPECT_LE(dir_list(dir).size(), memo_parts);
}

TEST(MemoProgram, ReadsAnUnnamedFileUpToItsLimit) {
  ScratchDir scratch;
  ScopedEnv tmpdir("TMPDIR", scratch.path);
  TempFile file = {};
  temp_create(&file, "wendle-test");
  if (!file.unnamed) {
    temp_discard(&file);
    GTEST_SKIP() << "this system hands files over by name";
  }
  // Exactly the limit, 1,048,576 bytes, which must still be read: only a larger size is refused.
  std::string text(memo_largest_program, 'x');
  temp_write(&file, text.data(), text.size());
  temp_finish(&file);
  std::string bytes;
  EXPECT_TRUE(memo_read_program(&file, &bytes));
  EXPECT_EQ(bytes, text);
  // One byte written at the old end makes the file 1,048,577 bytes, just past the limit, and the
  // size check refuses it before anything is read.
  ASSERT_EQ(pwrite(file.fd, "y", 1, static_cast<off_t>(text.size())), 1);
  EXPECT_FALSE(memo_read_program(&file, &bytes));
  temp_discard(&file);

  TempFile named = {};
  char* name = temp_template();
  temp_open(&named, name);
  free(name);
  temp_finish(&named);
  // Refused for having a name, before its size or contents are looked at.
  EXPECT_FALSE(memo_read_program(&named, &bytes));
  temp_discard(&named);
}

}  // namespace
