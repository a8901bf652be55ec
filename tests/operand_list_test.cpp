// Operand lists longer than a command line takes, on every installed
// engine: the program must see what the engine run directly would show it.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dorv/dorv.h"
#include "launch/response_file.h"
#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

// Prints ARGC, every ARGV entry and each file as it starts, with NR and
// the variable that the assignment operands set. shift and nr0 let a run
// over one part of a list number its lines as the whole run would.
const char report_program[] =
    "BEGIN { printf \"ARGC %d\\n\", ARGC + shift\n"
    "        for (i = 1; i < ARGC; i++) printf \"ARGV %d %s\\n\", i + shift, ARGV[i] }\n"
    "FNR == 1 { printf \"FILE %s %d %d %s\\n\", FILENAME, FNR, NR + nr0, v }\n"
    "END { printf \"END %d %s\\n\", NR + nr0, v }\n";

class OperandList : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    file_write(dir / "report.awk", report_program);
    file_write(dir / "a", "a1\na2\n");
    file_write(dir / "b c", "b1\n");
    file_write(dir / "empty", "");
  }

  ProcessOptions options(const std::string& input) const {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH"};
    result.cwd = dir.path;
    result.input = input;
    result.timeout_seconds = 240;
    return result;
  }

  // wendle (or dorv.exe, which wendle hands its list to) given the
  // operands through a response file.
  ProcessResult wendle(const Words& before, const Words& operands, const std::string& input = "",
                       const std::string& program = wendle_exe()) {
    std::string text;
    for (const std::string& operand : operands) response_append_item(&text, operand);
    file_write(dir / "list", text);
    Words argv = {program};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back("@" + dir / "list");
    ProcessResult result = process_run(argv, options(input));
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  // The report of the engine run directly on the operands in parts of at
  // most part_size, each run carrying on from where the one before ended.
  std::string direct_in_parts(const Words& operands, size_t part_size, const std::string& input) {
    std::map<std::string, std::string> lines;  // per kind, in order
    std::string nr = "0", v, argc, end;
    for (size_t first = 0; first < operands.size(); first += part_size) {
      size_t last = std::min(operands.size(), first + part_size);
      Words argv = {engine, "-v", "shift=" + std::to_string(first), "-v", "nr0=" + nr,
                    "-v", "v=" + v, "-f", "report.awk", "--"};
      argv.insert(argv.end(), operands.begin() + first, operands.begin() + last);
      ProcessResult part = process_run(argv, options(input));
      EXPECT_EQ(part.status, 0) << part.err;
      std::istringstream stream(part.out);
      for (std::string line; std::getline(stream, line);) {
        std::string kind = line.substr(0, line.find(' '));
        if (kind == "ARGC") {
          argc = line;
        } else if (kind == "END") {
          end = line;
          std::istringstream fields(line.substr(4));
          fields >> nr;
          v = line.substr(4 + nr.size() + 1);
        } else {
          lines[kind] += line + "\n";
        }
      }
    }
    return argc + "\n" + lines["ARGV"] + lines["FILE"] + end + "\n";
  }

  std::string tmp = dir / "tmp";
};

// Files, assignments (applied when reached) and "-" for standard input.
Words mixed_operands(size_t count) {
  Words operands;
  for (size_t i = 0; i < count; ++i) {
    if (i == count / 2)
      operands.push_back("-");
    else if (i % 5 == 4)
      operands.push_back(i % 3 == 0 ? "a" : i % 3 == 1 ? "b c" : "empty");
    else
      operands.push_back("v=" + std::to_string(i));
  }
  return operands;
}

