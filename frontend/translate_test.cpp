#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/wendle.h"
#include "handoff/handoff.h"
#include "tests/support/process.h"

namespace {

// One translation in process: a list seeded as the driver seeds it, and a
// fresh program-text file in a scratch TMPDIR.
class TranslateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    arglist_init(&list);
    arglist_push(&list, "dorv");
    arglist_push(&list, "-f");
    arglist_push(&list, "EXP");
    char* name = temp_template();
    temp_open(&file, name);
    free(name);
  }

  void TearDown() override {
    temp_discard(&file);
    // wendle never frees its list; a test releases it to stay leak-free.
    for (int i = 0; i < list.count; ++i) free(list.items[i]);
    free(list.items);
  }

  void translate(const std::vector<std::string>& words) {
    words_storage = {"wendle"};
    words_storage.insert(words_storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : words_storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    translate_command_line(&list, &file, static_cast<int>(words_storage.size()), argv.data());
  }

  // The items after the three seeds, which must be left as they were.
  std::vector<std::string> added_items() {
    EXPECT_GE(list.count, 3);
    EXPECT_STREQ(list.items[0], "dorv");
    EXPECT_STREQ(list.items[1], "-f");
    EXPECT_STREQ(list.items[2], "EXP");
    std::vector<std::string> items;
    for (int i = 3; i < list.count; ++i) items.push_back(list.items[i]);
    return items;
  }

  ScratchDir scratch;
  ScopedEnv tmpdir{"TMPDIR", scratch.path};
  std::vector<std::string> words_storage;
  ArgList list;
  TempFile file = {};
};

