/*
 * Checks the response-file format from both sides and then its use on real files. Most tests send
 * items through written, which builds text with response_append_item, and back through parsed,
 * which reads it with response_parse; the result must equal what went in. Two tables fix the exact
 * bytes written and the items read, so that a matching mistake on both sides cannot pass as a good
 * round trip. The last tests put files in a ScratchDir and go through response_read_file and
 * response_expand.
 */
#include "launch/response_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using Items = std::vector<std::string>;

// Adds no separator of its own: response_append_item ends the item's line, so the result is a
// whole response file.
std::string written(const Items& items) {
  std::string text;
  for (const std::string& item : items) response_append_item(&text, item);
  return text;
}

// A failed parse is recorded without ending the test, and the caller still compares whatever items
// were read.
Items parsed(std::string_view text) {
  Items items;
  std::string error;
  EXPECT_TRUE(response_parse(text, &items, &error)) << error;
  return items;
}

// Returns the message of a parse that must fail; it starts with the number of a line in the text.
std::string parse_error(std::string_view text) {
  Items items;
  std::string error;
  EXPECT_FALSE(response_parse(text, &items, &error));
  return error;
}

// Items that have gone wrong, or could, in some response-file format.
const Items hard_items = {
    "", " ", "  ", "\t", "\n", "\n\n", "a b", "my file.txt", "line1\nline2",
    "\"", "\"\"", "\"x\"", "\"x", "x\"", "a\"b", "say \"hi\"", "\" lead",
    "trail \"", "\\", "\\\\", "a\\", "C:\\My Dir\\", "a\\\"b", "a \\\"b",
    "a \\\\\"b", "\\\"", " \\", "\\ ", "a b\\\\", "\"\\", "\\n", "a\r",
    "\r", "\r\n", "a b\r", "x\r\ny", "\xff\xfe", "caf\xc3 \xa9", "\x80\n\x81",
    "@x", "@", "@x y", "-", "--", "-v x=1", "-f", "#", "'single'"};

// Alone, an item is both the first and the last thing in the text, so no neighbour can hide a lost
// line end or quote.
TEST(ResponseFile, EveryHardItemComesBackAlone) {
  for (const std::string& item : hard_items)
    EXPECT_EQ(parsed(written({item})), Items{item}) << "written: " << written({item});
}

TEST(ResponseFile, TheWholeListComesBackInOrder) {
  // Here a quote closed too early or too late would change the neighbouring items as well.
  EXPECT_EQ(parsed(written(hard_items)), hard_items);
  // No items give an empty text, while two empty items give two bare line ends; the reader must
  // tell these apart.
  EXPECT_EQ(parsed(written({})), Items{});
  EXPECT_EQ(parsed(written({"", ""})), (Items{"", ""}));
}

// Every short string over the characters that matter to the format.
TEST(ResponseFile, EveryShortStringComesBack) {
  // Seven characters: a plain letter, the space, the quote, the backslash, and the line feed,
  // carriage return and tab.
  const std::string alphabet = "a \"\\\n\r\t";
  Items all = {""};
  Items previous = {""};
  // Each round puts one more character after the strings of the round before: 7, 49, 343, then
  // 2401. With the empty string that makes 2801 items.
  for (int length = 1; length <= 4; ++length) {
    Items longer;
    for (const std::string& stem : previous)
      for (char c : alphabet) longer.push_back(stem + c);
    all.insert(all.end(), longer.begin(), longer.end());
    previous = longer;
  }
  // The ASSERT forms stop at the first bad string, which is also one of the shortest that fail,
  // since the list grows by length.
  for (const std::string& item : all) {
    Items back;
    std::string error;
    ASSERT_TRUE(response_parse(written({item}), &back, &error)) << error;
    ASSERT_EQ(back, Items{item}) << "written: " << written({item});
  }
  EXPECT_EQ(parsed(written(all)), all);
}

