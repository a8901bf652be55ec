// A program split into two program files at any line break runs as the
// program whole does: an engine given several files reads each apart, so
// such a call is expanded, and a backslash-newline or a string that goes
// on past the break still joins what follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

class ProgramSplit : public EngineTest {};

TEST_P(ProgramSplit, EveryBreakGivesWhatTheWholeGives) {
  const std::vector<std::string> lines = {
      "BEGIN { x = 1 \\", "+ 2", "  s = \"a\\", "b\"", "  if (x > 2 &&", "      x < 4) print \"mid\"",
      "  print x, s", "}", "END { print NR }"};
  std::string whole;
  for (const std::string& line : lines) whole += line + "\n";
  file_write(dir / "whole.awk", whole);
  ProcessOptions options;
  options.cwd = dir.path;
  options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "WENDLE_EXPANDED", "AWKPATH"};
  ProcessResult expected = process_run({engine, "-f", "whole.awk"}, options);
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (size_t at = 1; at < lines.size(); ++at) {
    std::string first, second;
    for (size_t i = 0; i < lines.size(); ++i) (i < at ? first : second) += lines[i] + "\n";
    file_write(dir / "a.awk", first);
    file_write(dir / "b.awk", second);
    ProcessResult split = process_run({wendle_exe(), "-f", "./a.awk", "-f", "./b.awk"}, options);
    EXPECT_EQ(split.status, expected.status) << "split before line " << at + 1 << "\n" << split.err;
    EXPECT_EQ(split.out, expected.out) << "split before line " << at + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgramSplit,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