struct Row {
  const char* label;
  std::vector<std::string> words;
  std::string program_text;
  std::vector<std::string> items;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

const std::string LONG_WORD(100000, 'w');
const std::string LONG_NAME = std::string(5000, 'n') + ".awk";

const Row ROWS[] = {
    // Program files by option.
    {"f_separate", {"-f", "a.awk"}, "@include a.awk\n", {}},
    {"f_attached", {"-fa.awk"}, "@include a.awk\n", {}},
    {"f_last", {"-f"}, "@include \n", {}},
    {"f_takes_dash_word", {"-f", "-x"}, "@include -x\n", {}},
    {"file_equals", {"--file=a.awk"}, "@include a.awk\n", {}},
    {"Wfile_equals", {"-Wfile=a.awk"}, "@include a.awk\n", {}},
    {"W_file_equals", {"-W", "file=a.awk"}, "@include a.awk\n", {}},
    {"file_equals_empty", {"--file="}, "@include \n", {}},
    {"file_separate", {"--file", "a.awk"}, "@include a.awk\n", {}},
    {"Wfile_separate", {"-Wfile", "a.awk"}, "@include a.awk\n", {}},
    {"W_file_separate", {"-W", "file", "a.awk"}, "@include a.awk\n", {}},
    {"file_last", {"--file"}, "@include \n", {}},
    {"W_file_last", {"-W", "file"}, "@include \n", {}},
    {"two_files_then_data",
     {"-f", "a.awk", "-f", "b.awk", "data"},
     "@include a.awk\n@include b.awk\n",
     {"--", "data"}},
    {"long_name", {"-f", LONG_NAME}, "@include " + LONG_NAME + "\n", {}},

    // Names with a blank or a tab are quoted; other odd names stay as written.
    {"name_with_blank", {"-f", "my prog.awk"}, "@include \"my prog.awk\"\n", {}},
    {"name_with_tab", {"--file=a\tb.awk"}, "@include \"a\tb.awk\"\n", {}},
    {"W_file_name_with_blank", {"-W", "file", " lead"}, "@include \" lead\"\n", {}},
    {"attached_name_with_blank", {"-fx y"}, "@include \"x y\"\n", {}},
    {"name_with_quote_unquoted", {"-f", "a\"b"}, "@include a\"b\n", {}},
    {"name_with_leading_quote_only", {"-f", "\"a.awk"}, "@include \"a.awk\n", {}},
    // A bare name would lose a ";" at its end and be a comment after "#".
    {"name_ending_in_semicolon", {"-f", "a.awk;"}, "@include \"a.awk;\"\n", {}},
    {"name_beginning_with_hash", {"-f", "#a.awk"}, "@include \"#a.awk\"\n", {}},
    {"name_with_hash_inside", {"-f", "a#b.awk"}, "@include a#b.awk\n", {}},
    {"name_with_inner_carriage_return", {"-f", "a\rb.awk"}, "@include a\rb.awk\n", {}},

    // A program file that ends the options: every word after it is an
    // operand, whatever it looks like, as an executable script needs.
    {"W_exec_separate", {"-W", "exec", "s.awk", "-v", "x"}, "@include s.awk\n", {"--", "-v", "x"}},
    {"Wexec_separate", {"-Wexec", "s.awk", "--", "-f", "a.awk"}, "@include s.awk\n",
     {"--", "--", "-f", "a.awk"}},
    {"W_exec_equals", {"-W", "exec=s.awk", "--version"}, "@include s.awk\n", {"--", "--version"}},
    {"Wexec_equals", {"-Wexec=s.awk", "-W", "help"}, "@include s.awk\n", {"--", "-W", "help"}},
    {"exec_separate", {"--exec", "s.awk", "p", "-"}, "@include s.awk\n", {"--", "p", "-"}},
    {"exec_equals", {"--exec=s.awk", "-Wexec", "t.awk"}, "@include s.awk\n",
     {"--", "-Wexec", "t.awk"}},
    {"exec_joined_last",
     {"-v", "x=1", "-f", "a.awk", "--source", "y", "-F:", "-Wexec", "s.awk", "d"},
     "@include a.awk\ny\n@include s.awk\n",
     {"-vx=1", "-F:", "--", "d"}},
    {"exec_name_may_look_like_option", {"--exec", "-x", "d"}, "@include -x\n", {"--", "d"}},
    {"exec_name_with_blank", {"-Wexec", "my s.awk", ""}, "@include \"my s.awk\"\n", {"--", ""}},
    {"W_exec_last", {"-W", "exec"}, "@include \n", {}},
    {"Wexec_last", {"-f", "a.awk", "-Wexec"}, "@include a.awk\n@include \n", {}},
    {"exec_last", {"--exec"}, "@include \n", {}},
    {"exec_equals_empty", {"--exec=", "d"}, "@include \n", {"--", "d"}},
    // As a "#!" line hands it over: one word, blanks between -W and exec.
    {"W_blank_exec_one_word", {"-W exec", "s.awk", "-f", "a.awk"}, "@include s.awk\n",
     {"--", "-f", "a.awk"}},
    {"W_blanks_exec_one_word", {"-W \t exec", "s.awk"}, "@include s.awk\n", {}},
    {"W_blank_exec_equals_one_word", {"-W exec=my s.awk", "-v"}, "@include \"my s.awk\"\n",
     {"--", "-v"}},
    {"W_blank_exec_one_word_last", {"-W exec"}, "@include \n", {}},
    // Any other such word goes on as today; a separate -W is joined as
    // written.
    {"W_blank_other_one_word", {"-W lint", "-W  execs", "-W exec ", "-W", " exec", "p"}, "p\n",
     {"-W lint", "-W  execs", "-W exec ", "-W exec"}},
    // Matched whole and by case: any other word goes to the engine.
    {"exec_not_abbreviated",
     {"-We", "-Wexe", "--exe", "--execs", "-Wexecs=x", "--Exec", "-WEXEC", "p"},
     "p\n",
     {"-We", "-Wexe", "--exe", "--execs", "-Wexecs=x", "--Exec", "-WEXEC"}},

    // --expand is matched whole too; any other such word goes to the engine.
    {"expand_not_abbreviated", {"--expan", "--expands", "-Wexpan", "--expand=1", "--Expand", "p"}, "p\n",
     {"--expan", "--expands", "-Wexpan", "--expand=1", "--Expand"}},

    // Program text by option.
    {"source_equals", {"--source=BEGIN { x = 1 }"}, "BEGIN { x = 1 }\n", {}},
    {"Wsource_equals", {"-Wsource=x"}, "x\n", {}},
    {"W_source_equals", {"-W", "source=x"}, "x\n", {}},
    {"source_equals_empty", {"--source="}, "\n", {}},
    {"source_separate", {"--source", "x"}, "x\n", {}},
    {"Wsource_separate", {"-Wsource", "x"}, "x\n", {}},
    {"W_source_separate", {"-W", "source", "x"}, "x\n", {}},
    {"source_keeps_newlines", {"--source", "a\nb"}, "a\nb\n", {}},
    {"source_last_writes_nothing", {"-f", "a.awk", "--source"}, "@include a.awk\n", {}},
    {"long_source", {"-W", "source", LONG_WORD}, LONG_WORD + "\n", {}},
    {"command_line_order",
     {"--source=x", "-f", "a.awk", "--source", "y", "-Wfile=b.awk"},
     "x\n@include a.awk\ny\n@include b.awk\n",
     {}},

    // -v and -F: one item, the value joined on without a separator.
    {"v_separate", {"-v", "x=1", "p"}, "p\n", {"-vx=1"}},
    {"v_attached", {"-vx=1", "p"}, "p\n", {"-vx=1"}},
    {"F_separate", {"-F", ":", "p"}, "p\n", {"-F:"}},
    {"F_attached", {"-F:", "p"}, "p\n", {"-F:"}},
    {"v_value_may_look_like_option", {"-v", "-f", "p"}, "p\n", {"-v-f"}},
    {"v_last", {"-f", "a.awk", "-v"}, "@include a.awk\n", {"-v"}},
    {"F_last", {"-f", "a.awk", "-F"}, "@include a.awk\n", {"-F"}},
    // An empty value stays an item of its own: joined, it would vanish.
    {"F_empty", {"-F", "", "p", "d"}, "p\n", {"-F", "", "--", "d"}},
    {"v_empty", {"-v", "", "p"}, "p\n", {"-v", ""}},
    {"W_empty", {"-W", "", "-F:", "p"}, "p\n", {"-W", "", "-F:"}},
    {"version_single_dash_is_v", {"-version", "p"}, "p\n", {"-version"}},

    // Other long and -W options pass through whole.
    {"long_option", {"--lint", "p"}, "p\n", {"--lint"}},
    {"Wword", {"-Wlint", "p"}, "p\n", {"-Wlint"}},
    {"W_word_joined", {"-W", "lint", "p"}, "p\n", {"-Wlint"}},
    {"W_long_word", {"-W", LONG_WORD, "p"}, "p\n", {"-W" + LONG_WORD}},
    {"W_takes_double_dash", {"-W", "--", "p"}, "p\n", {"-W--"}},
    {"W_last", {"-f", "a.awk", "-W"}, "@include a.awk\n", {"-W"}},
    {"version_with_value", {"--version=3", "p"}, "p\n", {"--version=3"}},
    {"help_with_value", {"-Whelp=1", "p"}, "p\n", {"-Whelp=1"}},
    {"file_prefix_only", {"--filex", "p"}, "p\n", {"--filex"}},
    {"case_sensitive", {"--Source=x", "--FILE", "p"}, "p\n", {"--Source=x", "--FILE"}},
    {"assign_alone_then_program", {"--assign", "x=1"}, "x=1\n", {"--assign"}},
    {"assign_alone_then_operand",
     {"-f", "a.awk", "--assign", "x=1"},
     "@include a.awk\n",
     {"--assign", "--", "x=1"}},

    // Ends of the options; the first operand is the program only when no
    // option gave one.
    {"program_operand", {"{ print }", "data1", "data2"}, "{ print }\n", {"--", "data1", "data2"}},
    {"program_only", {"p"}, "p\n", {}},
    {"program_with_leading_blank", {"  x"}, "  x\n", {}},
    {"words_after_program_are_operands",
     {"p", "-f", "a.awk"},
     "p\n",
     {"--", "-f", "a.awk"}},
    {"option_after_program_is_operand", {"p", "--version"}, "p\n", {"--", "--version"}},
    {"operand_after_source", {"--source=x", "p", "d"}, "x\n", {"--", "p", "d"}},
    {"double_dash_then_dash_program", {"--", "-x", "d"}, "-x\n", {"--", "d"}},
    {"double_dash_after_file", {"-f", "a.awk", "--", "-x"}, "@include a.awk\n", {"--", "-x"}},
    {"double_dash_only_consumed_once", {"--", "--"}, "--\n", {}},
    {"lone_dash_is_program", {"-", "d"}, "-\n", {"--", "d"}},
    {"lone_dash_is_operand", {"-f", "a.awk", "-", "d"}, "@include a.awk\n", {"--", "-", "d"}},
    {"other_letter_is_program", {"-x", "d"}, "-x\n", {"--", "d"}},
    {"other_letter_is_operand", {"-f", "a.awk", "-x"}, "@include a.awk\n", {"--", "-x"}},
    {"empty_operand_kept", {"-f", "a.awk", ""}, "@include a.awk\n", {"--", ""}},
    {"blank_operand_after_program", {"-f", "a.awk", " "}, "@include a.awk\n", {"--", " "}},
};

class Translate : public TranslateFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(Translate, WritesProgramTextAndItems) {
  const Row& row = GetParam();
  translate(row.words);
  EXPECT_EQ(file.stream, nullptr) << "the program-text file is left open";
  ASSERT_NE(file.name, nullptr) << "the program-text file lost its name";
  EXPECT_EQ(file_read(file.name), row.program_text);
  EXPECT_EQ(added_items(), row.items);
}

INSTANTIATE_TEST_SUITE_P(Table, Translate, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.label);
                         });

