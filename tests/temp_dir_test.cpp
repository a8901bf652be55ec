// A TMPDIR that others may write to, without the sticky bit: anyone could
// swap a file there before the engine opens it by its name. wendle and
// dorv.exe refuse it before they make anything there, on every engine; a
// sticky one, as /tmp is, serves.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launch/response_file.h"
#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

class SharedTempDir : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    file_write(dir / "prog.awk", "@include ./lib.awk\nBEGIN { print \"ran\", ARGC; exit }\n");
    file_write(dir / "lib.awk", "BEGIN { printf \"lib \" }\n");
    // Operands far beyond the command line: dorv.exe's loader takes them.
    std::string text;
    for (int i = 0; i < 40000; ++i) response_append_item(&text, "v=" + std::string(60, 'x'));
    file_write(dir / "operands", text);
  }

  // A TMPDIR of the mode given, last changed long ago: any file made there
  // and removed again would show in its time of change.
  std::string temp_dir(const std::string& name, mode_t mode) {
    std::string made = dir / name;
    EXPECT_EQ(mkdir(made.c_str(), 0700), 0);
    EXPECT_EQ(chmod(made.c_str(), mode), 0);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, made.c_str(), long_ago, 0), 0);
    return made;
  }

  static bool untouched(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec == 1000000000 &&
           info.st_mtim.tv_nsec == 0;
  }

  ProcessResult run(const std::string& tmp, const std::string& handoff, bool long_list) {
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH", handoff};
    options.cwd = dir.path;
    Words argv = {wendle_exe(), "-f", "./prog.awk"};
    if (long_list) argv.push_back("@" + dir / "operands");
    return process_run(argv, options);
  }
};

// The named-file hand-off's files and the loader's directory and pipe, with
// a list too long for the command line on either hand-off.
struct Call {
  std::string handoff;
  bool long_list;
};
const Call calls[] = {
    {"WENDLE_HANDOFF=files", false},
    {"WENDLE_HANDOFF=files", true},
    {"WENDLE_HANDOFF", true},
};

TEST_P(SharedTempDir, IsRefusedBeforeAnythingIsMadeThere) {
  for (const Call& call : calls) {
    SCOPED_TRACE(call.handoff + (call.long_list ? ", a long operand list" : ""));
    std::string tmp = temp_dir("open" + std::to_string(&call - calls), 0777);
    ProcessResult result = run(tmp, call.handoff, call.long_list);
    // wendle says it, or dorv.exe for it where wendle made nothing there.
    std::string who = handoff_by_name(call.handoff) ? wendle_exe() : "wendle";
    EXPECT_EQ(result.err, who + ": TMPDIR " + tmp +
                              " is writable by others and not sticky; set TMPDIR to a directory of your own\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(untouched(tmp)) << "a file was made in TMPDIR";
    EXPECT_EQ(dir_list(tmp), Words{});
  }
}

TEST_P(SharedTempDir, ServesWhenSticky) {
  for (const Call& call : calls) {
    SCOPED_TRACE(call.handoff + (call.long_list ? ", a long operand list" : ""));
    std::string tmp = temp_dir("sticky" + std::to_string(&call - calls), 01777);
    ProcessResult result = run(tmp, call.handoff, call.long_list);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, call.long_list ? "lib ran 40001\n" : "lib ran 1\n");
    EXPECT_EQ(dir_list(tmp), Words{});
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedTempDir, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
