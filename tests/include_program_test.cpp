// The include-expansion program run by itself, straight from the source
// tree, on every AWK engine that is installed.  Every engine must give the
// same bytes on both streams, so each case has a single expectation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "expansion/expansion_report.h"
#include "expansion/search_dirs.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

struct Engine {
  const char* label;
  const char* program;  // looked up along PATH
  bool required;        // the suite fails without it
  bool multicall;       // a multi-call binary that must be called "awk"
};

const Engine engines[] = {
    {"mawk", "mawk", true, false},
    {"original_awk", "original-awk", false, false},
    {"busybox", "busybox", false, true},
};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.program; }

std::string program_path() { return source_dir() + "/expansion/include_program.awk"; }
std::string fixture_dir() { return source_dir() + "/tests/include"; }

void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

// Writes a file under root, making the directories its name holds.
void put(const std::string& root, const std::string& name, const std::string& text) {
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) make_dirs(root + "/" + name.substr(0, slash));
  file_write(root + "/" + name, text);
}

class IncludeProgram : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& engine = GetParam();
    std::string found = find_program(engine.program);
    if (found.empty()) {
      if (engine.required) FAIL() << engine.program << " is not installed; it is required";
      GTEST_SKIP() << engine.program << " is not installed";
    }
    engine_ = found;
    if (engine.multicall) {
      engine_ = bin_.path + "/awk";
      ASSERT_EQ(symlink(found.c_str(), engine_.c_str()), 0);
    }
  }

  // Runs the program on operand from cwd after the BEGIN rule wendle gives
  // it for the search; no awkpath means AWKPATH unset. Extra program files
  // run after it, seeing its variables; assignments come before them all.
  // The error stream's records are worded as wendle words them; names the
  // expansion opened without knowing what they are go to opened_.
  ProcessResult expand(const std::string& cwd, const std::string& operand,
                       const std::optional<std::string>& awkpath, const Words& after = {},
                       const Words& assignments = {}, const std::string& input = "") {
    int base = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(base, 0) << cwd;
    std::vector<std::string> dirs = search_dirs_split(awkpath.value_or(""));
    std::string prologue = scratch_ / "prologue.awk";
    file_write(prologue, search_dirs_prologue(dirs, base));
    Words argv = {engine_};
    for (const std::string& assignment : assignments) argv.insert(argv.end(), {"-v", assignment});
    argv.insert(argv.end(), {"-f", prologue, "-f", program_path()});
    for (const std::string& file : after) argv.insert(argv.end(), {"-f", file});
    argv.push_back(operand);
    ProcessOptions options;
    options.cwd = cwd;
    options.input = input;
    options.env = {awkpath ? "AWKPATH=" + *awkpath : "AWKPATH"};
    ProcessResult result = process_run(argv, options);
    std::vector<ExpansionEvent> events = expansion_events(result.err);
    opened_ = "";
    for (const ExpansionEvent& event : events) {
      if (event.type == 'Q') opened_ += event.fields[0] + "\n";
      if (event.type == 'O' && event.fields[3] == "u") opened_ += event.fields[2] + "\n";
    }
    ended_ = !events.empty() && events.back().type == 'E';
    result.err = expansion_render(events, {}, dirs, awkpath ? awkpath->c_str() : nullptr, base).text;
    close(base);
    return result;
  }

  ScratchDir bin_;      // holds the "awk" name of a multi-call engine
  ScratchDir scratch_;  // trees made by a test
  std::string engine_;
  std::string opened_;  // the names the last expansion noted as opened unseen
  bool ended_ = false;  // the last expansion came to its end
};

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Engines, IncludeProgram, ::testing::ValuesIn(engines), engine_name);

// wendle hands the search over as AWK text: directory names and entry
// names of any bytes but NUL come through exactly, long ones and many of
// them too, and only the entries that are directories are listed.
TEST_P(IncludeProgram, SearchHandOverCarriesEveryByte) {
  std::string entry, dir;
  for (int c = 1; c < 256; ++c) {
    if (c == '/') continue;  // no entry name can hold one
    entry += static_cast<char>(c);
    // The search path reads these three as separators and slashes.
    if (c != ':' && c != ';' && c != '\\') dir += static_cast<char>(c);
  }
  make_dirs(scratch_ / dir + "/" + entry);
  for (int i = 0; i < 2000; ++i) make_dirs(scratch_ / dir + "/bulk" + std::to_string(i));
  put(scratch_.path, dir + "/file", "x\n");
  std::string long_dir(3000, '\x01');
  std::string harness = scratch_ / "harness.awk";
  file_write(harness,
             "BEGIN { printf \"%d|%s|%s|%d\\n\", ndirs, pathlist[1], pathlist[2], dirkey[2]\n"
             "  for (k in subdirs) if (substr(k, 1, 6) == \"1\" SUBSEP \"bulk\") bulk++\n"
             "    else printf \"%s\\n\", k\n"
             "  print bulk }\n");
  file_write(scratch_ / "empty", "");
  ProcessResult result = expand(scratch_.path, "empty", dir + ";" + long_dir, {harness});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == "2|" + dir + "|" + long_dir + "|2\n1\034" + entry + "\n2000\n")
      << result.out.substr(0, 400);
}

