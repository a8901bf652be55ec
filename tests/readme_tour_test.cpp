// The README's tour, run as a reader pastes it, so that neither its
// commands nor the output it shows can go stale; and the commands that the
// examples' own comments show.
//
// The tour is the README from the heading "## A five-minute tour" up to
// "## Reference". Its code blocks are the Markdown ones indented by four
// spaces (a blank line inside a block belongs to it), and each begins with
// a command: a line "$ COMMAND". The lines after it belong to the command
// while a here-document it opens (<<WORD, <<'WORD', <<"WORD", <<-WORD) has
// not reached its WORD line, or while a line ends with a backslash. The
// block's lines after that, up to the next "$ " line, are the output shown:
// standard output and error together, in the order written, exactly. A
// temporary file's name (/dev/fd/N, or $TMPDIR/wendleXXXXXX on a hand-off
// by name) is taken for the mark "/dev/fd/N" on both sides. Every command
// exits with status 0 unless the next one is "echo $?", which shows it.
//
// The commands run in order in one shell, in a scratch HOME and working
// directory, with the built wendle first on PATH, as a reader runs them:
// DORV_ENGINE unset, so the engine is the `awk` along PATH, which the
// set-up makes mawk. Where this machine's `awk` is another engine, the test
// says so and puts a link `awk` to mawk first on PATH, so that what it
// checks stays what the reader sees. The set-up commands at the README's
// top are written without "$ " and are not run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/wendle_link.h"

