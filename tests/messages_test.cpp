// What a user who made a mistake is told, on each engine: every message
// line exactly, the status, and that nothing of the program ran. Where a
// message suggests a step, the step is taken as written and must work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

const std::string unset_hint(const std::string& name) {
  return "wendle: with AWKPATH unset or empty, only names holding a \"/\" are found; write ./" + name +
         " for a file in the current directory\n";
}

class Messages : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (const char* sub : {"lib", "lib1", "lib2", "dir.awk", "lib2/dir.awk", "my lib", "q:dir", "near",
                            "near/abcdeh", "near2"})
      ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    put("lib/l.awk", "function f() { return \"f\" }\n");
    put("lib/fl.awk", "function fl() { return \"fl\" }\n");
    put("after.awk", "@include fl.awk { print fl() }\n");
    put("ok.awk", "@include \"l.awk\" ; # the library\nBEGIN { print f() }\n");
    put("lib/a.awk", "@include helper.awk\nBEGIN { print helper() }\n");
    put("lib/helper.awk", "function helper() { return \"helped\" }\n");
    put("main.awk", "BEGIN { print \"main\" }\n");
    put("x.awk", "BEGIN { print \"x\" }\n");
    put("dirs.awk", "BEGIN { print \"ran\" }\n\n\n@include ./dir.awk\n@include ./gone.awk\n");
    put("lib/stats.awk", "function s() { return \"s\" }\n");
    put("lib/uses.awk", "@include stats.awk\n");
    put("dup.awk", "@include uses.awk\n@include stats.awk\nBEGIN { print s() }\n");
    put("mem.awk", "@include /proc/self/mem\nBEGIN { print \"ran\" }\n");
    put("lib/say.awk", "BEGIN { print \"said\" }\n");
    put("my prog.awk", "BEGIN { print \"mine\" }\n");
    put("sp ace.awk", "BEGIN { print \"spaced\" }\n");
    put("my lib/a.awk", "@include helper.awk\nBEGIN { print helper() }\n");
    put("my lib/helper.awk", "function helper() { return \"helped\" }\n");
    // Names near others, where a hint of another kind says more.
    put("lib1/maim.awk", "");
    put("lib1/dir.aw", "");
    for (const char* name : {"near/abcdef.awk", "near/abcdefg", "near/abcdeg", "near/abcxef", "near/abcd",
                             "near2/abcdeg", "near2/abcdee"})
      put(name, "");
  }

  void put(const std::string& name, const std::string& text) { file_write(dir / name, text); }

  // wendle in the fixture's directory, AWKPATH unset unless env sets it;
  // setup runs first in a shell that then becomes wendle.
  ProcessResult wendle(const Words& args, const Words& env = {}, const std::string& setup = "") {
    Words argv = {"/bin/sh", "-c", setup + " exec \"$0\" \"$@\"", wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.cwd = dir.path;
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  std::string tmp;
};

struct Case {
  const char* label;
  Words args;
  Words env;
  std::string err;
  int status;
  std::string out;  // what the program prints when it runs
  std::string setup = "";
};

TEST_P(Messages, EachMistakeIsToldExactly) {
  put("sp.awk", "@include \"sp ac.awk\"\n");
  put("q.awk", "@include 'l.awk'\n@include 'my  lib.awk'\n@include 'open  \r\n");
  // root's home as the shell expands "~root".
  ProcessResult shell = process_run({"/bin/sh", "-c", "printf %s ~root"});
  const std::string root_home = shell.out;
  ASSERT_EQ(root_home.rfind("/", 0), 0u) << "the shell gives no home for root: " << root_home;
  const std::string dirs_lib = "wendle: AWKPATH was read as the directories \"lib\"\n";
  const Case cases[] = {
      // Program text after a directive would be lost.
      {"text after the name, command line", {"@include \"l.awk\"; BEGIN { print f() }"}, {"AWKPATH=lib"},
       "wendle:command line:1: text after the included name: BEGIN { print f() }\n", 2, ""},
      {"text after the name, in a file", {"-f", "./after.awk"}, {"AWKPATH=lib"},
       "wendle:./after.awk:1: text after the included name: { print fl() }\n", 2, ""},
      {"a statement end and a comment", {"-f", "./ok.awk"}, {"AWKPATH=lib"}, "", 0, "f\n"},
      {"a bare name's statement end", {"--source", "@include l.awk;\t# f", "--source", "BEGIN { print f() }"},
       {"AWKPATH=lib"}, "", 0, "f\n"},
      // Hints that lead to the fix, and the directories as read.
      {"beside the including file", {"-f", "lib/a.awk"}, {},
       "wendle:lib/a.awk:1: cannot find helper.awk\n"
       "wendle: helper.awk is beside lib/a.awk; run with AWKPATH=lib to find it there\n",
       2, ""},
      {"in the current directory", {"-f", "main.awk"}, {"AWKPATH=lib1:lib2"},
       "wendle:command line:1: cannot find main.awk\n"
       "wendle: main.awk is in the current directory, which AWKPATH does not list; write ./main.awk,"
       " or run with AWKPATH=lib1:lib2:.\n"
       "wendle: AWKPATH was read as the directories \"lib1\", \"lib2\"\n",
       2, ""},
      {"a drive letter", {"--source", "@include l.awk"}, {"AWKPATH=a:lib"},
       "wendle:command line:1: cannot find l.awk\n"
       "wendle: AWKPATH was read as the directories \"a:lib\" (no such directory)\n"
       "wendle: a letter before \":\" in AWKPATH is read as a drive letter (\"a:lib\"); for the"
       " directories \"a\", \"lib\", run with AWKPATH=./a:lib\n",
       2, ""},
      {"a drive letter where that directory exists", {"--source", "@include l.awk"}, {"AWKPATH=q:dir"},
       "wendle:command line:1: cannot find l.awk\n"
       "wendle: AWKPATH was read as the directories \"q:dir\"\n",
       2, ""},
      // Each entry that names no directory is told so, and a "~" that the
      // shell left as it stands gets the directory in full.
      {"entries that name no directory", {"--source", "@include gone.awk"}, {"AWKPATH=libs:lib/l.awk:lib"},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle: AWKPATH was read as the directories \"libs\" (no such directory), \"lib/l.awk\""
       " (not a directory), \"lib\"\n",
       2, ""},
      {"a tilde left as written", {"-f", "gone.awk"}, {"AWKPATH=~/awk:lib", "HOME=" + dir / "home"},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle: AWKPATH was read as the directories \"~/awk\" (no such directory), \"lib\"\n"
       "wendle: the shell expands \"~\" only outside quotes, and AWKPATH holds it unexpanded (\"~/awk\");"
       " give the directory in full: run with AWKPATH=" + dir / "home/awk" + ":lib\n",
       2, ""},
      {"another user's tilde", {"-f", "gone.awk"}, {"AWKPATH=lib:~root/awk"},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle: AWKPATH was read as the directories \"lib\", \"~root/awk\" (no such directory)\n"
       "wendle: the shell expands \"~\" only outside quotes, and AWKPATH holds it unexpanded"
       " (\"~root/awk\"); give the directory in full: run with AWKPATH=lib:" + root_home + "/awk\n",
       2, ""},
      {"a tilde with no home", {"-f", "gone.awk"}, {"AWKPATH=~no-such-user-here/awk"},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle: AWKPATH was read as the directories \"~no-such-user-here/awk\" (no such directory)\n"
       "wendle: the shell expands \"~\" only outside quotes, and AWKPATH holds it unexpanded"
       " (\"~no-such-user-here/awk\"); give the directory in full\n",
       2, ""},
      {"AWKPATH unset", {"-f", "x.awk"}, {}, "wendle:command line:1: cannot find x.awk\n" + unset_hint("x.awk"), 2, ""},
      {"AWKPATH unset, not in the current directory", {"-f", "gone.awk"}, {},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle: with AWKPATH unset or empty, only names holding a \"/\" are found; AWKPATH must list"
       " the directory that holds gone.awk\n",
       2, ""},
      {"AWKPATH unset, the first name in the current directory", {"-f", "gone.awk", "-f", "x.awk"}, {},
       "wendle:command line:1: cannot find gone.awk\n"
       "wendle:command line:2: cannot find x.awk\n" + unset_hint("x.awk"),
       2, ""},
      {"a directory where a file is searched for", {"--source", "@include dir.awk"}, {"AWKPATH=lib1:lib2"},
       "wendle:command line:1: cannot find dir.awk: lib2/dir.awk is a directory\n"
       "wendle: AWKPATH was read as the directories \"lib1\", \"lib2\"\n",
       2, ""},
      // The files a name not found may have meant: the name with ".awk"
      // added, then those a few edits from it, nearest first and at most
      // three, each once, as the search finds it. Never where another
      // line says more, or where a search directory is missing.
      {"a misspelt name", {"--source", "@include sayy.awk"}, {"AWKPATH=lib"},
       "wendle:command line:1: cannot find sayy.awk\n"
       "wendle: did you mean lib/say.awk? write say.awk\n" + dirs_lib,
       2, ""},
      {"\".awk\" left out", {"-f", "say"}, {"AWKPATH=lib"},
       "wendle:command line:1: cannot find say\n"
       "wendle: did you mean lib/say.awk? write say.awk\n" + dirs_lib,
       2, ""},
      {"at most three, nearest first", {"-f", "abcdef"}, {"AWKPATH=near:near2"},
       "wendle:command line:1: cannot find abcdef\n"
       "wendle: did you mean near/abcdef.awk? write abcdef.awk\n"
       "wendle: did you mean near/abcdefg? write abcdefg\n"
       "wendle: did you mean near/abcdeg? write abcdeg\n"
       "wendle: AWKPATH was read as the directories \"near\", \"near2\"\n",
       2, ""},
      {"nearest first across directories", {"-f", "abcdez"}, {"AWKPATH=near:near2"},
       "wendle:command line:1: cannot find abcdez\n"
       "wendle: did you mean near/abcdeg? write abcdeg\n"
       "wendle: did you mean near2/abcdee? write abcdee\n"
       "wendle: did you mean near/abcd? write abcd\n"
       "wendle: AWKPATH was read as the directories \"near\", \"near2\"\n",
       2, ""},
      {"one edit for a short name", {"-f", "abce", "-f", "abxe"}, {"AWKPATH=near:near2"},
       "wendle:command line:1: cannot find abce\n"
       "wendle: did you mean near/abcd? write abcd\n"
       "wendle:command line:2: cannot find abxe\n"
       "wendle: AWKPATH was read as the directories \"near\", \"near2\"\n",
       2, ""},
      {"quoted for the shell and for a directive", {"-f", "sp ac.awk", "-f", "./sp.awk"}, {"AWKPATH=."},
       "wendle:command line:1: cannot find sp ac.awk\n"
       "wendle: did you mean ./sp ace.awk? write 'sp ace.awk'\n"
       "wendle:./sp.awk:1: cannot find sp ac.awk\n"
       "wendle: did you mean ./sp ace.awk? write \"sp ace.awk\"\n"
       "wendle: AWKPATH was read as the directories \".\"\n",
       2, ""},
      {"no near names while a directory is missing", {"--source", "@include sayy.awk"},
       {"AWKPATH=lib:nodir"},
       "wendle:command line:1: cannot find sayy.awk\n"
       "wendle: AWKPATH was read as the directories \"lib\", \"nodir\" (no such directory)\n",
       2, ""},
      {"a single-quoted name", {"--source", "@include 'sp ace.awk'", "--source", "BEGIN { }"}, {"AWKPATH=."},
       "wendle:command line:1: text after the included name: ace.awk'\n"
       "wendle:command line:1: cannot find 'sp\n"
       "wendle: a directive quotes with double quotes only; write @include \"sp ace.awk\"\n"
       "wendle: AWKPATH was read as the directories \".\"\n",
       2, ""},
      {"a single-quoted name, AWKPATH unset", {"-f", "./q.awk"}, {},
       "wendle:./q.awk:1: cannot find 'l.awk'\n"
       "wendle: a directive quotes with double quotes only; write @include \"l.awk\"\n"
       "wendle:./q.awk:2: text after the included name: lib.awk'\n"
       "wendle:./q.awk:2: cannot find 'my\n"
       "wendle: a directive quotes with double quotes only; write @include \"my  lib.awk\"\n"
       "wendle:./q.awk:3: cannot find 'open\n"
       "wendle: a directive quotes with double quotes only; write @include \"open\"\n",
       2, ""},
      // Empty names, and a name the include line cannot carry.
      {"-f as the last word", {"-f"}, {}, "wendle:command line:1: the file name is empty\n", 2, ""},
      {"a directive without a name", {"--source", "@include", "--source", "BEGIN { print 1 }"}, {},
       "wendle:command line:1: the file name is empty\n", 2, ""},
      {"a name ending in CR", {"-f", "./x.awk\r"}, {},
       wendle_exe() + ": Unsupported program file name ./x.awk\r\n", 1, ""},
      // A search directory given with a "/" at its end.
      {"no doubled slash", {"-f", "./dup.awk"}, {"AWKPATH=lib/"},
       "stats.awk included in ./dup.awk already included in lib/uses.awk\n", 0, "s\n"},
      // The engine's own failures, at the directive, one each, the rest
      // reported too.
      {"a directory as a program file", {"-f", "./dir.awk", "-f", "gone.awk"}, {"AWKPATH=lib"},
       "wendle:command line:1: cannot include ./dir.awk: it is a directory\n"
       "wendle:command line:2: cannot find gone.awk\n" + dirs_lib,
       2, ""},
      {"a directory included", {"-f", "./dirs.awk"}, {},
       "wendle:./dirs.awk:4: cannot include ./dir.awk: it is a directory\n"
       "wendle:./dirs.awk:5: cannot find ./gone.awk\n",
       2, ""},
      {"a read error", {"-f", "./mem.awk"}, {},
       "wendle:./mem.awk:1: cannot read /proc/self/mem: Input/output error\n", 2, ""},
      {"the standard input closed", {"-f", "-"}, {},
       "wendle:command line:1: cannot read the standard input: Bad file descriptor\n", 2, "", "exec <&-;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult result = wendle(c.args, c.env, c.setup);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
  }
}

// A word of a message as a user would copy it: up to the first blank,
// comma or line end outside quotes, quotes and all.
std::string word_at(const std::string& text, size_t at) {
  std::string word;
  char quote = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (!quote && (c == ' ' || c == ',' || c == '\n')) break;
    if (quote ? c == quote : (c == '\'' || c == '"')) quote = quote ? 0 : c;
    word += c;
  }
  return word;
}

// Every word of text that follows marker.
Words words_after(const std::string& text, const std::string& marker) {
  Words words;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    words.push_back(word_at(text, at + marker.size()));
  return words;
}

std::string single_quoted(const Words& words) {
  std::string out;
  for (const std::string& word : words) out += " '" + word + "'";
  return out;
}

// Each hint, taken as written: pasted into a shell command (an AWKPATH
// setting before the call, a ./NAME for the program file's name) or into
// the directive of the file that holds it, the step it suggests finds the
// file and runs the program. Blanks in a name or a directory, a directive
// in a file, and drive letters read where directories were meant.
TEST_P(Messages, EachHintLeadsToTheFix) {
  struct Hint {
    Words args;
    Words env;
    std::string out;
    std::string file = "";  // the file whose first line is the directive, "" for the command line
  };
  put("in.awk", "@include \"sp ace.awk\"\n");
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  put("b/in_b.awk", "BEGIN { print \"in b\" }\n");
  for (const char* sub : {"home", "home/awk"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
  put("home/awk/t.awk", "BEGIN { print \"tilde\" }\n");
  put("nearby.awk", "@include sayy.awk\nBEGIN { print \"and more\" }\n");
  put("in2.awk", "@include \"sp ac.awk\"\n");
  put("q2.awk", "@include 'sp ace.awk'\nBEGIN { print \"and more\" }\n");
  const Hint hints[] = {
      {{"-f", "lib/a.awk"}, {}, "helped\n"},
      {{"-f", "my lib/a.awk"}, {}, "helped\n"},
      {{"-f", "main.awk"}, {"AWKPATH=lib1:my lib"}, "main\n"},
      {{"-f", "x.awk"}, {}, "x\n"},
      {{"-f", "my prog.awk"}, {}, "mine\n"},
      {{"-f", "./in.awk"}, {"AWKPATH=lib1"}, "spaced\n", "in.awk"},
      {{"-f", "say.awk"}, {"AWKPATH=a:lib"}, "said\n"},
      {{"-f", "in_b.awk"}, {"AWKPATH=a:b:c"}, "in b\n"},
      {{"-f", "t.awk"}, {"AWKPATH=lib:~/awk", "HOME=" + dir / "home"}, "tilde\n"},
      {{"-f", "a.awk"}, {"AWKPATH=~", "HOME=" + dir / "my lib"}, "helped\n"},
      // The files a name may have meant, and a directive quoted as it must be.
      {{"-f", "say"}, {"AWKPATH=lib"}, "said\n"},
      {{"-f", "./nearby.awk"}, {"AWKPATH=lib"}, "said\nand more\n", "nearby.awk"},
      {{"-f", "sp ac.awk"}, {"AWKPATH=."}, "spaced\n"},
      {{"-f", "./in2.awk"}, {"AWKPATH=."}, "spaced\n", "in2.awk"},
      {{"-f", "./q2.awk"}, {"AWKPATH=."}, "spaced\nand more\n", "q2.awk"},
      {{"--source", "@include 'sp ace.awk'", "--source", "BEGIN { print \"and more\" }"}, {"AWKPATH=."},
       "spaced\nand more\n"},
  };
  for (const Hint& hint : hints) {
    SCOPED_TRACE(hint.args.back() + (hint.env.empty() ? "" : ", " + hint.env[0]));
    ProcessResult failed = wendle(hint.args, hint.env);
    ASSERT_EQ(failed.status, 2);
    int followed = 0;
    for (const std::string& setting : words_after(failed.err, "run with AWKPATH=")) {
      SCOPED_TRACE("AWKPATH=" + setting);
      ProcessResult result = wendle({}, {}, "AWKPATH=" + setting + " \"$0\"" + single_quoted(hint.args) + "; exit $?;");
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, hint.out);
      ++followed;
    }
    for (const std::string& name : words_after(failed.err, "write ")) {
      SCOPED_TRACE("write " + name);
      // The directive in place of the one that failed: the first line of
      // the file, or on the command line the program text that holds it.
      std::string directive = name == "@include" ? "" : "@include " + name;
      if (directive.empty()) {
        size_t at = failed.err.find("write @include ");
        directive = failed.err.substr(at + 6, failed.err.find('\n', at) - at - 6);
      }
      ProcessResult result;
      if (hint.file.empty() && name == "@include") {
        Words args = hint.args;
        for (std::string& arg : args)
          if (arg.rfind("@include", 0) == 0) arg = directive;
        result = wendle(args, hint.env);
      } else if (hint.file.empty()) {
        Words before(hint.args.begin(), hint.args.end() - 1);
        result = wendle({}, hint.env, "\"$0\"" + single_quoted(before) + " " + name + "; exit $?;");
      } else {
        std::string text = file_read(dir / hint.file);
        put(hint.file, directive + "\n" + text.substr(text.find('\n') + 1));
        result = wendle(hint.args, hint.env);
        put(hint.file, text);
      }
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, hint.out);
      ++followed;
    }
    EXPECT_GT(followed, 0) << failed.err;
  }
}

// Out of descriptors deep in an include chain, with every file of the chain
// held open on either hand-off: the reason, not "cannot find", at the
// directive that could not be followed, in the same words on both. With
// hardly any descriptors to spare it fails for that reason, or runs.
TEST_P(Messages, TooManyOpenFilesIsTheReason) {
  const int levels = 200;
  for (int i = 0; i < levels; ++i)
    put("lib/c" + std::to_string(i) + ".awk", "@include c" + std::to_string(i + 1) + ".awk\n");
  put("lib/c" + std::to_string(levels) + ".awk", "BEGIN { print \"deep\" }\n");
  static const std::regex told(
      "wendle:lib/c([0-9]+)\\.awk:1: cannot read lib/c([0-9]+)\\.awk: Too many open files\n" +
      std::string("wendle: AWKPATH was read as the directories \"lib\"\n"));
  ProcessResult result;
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    SCOPED_TRACE(handoff);
    result = wendle({"-f", "c0.awk"}, {"AWKPATH=lib", handoff}, "ulimit -n 64 &&");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.err, match, told)) << result.err;
    EXPECT_EQ(std::stoi(match[2].str()), std::stoi(match[1].str()) + 1);
  }
  for (int limit = 3; limit <= 8; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    result = wendle({"-f", "c0.awk"}, {"AWKPATH=lib", one_run_handoff()},
                    "ulimit -n " + std::to_string(limit) + " &&");
    if (result.status == 0) continue;
    // A dynamically linked wendle may not even load with so few.
    if (result.err.find("error while loading shared libraries") != std::string::npos) continue;
    EXPECT_NE(result.err.find(": Too many open files\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("cannot find"), std::string::npos) << result.err;
  }
}

// A pipe found through the search is read once, by the expansion: no probe
// takes its text, or makes its writer's open return before a reader came.
TEST_P(Messages, APipeFoundThroughTheSearchIsReadOnce) {
  ASSERT_EQ(mkfifo((dir / "lib/fifo.awk").c_str(), 0600), 0);
  StartedProcess writer = process_start(
      {"/bin/sh", "-c", "printf 'BEGIN { print \"from the pipe\" }\\n' > \"$0\"", dir / "lib/fifo.awk"});
  ProcessResult result = wendle({"-f", "fifo.awk"}, {"AWKPATH=lib"});
  ProcessResult wrote = process_wait(&writer);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "from the pipe\n");
  EXPECT_EQ(wrote.status, 0) << wrote.err;
}