// The same examples seen from outside: files are found in the directories
// the path names, in its order, relative to the working directory.
TEST_P(IncludeProgram, SearchFindsFilesInPathOrder) {
  const std::string& root = scratch_.path;
  put(root, "d:/awk/one.awk", "one from d:/awk\n");
  put(root, "d:/awk/both.awk", "both from d:/awk\n");
  put(root, "e:/lib/two.awk", "two from e:/lib\n");
  put(root, "e:/lib/both.awk", "both from e:/lib\n");
  put(root, "aa/first.awk", "first from aa\n");
  put(root, "here.awk", "here from .\n");
  put(root, "b/here.awk", "here from b\n");
  put(root, "b/last.awk", "last from b\n");
  put(root, "main.awk",
      "@include one.awk\n@include two.awk\n@include both.awk\n"
      "@include first.awk\n@include here.awk\n@include last.awk\n");

  ProcessResult drives = expand(root, "main.awk", "d:\\awk;e:\\lib");
  EXPECT_EQ(drives.out, "one from d:/awk\ntwo from e:/lib\nboth from d:/awk\n");
  // here.awk is in the current directory, which the path does not list;
  // the directories are shown as they were read.
  EXPECT_EQ(drives.err,
            "wendle:main.awk:4: cannot find first.awk\n"
            "wendle:main.awk:5: cannot find here.awk\n"
            "wendle: here.awk is in the current directory, which AWKPATH does not list;"
            " write ./here.awk, or run with AWKPATH='d:\\awk;e:\\lib:.'\n"
            "wendle:main.awk:6: cannot find last.awk\n"
            "wendle: AWKPATH was read as the directories \"d:/awk\", \"e:/lib\"\n");

  ProcessResult empty_entry = expand(root, "main.awk", "aa;;b");
  EXPECT_EQ(empty_entry.out, "first from aa\nhere from .\nlast from b\n");
  EXPECT_EQ(empty_entry.err,
            "wendle:main.awk:1: cannot find one.awk\n"
            "wendle:main.awk:2: cannot find two.awk\n"
            "wendle:main.awk:3: cannot find both.awk\n"
            "wendle: AWKPATH was read as the directories \"aa\", \".\", \"b\"\n");
  // Each name that is not found is reported, and the status says so.
  EXPECT_EQ(drives.status, 3);
  EXPECT_EQ(empty_entry.status, 3);
}

// Without search directories a name without "/" is never found; one hint
// at the end, naming the first such name, tells how to write it.
TEST_P(IncludeProgram, WithoutSearchPathOnlyNamesWithSlashAreFound) {
  put(scratch_.path, "lib.awk", "lib line\n");
  put(scratch_.path, "main.awk",
      "@include ./gone/x.awk\n@include\n@include lib.awk\n@include ./lib.awk\n@include other.awk\n");
  const std::string hint =
      "wendle: with AWKPATH unset or empty, only names holding a \"/\" are found;"
      " write ./lib.awk for a file in the current directory\n";
  for (const std::optional<std::string>& awkpath : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(awkpath ? "AWKPATH empty" : "AWKPATH unset");
    ProcessResult result = expand(scratch_.path, "main.awk", awkpath);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "lib line\n");
    EXPECT_EQ(result.err,
              "wendle:main.awk:1: cannot find ./gone/x.awk\n"
              "wendle:main.awk:2: the file name is empty\n"
              "wendle:main.awk:3: cannot find lib.awk\n"
              "wendle:main.awk:5: cannot find other.awk\n" +
                  hint);
  }
  // With a search path, or with only names holding "/" missing, no hint.
  ProcessResult searched = expand(scratch_.path, "main.awk", "lib");
  EXPECT_EQ(searched.status, 3);
  EXPECT_EQ(searched.err.find("wendle: with AWKPATH"), std::string::npos) << searched.err;
  put(scratch_.path, "slash.awk", "@include ./gone.awk\n");
  ProcessResult slash = expand(scratch_.path, "slash.awk", std::nullopt);
  EXPECT_EQ(slash.status, 3);
  EXPECT_EQ(slash.err, "wendle:slash.awk:1: cannot find ./gone.awk\n");
}

