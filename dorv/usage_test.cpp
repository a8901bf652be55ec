#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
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
       {"-f progfile", "--file", "--source", "--exec", "-W exec", "-v var=value", "-F sep", "-W word", "--word",
        "\"--\"", "program text", "operand", "@file", "--version", "--help", "AWKPATH",
        "DORV_PATH", "DORV_ENGINE", "TMPDIR", "WENDLE_EXPANDED", "Exit status", "128+N",
         "2, without running", "126", "127"})
    EXPECT_NE(text.find(needed), std::string::npos) << needed;

  // Within 80 columns, but for a script's "#!" line, as long as the name
  // of the directory wendle is installed in.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("#!") != std::string::npos) continue;
    EXPECT_LE(line.size(), 80u) << line;
  }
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
// The loader shares the global names with the program it runs before, so
// it has none of its own: no function, and no name is read or set but
// ARGV, ARGC, ENVIRON, whose entries of its own it deletes, and RS, NR and
// FNR, which it puts back.
TEST(DorvUsage, TheOperandLoaderUsesNoNameOfItsOwn) {
  std::string loader = operand_loader_text;
  std::string code;
  std::istringstream lines(loader);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    // String constants hold no names.
    static const std::regex constant(R"("([^"\\]|\\.)*")");
    code += std::regex_replace(line, constant, "\"\"") + "\n";
  }
  static const std::regex word(R"([A-Za-z_][A-Za-z_0-9]*)");
  const std::set<std::string> allowed = {"BEGIN", "ARGV",  "ARGC",  "RS",    "ENVIRON", "getline", "NR", "FNR",
                                         "if",    "for",   "while", "break", "exit",    "printf",
                                         "close", "delete", "substr", "index"};
  for (std::sregex_iterator it(code.begin(), code.end(), word), end; it != end; ++it)
    EXPECT_EQ(allowed.count(it->str()), 1u) << it->str();
  EXPECT_EQ(dorv_usage_text("wendle").find("reserves"), std::string::npos);
  EXPECT_EQ(file_read(source_dir() + "/man/wendle.1").find("dorv_load_operands"), std::string::npos);
}

}  // namespace
