/*
 * Checks on real descriptors that new pipes and temporary files carry the close-on-exec flag and
 * work, and that a failed creation reports its errno.
 */
#include "support/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

bool closes_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptor, PipeEndsCloseOnExecAndCarryData) {
  int ends[2];
  ASSERT_EQ(descriptor_pipe(ends), 0);
  EXPECT_TRUE(closes_on_exec(ends[0]));
  EXPECT_TRUE(closes_on_exec(ends[1]));
  // One byte fits in the pipe's buffer, so a single thread can write and then read without
  // blocking.
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(ends[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  close(ends[0]);
  close(ends[1]);
}

TEST(Descriptor, TemporaryFileClosesOnExecOrIsNotMade) {
  ScratchDir dir;
  std::string name = dir / "fileXXXXXX";
  int fd = descriptor_mkstemp(name.data());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closes_on_exec(fd));
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The X's were replaced in name itself, so it now holds the final file name.
  EXPECT_EQ(dir_list(dir.path), std::vector<std::string>{name.substr(name.rfind('/') + 1)});
  close(fd);
  // The directory "none" does not exist, so no file can be made.
  std::string missing = dir / "none/fileXXXXXX";
  EXPECT_EQ(descriptor_mkstemp(missing.data()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