using TranslateDeathTest = TranslateFixture;

TEST_F(TranslateDeathTest, NoProgram) {
  const std::vector<std::vector<std::string>> cases = {
      {},                       // no arguments at all
      {""},                     // an empty operand is blank
      {" \t\n\v\f\r"},          // so is one of white space only
      {"-v", "x=1", " "},       // options that give no program, then a blank
      {"-W"},                   // -W last, no program
      {"--source"},             // --source last writes nothing
      {"-v"},                   // -v last
      {"--lint", "--"},         // options end, nothing left
  };
  for (const auto& words : cases) {
    EXPECT_EXIT(translate(words), ::testing::ExitedWithCode(1),
                "^wendle: no program!\nusage: wendle \\[-F fs\\] \\[-v var=value\\] "
                "\\[-f progfile \\| 'program text'\\] \\[file \\.\\.\\.\\]; wendle --help tells more\n$")
        << "words: " << ::testing::PrintToString(words);
  }
}

// A name the include line cannot bring back exactly would run another file.
TEST_F(TranslateDeathTest, UnsupportedFileName) {
  const std::vector<std::vector<std::string>> cases = {
      {"-f", "a\nBEGIN { print \"ran\" }"},  // a newline would end the line
      {"-f", "a b\"c.awk"},                  // a quote inside a quoted name
      {"--file=\"a\"b"},                    // a second quote after a leading one
      {"-f", "./prog.awk\r"},               // taken for a CRLF line end
      {"-f", "a b.awk\r"},                  // quoted too
      {"-f", "x\";"},                       // quoted for the ";", with a quote inside
      {"--exec", "a\nb"},                    // the same for a script's name
  };
  for (const auto& words : cases) {
    EXPECT_EXIT(translate(words), ::testing::ExitedWithCode(1),
                "^wendle: Unsupported program file name ")
        << "words: " << ::testing::PrintToString(words);
  }
}

