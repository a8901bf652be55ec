// Operand lists longer than a command line takes, on every installed
// engine: the program must see what the engine run directly would show it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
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

// The children of pid, with the names they run under, from /proc.
std::vector<std::pair<int, std::string>> children_of(int pid) {
  std::vector<std::pair<int, std::string>> found;
  for (const std::string& entry : dir_list("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = file_read("/proc/" + entry + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    int parent = 0;
    if (open == std::string::npos || close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 || parent != pid)
      continue;
    found.emplace_back(std::stoi(entry), stat.substr(open + 1, close - open - 1));
  }
  return found;
}

// True while pid runs, or waits to be reaped by a parent other than the
// test: a child of the test that has ended is a zombie until it is waited for.
bool still_running(int pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// The helper that serves the operand list, a child of wendle's child
// dorv.exe; -1 when wendle ends first. It is started before the engine,
// which runs as dorv.exe too until its exec, and only once the helper has
// made its files: a lone child of dorv.exe is the helper, and of two, the
// one still named dorv.exe once the other has taken the engine's name. (The
// order of their pids tells nothing: pids wrap.)
int helper_of(int wendle) {
  while (still_running(wendle)) {
    for (const auto& [child, child_name] : children_of(wendle)) {
      auto found = children_of(child);
      if (found.size() == 1 && found[0].second == "dorv.exe") return found[0].first;
      if (found.size() == 2 && (found[0].second == "dorv.exe") != (found[1].second == "dorv.exe"))
        return found[0].second == "dorv.exe" ? found[0].first : found[1].first;
    }
    usleep(500);
  }
  return -1;
}

// The helper's sibling, the engine, once it is stopped; -1 when dorv.exe
// ends first.
int stopped_engine(int helper, int dorv) {
  while (still_running(dorv)) {
    for (const auto& [child, name] : children_of(dorv))
      if (child != helper && process_state(child) == 'T') return child;
    usleep(500);
  }
  return -1;
}

// Signals pid if it is still parent's child: once reaped, its pid may be
// another process's.
void signal_child(int pid, int parent, int signal_number) {
  if (process_parent(pid) == parent) kill(pid, signal_number);
}

// Waits until parent has reaped its child pid.
void wait_reaped(int pid, int parent) {
  while (process_parent(pid) == parent) usleep(500);
}

// The helper ended by SIGTERM or SIGKILL: before the engine opens the list,
// while the engine reads it, and at random moments from its start to the
// end of the run. Nothing of the user's program runs unless the operands
// came whole, END included; no run waits for a helper that is gone; the
// helper's directory is gone once the call has ended, and the helper with
// it.
//
// The first two moments are made certain. An engine that stops itself
// when it is given the loader holds the run before any of the list is
// read. Stopped while the helper waits in a write to the list's pipe, the
// engine holds the helper inside that write, with part of the list still
// unwritten: the list is far larger than a pipe holds.
TEST_P(OperandList, AHelperEndedAtAnyMomentLetsNoneOfTheProgramRunOrAll) {
  if (!path_exists("/proc/self/stat") || !path_exists("/proc/self/syscall"))
    GTEST_SKIP() << "needs /proc to find the helper and see it write";
  Subreaper subreaper;
  file_write(dir / "ends.awk", "BEGIN { printf \"BEGIN %d\\n\", ARGC }\nEND { print \"END\" }\n");
  file_write(dir / "held-awk",
             "#!/bin/sh\ncase $2 in */loader) kill -STOP $$ ;; esac\nexec '" + engine + "' \"$@\"\n");
  ASSERT_EQ(chmod((dir / "held-awk").c_str(), 0755), 0);
  // Far more than exec takes either way; the sanitizers make each run
  // slow enough that fewer operands and trials do.
#if defined(WENDLE_SANITIZED)
  const int operands = 200000, trials = 6;
#else
  const int operands = 400000, trials = 12;
#endif
  std::string text;
  for (int i = 0; i < operands; ++i) response_append_item(&text, "v=" + std::to_string(i));
  response_append_item(&text, "empty");
  file_write(dir / "list", text);
  const std::string whole = "BEGIN " + std::to_string(operands + 2) + "\nEND\n";
  auto start = [&](bool held) {
    ProcessOptions run = options("");
    if (held) run.env.push_back("DORV_ENGINE=" + dir / "held-awk");
    return process_start({wendle_exe(), "-f", "./ends.awk", "@" + dir / "list"}, run);
  };
  std::map<std::string, int> outcomes;
  // The outcome of a run started as started, its helper signalled or not.
  auto finish = [&](StartedProcess* started, const std::string& label) {
    SCOPED_TRACE(label);
    ProcessResult result = process_wait(started);
    if (result.status == 0 && result.out == whole) {
      outcomes["whole"]++;
    } else {
      outcomes["refused"]++;
      EXPECT_EQ(result.out, "") << "the user's program ran";
      EXPECT_NE(result.status, 0);
      // The loader's word, or dorv.exe's when the engine never started;
      // the engine may add its own.
      EXPECT_EQ(result.err.rfind("dorv: ", 0), 0u) << "status " << result.status << ": " << result.err;
    }
    EXPECT_EQ(result.err.find("timed out"), std::string::npos) << result.err;
    EXPECT_TRUE(dir_list(tmp).empty()) << "the helper's directory was left behind";
    EXPECT_EQ(orphans_left(30), std::vector<int>{}) << "processes were left running";
    for (const std::string& name : dir_list(tmp)) std::filesystem::remove_all(tmp + "/" + name);
    return result;
  };
  const std::string refusal = "dorv: cannot read the operand list\n";

  for (int signal_number : {SIGTERM, SIGKILL}) {
    std::string name = "SIG" + signal_abbrev(signal_number);
    // Before the engine opens the list.
    StartedProcess started = start(true);
    int helper = helper_of(started.pid);
    int dorv = process_parent(helper);
    int engine = stopped_engine(helper, dorv);
    if (engine > 0) {
      signal_child(helper, dorv, signal_number);
      wait_reaped(helper, dorv);
      signal_child(engine, dorv, SIGCONT);
    }
    ProcessResult result = finish(&started, name + " before the engine opens the list");
    EXPECT_GT(engine, 0) << "the engine never stopped";
    EXPECT_EQ(result.err.rfind(refusal, 0), 0u) << result.err;

    // While the engine reads it. The helper may write the list's end before
    // the engine is stopped, the reading almost done; that run is whole,
    // and the next one tries again.
    bool inside = false;
    for (int attempt = 0; attempt < 20 && !inside; ++attempt) {
      started = start(true);
      helper = helper_of(started.pid);
      dorv = process_parent(helper);
      engine = stopped_engine(helper, dorv);
      auto writing = [&] { return process_waiting_call(helper) == SYS_write; };
      auto alive = [&](int pid) { return process_parent(pid) == dorv && still_running(pid); };
      if (engine > 0) {
        signal_child(engine, dorv, SIGCONT);
        while (alive(helper) && !writing()) usleep(200);
        signal_child(engine, dorv, SIGSTOP);
        while (alive(engine) && process_state(engine) != 'T') usleep(200);
        // Nothing reads the pipe now: the helper ends, or waits to write.
        while (alive(helper) && !writing()) usleep(200);
        inside = alive(helper) && process_state(engine) == 'T';
        signal_child(helper, dorv, signal_number);
        wait_reaped(helper, dorv);
        signal_child(engine, dorv, SIGCONT);
      }
      result = finish(&started, name + " while the engine reads the list, attempt " +
                                    std::to_string(attempt + 1));
      if (inside) {
        EXPECT_EQ(result.err.rfind(refusal, 0), 0u) << result.err;
      }
    }
    EXPECT_TRUE(inside) << name << ": the helper was never caught inside its write";
  }

  // How long the helper lives in a run left alone: the random moments span
  // it.
  StartedProcess calm = start(false);
  ASSERT_GT(helper_of(calm.pid), 0);
  auto found = std::chrono::steady_clock::now();
  ProcessResult result = process_wait(&calm);
  double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - found).count();
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.out, whole);

  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  for (int trial = 0; trial < trials; ++trial) {
    int signal_number = trial % 2 ? SIGKILL : SIGTERM;
    long delay_us = static_cast<long>(std::uniform_real_distribution<double>(0, span)(random) * 1e6);
    StartedProcess started = start(false);
    int helper = helper_of(started.pid);
    if (helper > 0) {
      int dorv = process_parent(helper);
      timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
      nanosleep(&pause, nullptr);
      signal_child(helper, dorv, signal_number);
    }
    finish(&started, "seed " + std::to_string(seed) + ", SIG" + signal_abbrev(signal_number) +
                         " after " + std::to_string(delay_us) + " us");
  }
  EXPECT_GT(outcomes["refused"], 0);
  std::string summary;
  for (const auto& [name, count] : outcomes) summary += " " + name + " " + std::to_string(count);
  RecordProperty("outcomes", summary);
}

INSTANTIATE_TEST_SUITE_P(Engines, OperandList,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