// Files that exist but cannot be read are told with the system's reason,
// by name with "/" and through the search, which passes over such a file
// for a readable one further on. Root reads any file, so as root the runs
// are made as the unprivileged user "nobody".
TEST_P(Messages, UnreadableFilesGiveTheReason) {
  Words as_user;
  if (getuid() == 0) {
    std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "running as root and setpriv is not installed";
    as_user = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // Outside the scratch area, whose directories are the owner's only.
  char base_template[] = "/tmp/wendle-messages-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  std::string base = base_template;
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  for (const char* sub : {"/one", "/two"}) ASSERT_EQ(mkdir((base + sub).c_str(), 0755), 0);
  // Sticky, as /tmp is: wendle refuses a TMPDIR that others may write to
  // otherwise.
  ASSERT_EQ(mkdir((base + "/tmp").c_str(), 0777), 0);
  ASSERT_EQ(chmod((base + "/tmp").c_str(), 01777), 0);
  auto put_mode = [&](const std::string& name, const std::string& text, mode_t mode) {
    file_write(base + "/" + name, text);
    chmod((base + "/" + name).c_str(), mode);
  };
  put_mode("secret.awk", "BEGIN { print \"secret\" }\n", 0);
  put_mode("inc.awk", "@include ./secret.awk\nBEGIN { print \"ran\" }\n", 0644);
  put_mode("one/lib.awk", "BEGIN { print \"one\" }\n", 0);
  put_mode("one/ok.awk", "BEGIN { print \"one\" }\n", 0);
  put_mode("two/ok.awk", "BEGIN { print \"two\" }\n", 0644);
  std::string awk = engine_program(GetParam(), base);

  auto run = [&](const Words& args, const std::string& awkpath) {
    Words argv = as_user;
    argv.push_back(wendle_exe());
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + awk, "DORV_PATH", "TMPDIR=" + base + "/tmp", "AWKPATH=" + awkpath};
    options.cwd = base;
    return process_run(argv, options);
  };
  const Case cases[] = {
      {"a program file", {"-f", "./secret.awk"}, {}, "wendle:command line:1: cannot read ./secret.awk: Permission denied\n", 2, ""},
      {"an included file", {"-f", "./inc.awk"}, {}, "wendle:./inc.awk:1: cannot read ./secret.awk: Permission denied\n", 2, ""},
      {"passed over, none found", {"--source", "@include lib.awk"}, {},
       "wendle:command line:1: cannot read one/lib.awk: Permission denied\n"
       "wendle: AWKPATH was read as the directories \"one\", \"two\"\n", 2, ""},
      {"passed over for a readable one", {"-f", "ok.awk"}, {}, "", 0, "two\n"},
  };
  ProcessResult control = run({"BEGIN { print \"control\" }"}, "one:two");
  std::vector<ProcessResult> results;
  for (const Case& c : cases) results.push_back(run(c.args, "one:two"));
  Words left = dir_list(base + "/tmp");
  std::string remove = "rm -rf '" + base + "'";
  EXPECT_EQ(system(remove.c_str()), 0);
  if (control.status != 0)
    GTEST_SKIP() << "the unprivileged user cannot run the built wendle here: " << control.err;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(results[i].err, cases[i].err);
    EXPECT_EQ(results[i].status, cases[i].status);
    EXPECT_EQ(results[i].out, cases[i].out);
  }
  EXPECT_TRUE(left.empty()) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(Engines, Messages, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