TEST(ResponseFile, WritesTheExpectedBytes) {
  struct Case {
    std::string item;
    std::string line;
  };
  const Case cases[] = {
      {"abc", "abc\n"},
      {"", "\n"},
      {"my file.txt", "\"my file.txt\"\n"},
      {"a\tb", "\"a\tb\"\n"},
      {"a\nb", "\"a\nb\"\n"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"\n"},
      // Needing no quotes, quotes and backslashes are written bare.
      {"a\"b", "a\"b\n"},
      {"x\"", "x\"\n"},
      {"C:\\dir\\", "C:\\dir\\\n"},
      {"a\\\"b", "a\\\"b\n"},
      // Backslashes that stand before no quote are written unchanged.
      {"a b\\c", "\"a b\\c\"\n"},
      {"\\\\ x", "\"\\\\ x\"\n"},
      {"a\r", "a\r\n"},
      {"a b\r", "\"a b\r\"\n"},
      // A leading quote forces quotes, or the item would lose it.
      {"\"x\"", "\"\\\"x\\\"\"\n"},
      {"\"", "\"\\\"\"\n"},
      // Backslashes before the closing quote are doubled.
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\"\n"},
      {"a b\\\\", "\"a b\\\\\\\\\"\n"},
      // ... and so are those before a quote inside the item.
      {"a \\\"b", "\"a \\\\\\\"b\"\n"},
      {"\"\\", "\"\\\"\\\\\"\n"},
  };
  for (const Case& c : cases) {
    // Text already in the string must survive, since a file is built by repeated appends to one
    // string.
    std::string out = "kept\n";
    response_append_item(&out, c.item);
    EXPECT_EQ(out, "kept\n" + c.line) << "item: " << c.item;
  }
}

