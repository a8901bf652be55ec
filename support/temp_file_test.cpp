#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/support.h"
#include "tests/support/process.h"

namespace {

bool file_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Temporary files made in a scratch TMPDIR; the test's own TMPDIR comes back
// afterwards, and every file made is discarded.
class TempFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    temp_discard(&a);
    temp_discard(&b);
  }

  void open(TempFile* file) {
    char* name = temp_template();
    temp_open(file, name);
    free(name);
  }

  ScratchDir scratch;
  ScopedEnv tmpdir{"TMPDIR", scratch.path};
  TempFile a = {};
  TempFile b = {};
};

using TempFileDeathTest = TempFileTest;

TEST_F(TempFileTest, TemplateFollowsTmpdir) {
  char* name = temp_template();
  EXPECT_EQ(std::string(name), scratch.path + "/wendleXXXXXX");
  free(name);
  setenv("TMPDIR", "", 1);
  name = temp_template();
  EXPECT_STREQ(name, "/tmp/wendleXXXXXX");
  free(name);
  unsetenv("TMPDIR");
  name = temp_template();
  EXPECT_STREQ(name, "/tmp/wendleXXXXXX");
  free(name);
  // A relative TMPDIR is made absolute, so no name begins with "-".
  setenv("TMPDIR", "-x", 1);
  char* cwd = getcwd(nullptr, 0);
  name = temp_template();
  EXPECT_EQ(std::string(name), std::string(cwd) + "/-x/wendleXXXXXX");
  free(name);
  free(cwd);
  unsetenv("TMPDIR");
  open(&a);  // and the file is made there
  EXPECT_EQ(std::string(a.name).substr(0, 11), "/tmp/wendle") << a.name;
  temp_discard(&a);
}