namespace {

using Words = std::vector<std::string>;

struct TourCommand {
  int line = 0;       // the README's line of its "$ "
  std::string text;   // the command with its continuation lines
  std::string shown;  // the output shown under it
};

Words text_lines(const std::string& text) {
  Words lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with_text(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The words of the here-documents a command line opens, in order.
std::deque<std::string> heredoc_words(const std::string& line) {
  static const std::regex opener(R"(<<-?\s*(['"]?)([A-Za-z_][A-Za-z_0-9]*)\1)");
  std::deque<std::string> words;
  for (std::sregex_iterator it(line.begin(), line.end(), opener), end; it != end; ++it)
    words.push_back((*it)[2]);
  return words;
}

// The code blocks of the README's tour, each a list of lines without their
// indentation, with the README's line number of the first.
std::vector<std::pair<int, Words>> tour_blocks(const Words& readme) {
  std::vector<std::pair<int, Words>> blocks;
  bool in_tour = false;
  for (size_t i = 0; i < readme.size(); ++i) {
    const std::string& line = readme[i];
    if (line == "## A five-minute tour") in_tour = true;
    if (line == "## Reference") break;
    if (!in_tour || !starts_with_text(line, "    ")) continue;
    if (i > 0 && !readme[i - 1].empty()) continue;  // a list item's continuation
    Words block;
    size_t end = i;
    for (size_t j = i; j < readme.size(); ++j) {
      if (starts_with_text(readme[j], "    "))
        end = j + 1;
      else if (!readme[j].empty())
        break;
    }
    for (size_t j = i; j < end; ++j) block.push_back(readme[j].empty() ? "" : readme[j].substr(4));
    blocks.emplace_back(static_cast<int>(i) + 1, block);
    i = end - 1;
  }
  return blocks;
}

std::vector<TourCommand> tour_commands(const Words& readme) {
  std::vector<TourCommand> commands;
  for (const auto& [first_line, block] : tour_blocks(readme)) {
    if (!starts_with_text(block[0], "$ ")) {
      ADD_FAILURE() << "README.md:" << first_line << ": a block of the tour that is no command: "
                    << block[0];
      continue;
    }
    size_t at = 0;
    while (at < block.size()) {
      TourCommand command;
      command.line = first_line + static_cast<int>(at);
      std::string line = block[at++].substr(2);
      command.text = line + "\n";
      std::deque<std::string> open = heredoc_words(line);
      bool continued = !line.empty() && line.back() == '\\';
      while (at < block.size() && (!open.empty() || continued)) {
        line = block[at++];
        command.text += line + "\n";
        if (!open.empty()) {
          if (line == open.front()) open.pop_front();
          continue;
        }
        open = heredoc_words(line);
        continued = !line.empty() && line.back() == '\\';
      }
      EXPECT_TRUE(open.empty()) << "README.md:" << command.line << ": a here-document without its "
                                << open.front() << " line";
      while (at < block.size() && !starts_with_text(block[at], "$ ")) command.shown += block[at++] + "\n";
      commands.push_back(command);
    }
  }
  return commands;
}

// A temporary file's name, as the mark the README shows for it.
std::string marked(const std::string& text, const std::string& tmpdir) {
  static const std::regex memory_name(R"(/dev/fd/[0-9]+)");
  std::string escaped = std::regex_replace(tmpdir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  std::string result = std::regex_replace(text, memory_name, "/dev/fd/N");
  return std::regex_replace(result, std::regex(escaped + "/wendle[A-Za-z0-9]{6}"), "/dev/fd/N");
}

const char MARK[] = "@@ wendle readme tour: status ";

TEST(ReadmeTour, EveryCommandPrintsWhatItShows) {
  if (find_program("mawk").empty()) GTEST_SKIP() << "mawk is not installed";
  std::vector<TourCommand> commands = tour_commands(text_lines(file_read(source_dir() + "/README.md")));
  ASSERT_GE(commands.size(), 10u) << "the tour has hardly a command";

  // One shell runs them all, so that cd and files carry over; after each,
  // a line with its status, which is then its status again for "echo $?".
  std::string script = "exec 2>&1\n";
  for (const TourCommand& command : commands)
    script += command.text + "wendle_tour_status=$?\nprintf '\\n" + MARK +
              "%s\\n' \"$wendle_tour_status\"\n(exit \"$wendle_tour_status\")\n";

  ScratchDir scratch;
  for (const char* name : {"home", "work", "tmp"}) ASSERT_EQ(mkdir((scratch / name).c_str(), 0700), 0);
  file_write(scratch / "tour.sh", script);
  WendleLink wendle;
  const char* path = getenv("PATH");
  std::string tour_path;
  std::string awk = find_program("awk");
  if (awk.empty() || std::filesystem::canonical(awk) != std::filesystem::canonical(find_program("mawk"))) {
    std::cout << "awk on PATH is " << (awk.empty() ? "missing" : std::filesystem::canonical(awk).string())
              << ", not mawk: the tour runs with a link awk to mawk first on PATH\n";
    ASSERT_EQ(mkdir((scratch / "awk-is-mawk").c_str(), 0700), 0);
    ASSERT_EQ(symlink(find_program("mawk").c_str(), (scratch / "awk-is-mawk/awk").c_str()), 0);
    tour_path = scratch / "awk-is-mawk:";
  }
  tour_path += wendle.dir + ":";
  ProcessOptions options;
  options.cwd = scratch / "work";
  options.env = {"HOME=" + scratch / "home", "TMPDIR=" + scratch / "tmp",
                 "PATH=" + tour_path + (path ? path : "/usr/bin:/bin"),
                 "DORV_ENGINE", "LC_ALL=C", "AWKPATH", "DORV_PATH", "WENDLE_EXPANDED",
                 "CDPATH", "ENV"};
  ProcessResult result = process_run({"/bin/sh", scratch / "tour.sh"}, options);
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(dir_list(scratch / "tmp").empty()) << "temporary files left behind";

  std::string out = result.out;
  for (size_t i = 0; i < commands.size(); ++i) {
    const TourCommand& command = commands[i];
    std::string end_line = std::string("\n") + MARK;
    size_t end = out.find(end_line);
    ASSERT_NE(end, std::string::npos) << "README.md:" << command.line << ": no end of\n" << command.text;
    size_t status_end = out.find('\n', end + end_line.size());
    std::string status = out.substr(end + end_line.size(), status_end - end - end_line.size());
    std::string printed = out.substr(0, end);
    out.erase(0, status_end + 1);

    EXPECT_EQ(marked(printed, scratch / "tmp"), marked(command.shown, scratch / "tmp"))
        << "README.md:" << command.line << ":\n" << command.text;
    bool status_shown = i + 1 < commands.size() && commands[i + 1].text == "echo $?\n";
    if (!status_shown) {
      EXPECT_EQ(status, "0") << "README.md:" << command.line << ": a status it does not show:\n"
                             << command.text;
    }
  }
  EXPECT_EQ(out, "") << "printed after the last command";
}

// The commands an example's comments show ("#   $ COMMAND") run from the
// example's own directory, as the comment says.
TEST(ReadmeTour, TheExamplesCommentsRunAsWritten) {
  if (find_program("mawk").empty()) GTEST_SKIP() << "mawk is not installed";
  static const std::regex shown_command(R"(^#\s+\$ (.*)$)");
  ScratchDir scratch;
  const char* path = getenv("PATH");
  int commands = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir() + "/examples")) {
    if (entry.path().extension() != ".awk") continue;
    for (const std::string& line : text_lines(file_read(entry.path().string()))) {
      std::smatch match;
      if (!std::regex_match(line, match, shown_command)) continue;
      ++commands;
      SCOPED_TRACE(entry.path().string() + ": " + match[1].str());
      ProcessOptions options;
      options.cwd = entry.path().parent_path().string();
      options.env = {"TMPDIR=" + scratch.path, "PATH=" + wendle_exe().substr(0, wendle_exe().rfind('/')) +
                     ":" + (path ? path : "/usr/bin:/bin"), "DORV_ENGINE=mawk", "AWKPATH", "DORV_PATH",
                     "WENDLE_EXPANDED"};
      ProcessResult result = process_run({"/bin/sh", "-c", match[1].str()}, options);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_NE(result.out, "");
    }
  }
  EXPECT_GT(commands, 0) << "no example shows a command";
  EXPECT_TRUE(dir_list(scratch.path).empty()) << "temporary files left behind";
}

}  // namespace
