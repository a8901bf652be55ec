#include "support/own_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

std::string real(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

// argv[0] as a shell leaves it: a path from the working directory, or a
// bare name the shell found along PATH; links lead to the real file.
TEST(OwnPath, FromArgv0AsTheShellFoundIt) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0700), 0);
  std::string program = dir / "bin/prog";
  file_write(program, "#!/bin/sh\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  file_write(dir / "other/prog", "not runnable\n");  // PATH passes it over
  ASSERT_EQ(symlink(program.c_str(), (dir / "link").c_str()), 0);
  std::string expected = real(program);
  ScopedEnv path("PATH", dir / "other" + ":" + dir / "bin");
  char* saved_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);

  struct Case {
    const char* argv0;
    std::string expected;
  };
  const Case cases[] = {
      {"prog", expected},         {"bin/prog", expected},  {"./bin/../bin/prog", expected},
      {"link", ""},               // a bare name is never taken from the working directory
      {"./link", expected},       {"missing", ""},         {"bin/missing", ""},
      {"", ""},                   {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    EXPECT_EQ(own_path_from_argv0(c.argv0), c.expected);
  }
  EXPECT_EQ(own_path_from_argv0((dir / "link").c_str()), expected);
  ASSERT_EQ(chdir(saved_cwd), 0);
  free(saved_cwd);
}

// Whatever gives it, the path is absolute and names an existing file.
TEST(OwnPath, FindGivesAnAbsoluteExistingFile) {
  std::string found = own_path_find("/bin/sh");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], '/');
  struct stat info;
  EXPECT_EQ(stat(found.c_str(), &info), 0);
  std::string system = own_path_from_system();
  EXPECT_EQ(found, system.empty() ? real("/bin/sh") : system);
#if defined(WENDLE_HAVE_PROC_SELF_EXE)
  // The running file, every link resolved.
  EXPECT_EQ(system, real("/proc/self/exe"));
#endif
}

TEST(OwnPath, DirectoryPart) {
  EXPECT_EQ(own_path_dir("/usr/bin/wendle"), "/usr/bin");
  EXPECT_EQ(own_path_dir("/wendle"), "/");
  EXPECT_EQ(own_path_dir(""), "");
}

}  // namespace