// top_name names the first operand's file in every message.
TEST_P(IncludeProgram, TopNameNamesTheTopLevelFile) {
  put(scratch_.path, "text", "@include lib.awk\n@include gone.awk\n@include lib.awk\n");
  put(scratch_.path, "lib/lib.awk", "@include lib.awk\n");
  ProcessResult result = expand(scratch_.path, "text", "lib", {}, {"top_name=command line"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lib.awk included in lib/lib.awk already included in command line\n"
            "wendle:command line:2: cannot find gone.awk\n"
            "lib.awk included in command line already included in command line\n"
            "wendle: AWKPATH was read as the directories \"lib\"\n");
}

// One tree for the directive rules: nesting, cycles, repeats, two
// spellings of one file, letter case, quoted names, not-found line numbers,
// a name with "/" that names no file (reported at each directive), an empty
// file (found, adding nothing), a missing last newline.
TEST_P(IncludeProgram, ExpandsTheFixtureTree) {
  ProcessResult result = expand(fixture_dir(), "main.awk", "lib:./ghost");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out,
            "# main 1\n"
            "nested 1\n"
            "inner 1\n"
            "nested 4\n"
            "  leading blanks kept\n"
            "\ta tab kept, trailing blanks too   \n"
            "self 1\n"
            "self 3\n"
            "ping 1\n"
            "pong 1\n"
            "pong 4\n"
            "ping 3\n"
            "@includes nested.awk\n"
            "x = 1 # @include nested.awk\n"
            "\"@include\" nested.awk\n"
            "with blanks 1\n"
            "sub lib 1\n"
            "nonl 1\n"
            "no newline at the end\n"
            "# main 23\n");
  EXPECT_EQ(result.err,
            "wendle:lib/nested.awk:3: cannot find absent.awk\n"
            "self.awk included in lib/self.awk already included in main.awk\n"
            "ping.awk included in lib/pong.awk already included in main.awk\n"
            "wendle:lib/pong.awk:3: cannot find gone.awk\n"
            "wendle:main.awk:10: cannot find missing.awk\n"
            "nested.awk included in main.awk already included in main.awk\n"
            "inner.awk included in main.awk already included in lib/nested.awk\n"
            "./sub/lib.awk included in main.awk already included in main.awk\n"
            "sub/lib.awk included in main.awk already included in main.awk\n"
            "wendle:main.awk:17: cannot find ./ghost/g.awk\n"
            "wendle:main.awk:18: cannot find ./ghost/g.awk\n"
            "wendle:main.awk:19: cannot find g.awk\n"
            "wendle:main.awk:22: text after the included name: name.awk\n"
            "wendle:main.awk:22: cannot find \"unclosed\n"
            "wendle: AWKPATH was read as the directories \"lib\", \"./ghost\" (no such directory)\n");
}

// Lines are copied as bytes: carriage returns, backslashes, format
// characters, bytes that are no text, a long line, a missing last newline.
// A carriage return that ends a directive line is no part of the name;
// one inside the name is.
TEST_P(IncludeProgram, CopiesLinesByteForByte) {
  // Starts like a directive, so the splitting runs on all of it.
  std::string long_line = "  @" + std::string(1 << 20, 'x');
  std::string text = "crlf line\r\n"
                     "\\backslash\\ %d %s %% & \\1\n"
                     "\xff\xfe\x80 bytes\n"
                     "trailing blanks \t \n"
                     "\n"
                     " \t\n"
                     "@\n" +
                     long_line + "\n" +
                     "@include lib.awk\r\n"
                     "@include lib.awk \r\n"
                     "@include x\ry.awk\r\n"
                     "no newline";
  put(scratch_.path, "main.awk", text);
  put(scratch_.path, "lib/lib.awk", "lib\r\n");
  ProcessResult result = expand(scratch_.path, "main.awk", "lib");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "crlf line\r\n"
                        "\\backslash\\ %d %s %% & \\1\n"
                        "\xff\xfe\x80 bytes\n"
                        "trailing blanks \t \n"
                        "\n"
                        " \t\n"
                        "@\n" +
                            long_line + "\n" +
                            "lib\r\n"
                            "no newline\n");
  EXPECT_EQ(result.err,
            "lib.awk included in main.awk already included in main.awk\n"
            "wendle:main.awk:11: cannot find x\ry.awk\n"
            "wendle: AWKPATH was read as the directories \"lib\"\n");
}