// An empty text holds no item but a bare line end holds an empty one, and the last line end may be
// absent. A quote opens a quoted item only at the start of a line; later in a bare line it is an
// ordinary character, as in x"y".
TEST(ResponseFile, ReadsLinesAndQuotedItems) {
  struct Case {
    std::string text;
    Items items;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n", {"a\r"}},
      {"  lead\n", {"  lead"}},
      {"a\\\"b\n", {"a\\\"b"}},
      {"x\"y\"\n", {"x\"y\""}},
      {"\"a b\"\n", {"a b"}},
      {"\"a b\"", {"a b"}},
      {"\"\"\n", {""}},
      {"\"two\nlines\"\nnext\n", {"two\nlines", "next"}},
      {"\"\n\"\n", {"\n"}},
      // 2n backslashes and a quote: n backslashes, end of item.
      {"\"a\\\\\"\n", {"a\\"}},
      {"\"a\\\\\\\\\"\n", {"a\\\\"}},
      // 2n+1: n backslashes and a literal quote.
      {"\"a\\\"b\"\n", {"a\"b"}},
      {"\"a\\\\\\\"b\"\n", {"a\\\"b"}},
      // Elsewhere a backslash is itself.
      {"\"a\\b c\"\n", {"a\\b c"}},
      {"\"a\\\nb\"\n", {"a\\\nb"}},
      {"\"\\n\\\\x\"\n", {"\\n\\\\x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.items) << "text: " << c.text;
}

TEST(ResponseFile, MalformedTextIsReportedWithItsLine) {
  EXPECT_EQ(parse_error("a\n\"b c\"x\n"), "2: text after the closing double quote");
  EXPECT_EQ(parse_error("a\n\"b\nc\" d\n"), "3: text after the closing double quote");
  // The carriage return counts as text after the quote. In a bare line it would become part of the
  // item instead.
  EXPECT_EQ(parse_error("\"a b\"\r\n"), "1: text after the closing double quote");
  EXPECT_EQ(parse_error("a\nb\n\"never\nclosed\n"), "3: missing closing double quote");
  // The backslash makes the second quote literal, so nothing closes the item.
  EXPECT_EQ(parse_error("\"a\\\"\n"), "1: missing closing double quote");
  EXPECT_EQ(parse_error("\""), "1: missing closing double quote");
  // An argument cannot hold a NUL; cutting it short would change it.
  EXPECT_EQ(parse_error(std::string("ok\nnul\0here\n", 12)), "2: NUL byte in an argument");
  // The explicit length is needed in both NUL cases: built from the literal alone, the string
  // would end at the NUL.
  EXPECT_EQ(parse_error(std::string("\"a\0 b\"\n", 7)), "1: NUL byte in an argument");
}

// Three results are told apart: 1 for a file read, 0 for one that cannot be read, with the reason
// in errno, and -1 for one whose text is malformed, with the reason in error.
TEST(ResponseFile, ReadFileTellsUnreadableFromMalformed) {
  ScratchDir dir;
  Items items;
  std::string error;
  file_write(dir / "good", "-f\n\"my file\"\n");
  EXPECT_EQ(response_read_file((dir / "good").c_str(), &items, &error), 1);
  EXPECT_EQ(items, (Items{"-f", "my file"}));

  items.clear();
  // Cleared first, so that the value checked below comes from this call.
  errno = 0;
  EXPECT_EQ(response_read_file((dir / "missing").c_str(), &items, &error), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // On Linux a directory can be opened for reading and fails at the read itself, so this checks a
  // different step than the missing file does.
  EXPECT_EQ(response_read_file(dir.path.c_str(), &items, &error), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(items.empty());

  file_write(dir / "bad", "x\ny\n\"open\n");
  EXPECT_EQ(response_read_file((dir / "bad").c_str(), &items, &error), -1);
  EXPECT_EQ(error, dir / "bad" + ":3: missing closing double quote");
}

// The pointers lead into the strings of words, which must outlive the result and not be changed or
// resized meanwhile. The closing null is not part of the count that callers pass.
std::vector<char*> vector_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(ResponseFile, ExpandReplacesReadableFilesInPlace) {
  ScratchDir dir;
  // The slash operator binds tighter than the plus, so the path is joined before the "@" is put
  // before it. The file names itself, so expanding its items again would not end.
  file_write(dir / "ops", "one\n\"two words\"\n@" + dir / "ops" + "\n");
  // A file with no items makes its word vanish: nothing stands between "@" and "c" in the expected
  // list.
  file_write(dir / "empty", "");
  std::vector<std::string> words = {
      "@" + dir / "ops", "a", "@" + dir / "ops", "b", "@" + dir / "missing",
      "@" + dir.path,    "@", "@" + dir / "empty", "c"};
  std::vector<char*> argv = vector_of(words);
  Items out;
  std::string error;
  ASSERT_TRUE(response_expand(static_cast<int>(words.size()), argv.data(), &out, &error));
  // Element 0 is the program's name, never a file; the file's own "@" item
  // is not read again; files that cannot be read stay as they were.
  EXPECT_EQ(out, (Items{"@" + dir / "ops", "a", "one", "two words", "@" + dir / "ops", "b",
                        "@" + dir / "missing", "@" + dir.path, "@", "c"}));
}

TEST(ResponseFile, ExpandKeepsAFileItCannotOpen) {
  // Mode 0 does not keep root from opening the file, so the case cannot be set up there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  file_write(dir / "locked", "x\n");
  chmod((dir / "locked").c_str(), 0);
  std::vector<std::string> words = {"prog", "@" + dir / "locked"};
  std::vector<char*> argv = vector_of(words);
  Items out;
  std::string error;
  ASSERT_TRUE(response_expand(2, argv.data(), &out, &error));
  EXPECT_EQ(out, words);
}

// Unlike an unreadable file, which stays in the list as a word, a malformed one makes the whole
// expansion fail, with the file's path before the line number.
TEST(ResponseFile, ExpandStopsAtAMalformedFile) {
  ScratchDir dir;
  file_write(dir / "bad", "fine\n\"a\"b\n");
  std::vector<std::string> words = {"prog", "x", "@" + dir / "bad"};
  std::vector<char*> argv = vector_of(words);
  Items out;
  std::string error;
  EXPECT_FALSE(response_expand(3, argv.data(), &out, &error));
  EXPECT_EQ(error, dir / "bad" + ":2: text after the closing double quote");
}

}  // namespace