// A write that fails must not pass for a complete program.
TEST_F(TranslateDeathTest, WriteFailureIsFatal) {
  auto translate_under_limit = [&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    translate({"--source", LONG_WORD});
  };
  EXPECT_EXIT(translate_under_limit(), ::testing::ExitedWithCode(1),
              "^wendle: Writing .*/wendle[^/]{6}: File too large\n$");
}

// The version and help answers come wherever the option stands among the
// options, and end with the interpreter's status.
TEST_F(TranslateDeathTest, VersionAndHelpAnswerAnywhere) {
  const char* saved_path = interpreter_path;
  std::string quiet = scratch / "quiet";  // starts, says nothing, fails
  file_write(quiet, "#!/bin/sh\nexit 3\n");
  chmod(quiet.c_str(), 0755);
  interpreter_path = quiet.c_str();
  EXPECT_EXIT(translate({"-f", "a.awk", "-v", "x=1", "--version", "data"}),
              ::testing::ExitedWithCode(3), "^wendle: C version 1.0\n$");
  EXPECT_EXIT(translate({"-F:", "-W", "help", "p"}), ::testing::ExitedWithCode(3), "^$");
  interpreter_path = "/nonexistent/dorv";
  EXPECT_EXIT(translate({"-Wversion"}), ::testing::ExitedWithCode(1),
              "^wendle: C version 1.0\nwendle: Cannot exec dorv: No such file or directory\n$");
  EXPECT_EXIT(translate({"--help"}), ::testing::ExitedWithCode(1),
              "^wendle: Cannot exec dorv: No such file or directory\n$");
  interpreter_path = saved_path;
}

