#include "expansion/search_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using Dirs = std::vector<std::string>;

TEST(SearchDirs, SplitGivesTheDirectoriesOfEachExample) {
  struct Case {
    std::string awkpath;
    Dirs dirs;
  };
  const Case cases[] = {
      {"", {}},
      {"d:\\awk;e:\\lib", {"d:/awk", "e:/lib"}},
      {"/usr/share/awk:/opt/awk", {"/usr/share/awk", "/opt/awk"}},
      {"aa;;b", {"aa", ".", "b"}},
      {"a;;b", {"a:", "b"}},
      {"x:/y", {"x:/y"}},
      // The ";" after a drive letter cannot also start the next one.
      {"a;b;/x", {"a:b", "/x"}},
      {"a;b;c;d", {"a:b", "c:d"}},
      {"C:\\x;d", {"C:/x", "d"}},
      {"1;x;9", {"1", "x:9"}},
      {"a", {"a"}},
      {"a;", {"a:"}},
      {":lib:", {".", "lib", "."}},
      {";", {".", "."}},
      {"with blank;tab\there", {"with blank", "tab\there"}},
      {"lib/", {"lib/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("AWKPATH=" + c.awkpath);
    EXPECT_EQ(search_dirs_split(c.awkpath), c.dirs);
  }
}

TEST(SearchDirs, LiteralEscapesAllButPrintableText) {
  EXPECT_EQ(search_dirs_literal(""), "\"\"");
  EXPECT_EQ(search_dirs_literal("a b~"), "\"a b~\"");
  EXPECT_EQ(search_dirs_literal("\"\\\n\t\x01\x7f\x80\xff" "1"),
            "\"\\042\\134\\012\\011\\001\\177\\200\\3771\"");
}

// A long text is cut into constants short enough for every engine, never
// inside an escape.
TEST(SearchDirs, LongLiteralComesInPieces) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i % 3 ? "a" : "\n");
  std::string literal = search_dirs_literal(text);
  std::string joined;
  size_t pieces = 0;
  for (size_t at = 0; at < literal.size();) {
    ASSERT_EQ(literal[at], '"') << at;
    size_t end = literal.find('"', at + 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 4100u);
    joined += literal.substr(at + 1, end - at - 1);
    ++pieces;
    at = end + 1;
    if (at < literal.size()) {
      ASSERT_EQ(literal[at], ' ');
      ++at;
    }
  }
  EXPECT_GT(pieces, 1u);
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += (i % 3 ? "a" : "\\012");
  EXPECT_EQ(joined, expected);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Only entries that are directories, or links to one, are listed; a
// directory named twice is listed once; a missing one lists nothing.
TEST(SearchDirs, PrologueListsTheSubdirectories) {
  ScratchDir dir;
  mkdir((dir / "lib").c_str(), 0755);
  mkdir((dir / "lib/sub").c_str(), 0755);
  mkdir((dir / "lib/x\nnl").c_str(), 0755);
  mkdir((dir / "empty").c_str(), 0755);
  file_write(dir / "lib/file.awk", "");
  ASSERT_EQ(symlink("sub", (dir / "lib/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("file.awk", (dir / "lib/to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "lib/broken").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "lib/pipe").c_str(), 0600), 0);
  int base = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::vector<std::string> lines = lines_of(
      search_dirs_prologue({"lib", "missing", "lib/file.awk", "lib", "empty"}, base));
  close(base);

  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "BEGIN {");
  EXPECT_EQ(lines[1], "\tsearch_path = \"lib;missing;lib/file.awk;lib;empty\"");
  // A pipe is no regular file: the search must not probe it.
  EXPECT_EQ(lines[3], "\tadd_specials(1, \"/pipe/\")");
  EXPECT_EQ(lines[4], "}");
  // Entries come in the directory's own order.
  const std::string head = "\tadd_subdirs(1, \"/";
  ASSERT_EQ(lines[2].compare(0, head.size(), head), 0) << lines[2];
  std::string names = lines[2].substr(head.size(), lines[2].size() - head.size() - 2);
  std::vector<std::string> listed;
  for (size_t at = 0, end; (end = names.find('/', at)) != std::string::npos; at = end + 1)
    listed.push_back(names.substr(at, end - at));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"sub", "to-dir", "x\\012nl"}));
}

// Entries of a directory that exists but cannot be listed are unknown: a
// directory without read permission (for others than root) or a link that
// leads to itself.
TEST(SearchDirs, UnreadableDirectoryIsMarkedUnlisted) {
  ScratchDir dir;
  mkdir((dir / "closed").c_str(), 0311);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  int base = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::string text = search_dirs_prologue({"loop", "closed"}, base);
  close(base);
  chmod((dir / "closed").c_str(), 0755);
  EXPECT_NE(text.find("\tunlisted[1] = 1\n"), std::string::npos) << text;
  if (geteuid() != 0) {
    EXPECT_NE(text.find("\tunlisted[2] = 1\n"), std::string::npos) << text;
  }
}

}  // namespace
