#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "dorv/dorv.h"
#include "tests/support/process.h"

namespace {

// Sets an environment variable for one test and puts it back afterwards.
struct EnvSetting {
  EnvSetting(const char* name, const char* value) : name(name) {
    const char* old = getenv(name);
    had = old != nullptr;
    if (had) saved = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvSetting() {
    if (had)
      setenv(name, saved.c_str(), 1);
    else
      unsetenv(name);
  }
  const char* name;
  bool had;
  std::string saved;
};

void make_file(const std::string& path, mode_t mode) {
  file_write(path, "#!/bin/sh\n");
  chmod(path.c_str(), mode);
}

TEST(DorvEngine, NameComesFromDorvEngineUnlessEmpty) {
  {
    EnvSetting unset("DORV_ENGINE", nullptr);
    EXPECT_EQ(dorv_engine_name(), "awk");
  }
  {
    EnvSetting empty("DORV_ENGINE", "");
    EXPECT_EQ(dorv_engine_name(), "awk");
  }
  EnvSetting set("DORV_ENGINE", "/opt/x/mawk");
  EXPECT_EQ(dorv_engine_name(), "/opt/x/mawk");
}

TEST(DorvEngine, LocateTakesTheFirstRunnableFileAlongPath) {
  ScratchDir dir;
  for (const char* sub : {"a", "b", "c"}) mkdir((dir / sub).c_str(), 0700);
  make_file(dir / "a/eng", 0644);        // exists, cannot run
  mkdir((dir / "b/eng").c_str(), 0700);  // a directory is no engine
  make_file(dir / "c/eng", 0755);
  make_file(dir / "c/plain", 0644);
  EnvSetting path("PATH", (dir / "a" + ":" + dir / "b" + ":" + dir / "c").c_str());

  std::string found;
  EXPECT_EQ(dorv_engine_locate("eng", &found), 0);
  EXPECT_EQ(found, dir / "c/eng");
  // Nothing runnable: the first file that exists gives the reason.
  EXPECT_EQ(dorv_engine_locate("plain", &found), EACCES);
  EXPECT_EQ(found, dir / "c/plain");
  EXPECT_EQ(dorv_engine_locate("none", &found), ENOENT);
  EXPECT_EQ(found, "none");
  // A name with "/" is not looked up.
  EXPECT_EQ(dorv_engine_locate(dir / "a/eng", &found), 0);
  EXPECT_EQ(found, dir / "a/eng");
  EXPECT_EQ(dorv_engine_locate("./eng", &found), ENOENT);
  EXPECT_EQ(found, "./eng");
}

TEST(DorvEngine, SelfIsTheSameFileUnderAnyName) {
  ScratchDir dir;
  std::string own = dir / "own";
  make_file(own, 0755);
  ASSERT_EQ(symlink(own.c_str(), (dir / "link").c_str()), 0);
  std::string saved = dorv_self_path;
  dorv_self_path = own;
  EXPECT_TRUE(dorv_is_self(own));
  EXPECT_TRUE(dorv_is_self(dir / "link"));
  EXPECT_TRUE(dorv_is_self(dir.path + "/./own"));
  ASSERT_EQ(link(own.c_str(), (dir / "hard").c_str()), 0);
  EXPECT_TRUE(dorv_is_self(dir / "hard"));
  make_file(dir / "other", 0755);  // the same text is not the same file
  file_write(dir / "other", file_read(own));
  EXPECT_FALSE(dorv_is_self(dir / "other"));
  EXPECT_FALSE(dorv_is_self(dir / "missing"));
  EXPECT_FALSE(dorv_is_self(""));
  // Nothing told dorv its own file: no engine is taken for it.
  dorv_self_path = "";
  EXPECT_FALSE(dorv_is_self(own));
  dorv_self_path = saved;
}

}  // namespace