// An empty file is found, by the search too, and adds nothing; a top-level
// file that cannot be read is a failure of the run, status 2.
TEST_P(IncludeProgram, EmptyFilesAreFoundAndAddNothing) {
  put(scratch_.path, "empty.awk", "");
  put(scratch_.path, "lib/empty.awk", "");
  put(scratch_.path, "main.awk", "a\n@include empty.awk\n@include ./empty.awk\n@include empty.awk\nb\n");
  ProcessResult result = expand(scratch_.path, "main.awk", "lib");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "a\nb\n");
  EXPECT_EQ(result.err, "empty.awk included in main.awk already included in main.awk\n");

  ProcessResult top = expand(scratch_.path, "empty.awk", ".");
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out, "");
  EXPECT_EQ(top.err, "");
  ProcessResult missing = expand(scratch_.path, "missing.awk", ".");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

// "-" and "/dev/stdin" read the standard input, a pipe here, in place and
// once: it may hold directives, and reading it again gives nothing more.
TEST_P(IncludeProgram, StandardInputByEitherName) {
  put(scratch_.path, "lib/lib.awk", "lib\n");
  for (const char* name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    put(scratch_.path, "main.awk",
        std::string("before\n@include ") + name + "\n@include " + name + "\nafter\n");
    ProcessResult result =
        expand(scratch_.path, "main.awk", "lib", {}, {}, "in 1\n@include lib.awk\n@include gone.awk\nin 4");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "before\nin 1\nlib\nin 4\nafter\n");
    EXPECT_EQ(result.err, "wendle:standard input:3: cannot find gone.awk\n" + std::string(name) +
                              " included in main.awk already included in main.awk\n"
                              "wendle: AWKPATH was read as the directories \"lib\"\n");
  }
}

// The top-level file is being read while a directive names it: looking
// for it must not steal its lines, and it is not written a second time.
TEST_P(IncludeProgram, TopLevelFileNamedByItsOwnDirective) {
  put(scratch_.path, "top.awk",
      "top 1\n@include top.awk\ntop 3\n@include ./top.awk\n@include top.awk\ntop 6\n");
  ProcessResult result = expand(scratch_.path, "./top.awk", ".");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "top 1\ntop 3\ntop 6\n");
  EXPECT_EQ(result.err,
            "./top.awk included in ./top.awk already included in ./top.awk\n"
            "top.awk included in ./top.awk already included in ./top.awk\n");
}

// Reading a directory stops some engines, so the search never reads one:
// it passes over the directories wendle listed (a link to one, a name with
// a newline that ends like a file's), and an empty name is not found.
TEST_P(IncludeProgram, DirectoriesAreNeverRead) {
  const std::string& root = scratch_.path;
  make_dirs(root + "/first/lib.awk");
  make_dirs(root + "/first/quote'dir");
  make_dirs(root + "/first/.hidden");
  make_dirs(root + "/first/x\nnl.awk");
  make_dirs(root + "/elsewhere");
  ASSERT_EQ(symlink("../elsewhere", (root + "/first/link.awk").c_str()), 0);
  put(root, "first/nl.awk", "nl from first\n");
  put(root, "second/lib.awk", "lib from second\n");
  put(root, "second/quote'dir", "quote from second\n");
  put(root, "second/.hidden", "hidden from second\n");
  put(root, "second/link.awk", "link from second\n");
  put(root, "second/nl.awk", "nl from second\n");
  put(root, "main.awk",
      "@include lib.awk\n@include quote'dir\n@include .hidden\n@include link.awk\n"
      "@include nl.awk\n@include\n@include \"\"\n@include .\nend\n");
  ProcessResult result = expand(root, "main.awk", "first;second");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out,
            "lib from second\nquote from second\nhidden from second\nlink from second\n"
            "nl from first\nend\n");
  EXPECT_EQ(result.err,
            "wendle:main.awk:6: the file name is empty\n"
            "wendle:main.awk:7: the file name is empty\n"
            "wendle:main.awk:8: cannot find .\n"
            "wendle: AWKPATH was read as the directories \"first\", \"second\"\n");
  EXPECT_EQ(opened_, "");
}