// --expand takes the program's sources, wherever it stands among them.
TEST_F(TranslateFixture, ExpandTakesTheProgramOnly) {
  const std::vector<std::vector<std::string>> cases = {
      {"--expand", "-f", "a.awk"},
      {"-f", "a.awk", "-Wexpand", "--source", "x"},
      {"-W", "expand", "p"},
      {"--expand", "--", "-p"},
      {"--expand", "-W", "exec", "s.awk"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    expand_only = false;
    TearDown();
    SetUp();
    translate(words);
    EXPECT_TRUE(expand_only);
    EXPECT_EQ(added_items(), std::vector<std::string>{});
  }
  expand_only = false;
}

// Any other option or operand is refused, by the name it was written with.
TEST_F(TranslateDeathTest, ExpandRefusesWhatOnlyARunUses) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--expand", "-v", "x=1", "p"}, "-v"},
      {{"-vx=1", "--expand", "p"}, "-v"},
      {{"--expand", "-F", ":", "-f", "a.awk"}, "-F"},
      {{"--expand", "--lint", "p"}, "--lint"},
      {{"--expand", "-W", "lint", "p"}, "-W lint"},
      {{"--expand", "-Wlint", "p"}, "-Wlint"},
      {{"--expand", "-W", "", "p"}, "-W"},
      {{"-f", "a.awk", "--expand", "data"}, "data"},
      {{"--expand", "p", "d1", "d2"}, "d1"},
      {{"--expand", "-f", "a.awk", ""}, "''"},
      {{"--expand", "-W", "exec", "s.awk", "-v"}, "-v"},
      {{"-f", "a.awk", "-Wexpand", "-"}, "-"},
      {{"-f", "a.awk", "-W", "expand", "--", "x"}, "x"},
      {{"-f", "a.awk", "--expand", "-W"}, "-W"},
  };
  for (const auto& [words, named] : cases) {
    EXPECT_EXIT(translate(words), ::testing::ExitedWithCode(2),
                "^wendle: Not used by --expand: " + named +
                    "\nwendle: --expand prints the program only, from -f, --source, -W exec and the program text\n$")
        << "words: " << ::testing::PrintToString(words);
  }
}

TEST(IsBlankText, WhiteSpaceClass) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\n\v\f\r"));
  EXPECT_FALSE(is_blank_text(" x "));
  EXPECT_FALSE(is_blank_text("\xa0"));  // a high byte is looked up unsigned, and is no blank
  EXPECT_FALSE(is_blank_text("\xff"));
}

}  // namespace
