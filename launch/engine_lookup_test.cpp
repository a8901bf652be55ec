/*
 * Checks engine look-up against real files in scratch directories, with DORV_ENGINE and PATH set
 * for the length of a scope. The tests cover the configured name, the walk along PATH, the refusal
 * by file identity, the wording of each outcome and the parsing of a caller's identity. Files are
 * told apart by mode, links and inode, and no engine is ever started, so a short script stub is
 * enough for each.
 */
#include "launch/engine_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

// Sets an environment variable for one test and puts it back afterwards.
struct EnvSetting {
  EnvSetting(const char* name, const char* value) : name(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    const char* old = getenv(name);
    had = old != nullptr;
    if (had) saved = old;
    // A null value removes the variable, which is a different case from setting it to "".
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Settings of the same variable may nest: they are destroyed in reverse order, so each puts back
  // what it found.
  ~EnvSetting() {
    if (had)
      setenv(name, saved.c_str(), 1);
    else
      unsetenv(name);
  }
  // Borrowed, not copied: the name must outlive the setting, as a string literal does.
  const char* name;
  // Tells a variable that was unset from one that was set but empty, as saved is empty in both
  // cases.
  bool had;
  std::string saved;
};

void make_file(const std::string& path, mode_t mode) {
  file_write(path, "#!/bin/sh\n");
  // The mode is set explicitly after writing, so the umask has no say in it.
  chmod(path.c_str(), mode);
}

TEST(EngineLookup, NameComesFromDorvEngineUnlessEmpty) {
  {
    // The block ends this setting before the next begins, so each case starts from the original
    // environment.
    EnvSetting unset("DORV_ENGINE", nullptr);
    EXPECT_EQ(engine_lookup_name(), "awk");
  }
  {
    EnvSetting empty("DORV_ENGINE", "");
    EXPECT_EQ(engine_lookup_name(), "awk");
  }
  EnvSetting set("DORV_ENGINE", "/opt/x/mawk");
  EXPECT_EQ(engine_lookup_name(), "/opt/x/mawk");
}

TEST(EngineLookup, LocateTakesTheFirstRunnableFileAlongPath) {
  ScratchDir dir;
  for (const char* sub : {"a", "b", "c"}) mkdir((dir / sub).c_str(), 0700);
  make_file(dir / "a/eng", 0644);        // exists, cannot run
  mkdir((dir / "b/eng").c_str(), 0700);  // a directory is no engine
  make_file(dir / "c/eng", 0755);
  make_file(dir / "c/plain", 0644);
  // The order matters: a and b each hold an unusable "eng" that the search must pass over before
  // it reaches the one in c.
  EnvSetting path("PATH", (dir / "a" + ":" + dir / "b" + ":" + dir / "c").c_str());

  std::string found;
  EXPECT_EQ(engine_lookup_locate("eng", &found), 0);
  EXPECT_EQ(found, dir / "c/eng");
  // Nothing runnable: the first file that exists gives the reason.
  EXPECT_EQ(engine_lookup_locate("plain", &found), EACCES);
  EXPECT_EQ(found, dir / "c/plain");
  EXPECT_EQ(engine_lookup_locate("none", &found), ENOENT);
  // When nothing is found, the path is the name itself, so that a message can still say what was
  // looked for.
  EXPECT_EQ(found, "none");
  // A name with "/" is not looked up.
  EXPECT_EQ(engine_lookup_locate(dir / "a/eng", &found), 0);
  EXPECT_EQ(found, dir / "a/eng");
  // The slash makes this relative to the working directory, so the runnable eng on PATH isn't
  // considered. The test relies on there being no eng in that directory.
  EXPECT_EQ(engine_lookup_locate("./eng", &found), ENOENT);
  EXPECT_EQ(found, "./eng");
  // A directory listed twice changes nothing.
  EnvSetting twice("PATH", (dir / "a" + ":" + dir / "a" + ":" + dir / "c" + ":" + dir / "a").c_str());
  EXPECT_EQ(engine_lookup_locate("eng", &found), 0);
  EXPECT_EQ(found, dir / "c/eng");
  EXPECT_EQ(engine_lookup_locate("plain", &found), EACCES);
  EXPECT_EQ(found, dir / "c/plain");
}

// dorv.exe's own file, or the calling wendle's, is refused under any name.
TEST(EngineLookup, RefusesDorvAndWendleUnderAnyName) {
  ScratchDir dir;
  std::string own = dir / "own";
  make_file(own, 0755);
  // stat follows the symbolic link to own, and the hard link shares its inode, so both compare
  // equal to own although their paths differ.
  ASSERT_EQ(symlink(own.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(link(own.c_str(), (dir / "hard").c_str()), 0);
  make_file(dir / "other", 0755);  // the same text is not the same file
  FileId caller;
  ASSERT_TRUE(file_id_get(own, &caller));
  for (const std::string& name : {own, dir / "link", dir.path + "/./own", dir / "hard"}) {
    SCOPED_TRACE(name);
    // Each identity is given alone, so that one check can't hide a failure of the other.
    EXPECT_EQ(engine_lookup(name, own, nullptr).status, ENGINE_STATUS_REFUSED);
    EXPECT_EQ(engine_lookup(name, "", &caller).status, ENGINE_STATUS_REFUSED);
    // Nothing told which file is dorv's or wendle's: no engine is taken for it.
    EXPECT_EQ(engine_lookup(name, "", nullptr).status, 0);
  }
  EXPECT_EQ(engine_lookup(dir / "other", own, &caller).status, 0);
  // The same missing path is given as engine and as dorv: the look-up fails before any identity is
  // compared, so the answer is not found rather than refused.
  EXPECT_EQ(engine_lookup(dir / "missing", dir / "missing", nullptr).status, ENGINE_STATUS_NOT_FOUND);
}

// Each outcome with its status and its words, for wendle and for dorv.exe.
TEST(EngineLookup, OutcomesAreWordedAsDorvWordsThem) {
  ScratchDir dir;
  mkdir((dir / "bin").c_str(), 0700);
  make_file(dir / "bin/eng", 0755);
  make_file(dir / "bin/plain", 0644);
  make_file(dir / "bin/dorv", 0755);
  make_file(dir / "bin/wendle", 0755);
  // PATH holds this one directory only, so the bare names below can't match a program installed on
  // the machine.
  EnvSetting path("PATH", (dir / "bin").c_str());
  FileId caller;
  ASSERT_TRUE(file_id_get(dir / "bin/wendle", &caller));
  // The system's texts are asked for rather than written out, since they vary by platform and
  // locale.
  const std::string missing = strerror(ENOENT);
  const std::string refused = " itself; set DORV_ENGINE to an AWK engine";
  struct Case {
    std::string name;
    int status;
    std::string path;
    std::string reason;
    std::string dorv_words;
  };
  // The statuses are written as numbers, so a changed ENGINE_STATUS_ constant fails here. The path
  // "plain/x" goes through a regular file, which gives ENOTDIR but still status 127.
  const Case cases[] = {
      {"eng", 0, dir / "bin/eng", "", ""},
      {"none", 127, "none", missing, "cannot find engine none: " + missing},
      {dir / "none", 127, dir / "none", missing, "cannot find engine " + dir / "none" + ": " + missing},
      {dir / "bin/plain/x", 127, dir / "bin/plain/x", strerror(ENOTDIR),
       "cannot find engine " + dir / "bin/plain/x" + ": " + strerror(ENOTDIR)},
      {"plain", 126, dir / "bin/plain", strerror(EACCES),
       "cannot run engine " + dir / "bin/plain" + ": " + strerror(EACCES)},
      {"dorv", 2, dir / "bin/dorv", "it is dorv.exe" + refused, "engine " + dir / "bin/dorv" + " is dorv" + refused},
      {"wendle", 2, dir / "bin/wendle", "it is wendle" + refused,
       "engine " + dir / "bin/wendle" + " is wendle" + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLookup lookup = engine_lookup(c.name, dir / "bin/dorv", &caller);
    EXPECT_EQ(lookup.status, c.status);
    EXPECT_EQ(lookup.path, c.path);
    // A successful look-up has no reason or words, so there is no line to compare.
    if (c.status == 0) continue;
    EXPECT_EQ(engine_lookup_line(lookup, true), "wendle: cannot run the AWK engine " + c.path + ": " + c.reason + "\n");
    EXPECT_EQ(engine_lookup_line(lookup, false), "dorv: " + c.dorv_words + "\n");
  }
  // An exec that fails: not found only for ENOENT.
  EngineLookup gone = engine_lookup_start_failed("/x/awk", ENOENT);
  EXPECT_EQ(gone.status, ENGINE_STATUS_NOT_FOUND);
  EXPECT_EQ(engine_lookup_line(gone, false), "dorv: cannot run engine /x/awk: " + missing + "\n");
  // E2BIG stands for the errors other than ENOENT: the file is there but won't start, hence 126.
  EngineLookup big = engine_lookup_start_failed("/x/awk", E2BIG);
  EXPECT_EQ(big.status, ENGINE_STATUS_CANNOT_RUN);
  EXPECT_EQ(engine_lookup_line(big, true),
            "wendle: cannot run the AWK engine /x/awk: " + std::string(strerror(E2BIG)) + "\n");
}

TEST(EngineLookup, CallerIsDeviceColonInode) {
  FileId id = {};
  EXPECT_TRUE(file_id_parse("12:345", &id));
  EXPECT_EQ(id.device, static_cast<dev_t>(12));
  EXPECT_EQ(id.inode, static_cast<ino_t>(345));
  // Each text leaves sscanf with a count other than 2, except null, which is turned away before
  // sscanf. The cast gives the null the same type as the literals, which the braced list needs to
  // have its type deduced.
  for (const char* text : {"", "12", "12:", "12:345x", "x:1", static_cast<const char*>(nullptr)})
    EXPECT_FALSE(file_id_parse(text, &id)) << (text ? text : "null");
}

}  // namespace
