// The manual page: it renders without a single warning, it agrees with the
// help text of dorv.exe on the options, environment and exit statuses, and
// it documents every message that wendle can end with.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;
using Names = std::set<std::string>;

std::string man_page() { return source_dir() + "/man/wendle.1"; }

// Where the renderer is missing, the page cannot be rendered here.
std::string missing(const std::string& name, const std::string& package) {
  return name + " is not installed (on Debian: apt-get install " + package + ")";
}

TEST(ManPage, GroffRendersItWithoutWarnings) {
  std::string groff = find_program("groff");
  if (groff.empty()) GTEST_SKIP() << missing("groff", "groff-base");
  // -ww turns on all of groff's warnings and -z suppresses the formatted output, so this run is
  // only about complaints. A warning need not change groff's exit status, so the status alone
  // would not do: stderr has to be empty as well.
  ProcessResult result = process_run({groff, "-man", "-Tutf8", "-ww", "-z", man_page()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(ManPage, ManRendersItWithoutWarningsWithinEightyColumns) {
  std::string man = find_program("man");
  if (man.empty()) GTEST_SKIP() << missing("man", "man-db");
  ProcessOptions options;
  // MANROFFOPT hands -ww on to the formatter, MANWIDTH fixes the width whatever terminal runs the
  // test, and cat as the pager keeps man from waiting for a key. The C locale keeps the output to
  // one byte a character, so that the size of a line below is its number of columns.
  options.env = {"MANROFFOPT=-ww", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C"};
  // With -l the argument is a file to format, not the name of a page to look up in the installed
  // manuals.
  ProcessResult result = process_run({man, "-l", man_page()}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // rfind with position 0 can only match at the very start, so this asks whether the output begins
  // with the page's header.
  EXPECT_EQ(result.out.rfind("WENDLE(1)", 0), 0u) << result.out.substr(0, 200);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// A first read takes minutes: the page renders to about 250 lines at 80
// columns, leaving out DIAGNOSTICS, which lists every message.
TEST(ManPage, RendersShortOutsideItsListOfMessages) {
  std::string man = find_program("man");
  if (man.empty()) GTEST_SKIP() << missing("man", "man-db");
  ProcessOptions options;
  options.env = {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C"};
  ProcessResult result = process_run({man, "-l", man_page()}, options);
  // Fatal, because a failed rendering gives few lines or none and would pass the limit on length
  // below.
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  int outside = 0, diagnostics = 0;
  bool in_diagnostics = false;
  for (std::string line; std::getline(lines, line);) {
    // Headings start in the first column with a capital while the text under them is indented, so
    // such a line decides the section for all that follow. Blank and indented lines leave the
    // state as it is. The cast is needed because isupper is undefined for negative char values.
    if (!line.empty() && isupper(static_cast<unsigned char>(line[0]))) in_diagnostics = line == "DIAGNOSTICS";
    // The conditional yields one of the two counters itself, not its value, so each line, blank
    // ones and headings included, raises exactly one of them.
    ++(in_diagnostics ? diagnostics : outside);
  }
  // If the heading were renamed, every message would count as outside; this check then names the
  // real cause beside the failed limit.
  EXPECT_GT(diagnostics, 0) << "no DIAGNOSTICS section";
  EXPECT_LE(outside, 250) << "lines outside DIAGNOSTICS: move what tells how wendle works inside to docs/";
}

// --- Reading the page's source -------------------------------------------

// The text a line of the page shows, without fonts and escapes. Knows the
// font macros and the few escapes the page uses.
std::string man_line_text(const std::string& line) {
  std::string text = line;
  // Only a line starting with "." is split into a macro and its arguments; any other line goes
  // straight to the removal of fonts and escapes.
  if (!line.empty() && line[0] == '.') {
    // The name runs from after the dot to the first blank, or to the line's end if there is none:
    // in ".BR wendle (1)" the blank is at 3, so two characters are taken, "BR".
    std::string macro = line.substr(1, line.find(' ') == std::string::npos ? std::string::npos
                                                                           : line.find(' ') - 1);
    Words args;
    // The dot and the name take up macro.size() + 1 characters, so this is the index of the blank
    // after the name, or the line's end for a macro without arguments.
    size_t at = macro.size() + 1;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      // Blanks at the end of the line would otherwise add an empty argument.
      if (at >= line.size()) break;
      std::string arg;
      // A quoted argument keeps its blanks and loses its quotes. If the closing quote is missing,
      // the argument runs to the end of the line and the outer loop ends there.
      if (line[at] == '"') {
        for (++at; at < line.size() && line[at] != '"'; ++at) arg += line[at];
        ++at;
      } else {
        for (; at < line.size() && line[at] != ' '; ++at) arg += line[at];
      }
      args.push_back(arg);
    }
    bool alternating = macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                       std::string("BIR").find(macro[1]) != std::string::npos;
    text.clear();
    for (size_t i = 0; i < args.size(); ++i) text += (i > 0 && !alternating ? " " : "") + args[i];
  }
  // The bracketed and the two-letter font names are tried before the single character; the other
  // way round, "\f[B]" would lose only "\f[" and leave "B]" in the text.
  static const std::regex font(R"(\\f(\[[^\]]*\]|\(..|.))");
  text = std::regex_replace(text, font, "");
  // "\e" has to stay last: the backslash it leaves could otherwise join the next character into a
  // new escape, and "\e-" would end as "-" instead of a backslash and a dash.
  const std::pair<const char*, const char*> escapes[] = {
      {"\\-", "-"},  {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\&", ""}, {"\\c", ""},
      {"\\|", ""},   {"\\^", ""},     {"\\ ", " "},  {"\\e", "\\"}};
  // Each search starts over from the beginning of the text. This ends because every replacement is
  // shorter than the escape it replaces.
  for (const auto& [from, to] : escapes) {
    for (size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, std::string(from).size(), to);
  }
  return text;
}

// Both maps are keyed by the heading as the page shows it, such as "EXIT STATUS". The tests read
// them with [], which gives an empty entry for a section the page lacks, so a missing section
// shows up as a failed comparison.
struct ManPageText {
  std::map<std::string, Words> tags;       // per section, the .TP and .TQ tags
  std::map<std::string, std::string> body;  // per section, all its text
};

// Reads the page line by line, carrying two things over: the section of the last .SH, and whether
// the line before announced a tag. Text ahead of the first .SH is filed under the empty name.
ManPageText man_page_text() {
  ManPageText page;
  std::istringstream lines(file_read(man_page()));
  std::string section;
  bool tag_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) {
      section = man_line_text(line);
      continue;
    }
    if (line == ".TP" || line == ".TQ") {  // .TQ: one more tag of the same item
      tag_next = true;
      continue;
    }
    std::string text = man_line_text(line);
    // The tag is the line after .TP or .TQ. It goes on into the body as well, so the body holds
    // the section's tags and prose together.
    if (tag_next) page.tags[section].push_back(text);
    tag_next = false;
    // A break becomes a newline and any other line is followed by a blank, so a shown line ends in
    // " \n": ".B wendle" and then ".br" give "wendle \n". The synopsis check relies on that blank.
    if (line == ".br" || line == ".PP") text = "\n";
    page.body[section] += text + (text == "\n" ? "" : " ");
  }
  return page;
}

// --- Comparing with the help text ----------------------------------------

// The option an option form names: "-f progfile" and "-fprogfile" are -f,
// "--file=progfile" is --file, "-Wsource=text" and "-W source text" are
// "-W source".
std::string option_name(std::string form) {
  // For a form that is empty or all blanks the search gives npos, which erases everything, and the
  // result is "".
  form.erase(0, form.find_first_not_of(' '));
  static const std::regex long_option(R"(^(--[A-Za-z][A-Za-z-]*))");
  static const std::regex w_option(R"(^-W ?([A-Za-z]+))");
  static const std::regex letter_option(R"(^(-[A-Za-z]))");
  std::smatch m;
  // The -W pattern must come before the one for a single letter, which would also match "-W
  // source" and return just "-W". The long pattern stops at "=" and needs a letter after the
  // dashes, so a bare "--" names no option.
  if (std::regex_search(form, m, long_option)) return m[1];
  if (std::regex_search(form, m, w_option)) return "-W " + m[1].str();
  if (std::regex_search(form, m, letter_option)) return m[1];
  return "";
}

// Adds the options named by a list of forms separated by ", ".
void add_option_names(const std::string& forms, Names* names) {
  size_t at = 0;
  // With "-f progfile, --file=progfile" the first form ends at 11 and the next starts at 13. The
  // last form ends at the size of the list, which puts the next start beyond it and ends the loop.
  while (at <= forms.size()) {
    size_t end = forms.find(", ", at);
    if (end == std::string::npos) end = forms.size();
    std::string name = option_name(forms.substr(at, end - at));
    if (!name.empty()) names->insert(name);
    at = end + 2;
  }
}

Names status_numbers(const std::string& text) {
  Names numbers;
  // "128+N" is kept as one entry, not cut to "128". Digits that are part of a word are passed
  // over.
  static const std::regex number(R"(\b\d+(\+N)?\b)");
  for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
    numbers.insert(it->str());
  return numbers;
}

struct HelpFacts {
  Words usage;     // the lines of the usage, without "Usage: "
  Names options;   // the options listed in the option table
  Names env;       // the variables of the "Environment:" block
  Names statuses;  // the numbers of the "Exit status:" block
};

// Goes through the help with two states, the current block and whether the usage is being read; an
// empty line ends both.
HelpFacts help_facts(const std::string& help) {
  HelpFacts facts;
  std::istringstream lines(help);
  std::string block;
  bool in_usage = false;
  for (std::string line; std::getline(lines, line);) {
    // This test has to come first, since back() and line[0] below need a line that is not empty.
    if (line.empty()) {
      block.clear();
      in_usage = false;
      continue;
    }
    if (line.back() == ':' && line[0] != ' ') {
      block = line;
      continue;
    }
    if (line.rfind("Usage: ", 0) == 0) {
      in_usage = true;
      line.erase(0, 7);
    }
    if (in_usage) facts.usage.push_back(line.substr(line.find_first_not_of(' ')));
    // The forms start at column 2 and end at the next double blank, which sets off the
    // description. Without one the length is npos - 2, still larger than any line, and substr
    // takes the rest.
    if (line.rfind("  -", 0) == 0) add_option_names(line.substr(2, line.find("  ", 2) - 2), &facts.options);
    // The size is checked before line[2] is read. A description continued with deeper indentation
    // has a blank there and is not taken for a variable.
    if (block == "Environment:" && line.size() > 2 && line.rfind("  ", 0) == 0 && isupper(line[2]))
      facts.env.insert(line.substr(2, line.find(' ', 2) - 2));
    if (block == "Exit status:")
      for (const std::string& n : status_numbers(line)) facts.statuses.insert(n);
  }
  return facts;
}

// Turns a set into one line, so that a failed comparison prints both sides whole and the odd name
// can be seen.
std::string text_of(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += "[" + name + "] ";
  return text;
}

TEST(ManPage, AgreesWithTheHelpTextOfDorv) {
  struct stat info;
  if (stat(dorv_exe().c_str(), &info) != 0) GTEST_SKIP() << "dorv.exe is not built yet";

  ProcessOptions options;
  options.env = {"DORV_PATH=" + dorv_exe()};
  ProcessResult help = process_run({wendle_exe(), "--help"}, options);
  ASSERT_EQ(help.status, 0) << help.err;
  HelpFacts facts = help_facts(help.out);
  ManPageText page = man_page_text();

  // Both say at least what any reader needs; an empty parse proves nothing.
  for (const char* option : {"-f", "--file", "-W file", "--source", "-v", "-F", "--version", "--help"})
    EXPECT_EQ(facts.options.count(option), 1u) << option << " missing from the help text";
  for (const char* variable : {"AWKPATH", "DORV_PATH", "DORV_ENGINE", "TMPDIR"})
    EXPECT_EQ(facts.env.count(variable), 1u) << variable << " missing from the help text";

  Names man_options;
  // One tag may hold several forms of an option, so each is split in the same way as the forms of
  // the help.
  for (const std::string& tag : page.tags["OPTIONS"]) add_option_names(tag, &man_options);
  EXPECT_EQ(text_of(man_options), text_of(facts.options)) << "options: manual page vs help";

  Names man_env;
  for (const std::string& tag : page.tags["ENVIRONMENT"]) man_env.insert(tag.substr(0, tag.find(' ')));
  EXPECT_EQ(text_of(man_env), text_of(facts.env)) << "environment: manual page vs help";

  // Every number in either text counts, in the prose too, so a number in this section that is not
  // an exit status would make the two sides differ.
  EXPECT_EQ(text_of(status_numbers(page.body["EXIT STATUS"])), text_of(facts.statuses))
      << "exit statuses: manual page vs help";

  // The usage lines of the help are lines of the synopsis.
  ASSERT_EQ(facts.usage.size(), 2u) << help.out;
  // The newline put in front lets the first line of the synopsis match like the others. As each
  // usage is searched with "\n" before and " \n" after it, only a whole line will do, not a part
  // of a longer one.
  std::string synopsis = "\n" + page.body["SYNOPSIS"];
  for (const std::string& usage : facts.usage)
    EXPECT_NE(synopsis.find("\n" + usage + " \n"), std::string::npos)
        << usage << "\nnot in the synopsis:" << synopsis;

  // Both state that "--" ends the options and that "@file" arguments are read.
  std::string man_all;
  for (const auto& [section, text] : page.body) man_all += text + "\n";
  // The dashes must stand between blanks, quotes, brackets or the like, or at an end of the text,
  // so that "--file" does not count as a mention of "--".
  const std::regex alone_dashes(R"((^|[\s"\[])--([\s",.\]]|$))");
  EXPECT_TRUE(std::regex_search(help.out, alone_dashes));
  EXPECT_TRUE(std::regex_search(page.body["OPTIONS"], alone_dashes));
  EXPECT_NE(help.out.find("@file"), std::string::npos);
  EXPECT_NE(page.body["RESPONSE FILES"].find("@file"), std::string::npos);
}

// Every message wendle's own code can end with is listed under DIAGNOSTICS.
TEST(ManPage, ListsEveryMessageOfWendle) {
  // This has to be a copy: the page is a temporary that is gone after this statement, and a
  // reference into it would dangle.
  const Words tags = man_page_text().tags["DIAGNOSTICS"];
  auto listed = [&](const std::regex& pattern) {
    for (const std::string& tag : tags)
      if (std::regex_search(tag, pattern)) return true;
    return false;
  };

  // fatal_error(number, "message", ...) and fatal_error_status(status, number, "message", ...)
  static const std::regex fatal_call(R"(fatal_error(?:_status\([^,;]*,|\()[^,;]*,\s*"([^"]*)\")");
  int messages = 0;
  // The listing does not descend into subdirectories, so a new source directory has to be added
  // here before its messages are checked.
  for (const char* dir : {"support", "frontend", "handoff", "placement", "expansion"}) {
    for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/" + dir)) {
      std::string path = entry.path().string();
      if (entry.path().extension() != ".cpp" || path.ends_with("_test.cpp")) continue;
      std::string code = file_read(path);
      // The first group holds the literal that follows the number, also when it stands on the next
      // line of the source. Of several adjacent literals only the first is captured.
      for (std::sregex_iterator it(code.begin(), code.end(), fatal_call), end; it != end; ++it) {
        // The text is still as the source writes it, where a newline is a backslash and an "n". A
        // literal "Opening %s" would be cut to "Opening"; with neither a placeholder nor a newline
        // the whole message stays.
        std::string message = (*it)[1].str();
        // Up to the first placeholder, and the first line only.
        message = message.substr(0, std::min(message.find('%'), message.find("\\n")));
        while (!message.empty() && message.back() == ' ') message.pop_back();
        // An empty message would become the pattern "^", which matches every tag and proves
        // nothing.
        if (message.empty()) continue;  // a message made elsewhere
        ++messages;
        // Characters special to a regex are escaped so that the message is matched literally. The
        // pattern is tied to the start only, since the tag goes on with names for the
        // placeholders.
        EXPECT_TRUE(listed(std::regex("^" + std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
            << "\"" << message << "\" of " << path << " is not under DIAGNOSTICS";
      }
    }
  }
  // Without a lower bound, a change in how fatal_error is called could leave the pattern matching
  // nothing and the test passing.
  EXPECT_GE(messages, 7);  // no program!, Opening, Writing, Cannot exec dorv, ...

  // The reports of the include expansion, worded by the expansion program
  // or by wendle from its records, and those of dorv.exe for wendle.
  std::string program = file_read(source_dir() + "/expansion/include_program.awk");
  std::string report = file_read(source_dir() + "/expansion/expansion_report.cpp");
  std::string engine = file_read(source_dir() + "/dorv/engine.cpp") +
                       file_read(source_dir() + "/expansion/engine_expansion.cpp");
  std::string temp = file_read(source_dir() + "/support/temp_file.cpp");
  // One message to check from both sides: its wording must still stand in the source, and a tag
  // must match its pattern. The source is held by reference, so the strings read above have to
  // outlive the table.
  struct Message {
    const std::string& source;
    const char* text;     // as the source writes it
    const char* pattern;  // the DIAGNOSTICS tag
  };
  // The texts include the quotes and backslashes of the source code. Messages put together from
  // pieces have a row for each piece, so several rows may share one tag, as " included in " and "
  // already included in " do.
  const Message expected[] = {
      {program, "\"text after the included name: \"", R"(^wendle:\w+:\w+: text after the included name: \w+$)"},
      {program, "\"the file name is empty\"", R"(^wendle:\w+:\w+: the file name is empty$)"},
      {program, "\" included in \"", R"(^\w+ included in \w+ already included in \w+$)"},
      {program, "\" already included in \"", R"(^\w+ included in \w+ already included in \w+$)"},
      {report, "\"cannot find \"", R"(^wendle:\w+:\w+: cannot find \w+$)"},
      {report, "\"cannot read \"", R"(^wendle:\w+:\w+: cannot read \w+: \w+$)"},
      {report, "\"cannot read the standard input\"", R"(^wendle:\w+:\w+: cannot read the standard input)"},
      {report, "\"cannot include \"", R"(^wendle:\w+:\w+: cannot include \w+: it is a directory$)"},
      {report, "\" is beside \"", R"(^wendle: \w+ is beside \w+; run with AWKPATH=\w+ to find it there$)"},
      {report, "\" is in the current directory, which AWKPATH does not list; \"",
       R"(^wendle: \w+ is in the current directory, which AWKPATH does not list; write \./\w+)"},
      {report, "\" for a file in the current directory\"",
       R"(^wendle: with AWKPATH unset or empty, only names holding a "/" are found; )"
       R"(write \./\w+ for a file in the current directory$)"},
      {report, "\"AWKPATH must list the directory that holds \"",
       R"(^wendle: with AWKPATH unset or empty, only names holding a "/" are found; )"
       R"(AWKPATH must list the directory that holds \w+$)"},
      {report, "\" is a directory\"", R"(^wendle:\w+:\w+: cannot find \w+: \w+ is a directory$)"},
      {report, "\"wendle: a letter before \\\":\\\" in AWKPATH is read as a drive letter (\"",
       R"(^wendle: a letter before ":" in AWKPATH is read as a drive letter \("\w+", \.\.\.\); )"
       R"(for the directories "\w+", \.\.\., run with AWKPATH=\w+$)"},
      {engine, "\"include expansion failed: cannot write the expanded program in TMPDIR (%s)\"",
       R"(^include expansion failed: cannot write the expanded program in TMPDIR \(\w+\): \w+$)"},
      {report, "\"wendle: AWKPATH was read as the directories \"",
       R"(^wendle: AWKPATH was read as the directories "\w+", )"},
      {report, "\"wendle: the shell expands \\\"~\\\" only outside quotes, and AWKPATH holds it unexpanded (\"",
       R"(^wendle: the shell expands "~" only outside quotes, and AWKPATH holds it unexpanded \("\w+", )"
       R"(\.\.\.\); give the directory in full\[: run with AWKPATH=\w+\]$)"},
      {report, "\"no such directory\"", R"(^wendle: AWKPATH was read as the directories "\w+", )"},
      {report, "\"not a directory\"", R"(^wendle: AWKPATH was read as the directories "\w+", )"},
      {report, "\"wendle: did you mean \"", R"(^wendle: did you mean \w+\? write \w+$)"},
      {report, "\"wendle: a directive quotes with double quotes only\"",
       R"(^wendle: a directive quotes with double quotes only\[; write @include "\w+"\]$)"},
      {engine, "\"wendle: cannot run the AWK engine \"", R"(^wendle: cannot run the AWK engine \w+: \w+$)"},
      {temp, "\" is writable by others and not sticky; set TMPDIR to a directory of your own\"",
       R"(^TMPDIR \w+ is writable by others and not sticky; set TMPDIR to a directory of your own$)"},
  };
  for (const Message& message : expected) {
    SCOPED_TRACE(message.text);
    // Fatal, so a reworded message ends the test at its row, which the trace names; text and
    // pattern then have to be changed together with the page.
    ASSERT_NE(message.source.find(message.text), std::string::npos);
    EXPECT_TRUE(listed(std::regex(message.pattern)));
  }
}

}  // namespace
