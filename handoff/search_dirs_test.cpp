/*
 * Checks the steps from an AWKPATH value to the awk text that describes its directories:
 * splitting, quoting and listing. The first two are tested on plain strings, the listing on real
 * directories, links and files in a scratch directory. No awk runs; the generated text itself is
 * compared.
 */
#include "handoff/search_dirs.h"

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
  // A lone letter counts as a drive only when a separator follows it: "a;;b" becomes "a:;b" and so
  // two entries, while "aa;;b" keeps its empty middle entry, which turns into ".". In "1;x;9" the
  // digit is no letter, but x takes the next ";" and gives "x:9".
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
  // The literal is broken before the 1 because C++ would read it as another hex digit of \xff. In
  // the result, 0xff is \377 and the 1 after it stays a character of its own.
  EXPECT_EQ(search_dirs_literal("\"\\\n\t\x01\x7f\x80\xff" "1"),
            "\"\\042\\134\\012\\011\\001\\177\\200\\3771\"");
}

// Only entries that are directories, or links to one, are listed; a
// directory named twice is listed once; a missing one lists nothing.
TEST(SearchDirs, PrologueListsTheSubdirectories) {
  ScratchDir dir;
  mkdir((dir / "lib").c_str(), 0755);
  mkdir((dir / "lib/sub").c_str(), 0755);
  // A raw newline in a name would split its entry over two lines; it must come out as \012.
  mkdir((dir / "lib/x\nnl").c_str(), 0755);
  file_write(dir / "lib/file.awk", "");
  // Link targets are relative to lib, where the links stand.
  ASSERT_EQ(symlink("sub", (dir / "lib/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("file.awk", (dir / "lib/to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "lib/broken").c_str()), 0);
  int base = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  // Names are looked up from base, not from the working directory. The missing name and the plain
  // file must give neither subdirs nor unlisted lines, and the second "lib" points back to key 1.
  std::string text = search_dirs_prologue({"lib", "missing", "lib/file.awk", "lib"}, base, "/t/o");
  close(base);

  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Without two lines, the range that drops the first and last below would be invalid.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "BEGIN {");
  EXPECT_EQ(lines.back(), "}");
  std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
  // Entries come in the directory's own order.
  std::sort(body.begin(), body.end());
  EXPECT_EQ(body, (std::vector<std::string>{
                      "\tdirkey[1] = 1",
                      "\tdirkey[2] = 2",
                      "\tdirkey[3] = 3",
                      "\tdirkey[4] = 1",
                      "\tndirs = 4",
                      "\topened_list = \"/t/o\"",
                      "\tpathlist[1] = \"lib\"",
                      "\tpathlist[2] = \"missing\"",
                      "\tpathlist[3] = \"lib/file.awk\"",
                      "\tpathlist[4] = \"lib\"",
                      "\tsubdirs[1, \"sub\"] = 1",
                      "\tsubdirs[1, \"to-dir\"] = 1",
                      "\tsubdirs[1, \"x\\012nl\"] = 1",
                  }));
}

// Entries of a directory that exists but cannot be listed are unknown: a
// directory without read permission (for others than root) or a link that
// leads to itself.
TEST(SearchDirs, UnreadableDirectoryIsMarkedUnlisted) {
  ScratchDir dir;
  mkdir((dir / "closed").c_str(), 0311);
  // Opening a link to itself fails with an error other than "missing" or "not a directory", which
  // is what earns the unlisted mark.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  int base = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::string text = search_dirs_prologue({"loop", "closed"}, base, "");
  close(base);
  chmod((dir / "closed").c_str(), 0755);
  EXPECT_NE(text.find("\tunlisted[1] = 1\n"), std::string::npos) << text;
  // Root can read the directory despite its mode, so no mark is expected then.
  if (geteuid() != 0) {
    EXPECT_NE(text.find("\tunlisted[2] = 1\n"), std::string::npos) << text;
  }
}

}  // namespace