TEST_P(OperandList, AMillionOperandsAsTheEngineSeesThemInParts) {
  Words operands = mixed_operands(1000000);
#ifdef WENDLE_SANITIZED
  // wendle's list grows a fixed 16 slots at a time, and the sanitizer's
  // realloc copies every time: a million operands take minutes there. The
  // list wendle would write goes to dorv.exe directly instead.
  std::string program = dorv_exe();
#else
  std::string program = wendle_exe();
#endif
  ProcessResult result = wendle({"-f", "./report.awk"}, operands, "s1\ns2\n", program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string expected = direct_in_parts(operands, 50000, "s1\ns2\n");
  ASSERT_EQ(result.out.size(), expected.size());
  EXPECT_TRUE(result.out == expected);  // too long to show
  EXPECT_EQ(result.out.rfind("ARGC 1000001\n", 0), 0u);
}

TEST_P(OperandList, AListThatFitsAsTheEngineSeesIt) {
  Words operands = mixed_operands(1000);
  ProcessResult result = wendle({"-f", "./report.awk"}, operands, "s1\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, direct_in_parts(operands, operands.size(), "s1\n"));
}

// Every byte but NUL, newlines included, one operand above the limit for a
// single argument, and the user's settings as they were given.
TEST_P(OperandList, EveryByteAndALongOperandComeThroughExactly) {
  std::string all_bytes;
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  Words operands = {all_bytes, "two\nlines", "\n", "", "end\n", "\"q\\\"", std::string(200 * 1024, 'x'),
                    "-", "v=1"};
  file_write(dir / "show.awk",
             "BEGIN { printf \"%s|%s|%d|%d|%d|%d|%d\\n\", RS, FS, NR, FNR, NF, length($0), ARGC\n"
             "        for (i = 1; i < ARGC; i++) printf \"<%s>\", ARGV[i]; print \"\"; exit }\n");
  ProcessResult result = wendle({"-v", "RS=;", "-F:", "-f", "./show.awk"}, operands);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected = ";|:|0|0|0|0|10\n";
  for (const std::string& operand : operands) expected += "<" + operand + ">";
  EXPECT_TRUE(result.out == expected + "\n") << result.out.substr(0, 300);
  EXPECT_EQ(result.err, "");
}

// The list's file is named to the loader inside its program text, so the
// directory's name may hold anything a string constant must escape; a
// relative one is taken from the working directory.
TEST_P(OperandList, TheListsDirectoryMayHaveAnyName) {
  file_write(dir / "show.awk", "BEGIN { print ARGC, length(ARGV[2]); exit }\n");
  for (std::string name : {"q\"b\\n\nx", "relative"}) {
    SCOPED_TRACE(name);
    std::string odd = dir / name;
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    std::string list;
    for (const std::string& operand : {std::string("a"), std::string(200 * 1024, 'x')})
      response_append_item(&list, operand);
    file_write(dir / "list", list);
    ProcessOptions run = options("");
    run.env.push_back("TMPDIR=" + (name == "relative" ? name : odd));
    ProcessResult result = process_run({wendle_exe(), "-f", "./show.awk", "@" + dir / "list"}, run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "3 204800\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(dir_list(odd).empty()) << "temporary files left behind";
  }
}

// The loader on lists of its own format: operands joined back from several
// lines wherever they stand, and a list that ends too soon, even within its
// last operand, refused rather than run with operands missing. Refused,
// nothing of the program runs, its END included.
TEST_P(OperandList, TheLoaderReadsItsListOrRefusesOneCutShort) {
  std::string loader = operand_loader_text;
  for (size_t at; (at = loader.find("\"@LIST@\"")) != std::string::npos;)
    loader.replace(at, 8, "\"" + dir / "list" + "\"");
  file_write(dir / "loader.awk", loader);
  file_write(dir / "show.awk",
             "BEGIN { printf \"%d\", ARGC; for (i = 1; i < ARGC; i++) printf \"<%s>\", ARGV[i]\n"
             "        print \"\"; exit }\n"
             "END { print \"END\" }\n");
  struct Case {
    std::string list;
    std::string out;  // "" where the list is refused
  };
  const Case cases[] = {
      {"0\n0\nend\n", "1\nEND\n"},
      {"4\n2\n1 1\n4 2\n\na\nb\nc\nd\ne\nf\nend\n", "5<\na><b><c><d\ne\nf>\nEND\n"},
      {"3\n2\n2 1\n3 1\na\nb\nc\nd\ne\nend", "4<a><b\nc><d\ne>\nEND\n"},
      {"1\n0\nend\nend\n", "2<end>\nEND\n"},
      {"", ""},
      {"2\n", ""},
      {"2\n1\n", ""},
      {"3\n0\na\nb\n", ""},
      {"2\n1\n2 2\na\nb\nc\n", ""},
      {"3\n1\n1 1\na\nb\n", ""},
      {"2\n0\na\nlast\n", ""},      // no end line
      {"2\n0\na\nlast", ""},         // cut within the last operand
      {"1\n0\nend\n", ""},           // an operand "end" is no end line
      {"2\n0\na\nb\nen", ""},       // cut within the end line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    file_write(dir / "list", c.list);
    ProcessResult result =
        process_run({engine, "-f", dir / "loader.awk", "-f", dir / "show.awk"}, options(""));
    if (c.out.empty()) {
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.out, "");
      // The engine adds its own words for the fatal error that ends it.
      EXPECT_EQ(result.err.rfind("dorv: cannot read the operand list\n", 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, c.out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OperandList,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
