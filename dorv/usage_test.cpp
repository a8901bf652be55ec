#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "dorv/dorv.h"
#include "tests/support/process.h"

namespace {

TEST(DorvUsage, NamesTheCallerAndEveryFormOfTheCommandLine) {
  std::string text = dorv_usage_text("wendle");
  EXPECT_EQ(text.rfind("Usage: wendle [options] -f progfile", 0), 0u) << text;
  EXPECT_EQ(text.find("dorv.exe ["), std::string::npos);
  for (const char* needed :
       {"-f progfile", "--file", "--source", "-v var=value", "-F sep", "-W word", "--word",
        "\"--\"", "program text", "operand", "@file", "--version", "--help", "AWKPATH",
        "DORV_PATH", "DORV_ENGINE", "TMPDIR", "WENDLE_EXPANDED", "Exit status", "128+N",
         "2, without running", "126", "127"})
    EXPECT_NE(text.find(needed), std::string::npos) << needed;

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
}

TEST(DorvUsage, VersionLineNamesTheEngineAndWhatALinkLeadsTo) {
  ScratchDir dir;
  file_write(dir / "mawk", "");
  ASSERT_EQ(symlink((dir / "mawk").c_str(), (dir / "awk").c_str()), 0);
  char* real = realpath((dir / "mawk").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string real_path = real;
  free(real);

  std::string expected = std::string("dorv ") + dorv_version_text + ", engine ";
  EXPECT_EQ(dorv_version_line(real_path), expected + real_path + "\n");
  EXPECT_EQ(dorv_version_line(dir / "awk"), expected + dir / "awk" + " -> " + real_path + "\n");
  EXPECT_EQ(dorv_version_line("awk"), expected + "awk\n");  // not found
}

// The operand loader runs inside the user's program, so the one name it
// takes is the name the help and the manual page reserve.
TEST(DorvUsage, ReservesTheOneFunctionNameOfTheOperandLoader) {
  std::string loader = operand_loader_text;
  static const std::regex function(R"(\bfunction\s+(\w+)\s*\()");
  std::vector<std::string> names;
  for (std::sregex_iterator it(loader.begin(), loader.end(), function), end; it != end; ++it)
    names.push_back((*it)[1]);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(dorv_usage_text("wendle").find("function name " + names[0]), std::string::npos);
  EXPECT_NE(file_read(source_dir() + "/man/wendle.1").find(".BR " + names[0] + " ,"),
            std::string::npos);
}

}  // namespace