// A directory others may write to is refused unless it is sticky: there
// anyone could swap a file before the child opens it by its name. A
// directory that cannot be looked at is for the making of the file to
// report.
TEST_F(TempFileTest, ADirectoryOthersMayWriteToIsRefusedUnlessSticky) {
  const std::string refusal = "TMPDIR " + scratch.path + " is writable by others and not sticky; " +
                              "set TMPDIR to a directory of your own";
  struct Case {
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {
      {0777, true}, {0703, true},   {0773, true},   {01777, false}, {01703, false},
      {0700, false}, {0770, false}, {0755, false}, {0775, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(scratch.path.c_str(), c.mode), 0);
    EXPECT_EQ(temp_dir_refusal(scratch.path), c.refused ? refusal : "") << std::oct << c.mode;
  }
  ASSERT_EQ(chmod(scratch.path.c_str(), 0700), 0);
  EXPECT_EQ(temp_dir_refusal(scratch.path + "/missing"), "");
  file_write(scratch.path + "/file", "");
  ASSERT_EQ(chmod((scratch.path + "/file").c_str(), 0777), 0);
  EXPECT_EQ(temp_dir_refusal(scratch.path + "/file"), "");

  EXPECT_EQ(temp_dir_setting(), scratch.path);
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir_setting(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir_setting(), "/tmp");
}

TEST_F(TempFileTest, OpenCreatesPrivateFileWithFreshName) {
  open(&a);
  open(&b);
  ASSERT_NE(a.stream, nullptr);
  ASSERT_NE(a.name, nullptr);
  std::string prefix = scratch.path + "/wendle";
  std::string name = a.name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.size(), prefix.size() + 6);
  EXPECT_NE(name, prefix + "XXXXXX");
  EXPECT_STRNE(a.name, b.name);

  struct stat info;
  ASSERT_EQ(stat(a.name, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  int flags = fcntl(fileno(a.stream), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "a child would inherit the descriptor";
  EXPECT_EQ(dir_list(scratch.path).size(), 2u);
}

TEST_F(TempFileTest, Lifecycle) {
  // Never opened: closing and discarding touch nothing.
  EXPECT_EQ(temp_close(&a), 0);
  temp_finish(&a);
  EXPECT_EQ(temp_discard(&a), 0);
  EXPECT_EQ(a.stream, nullptr);
  EXPECT_EQ(a.name, nullptr);
  EXPECT_TRUE(dir_list(scratch.path).empty());

  // Open, then closed with the name kept and the text in the file.
  open(&a);
  fputs("text\n", a.stream);
  char* name = a.name;
  std::string kept = name;
  EXPECT_EQ(temp_close(&a), 0);
  EXPECT_EQ(a.stream, nullptr);
  EXPECT_EQ(a.name, name);
  EXPECT_EQ(file_read(kept), "text\n");
  EXPECT_EQ(temp_close(&a), 0);  // closing again is harmless

  // Discarded, then discarded again.
  EXPECT_EQ(temp_discard(&a), 0);
  EXPECT_EQ(a.name, nullptr);
  EXPECT_FALSE(file_exists(kept));
  EXPECT_EQ(temp_discard(&a), 0);
  EXPECT_TRUE(dir_list(scratch.path).empty());
}

TEST_F(TempFileTest, DiscardOpenOrVanishedFile) {
  open(&a);
  open(&b);
  std::string a_name = a.name;
  fputs("unflushed", a.stream);
  EXPECT_EQ(temp_discard(&a), 0);  // straight from open
  EXPECT_FALSE(file_exists(a_name));
  temp_close(&b);
  unlink(b.name);                  // someone removed it already
  EXPECT_EQ(temp_discard(&b), 0);
  EXPECT_EQ(b.name, nullptr);
  EXPECT_TRUE(dir_list(scratch.path).empty());
}

TEST_F(TempFileTest, NoneGivesMinusOne) {
  EXPECT_EQ(temp_close(nullptr), -1);
  EXPECT_EQ(temp_discard(nullptr), -1);
  temp_finish(nullptr);
}

TEST_F(TempFileTest, FinishFlushesClosesAndKeepsName) {
  open(&a);
  std::string text(100000, 'p');
  temp_write(&a, text.data(), text.size());
  temp_write(&a, "", 0);
  temp_finish(&a);
  EXPECT_EQ(a.stream, nullptr);
  ASSERT_NE(a.name, nullptr);
  EXPECT_EQ(file_read(a.name), text);
}

// The removal used by the signal and exit handlers deletes the files that
// exist now, and not the names of files already discarded.
TEST_F(TempFileTest, RemoveAllDeletesOnlyLiveFiles) {
  open(&a);
  std::string gone = a.name;
  temp_discard(&a);
  file_write(gone, "someone else's file");
  open(&a);
  open(&b);
  temp_close(&b);
  std::string a_name = a.name, b_name = b.name;
  temp_remove_all();
  EXPECT_FALSE(file_exists(a_name));
  EXPECT_FALSE(file_exists(b_name));
  EXPECT_TRUE(file_exists(gone));
  EXPECT_EQ(temp_discard(&a), 0);
  EXPECT_EQ(temp_discard(&b), 0);
  unlink(gone.c_str());
}

TEST_F(TempFileDeathTest, OpenFailureNamesTemplateAndReason) {
  auto open_in = [&](const std::string& dir) {
    setenv("TMPDIR", dir.c_str(), 1);
    open(&a);
  };
  std::string missing = scratch / "missing";
  EXPECT_EXIT(open_in(missing), ::testing::ExitedWithCode(1),
              "^wendle: Opening " + missing + "/wendleXXXXXX: No such file or directory\n$");
  // A long name reaches the message whole.
  std::string long_dir = "/" + std::string(5000, 'd');
  EXPECT_EXIT(open_in(long_dir), ::testing::ExitedWithCode(1),
              "^wendle: Opening /d{5000}/wendleXXXXXX: File name too long\n$");
  EXPECT_TRUE(dir_list(scratch.path).empty());
}

// Under a file-size limit (its signal ignored, so the write reports it) the
// failure surfaces with the file's name and the real reason: in the write
// itself, or in the final flush of text still buffered. The limit leaves
// room for the message, which the death test captures in a file too.
TEST_F(TempFileDeathTest, WriteFailureIsFatal) {
  const std::string text(10000, 'x');
  auto limit_file_size = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  auto large_write = [&] {
    open(&a);
    limit_file_size();
    temp_write(&a, text.data(), text.size());
  };
  auto buffered_write = [&] {
    open(&a);
    setvbuf(a.stream, nullptr, _IOFBF, 1 << 16);
    limit_file_size();
    temp_write(&a, text.data(), text.size());
    struct stat info;
    if (stat(a.name, &info) != 0 || info.st_size != 0) _exit(3);  // not buffered after all
    temp_finish(&a);
  };
  const std::string message =
      "^wendle: Writing " + scratch.path + "/wendle[^/]{6}: File too large\n$";
  EXPECT_EXIT(large_write(), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(buffered_write(), ::testing::ExitedWithCode(1), message);
}

}  // namespace

namespace {

// A file for a child: unnamed, by a /dev/fd name that opens the very file,
// nothing of it in TMPDIR, close-on-exec until a run passes it on, and gone
// with its descriptor. WENDLE_HANDOFF=files is checked by the process-level
// tests, since the choice is made once per process.
TEST_F(TempFileTest, CreateMakesAnUnnamedFileWhereItCan) {
  if (temp_named_handoff()) GTEST_SKIP() << "temporary files go by name here";
  temp_create(&a, "wendle-test");
  ASSERT_NE(a.name, nullptr);
  ASSERT_TRUE(a.unnamed);
  EXPECT_EQ(std::string(a.name), "/dev/fd/" + std::to_string(a.fd));
  EXPECT_EQ(temp_descriptor(&a), a.fd);
  EXPECT_STREQ(temp_shown_name(&a), "temporary file");
  EXPECT_GT(a.fd, 2);
  EXPECT_TRUE(fcntl(a.fd, F_GETFD) & FD_CLOEXEC);
  temp_write(&a, "text\n", 5);
  temp_finish(&a);
  EXPECT_EQ(file_read(a.name), "text\n");
  EXPECT_TRUE(dir_list(scratch.path).empty());
  int fd = a.fd;
  EXPECT_EQ(temp_discard(&a), 0);
  EXPECT_EQ(a.name, nullptr);
  EXPECT_FALSE(a.unnamed);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

// A child is handed a file by DIR/N only where that name opens the very
// file: the Linux link to /proc/self/fd is taken at once, anything else only
// when opening the name gives the file, so that a system without a working
// /dev/fd falls back on named files.
TEST(TempFdName, WorksOnlyWhereTheNameOpensTheVeryFile) {
  ScratchDir dir;
  int fd = ::open((dir / "mine").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GT(fd, 2);
  const std::string n = std::to_string(fd);
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0700), 0);
  file_write(dir / ("other/" + n), "another file by that name\n");
  ASSERT_EQ(mkdir((dir / "same").c_str(), 0700), 0);
  ASSERT_EQ(link((dir / "mine").c_str(), (dir / ("same/" + n)).c_str()), 0);
  const bool proc = access("/proc/self/fd", F_OK) == 0;
  const struct {
    std::string link_to;  // "" for dir itself
    std::string dir;
    bool works;
  } cases[] = {
      {"", dir / "empty", false},
      {"", dir / "missing", false},
      {"", dir / "other", false},
      {"", dir / "same", true},  // any name that opens the very file will do
      {dir / "empty", dir / "to-empty", false},
      {"/proc/self/fd/", dir / "proc-slash", true},
      {"/proc/self/fd", dir / "proc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.link_to.compare(0, 6, "/proc/") == 0 && !proc) continue;
    if (!c.link_to.empty()) {
      ASSERT_EQ(symlink(c.link_to.c_str(), c.dir.c_str()), 0);
    }
    EXPECT_EQ(temp_fd_name_works(fd, c.dir.c_str()), c.works);
  }
  close(fd);
}

}  // namespace
