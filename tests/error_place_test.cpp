// Errors of the engine shown at the user's own files and lines: the parse
// check after a failed run, on each engine, and what a run that succeeds
// costs (nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/recorded_run.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class ErrorPlace : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  }

  ProcessOptions options(const std::vector<std::string>& env = {}) {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=lib",
                  "WENDLE_EXPANDED", "WENDLE_LINE_MAP"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  ProcessResult wendle(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), wendle_exe());
    ProcessResult result = process_run(args, options(env));
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  // Runs argv with its standard error on its standard output, so that the
  // order of the two shows.
  ProcessResult merged(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
    ProcessResult result = process_run(argv, options());
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  // The expanded program's name holds a blank and colons, as a user's
  // TMPDIR may.
  std::string tmp = dir / "tmp dir: x";
};

struct ErrorCase {
  const char* label;
  std::map<std::string, std::string> files;  // under the scratch directory
  std::vector<std::string> args;
  const char* place;  // what the first rewritten line begins with
};

const std::string str_lib = "function s1(a) { return a }\n";

const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> cases = {
      {"unexpected token",
       {{"lib/str.awk", str_lib},
        {"lib/num.awk", "# numbers\nfunction n1(a) {\n  return a +* 2\n}\n"},
        {"main.awk", "@include str.awk\n@include num.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/num.awk:3: "},
      {"unterminated string",
       {{"lib/str.awk", str_lib},
        {"lib/quote.awk", "function q(a) {\n  a = \"abc\n  return a\n}\n"},
        {"main.awk", "@include str.awk\n@include quote.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/quote.awk:2: "},
      {"unterminated regular expression",
       {{"lib/str.awk", str_lib},
        {"lib/re.awk", "function r(a) {\n  if (a ~ /abc) return 1\n  return 0\n}\n"},
        {"main.awk", "@include str.awk\n@include re.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/re.awk:2: "},
      {"function defined in two files",
       {{"lib/str.awk", str_lib},
        {"lib/f1.awk", "function f(a) { return a }\n"},
        {"lib/f2.awk", "# second\nfunction f(b) { return b }\n"},
        {"main.awk", "@include f1.awk\n@include str.awk\n@include f2.awk\nBEGIN { print f(1) }\n"}},
       {"-f", "./main.awk"},
       "lib/f2.awk:2: "},
      {"missing brace at the end of an included file",
       {{"lib/open.awk", "function g() {\n  return 1\n"},
        {"main.awk", "BEGIN { print 1 }\n@include open.awk\n"}},
       {"-f", "./main.awk"},
       "lib/open.awk:2: "},
      {"error on the last line of an included file",
       {{"lib/last.awk", "function h() { return 1 }\nBEGIN { x = ( }\n"},
        {"main.awk", "@include last.awk\nBEGIN { print 1 }\nEND { print 2 }\n"}},
       {"-f", "./main.awk"},
       "lib/last.awk:2: "},
      {"error three levels down",
       {{"lib/a1.awk", "@include a2.awk\nfunction a1() { return 1 }\n"},
        {"lib/a2.awk", "function a2() { return 2 }\n@include a3.awk\n"},
        {"lib/a3.awk", "function a3() {\n  return 3 +* 1\n}\n"},
        {"main.awk", "@include a1.awk\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/a3.awk:2: "},
      {"error in source text",
       {},
       {"--source", "BEGIN { x = 1 }", "--source", "BEGIN { y = 1 +* 2 }"},
       "command line:2: "},
      {"error in the program operand", {}, {"BEGIN {\n  x = 1 +* 2\n}", "data"}, "command line:2: "},
      {"file name with a blank and a colon",
       {{"lib/my: lib.awk", "function c1() {\n  return 1 +* 1\n}\n"},
        {"main.awk", "@include \"my: lib.awk\"\nBEGIN { print 1 }\n"}},
       {"-f", "./main.awk"},
       "lib/my: lib.awk:2: "},
  };
  return cases;
}

// The engine's own lines come first, untouched; below them one line per
// message that placed itself in the expanded program, at the user's file
// and line, and none that names a temporary file. The expansion done by the
// engine or by wendle itself.
TEST_P(ErrorPlace, ParseErrorsPointAtTheUsersFiles) {
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    for (const ErrorCase& c : error_cases()) {
      SCOPED_TRACE(handoff + ", " + c.label);
      for (const auto& [name, text] : c.files) file_write(dir / name, text);
      // Expanded even where nothing is to expand: the place is what is tested.
      ProcessResult result = wendle(c.args, {handoff});
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.out, "");

      // The engine's lines name the expanded program or, as context, begin
      // with a blank or a tab.
      std::vector<std::string> lines = lines_of(result.err);
      const std::string expanded = handoff_by_name(handoff) ? tmp + "/wendle" : "/dev/fd/";
      auto from_engine = [&](const std::string& line) {
        return line.find(expanded) != std::string::npos || line[0] == ' ' || line[0] == '\t';
      };
      size_t placed_by_engine = 0;
      for (const std::string& line : lines)
        if (line.find(expanded) != std::string::npos && line[0] != '\t') ++placed_by_engine;
      ASSERT_GT(placed_by_engine, 0u) << result.err;
      ASSERT_GT(lines.size(), placed_by_engine) << result.err;
      size_t first = lines.size() - placed_by_engine;
      EXPECT_TRUE(from_engine(lines[first - 1])) << "more lines than messages:\n" << result.err;
      for (size_t i = first; i < lines.size(); ++i)
        EXPECT_FALSE(from_engine(lines[i])) << lines[i] << "\n" << result.err;
      EXPECT_TRUE(starts_with_text(lines[first], c.place)) << result.err;
    }
  }
}

// A program over five files: program text, three levels of includes, a
// library with backslash-newlines inside strings (which busybox and
// original-awk do not count) and a function body of the kind original-awk
// counts short (statements ending their lines with a number or a name).
struct FixtureFile {
  std::string shown;  // as messages name it
  std::string path;   // under the scratch directory, "" for the program text
  std::vector<std::string> lines;
};

std::vector<FixtureFile> multi_file_fixture() {
  return {
      {"command line", "", {"BEGIN { src = 0", "\tsrc = src + 1", "}"}},
      {"./main.awk",
       "main.awk",
       {"# main program", "@include \"a.awk\"", "BEGIN {", "\ttotal = count(3)",
        "\tprint head() total tail(\"z\") after(1)", "}", "END { print \"done\" }"}},
      {"lib/a.awk",
       "lib/a.awk",
       {"@include \"b.awk\"", "function count(n,    i, t) {", "\tt = 0", "\tfor (i = 1; i <= n; i++)",
        "\t\tt = t + i", "\treturn t", "}"}},
      {"lib/b.awk",
       "lib/b.awk",
       {"function head(    s) {", "\ts = \"a\\", "b\"", "\tprintf(\"%s\\", "\\n\", s)", "\treturn s",
        "}", "@include \"c.awk\"", "function after(x) { return x }"}},
      {"lib/c.awk",
       "lib/c.awk",
       {"function tail(s,    r) {", "\tr = s", "\tr = r \"\\", "\"", "\treturn r", "}"}},
  };
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The first line at which the engine's message places itself in file, or
// nothing; the forms of the three engines.
std::optional<long> first_place(const std::string& errors, const std::string& file) {
  const std::regex place("(?:" + file + ": line |" + file + ":)(-?[0-9]+):|source line (-?[0-9]+)(?: in function \\S+)? source file " + file + "\n");
  std::smatch found;
  if (!std::regex_search(errors, found, place)) return std::nullopt;
  return std::stol(found[1].matched ? found[1].str() : found[2].str());
}

// Every line at which the engine's messages place themselves in file, in
// order.
std::vector<long> every_place(const std::string& errors, const std::string& file) {
  const std::regex place("(?:" + file + ": line |" + file + ":)(-?[0-9]+):|source line (-?[0-9]+)(?: in function \\S+)? source file " + file + "\n");
  std::vector<long> places;
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), place); it != std::sregex_iterator(); ++it)
    places.push_back(std::stol((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  return places;
}

// A syntax error on every line of the fixture in turn, on each engine: the
// place wendle gives is in the right file, and at the right line or nearer
// to it than the engine run on that file alone (its directives blanked)
// places it.
TEST_P(ErrorPlace, EveryLineOfAMultiFileProgram) {
  const std::vector<FixtureFile> fixture = multi_file_fixture();
  const std::string error_line = "x = = 1";
  int exact = 0, cases = 0;
  for (size_t f = 0; f < fixture.size(); ++f) {
    for (size_t l = 0; l < fixture[f].lines.size(); ++l) {
      const long truth = static_cast<long>(l) + 1;
      SCOPED_TRACE(fixture[f].shown + ":" + std::to_string(truth));
      std::string source;
      for (size_t g = 0; g < fixture.size(); ++g) {
        std::vector<std::string> lines = fixture[g].lines;
        if (g == f) lines[l] = error_line;
        if (fixture[g].path.empty())
          source = joined_lines(lines);
        else
          file_write(dir / fixture[g].path, joined_lines(lines));
      }
      source.pop_back();
      ProcessResult result = wendle({"--source", source, "-f", "./main.awk"});
      EXPECT_NE(result.status, 0);

      // The engine alone on the file, each directive an empty line.
      std::vector<std::string> alone = fixture[f].lines;
      alone[l] = error_line;
      for (std::string& line : alone)
        if (line.starts_with("@include")) line.clear();
      file_write(dir / "alone.awk", joined_lines(alone));
      ProcessResult direct = process_run({engine, "-f", "alone.awk"}, options());
      std::optional<long> alone_place = first_place(direct.err, "alone\\.awk");
      ASSERT_TRUE(alone_place.has_value()) << direct.err;

      // wendle's first line that names one of the user's files.
      std::optional<long> placed;
      std::string placed_file;
      for (const std::string& line : lines_of(result.err)) {
        for (const FixtureFile& file : fixture) {
          if (!line.starts_with(file.shown + ":")) continue;
          size_t at = file.shown.size() + 1;
          size_t end = line.find(": ", at);
          if (end == std::string::npos || line.find_first_not_of("0123456789", at) != end) continue;
          placed = std::stol(line.substr(at, end - at));
          placed_file = file.shown;
          break;
        }
        if (placed) break;
      }
      ASSERT_TRUE(placed.has_value()) << result.err;
      EXPECT_EQ(placed_file, fixture[f].shown) << result.err;
      EXPECT_LE(std::labs(*placed - truth), std::labs(*alone_place - truth))
          << "alone: " << *alone_place << "\n" << result.err;
      ++cases;
      if (*placed == truth) ++exact;
    }
  }
  RecordProperty("exact", exact);
  RecordProperty("cases", cases);
}

// The last line of wendle's standard error.
std::string last_line(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

// Errors that mawk gives without a file (a character it does not know) are
// placed too, after a library whose strings hold backslash-newlines.
TEST_P(ErrorPlace, LexicalErrorsArePlaced) {
  struct Case {
    const char* label;
    std::string text;
    const char* place;
  };
  const Case cases[] = {
      {"backtick", "BEGIN { x = 1 }\nBEGIN { y = `1 }\n", "lib/lex.awk:2: "},
      {"byte-order mark", "\xef\xbb\xbf" "BEGIN { x = 1 }\n", "lib/lex.awk:1: "},
      {"misspelt directive", "BEGIN { x = 1 }\n@inlcude \"x.awk\"\nBEGIN { }\n", "lib/lex.awk:2: "},
  };
  file_write(dir / "lib/one.awk", "function one() {\n  return \"a\\\nb\\\nc\"\n}\n");
  file_write(dir / "main.awk", "@include one.awk\n@include lex.awk\nBEGIN { print one() }\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file_write(dir / "lib/lex.awk", c.text);
    ProcessResult result = wendle({"-f", "./main.awk"});
    EXPECT_NE(result.status, 0);
    // The first line placed in a file of the user's; messages that follow
    // it (original-awk's "bailing out") stand where the engine puts them.
    std::string first;
    for (const std::string& line : lines_of(result.err))
      if (first.empty() && (line.starts_with("lib/") || line.starts_with("./"))) first = line;
    EXPECT_TRUE(starts_with_text(first, c.place)) << result.err;
  }
}

// A brace that spans a directive: busybox rejects the program split at
// the directive, so the check keeps the program in one piece; the real
// error is shown, and a program that parses gets nothing.
TEST_P(ErrorPlace, ABraceAcrossADirectiveStaysOneProgram) {
  file_write(dir / "lib/body.awk", "\tx = 1\n\ty = 2\n");
  file_write(dir / "main.awk", "BEGIN {\n@include body.awk\n}\nBEGIN { z = = 3 }\n");
  ProcessResult result = wendle({"-f", "./main.awk"});
  EXPECT_NE(result.status, 0);
  EXPECT_TRUE(starts_with_text(last_line(result.err), "./main.awk:4: ")) << result.err;

  file_write(dir / "main.awk", "BEGIN {\n@include body.awk\n\texit 3\n}\n");
  result = wendle({"-f", "./main.awk"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
}

// An error at the end of a file that another file follows: mawk reads on
// into the next file before it reports it, busybox reports it past the end
// of its own. Each placed line names the file that holds the error, at
// its line or at one the engine gives for that file alone (directives
// blanked), and there is one for each message of the engine's own run:
// none that only the check's runs gave (original-awk's messages change
// with what it read before the error, as with a header before it). On
// either hand-off.
TEST_P(ErrorPlace, AnErrorAtTheEndOfAFileStaysInIt) {
  struct Case {
    const char* label;
    std::string holder;  // the file that holds the error, as messages name it
    std::string text;    // its text
    long line;           // the line that holds the error
    std::string main;    // main.awk's text when the holder is another file
  };
  const std::string header = "# A header line of the program, forty-nine bytes.\n";
  const Case cases[] = {
      {"the last line of a run before a directive", "./main.awk",
       "BEGIN { print 1 } + + ;\n@include ./lib.awk\n", 1, ""},
      {"an open parenthesis before a directive", "./main.awk",
       "BEGIN { x = (1\n@include ./lib.awk\n", 1, ""},
      {"a last line that is } (", "./main.awk", "BEGIN { print 1 }\n} (\n@include ./lib.awk\n", 2, ""},
      {"the last line of a library that another file follows", "lib/last.awk",
       "BEGIN { print 0 }\nBEGIN { x = 1 +\n", 2,
       "@include last.awk\n@include ./lib.awk\nBEGIN { print 3 }\n"},
      {"an error after a header", "./main.awk",
       "@include ./lib.awk\n" + header + header + header + "BEGIN { x = 1 +\n\ts = \"a\\\nb\"\n}\n", 5, ""},
  };
  const std::vector<std::string> user_files = {"./main.awk", "./lib.awk", "lib/last.awk"};
  file_write(dir / "lib.awk", "BEGIN { print 2 }\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file_write(dir / c.holder, c.text);
    if (!c.main.empty()) file_write(dir / "main.awk", c.main);

    // The lines the engine gives for the holder alone, within the file.
    std::vector<std::string> alone = lines_of(c.text);
    for (std::string& line : alone)
      if (line.starts_with("@include")) line.clear();
    file_write(dir / "alone.awk", joined_lines(alone));
    std::vector<long> accepted = {c.line};
    for (long place : every_place(process_run({engine, "-f", "alone.awk"}, options()).err, "alone\\.awk"))
      accepted.push_back(std::clamp(place, 1L, static_cast<long>(alone.size())));

    for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
      SCOPED_TRACE(handoff);
      ProcessResult result = wendle({"-f", "./main.awk"}, {handoff});
      EXPECT_NE(result.status, 0);
      const std::string expanded = handoff_by_name(handoff) ? tmp + "/wendle" : "/dev/fd/";
      size_t engine_messages = 0, placed = 0;
      for (const std::string& line : lines_of(result.err)) {
        if (line.find(expanded) != std::string::npos && line[0] != '\t') ++engine_messages;
        for (const std::string& file : user_files) {
          if (!line.starts_with(file + ":")) continue;
          size_t at = file.size() + 1;
          size_t end = line.find(": ", at);
          if (end == std::string::npos || line.find_first_not_of("0123456789", at) != end) continue;
          ++placed;
          EXPECT_EQ(file, c.holder) << result.err;
          long number = std::stol(line.substr(at, end - at));
          bool at_its_line = std::find(accepted.begin(), accepted.end(), number) != accepted.end();
          EXPECT_TRUE(at_its_line) << "line " << number << "\n" << result.err;
        }
      }
      EXPECT_GT(placed, 0u) << result.err;
      EXPECT_EQ(placed, engine_messages) << result.err;
    }
  }
}

// The places wendle gives in the user's files ("FILE:LINE"), in order: its
// lines that begin with one of files, a line number and ": ".
std::vector<std::string> user_places(const std::string& errors, const std::vector<std::string>& files) {
  std::vector<std::string> places;
  for (const std::string& line : lines_of(errors)) {
    for (const std::string& file : files) {
      if (!line.starts_with(file + ":")) continue;
      size_t at = file.size() + 1;
      size_t end = line.find(": ", at);
      if (end == at || end == std::string::npos || line.find_first_not_of("0123456789", at) != end)
        continue;
      places.push_back(line.substr(0, end));
    }
  }
  return places;
}

// A piece of comments and blank lines alone (an included file that holds
// nothing else) never takes an error and never hides one. Across such
// pieces, each place is the one the engine's own run on the joined program
// gives, mapped; past a last one, at the end of the program, it is the last
// line of code. On either hand-off.
TEST_P(ErrorPlace, APieceOfCommentsNeitherTakesNorHidesAnError) {
  struct Case {
    const char* label;
    std::string main;     // ./sk.awk, which includes lib/c.awk
    std::string comment;  // lib/c.awk
    const char* place;    // every place, or nullptr for the joined run's
  };
  const std::string two = "# first\n\n  # second\n";
  const Case cases[] = {
      {"an expression left open before a comment", "BEGIN { x = 1 +\n@include c.awk\nprint x }\n",
       "# only a comment\n", nullptr},
      {"two files of comments and blank lines",
       "BEGIN { x = 1 +\n@include c.awk\n@include c.awk\nprint x }\n", two, nullptr},
      {"in a function, a brace after the comments",
       "function f(a) {\n  return a *\n@include c.awk\n}\nBEGIN { print f(2) }\n", two, nullptr},
      {"a function left open, comments last", "function g() {\n  return 1\n@include c.awk\n", two,
       "./sk.awk:2"},
      {"an open brace after a library, comments last",
       "@include ./lib.awk\nBEGIN { x = 1 +\n@include c.awk\n", two, "./sk.awk:2"},
      {"a brace that a directive splits, comments last",
       "BEGIN {\n@include ./lib.awk\n@include c.awk\n", "# only a comment\n", "./lib.awk:1"},
  };
  const std::vector<std::string> user_files = {"./sk.awk", "./lib.awk", "lib/c.awk"};
  file_write(dir / "lib.awk", "\tx = 1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file_write(dir / "sk.awk", c.main);
    file_write(dir / "lib/c.awk", c.comment);

    // The program joined by hand, and where each of its lines comes from.
    std::vector<std::string> joined, origin;
    std::vector<std::string> main_lines = lines_of(c.main);
    for (size_t i = 0; i < main_lines.size(); ++i) {
      std::vector<std::string> from = {main_lines[i]};
      std::vector<std::string> places = {"./sk.awk:" + std::to_string(i + 1)};
      if (main_lines[i] == "@include c.awk") {
        from = lines_of(c.comment);
        places.clear();
        for (size_t l = 0; l < from.size(); ++l) places.push_back("lib/c.awk:" + std::to_string(l + 1));
      } else if (main_lines[i] == "@include ./lib.awk") {
        from = {"\tx = 1"};
        places = {"./lib.awk:1"};
      }
      joined.insert(joined.end(), from.begin(), from.end());
      origin.insert(origin.end(), places.begin(), places.end());
    }
    std::vector<std::string> expected;
    if (!c.place) {
      file_write(dir / "joined.awk", joined_lines(joined));
      ProcessResult direct = process_run({engine, "-f", "joined.awk"}, options());
      for (long place : every_place(direct.err, "joined\\.awk"))
        expected.push_back(origin[std::clamp(place, 1L, static_cast<long>(origin.size())) - 1]);
      ASSERT_FALSE(expected.empty()) << direct.err;
    }

    for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
      SCOPED_TRACE(handoff);
      ProcessResult result = wendle({"-f", "./sk.awk"}, {handoff});
      EXPECT_NE(result.status, 0);
      std::vector<std::string> places = user_places(result.err, user_files);
      ASSERT_FALSE(places.empty()) << result.err;
      if (c.place) {
        for (const std::string& place : places) EXPECT_EQ(place, c.place) << result.err;
      } else {
        EXPECT_EQ(places, expected) << result.err;
      }
    }
  }
}

// Names of any bytes: a TMPDIR that holds a newline, and a search
// directory that does, whose name reaches the map and the message whole.
TEST_P(ErrorPlace, NamesHoldingNewlinesStillMap) {
  const std::string odd_tmp = dir / "tmp\nline 3: x";
  ASSERT_EQ(mkdir(odd_tmp.c_str(), 0700), 0);
  const std::string odd_lib = "li\nb";
  ASSERT_EQ(mkdir((dir / odd_lib).c_str(), 0700), 0);
  file_write(dir / "lib/one.awk", "function one() {\n  return \"a\\\nb\"\n}\n");
  file_write(dir / (odd_lib + "/e.awk"), "function e() {\n  x = = 1\n}\n");
  file_write(dir / "main.awk", "@include one.awk\n@include e.awk\nBEGIN { }\n");
  ProcessResult result = process_run({wendle_exe(), "-f", "./main.awk"},
                                     options({"TMPDIR=" + odd_tmp, "AWKPATH=lib:" + odd_lib}));
  EXPECT_NE(result.status, 0);
  EXPECT_TRUE(dir_list(odd_tmp).empty()) << "temporary files left behind";
  const std::string expected = "\n" + odd_lib + "/e.awk:2: ";
  EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;

  // The kept map writes the name escaped, one record a line.
  result = process_run({wendle_exe(), "-f", "./main.awk"},
                       options({"TMPDIR=" + odd_tmp, "AWKPATH=lib:" + odd_lib,
                                "WENDLE_EXPANDED=" + dir / "kept"}));
  EXPECT_NE(file_read(dir / "kept.map").find("\tli\\nb/e.awk\n"), std::string::npos)
      << file_read(dir / "kept.map");
}

// The check after a failed run never runs any of the program: BEGIN, the
// main rule and END each append to a file, so a second run of any of them
// would show.
TEST_P(ErrorPlace, TheCheckNeverRunsTheProgram) {
  file_write(dir / "data", "one\ntwo\n");
  file_write(dir / "lib/end.awk", "END { print \"end\" >> \"end.out\" }\n");
  file_write(dir / "main.awk",
             "@include end.awk\n"
             "BEGIN { print \"begin\" >> \"begin.out\"; \"echo cmd >> cmd.out\" | getline x }\n"
             "{ print >> \"main.out\"; exit 3 }\n");
  ProcessResult result = wendle({"-f", "./main.awk", "data"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(file_read(dir / "begin.out"), "begin\n");
  EXPECT_EQ(file_read(dir / "cmd.out"), "cmd\n");
  EXPECT_EQ(file_read(dir / "main.out"), "one\n");
  EXPECT_EQ(file_read(dir / "end.out"), "end\n");
}

// A run that succeeds writes exactly what the engine writes when run on
// the program directly, its standard error and output in the same order.
TEST_P(ErrorPlace, ASuccessfulRunIsTheEngineAlone) {
  file_write(dir / "lib/say.awk", "function say(n) { print \"err \" n > \"/dev/stderr\"; print \"out \" n }\n");
  file_write(dir / "main.awk", "@include say.awk\nBEGIN { for (i = 1; i <= 2000; i++) say(i) }\n");
  file_write(dir / "expanded.awk",
             "function say(n) { print \"err \" n > \"/dev/stderr\"; print \"out \" n }\n"
             "BEGIN { for (i = 1; i <= 2000; i++) say(i) }\n");
  ProcessResult through = merged({wendle_exe(), "-f", "./main.awk"});
  ProcessResult direct = merged({engine, "-f", "expanded.awk"});
  EXPECT_EQ(through.status, 0);
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(through.out, direct.out);
}

// Once the parse check's input ends, its stopper kills the process whose
// number wendle wrote first, never its shell's parent: with the engine dead
// with wendle, that parent is whoever adopted the shell. Here the number is
// another process, which must be the one that goes.
TEST_P(ErrorPlace, TheStopperKillsOnlyTheNumberItIsGiven) {
  file_write(dir / "stopper.awk", file_read(source_dir() + "/placement/parse_stopper.awk"));
  // The test harness kills it too, when it times out, and says so.
  StartedProcess victim = process_start({"sleep", "600"});
  victim.timeout_seconds = 120;
  StartedProcess stopper = process_start({engine, "-f", dir / "stopper.awk"});
  std::string number = std::to_string(victim.pid) + "\n";
  ASSERT_EQ(write(stopper.in_fd, number.data(), number.size()), static_cast<ssize_t>(number.size()));
  close(stopper.in_fd);
  stopper.in_fd = -1;
  ProcessResult killed = process_wait(&victim);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.err.find("timed out"), std::string::npos)
      << "the stopper did not kill the process it was given";
  kill(stopper.pid, SIGKILL);
  ProcessResult result = process_wait(&stopper);
  EXPECT_EQ(result.signal, SIGKILL) << "the stopper ended by itself: " << result.err;
  EXPECT_EQ(result.out, "wendle: parsed\n");
}

// The check's stopper and dorv.exe's operand loader have no names of their
// own: a program may define any of theirs, as a variable, an array or a
// function, with a short operand list and with one too long for the
// command line, and a failed run gets nothing added; a real error is the
// only one shown.
TEST_P(ErrorPlace, NoNameOfWendlesMeetsTheProgramsOwn) {
  const std::string long_operand(200 * 1024, 'x');
  struct Case {
    const char* label;
    std::string program;
  };
  const Case cases[] = {
      {"variables", "BEGIN { junk = 1; dorv_load_operands = 2; list = 3; count = 4; i = 5 }\n"},
      {"arrays", "BEGIN { junk[1] = 2; dorv_load_operands[1] = 2; line[1] = 3; k[1] = 4 }\n"},
      {"functions",
       "function junk(a) { return a }\nfunction dorv_load_operands(a) { return a }\n"
       "function more(a) { return a }\nBEGIN { junk(1) }\n"},
  };
  // With a directive the program goes through the expansion and the check;
  // without, it runs straight from its file.
  file_write(dir / "lib/lib.awk", "function lib() { return 1 }\n");
  for (const std::string& head : {std::string("@include lib.awk\n"), std::string()}) {
    for (const Case& c : cases) {
      for (const std::string& operand : {std::string("short"), long_operand}) {
        SCOPED_TRACE(std::string(c.label) + (operand.size() > 5 ? ", long list" : ", short list") +
                     (head.empty() ? ", nothing to expand" : ""));
        // Through a response file: wendle's own command line would not take it.
        file_write(dir / "list", operand + "\n");
        const std::string program = head + c.program;
        file_write(dir / "main.awk",
                   program +
                       "BEGIN { for (e in ENVIRON) if (e ~ /^=/) ours++\n"
                       "        print ARGC, length(ARGV[1]), ours + 0, NR, FNR; exit 3 }\n");
        ProcessResult result = wendle({"-f", "./main.awk", "@list"});
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "2 " + std::to_string(operand.size()) + " 0 0 0\n");
        EXPECT_EQ(result.err, "");

        file_write(dir / "main.awk", program + "BEGIN { x = = 1 }\n");
        result = wendle({"-f", "./main.awk", "@list"});
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.err.find("junk"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("dorv_load_operands"), std::string::npos) << result.err;
        if (head.empty()) continue;
        std::vector<std::string> lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty());
        size_t last_line = std::count(program.begin(), program.end(), '\n') + 1;
        EXPECT_TRUE(starts_with_text(lines.back(), "./main.awk:" + std::to_string(last_line) + ": "))
            << result.err;
      }
    }
  }
}

// The program runs with the environment it was given: the expansion's own
// setting never reaches it, and a value of the user's comes through.
TEST_P(ErrorPlace, TheLineMapSettingStaysWithTheExpansion) {
  const std::string program =
      "BEGIN { print (\"WENDLE_LINE_MAP\" in ENVIRON) ? ENVIRON[\"WENDLE_LINE_MAP\"] : \"unset\" }";
  EXPECT_EQ(wendle({program}).out, "unset\n");
  EXPECT_EQ(wendle({program}, {"WENDLE_LINE_MAP=mine"}).out, "mine\n");
}

// WENDLE_EXPANDED keeps the expanded program and its line map, for errors
// at run time, whose lines count the expanded program; the run is the same.
TEST_P(ErrorPlace, KeepsTheExpandedProgramAndItsMap) {
  file_write(dir / "lib/two.awk", "function two() {\n  return 2\n}\n");
  file_write(dir / "main.awk", "# main\n@include two.awk\nBEGIN { print two() }\n");
  ProcessResult result = wendle({"-f", "./main.awk"}, {"WENDLE_EXPANDED=" + (dir / "kept")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "2\n");
  EXPECT_EQ(file_read(dir / "kept.awk"), "# main\nfunction two() {\n  return 2\n}\nBEGIN { print two() }\n");
  EXPECT_EQ(file_read(dir / "kept.map"),
            "1\t1\tcommand line\n"
            "1\t1\t./main.awk\n"
            "2\t1\tlib/two.awk\n"
            "5\t3\t./main.awk\n"
            "6\t2\tcommand line\n");

  // A copy that cannot be made is an error, and nothing runs.
  result = wendle({"-f", "./main.awk"}, {"WENDLE_EXPANDED=" + (dir / "no/such/kept")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, wendle_exe() + ": Writing " + (dir / "no/such/kept.awk") +
                            ": No such file or directory\n");
  EXPECT_EQ(result.out, "");
}

// Keeping the expanded program harms no file: never one that the run reads,
// by its own name, through a link or as the map, and never through a
// symbolic link; nothing runs when it is refused, and no copy is left.
TEST_P(ErrorPlace, KeepingTheExpandedProgramHarmsNoFile) {
  const std::string main_text = "# main\n@include two.awk\nBEGIN { print two() }\n";
  const std::string two_text = "function two() {\n  return 2\n}\n";
  const std::string expanded = "# main\nfunction two() {\n  return 2\n}\nBEGIN { print two() }\n";
  struct Case {
    const char* label;
    std::string prefix;
    std::string link;     // a symbolic link made at this name first
    std::string target;   // leading here
    std::string refused;  // the kept file named in the error, "" when it is kept
  };
  const Case cases[] = {
      {"the program itself", "main", "", "", "main.awk"},
      {"an included file", "lib/two", "", "", "lib/two.awk"},
      {"a link to the program", "kept", "kept.awk", "main.awk", "kept.awk"},
      {"the map onto the program", "kept", "kept.map", "main.awk", "kept.map"},
      {"a link to another file", "kept", "kept.awk", "victim", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    ASSERT_EQ(mkdir((work / "lib").c_str(), 0700), 0);
    file_write(work / "main.awk", main_text);
    file_write(work / "lib/two.awk", two_text);
    file_write(work / "victim", "victim\n");
    if (!c.link.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), (work / c.link).c_str()), 0);
    }
    ProcessOptions run = options({"WENDLE_EXPANDED=" + work / c.prefix});
    run.cwd = work.path;
    ProcessResult result = process_run({wendle_exe(), "-f", "./main.awk"}, run);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    EXPECT_EQ(file_read(work / "main.awk"), main_text);
    EXPECT_EQ(file_read(work / "lib/two.awk"), two_text);
    EXPECT_EQ(file_read(work / "victim"), "victim\n");
    std::vector<std::string> names = dir_list(work.path);
    for (const std::string& name : names) EXPECT_EQ(name.find(".awk."), std::string::npos) << name;
    if (!c.refused.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, wendle_exe() + ": Cannot write " + work / c.refused +
                                ": the program is read from it\n");
      EXPECT_EQ(result.out, "");
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "2\n");
    struct stat info;
    ASSERT_EQ(lstat((work / "kept.awk").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link is replaced, not followed";
    EXPECT_EQ(file_read(work / "kept.awk"), expanded);
    EXPECT_TRUE(starts_with_text(file_read(work / "kept.map"), "1\t1\tcommand line\n"));
  }
}

// Nor a file the run reads through the standard input, as a program file
// ("-f -", "-f /dev/stdin", "@include -") or as data, nor one that an
// operand names; an operand that assigns a variable names no file. Each is
// found by the file it is, not by its name, and left as it was.
TEST_P(ErrorPlace, KeepingTheExpandedProgramHarmsNoInput) {
  const std::string main_text = "@include ./lib.awk\nBEGIN { print \"main\" }\n";
  struct Case {
    const char* label;
    std::string prefix;
    std::vector<std::string> args;
    std::string input;    // the file the standard input is, "" for none
    std::string refused;  // the kept file named in the error, "" when it is kept
    const char* reason;
  };
  const std::string program = "the program is read from it";
  const std::string data = "the run reads it as data";
  const Case cases[] = {
      {"-f -", "main", {"-f", "-"}, "main.awk", "main.awk", program.c_str()},
      {"-f /dev/stdin", "main", {"-f", "/dev/stdin"}, "main.awk", "main.awk", program.c_str()},
      {"@include -", "main", {"-f", "./stdin.awk"}, "main.awk", "main.awk", program.c_str()},
      {"the standard input as data", "d", {"-f", "./main.awk"}, "d.awk", "d.awk", data.c_str()},
      {"an operand", "d", {"-f", "./main.awk", "d.awk"}, "", "d.awk", data.c_str()},
      {"an operand by another name", "d", {"-f", "./main.awk", "x=1", "sub/../d.awk"}, "", "d.awk",
       data.c_str()},
      {"a map onto an operand", "d", {"-f", "./main.awk", "d.map"}, "", "d.map", data.c_str()},
      {"an assignment", "v=1", {"-f", "./main.awk", "v=1.awk"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    ASSERT_EQ(mkdir((work / "sub").c_str(), 0700), 0);
    file_write(work / "main.awk", main_text);
    file_write(work / "stdin.awk", "@include -\n");
    file_write(work / "lib.awk", "BEGIN { print \"lib\" }\n");
    file_write(work / "d.awk", "data\n");
    file_write(work / "d.map", "data\n");
    file_write(work / "v=1.awk", "old\n");
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" < " + (c.input.empty() ? "/dev/null" : c.input),
                                     wendle_exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions run = options({"WENDLE_EXPANDED=" + c.prefix});
    run.cwd = work.path;
    ProcessResult result = process_run(argv, run);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    EXPECT_EQ(file_read(work / "main.awk"), main_text);
    EXPECT_EQ(file_read(work / "d.awk"), "data\n");
    EXPECT_EQ(file_read(work / "d.map"), "data\n");
    for (const std::string& name : dir_list(work.path)) EXPECT_EQ(name.find(".awk."), std::string::npos) << name;
    if (!c.refused.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, wendle_exe() + ": Cannot write " + c.refused + ": " + c.reason + "\n");
      EXPECT_EQ(result.out, "");
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "lib\nmain\n");
    EXPECT_TRUE(starts_with_text(file_read(work / "v=1.awk"), "BEGIN { print \"lib\" }\n"));
  }
}

// On a full file system the kept files stay as they were, and the error
// says which could not be written. A small file system of its own is
// mounted in a mount namespace of the run's own, gone when the run ends.
TEST_P(ErrorPlace, KeepingOnAFullDiskLeavesTheOldFiles) {
  std::string unshare = find_program("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  file_write(dir / "main.awk", "BEGIN { print \"ran\" }\n");
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0700), 0);
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs full || exit 99\n"
      "printf 'old awk\\n' > full/kept.awk && printf 'old map\\n' > full/kept.map || exit 99\n"
      "cat /dev/zero > full/filler 2>/dev/null\n"
      "\"$@\"\n"
      "echo \"status $?\"\n"
      "ls -A full\n"
      "cat full/kept.awk full/kept.map\n";
  std::vector<std::string> argv = {unshare, "-m", "sh", "-c", script, "sh", wendle_exe(), "-f", "./main.awk"};
  ProcessResult result = process_run(argv, options({"WENDLE_EXPANDED=" + dir / "full/kept"}));
  if (result.status != 0 && getuid() != 0) {
    // Without root, a user namespace of one's own may give the right to mount.
    argv.insert(argv.begin() + 1, "-r");
    result = process_run(argv, options({"WENDLE_EXPANDED=" + dir / "full/kept"}));
  }
  if (result.status == 99 || (result.status != 0 && result.out.empty()))
    GTEST_SKIP() << "cannot mount a small file system here: " << result.err;
  EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
  EXPECT_EQ(result.out, "status 1\nfiller\nkept.awk\nkept.map\nold awk\nold map\n");
  EXPECT_EQ(result.err, wendle_exe() + ": Writing " + dir / "full/kept.awk" +
                            ": No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, ErrorPlace, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// The check's exact call: the stopper first, then the very program the
// final run was given, both as descriptors without a name in the file
// system (named files on the named-file hand-off); no option or operand of
// the user's, and a pipe for its input. A run that succeeds is not followed
// by it. On either hand-off.
TEST(ParseCheckCall, FollowsOnlyAFailedRun) {
  for (bool two_runs : {true, false}) {
    SCOPED_TRACE(two_runs ? "two runs" : "one run");
    const size_t runs = two_runs ? 2 : 1;
    RecordedRun run;
    run.handoff = two_runs ? two_run_handoff() : one_run_handoff();
    ProcessResult result = run.run({"-v", "x=1", "BEGIN { }", "data"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(run.calls().size(), runs);

    RecordedRun failed;
    failed.handoff = run.handoff;
    result = failed.run({"-v", "x=1", "BEGIN { }", "data"},
                        {two_runs ? "RECORD_STATUS=0,2,0" : "RECORD_STATUS=2,0"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "");
    std::vector<RecordedCall> calls = failed.calls();
    ASSERT_EQ(calls.size(), runs + 1);
    const RecordedCall& final_call = calls[runs - 1];
    const RecordedCall& check = calls[runs];
    ASSERT_EQ(check.argv.size(), 5u);
    const std::string place = failed.by_name() ? failed.tmp + "/" : "/dev/fd/";
    EXPECT_EQ(check.argv[0], "dorv");
    EXPECT_EQ(check.argv[1], "-f");
    EXPECT_TRUE(starts_with_text(check.argv[2], place)) << check.argv[2];
    EXPECT_EQ(check.files[2], file_read(source_dir() + "/placement/parse_stopper.awk"));
    EXPECT_EQ(check.argv[3], "-f");
    EXPECT_TRUE(starts_with_text(check.argv[4], place)) << check.argv[4];
    if (two_runs) {
      EXPECT_EQ(check.files[4], "");  // what the recorder, standing in for the expansion, wrote
    } else {
      ASSERT_GE(final_call.argv.size(), 3u);
      EXPECT_EQ(check.files[4], "BEGIN { }\n");
      ASSERT_EQ(final_call.programs.size(), 1u);
      EXPECT_EQ(final_call.programs[0], check.files[4]);
    }
    ASSERT_GE(check.fd_targets.size(), 1u);
    EXPECT_TRUE(starts_with_text(check.fd_targets[0], "pipe:")) << check.fd_targets[0];
    EXPECT_EQ(failed.leftovers(), std::vector<std::string>{});
  }
}

// An ending signal during the check ends it too, and wendle's files go.
TEST(ParseCheckCall, EndsWithWendle) {
  RecordedRun run;
  StartedProcess wendle = run.start({"BEGIN { }"}, {"RECORD_STATUS=0,2", "RECORD_SLEEP=0,0,50"});
  int check = run.wait_ready(3);
  ASSERT_GT(check, 0);
  ASSERT_EQ(kill(wendle.pid, SIGTERM), 0);
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_FALSE(kill(check, 0) == 0 || errno != ESRCH) << "the check was left running";
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

}  // namespace