// What wendle cannot list in advance, the expansion notes before it opens
// it: every name with "/" that it reads, and names in a search directory
// that cannot be listed, before the probe.  wendle looks at them afterwards.
TEST_P(IncludeProgram, NotesWhatItOpensUnseen) {
  const std::string& root = scratch_.path;
  put(root, "a.awk", "a\n");
  put(root, "sub/b.awk", "b\n");
  put(root, "main.awk", "@include ./a.awk\n@include sub//b.awk\n@include a.awk\n@include ./a.awk\n");
  ProcessResult result = expand(root, "main.awk", ".");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "a\nb\n");
  EXPECT_EQ(opened_, "./a.awk\nsub//b.awk\n");

  // Each engine fails its own way on a directory; the note comes first.
  make_dirs(root + "/dir");
  put(root, "dir.awk", "@include ./dir\n");
  expand(root, "dir.awk", "");
  EXPECT_EQ(opened_, "./dir\n");

  // A search directory that exists but cannot be listed (here a link that
  // leads to itself, which no permission bits let root read either).
  ASSERT_EQ(symlink("closed", (root + "/closed").c_str()), 0);
  put(root, "open/lib.awk", "lib from open\n");
  put(root, "lib.main.awk", "@include lib.awk\n");
  result = expand(root, "lib.main.awk", "closed:open");
  EXPECT_EQ(result.out, "lib from open\n");
  EXPECT_EQ(opened_, "closed/lib.awk\n");
}

// Two spellings of one name, "./" segments and repeated slashes apart, are
// one file; names that only ".." or a link make equal stay two.
TEST_P(IncludeProgram, TwoSpellingsAreOneFile) {
  const std::string& root = scratch_.path;
  put(root, "sub/lib.awk", "lib\n");
  ASSERT_EQ(symlink("sub", (root + "/link").c_str()), 0);
  struct Case {
    const char* awkpath;
    const char* second;  // included after "sub/lib.awk"
    bool twice;
  };
  const Case cases[] = {
      {"", "./sub/lib.awk", false},      {"", "sub//lib.awk", false},
      {"", ".//sub/.//./lib.awk", false}, {"sub/", "lib.awk", false},
      {"./sub", "lib.awk", false},        {".//sub//", "lib.awk", false},
      {"", "sub/../sub/lib.awk", true},   {"", "link/lib.awk", true},
      {"link", "lib.awk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("AWKPATH=") + c.awkpath + ", " + c.second);
    put(root, "main.awk", std::string("@include sub/lib.awk\n@include ") + c.second + "\n");
    ProcessResult result = expand(root, "main.awk", c.awkpath);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.twice ? "lib\nlib\n" : "lib\n");
    EXPECT_EQ(result.err, c.twice ? "" : std::string(c.second) +
                                             " included in main.awk already included in main.awk\n");
  }
}

// The expansion starts no process of its own: no shell, no command.
TEST(IncludeProgramText, StartsNoProcess) {
  std::string text = file_read(program_path()), code;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t hash = line.find('#');
    code += line.substr(0, hash) + "\n";
  }
  EXPECT_EQ(code.find("system"), std::string::npos);
  for (size_t bar = code.find('|'); bar != std::string::npos; bar = code.find('|', bar + 2))
    EXPECT_EQ(code.compare(bar, 2, "||"), 0) << "a pipe at: " << code.substr(bar, 40);
}

// Engines differ on NUL bytes and no program text can make them agree:
// original-awk ends the line at a NUL, busybox starts a new line there.
// mawk, the default engine, keeps every byte.
TEST(IncludeProgramOnMawk, KeepsNulBytes) {
  std::string mawk = find_program("mawk");
  if (mawk.empty()) GTEST_SKIP() << "mawk is not installed";
  ScratchDir scratch;
  const char text[] = "a\0b\r\n\0\n@include x\0y\n";
  file_write(scratch / "main.awk", std::string(text, sizeof text - 1));
  // A search directory, so no hint.
  ASSERT_EQ(mkdir((scratch / "lib").c_str(), 0700), 0);
  file_write(scratch / "prologue.awk", search_dirs_prologue({scratch / "lib"}, AT_FDCWD));
  ProcessResult result =
      process_run({mawk, "-f", scratch / "prologue.awk", "-f", program_path(), scratch / "main.awk"});
  EXPECT_EQ(result.status, 3);
  result.err = expansion_render(expansion_events(result.err), {}, {scratch / "lib"}, "", AT_FDCWD).text;
  EXPECT_EQ(result.out, std::string("a\0b\r\n\0\n", 7));
  EXPECT_EQ(result.err, "wendle:" + scratch / "main.awk" + ":3: cannot find " + std::string("x\0y\n", 4) +
                            "wendle: AWKPATH was read as the directories \"" + scratch / "lib" + "\"\n");
}

}  // namespace
