/*
 * Runs each fatal error in a child process through EXPECT_EXIT and matches its exit status and
 * stderr. What a case changes, such as errno, program_name or the exit handlers, ends with that
 * child, so the cases do not affect one another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/support.h"
#include "tests/support/process.h"

namespace {

TEST(FatalErrorDeathTest, WithoutErrorNumberNoTail) {
  // The pattern could match any part of the output, so the anchors are what show that nothing else
  // is printed before or after.
  EXPECT_EXIT(fatal_error(0, "no program!"), ::testing::ExitedWithCode(1), "^wendle: no program!\n$");
  auto with_errno_set = [] {
    errno = EACCES;  // a stale error number adds nothing either
    fatal_error(0, "%s %d", "count", 7);
  };
  EXPECT_EXIT(with_errno_set(), ::testing::ExitedWithCode(1), "^wendle: count 7\n$");
}

TEST(FatalErrorDeathTest, ErrorNumberGivesThatReason) {
  auto changed_since = [] {
    int kept = ENOENT;
    errno = EACCES;  // changed after the number was kept
    fatal_error(kept, "Opening %s", "/x/y");
  };
  // The text is that of ENOENT, the number passed, although errno holds EACCES by then.
  EXPECT_EXIT(changed_since(), ::testing::ExitedWithCode(1),
              "^wendle: Opening /x/y: No such file or directory\n$");
}

TEST(FatalErrorDeathTest, PrefixIsProgramName) {
  auto renamed = [] {
    program_name = "/opt/bin/mywendle";
    fatal_error(0, "Memory exhausted");
  };
  // The prefix is the whole path as set, not just its last part.
  EXPECT_EXIT(renamed(), ::testing::ExitedWithCode(1), "^/opt/bin/mywendle: Memory exhausted\n$");
}

// The exit handlers run, since they remove the temporary files.
TEST(FatalErrorDeathTest, RunsExitHandlers) {
  auto with_handler = [] {
    atexit([] { fputs("handler ran\n", stderr); });
    fatal_error(0, "stop");
  };
  // The order in the pattern shows that the message is out before the handlers run.
  EXPECT_EXIT(with_handler(), ::testing::ExitedWithCode(1), "^wendle: stop\nhandler ran\n$");
}

// The same message and exit handlers, with the status asked for.
TEST(FatalErrorDeathTest, StatusVariantEndsWithThatStatus) {
  auto with_handler = [] {
    atexit([] { fputs("handler ran\n", stderr); });
    errno = EACCES;
    fatal_error_status(2, ENOENT, "failed: %s", "why");
  };
  EXPECT_EXIT(with_handler(), ::testing::ExitedWithCode(2),
              "^wendle: failed: why: No such file or directory\nhandler ran\n$");
}

TEST(FatalErrorDeathTest, LongMessageWhole) {
  ScratchDir scratch;
  std::string captured = scratch / "stderr";
  std::string text(100000, 'm');
  auto to_file = [&] {
    // The child's stderr goes to a file that the parent reads afterwards. Status 2 sets a failed
    // reopening apart from the expected 1.
    if (!freopen(captured.c_str(), "w", stderr)) _exit(2);
    fatal_error(E2BIG, "Writing %s", text.c_str());
  };
  // Nothing reaches the captured stderr, so the empty pattern leaves the text to the check below.
  EXPECT_EXIT(to_file(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(file_read(captured), "wendle: Writing " + text + ": Argument list too long\n");
}

}  // namespace
