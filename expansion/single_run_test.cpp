/*
 * Checks by tables of inputs and expected answers when a program can go to the engine unexpanded.
 * Two tests work on text in memory, splitting it into pieces and spotting lines that could be
 * directives; the last fills a scratch directory and searches it for names. The checks do not stop
 * at a failure, so a wrong row prints its input and the rows after it still run.
 */
#include "expansion/single_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

TEST(SingleRunPieces, SplitsTheTranslationsLines) {
  struct Row {
    std::string text;
    bool plain;
    std::vector<std::pair<bool, std::string>> pieces;
  };
  const std::vector<Row> rows = {
      {"@include a.awk\n", true, {{true, "a.awk"}}},
      {"@include \"my lib.awk\"\n", true, {{true, "my lib.awk"}}},
      {"x\ny\n@include a.awk\nz\n", true, {{false, "x\ny\n"}, {true, "a.awk"}, {false, "z\n"}}},
      {"@include a.awk\n@include b\n", true, {{true, "a.awk"}, {true, "b"}}},
      // Lines the expansion would read otherwise, or a directive in text.
      {"@include a.awk\r\n", false, {}},
      {"@include \"a\"b\"\n", false, {}},
      {"@include \"a\n", false, {}},
      {"@INCLUDE a.awk\n", false, {}},
      {"BEGIN { }\n \t@x\n", false, {}},
  };
  for (const Row& row : rows) {
    std::vector<ProgramPiece> pieces;
    EXPECT_EQ(single_run_pieces(row.text, &pieces), row.plain) << row.text;
    // A refused text has no pieces to compare, so whatever the call left in the vector is not
    // looked at.
    if (!row.plain) continue;
    std::vector<std::pair<bool, std::string>> got;
    // Each piece is a view into row.text; copied into strings, the pieces compare with the row by
    // value.
    for (const ProgramPiece& piece : pieces) got.push_back({piece.is_file, std::string(piece.text)});
    EXPECT_EQ(got, row.pieces) << row.text;
  }
}

TEST(SingleRunPieces, LinesThatCouldBeDirectives) {
  // Only blanks and tabs may stand before the "@", so a carriage return there makes the line
  // plain. A last line counts without its newline, as in "a\n@b".
  const std::vector<std::pair<std::string, bool>> rows = {
      {"@include x\n", true}, {"  \t@", true},          {"a\n@b", true},
      {"a @b\n", false},      {"x = \"@\"\n", false},   {"\r@x\n", false},
      {"", false},            {"\n\n  \n", false},
  };
  for (const auto& [text, found] : rows)
    EXPECT_EQ(single_run_has_directive(text.data(), text.size()), found) << text;
}

// Found as the expansion finds a name, and only what can go as it is.
TEST(SingleRunFind, OnlyPlainFilesFoundByTheSearch) {
  ScratchDir dir;
  mkdir((dir / "one").c_str(), 0700);
  mkdir((dir / "two").c_str(), 0700);
  // A directory with a program's name: the search meets it, but it is no regular file.
  mkdir((dir / "two/sub.awk").c_str(), 0700);
  // In both directories, so the answer shows that the earlier one wins.
  file_write(dir / "one/p.awk", "BEGIN { }\n");
  file_write(dir / "two/p.awk", "BEGIN { }\n");
  file_write(dir / "two/q.awk", "BEGIN { }\n");
  file_write(dir / "two/open.awk", "BEGIN { }");
  file_write(dir / "two/empty.awk", "");
  // The length keeps the NUL: 9 characters, the NUL and the newline make 11. Without it the text
  // would end at the NUL and be refused for its missing newline instead.
  file_write(dir / "two/nul.awk", std::string("BEGIN { }\0\n", 11));
  file_write(dir / "two/dir.awk", "x\n@include y\n");
  // Read whole, however long: a directive at the very end counts.
  const std::string long_text(200000, '\n');
  file_write(dir / "two/long.awk", long_text);
  file_write(dir / "two/long-dir.awk", long_text + "@include y\n");
  std::vector<std::string> dirs = {dir / "one", dir / "two"};
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"p.awk", dir / "one/p.awk"},
      {"q.awk", dir / "two/q.awk"},
      {dir / "two/q.awk", dir / "two/q.awk"},
      {"gone.awk", ""},
      {"sub.awk", ""},
      {"open.awk", ""},
      {"empty.awk", ""},
      {"nul.awk", ""},
      {"dir.awk", ""},
      {"long.awk", dir / "two/long.awk"},
      {"long-dir.awk", ""},
      {"-", ""},
      {"/dev/stdin", ""},
      {"/dev/null", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& [name, found] : rows) EXPECT_EQ(single_run_find(name, dirs), found) << name;
}

}  // namespace
