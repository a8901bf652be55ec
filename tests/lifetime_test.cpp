// How a call ends, through wendle, dorv.exe and each real engine: killed
// outright, it leaves no process and, on memory files, no file; started with
// SIGCHLD ignored, it gives the engine's own statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

class Lifetime : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // Nothing ever writes to it: whoever reads it waits until killed.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    file_write(dir / "lib.awk", "function f() { return 1 }\n");
  }

  ProcessOptions options(const Words& env = {}) {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=" + dir.path};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  std::string tmp;
};

// SIGKILL, which no handler sees, at random moments of each stage: the
// expansion (reading a pipe that never gives a line), the final run (the
// same, in BEGIN), a failed run's parse check, and a program whose operands
// are too long for a command line, so that dorv.exe's loader reads them.
// (On the default hand-off wendle reads that pipe itself, and its one run
// is the final run.) After a short wait no process of the call is left, on
// either hand-off, and on memory files no file is left either.
TEST_P(Lifetime, KilledOutrightLeavesNothing) {
#if !defined(WENDLE_HAVE_PR_SET_PDEATHSIG) && !defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
  GTEST_SKIP() << "no call here that ends the engine with a wendle killed outright";
#endif
  Subreaper subreaper;
  if (!subreaper.active) GTEST_SKIP() << "orphans cannot be made the test's own here";
  const std::string wait_on_fifo = "BEGIN { getline line < \"./fifo\" }";
  struct Stage {
    const char* label;
    Words args;
    double window;  // seconds over which the moments are spread
  };
  // Too long for wendle's own command line too: wendle reads them from a
  // response file.
  std::string list;
  for (int i = 0; i < 3000; ++i) list += std::string(1000, 'a' + i % 26) + "\n";
  file_write(dir / "operands", list);
  Words long_operands = {"--source", "@include lib.awk", "--source", wait_on_fifo,
                         "@" + dir / "operands"};
  const Stage stages[] = {
      {"expansion", {"--source", "@include ./fifo"}, 0.15},
      {"final run", {"--source", "@include lib.awk", "--source", wait_on_fifo}, 0.15},
      {"parse check", {"--source", "@include lib.awk", "--source", "BEGIN { exit 2 }"}, 0.03},
      {"operand loader", long_operands, 0.3},
  };
  std::mt19937 random(20261219);
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    for (const Stage& stage : stages) {
      for (int attempt = 0; attempt < 4; ++attempt) {
        long delay_us = static_cast<long>(
            std::uniform_real_distribution<double>(0, stage.window)(random) * 1e6);
        std::string label = handoff + ", " + stage.label + ", killed after " +
                            std::to_string(delay_us) + " us";
        Words argv = {wendle_exe()};
        argv.insert(argv.end(), stage.args.begin(), stage.args.end());
        StartedProcess started = process_start(argv, options({handoff}));
        timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
        kill(started.pid, SIGKILL);
        ProcessResult result = process_wait(&started);
        EXPECT_TRUE(result.signal == SIGKILL || result.status == 2)
            << label << ": status " << result.status << " " << result.err;
        EXPECT_EQ(orphans_left(30), std::vector<int>{}) << label << ": processes were left running";
        if (!handoff_by_name(handoff)) {
          EXPECT_EQ(dir_list(tmp), Words{}) << label;
        }
        for (const std::string& name : dir_list(tmp)) unlink((tmp + "/" + name).c_str());
      }
    }
  }
}

// Started with SIGCHLD ignored, as some job runners start their children:
// the statuses are the engine's own, a missing include runs nothing, and
// the engine is started with SIGCHLD ignored, as it would be run directly.
TEST_P(Lifetime, SigchldIgnoredAtStartKeepsTheStatuses) {
  file_write(dir / "missing.awk", "@include nowhere.awk\nBEGIN { print \"ran\" }\n");
  auto ignoring = [&](const Words& argv, const Words& env) {
    ProcessOptions with = options(env);
    with.ignored_signals = {SIGCHLD};
    return process_run(argv, with);
  };
  // The standard signals (1 to 31) the engine ignores, as the shell it
  // starts sees its parent; the C library keeps those above for itself.
  const std::string show =
      "BEGIN { system(\"grep SigIgn /proc/$PPID/status | cut -c17-\") }";
  auto standard = [](const std::string& hex) {
    return std::to_string(strtoul(hex.c_str(), nullptr, 16) & 0x7fffffffUL);
  };
  ProcessResult alone = ignoring({engine, show}, {});
  ASSERT_TRUE(strtoul(alone.out.c_str(), nullptr, 16) & (1UL << (SIGCHLD - 1))) << alone.out;
  ProcessResult direct_error = ignoring({engine, "BEGIN { x = }"}, {});
  ASSERT_NE(direct_error.status, 0);
  for (const Words& env : {Words{"WENDLE_HANDOFF"}, Words{two_run_handoff()}}) {
    SCOPED_TRACE(env[0]);
    auto wendle = [&](const Words& args) {
      Words argv = {wendle_exe()};
      argv.insert(argv.end(), args.begin(), args.end());
      return ignoring(argv, env);
    };
    ProcessResult missing = wendle({"-f", "./missing.awk"});
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_EQ(missing.out, "");
    ProcessResult syntax = wendle({"BEGIN { x = }"});
    EXPECT_EQ(syntax.status, direct_error.status) << syntax.err;
    EXPECT_EQ(wendle({"BEGIN { exit 3 }"}).status, 3);
    EXPECT_EQ(standard(wendle({show}).out), standard(alone.out));
  }
  EXPECT_EQ(dir_list(tmp), Words{});
}

// Started with descriptor 0, 1 or 2 closed, the call gives what the engine
// gives run directly with that descriptor closed on the expanded program
// given with -f: the same status, output, messages and files written (the
// program reads, writes to each stream and to a file). The expansion and
// the final run see nothing of wendle's in the closed one's place. "-f -"
// with the standard input closed is an error.
TEST_P(Lifetime, ClosedStandardDescriptorsAsTheEngineSeesThem) {
  file_write(dir / "main.awk",
             "@include lib.awk\n"
             "BEGIN { print \"to a file\" > \"written\"; print \"out\"; print \"err\" > \"/dev/stderr\"\n"
             "  r = (getline line); print \"getline \" r \" \" f() > \"written\" }\n");
  ProcessResult kept = process_run({wendle_exe(), "-f", "./main.awk"},
                                   options({"WENDLE_EXPANDED=" + dir / "expanded"}));
  ASSERT_EQ(kept.status, 0) << kept.err;
  for (const char* closing : {"<&-", ">&-", "2>&-"}) {
    auto closed = [&](const Words& args, const Words& env) {
      Words argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing};
      argv.insert(argv.end(), args.begin(), args.end());
      unlink((dir / "written").c_str());
      ProcessResult result = process_run(argv, options(env));
      result.out += "|written: " + file_read(dir / "written");
      return result;
    };
    ProcessResult direct = closed({engine, "-f", dir / "expanded.awk"}, {});
    for (const Words& env : {Words{"WENDLE_HANDOFF"}, Words{two_run_handoff()}}) {
      SCOPED_TRACE(std::string(closing) + ", " + env[0]);
      ProcessResult through = closed({wendle_exe(), "-f", "./main.awk"}, env);
      EXPECT_EQ(through.status, direct.status) << through.err;
      EXPECT_EQ(through.out, direct.out);
      EXPECT_EQ(through.err, direct.err);
    }
  }
  ProcessResult from_stdin = process_run({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", wendle_exe(),
                                          "-f", "-"},
                                         options());
  EXPECT_EQ(from_stdin.status, 2) << from_stdin.err;
  EXPECT_NE(from_stdin.err.find("cannot read the standard input"), std::string::npos)
      << from_stdin.err;
  EXPECT_EQ(dir_list(tmp), Words{});
}

// A TMPDIR on a full file system (a tmpfs of 64 KiB, mounted for the call
// alone) cuts the expanded program short on the named-file hand-off, which
// some engines do not report and others report as if about the file they
// were reading: the call fails with status 2, the message says that the
// expanded program cannot be written in TMPDIR and why, and nothing of the
// program runs; with or without a directive in it. Memory files do not
// need TMPDIR, and the call runs.
TEST_P(Lifetime, FullTemporaryDirectoryNeverRunsACutOffProgram) {
  std::string unshare = find_program("unshare");
  if (unshare.empty() || getuid() != 0) GTEST_SKIP() << "needs unshare and root to mount a tmpfs";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "BEGIN { n++ }  # a line of some length, to fill a disk\n";
  text += "BEGIN { print \"last\", n }\n";
  file_write(dir / "main.awk", "BEGIN { print \"first\" }\n@include lib.awk\n" + text);
  file_write(dir / "plain.awk", "BEGIN { print \"first\" }\n" + text);
  auto on_full_tmpfs = [&](const std::string& program, const Words& env) {
    Words argv = {unshare, "-m", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=64k tmpfs \"$TMPDIR\" || exit 99; exec \"$0\" \"$@\"",
                  wendle_exe(), "-f", program};
    return process_run(argv, options(env));
  };
  ProcessResult probe = process_run({unshare, "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=64k tmpfs \"$TMPDIR\""},
                                    options());
  if (probe.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << probe.err;

  for (const char* program : {"./main.awk", "./plain.awk"}) {
    SCOPED_TRACE(program);
    ProcessResult named = on_full_tmpfs(program, {two_run_handoff()});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_EQ(named.out, "") << "a cut-off program ran";
    EXPECT_EQ(named.err, wendle_exe() + ": include expansion failed: cannot write the expanded "
                                        "program in TMPDIR (" + tmp + "): No space left on device\n");

    if (!handoff_by_name(one_run_handoff())) {
      ProcessResult unnamed = on_full_tmpfs(program, {one_run_handoff()});
      EXPECT_EQ(unnamed.status, 0) << unnamed.err;
      EXPECT_EQ(unnamed.out, "first\nlast 5000\n");
    }
  }
}

// Memory that runs out ends the call with "Memory exhausted" and status 1,
// wherever it runs out: reading a response file without end, and wendle's
// own expansion reading an include without end, once its files exist (the
// engine reads it on the named-file hand-off). Nothing is left behind and
// nothing runs. Under an address-space limit that the sanitizers' own
// reservations do not fit in.
TEST_P(Lifetime, MemoryThatRunsOutIsExhausted) {
#ifdef WENDLE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  file_write(dir / "zero.awk", "BEGIN { print \"ran\" }\n@include /dev/zero\n");
  const std::string limited = "ulimit -v 200000 || exit 99; exec \"$0\" \"$@\"";
  for (const Words& args : {Words{"@/dev/zero"}, Words{"-f", "./zero.awk"}}) {
    SCOPED_TRACE(args[0]);
    Words argv = {"/bin/sh", "-c", limited, wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options({one_run_handoff()}));
    if (result.status == 99) GTEST_SKIP() << "the shell cannot limit the address space";
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, wendle_exe() + ": Memory exhausted\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir_list(tmp), Words{});
  }
}

// A directive that names the expansion's own output (or error) would read
// what the expansion writes, without end: it is refused at its place, and
// nothing runs. So is a name a search finds there.
TEST_P(Lifetime, OwnOutputCannotBeIncluded) {
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev//stdout",
                           "/dev/stderr", "stdout"}) {
    SCOPED_TRACE(name);
    file_write(dir / "main.awk", "BEGIN { print \"ran\" }\n@include " + std::string(name) + "\n");
    ProcessOptions with = options({"AWKPATH=/dev"});
    with.timeout_seconds = 20;
    ProcessResult result = process_run({wendle_exe(), "-f", "./main.awk"}, with);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "wendle:./main.awk:2: cannot include " + std::string(name) +
                              ": it is the expansion's own output\n");
  }
  EXPECT_EQ(dir_list(tmp), Words{});
}

// The descriptors the user's program and the commands it starts see: those
// of the engine run directly, plus at most the one the engine reads its
// program from; with a short operand list and with one too long for the
// command line (through dorv.exe's loader), expanded or run in one step.
TEST_P(Lifetime, NoDescriptorOfWendlesReachesTheProgram) {
  const std::string show = "BEGIN { system(\"ls /proc/self/fd\"); exit }\n";
  file_write(dir / "plain.awk", show);
  file_write(dir / "with.awk", "@include lib.awk\n" + show);
  auto descriptors = [](const std::string& listing) {
    std::vector<std::string> names;
    size_t at = 0;
    for (size_t end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
      names.push_back(listing.substr(at, end - at));
    std::sort(names.begin(), names.end());
    return names;
  };
  ProcessResult alone = process_run({engine, "-f", dir / "plain.awk", "short"}, options());
  ASSERT_EQ(alone.status, 0) << alone.err;
  Words direct = descriptors(alone.out);
  std::string list;
  for (int i = 0; i < 3000; ++i) list += std::string(1000, 'a' + i % 26) + "\n";
  file_write(dir / "long", list);
  for (const char* program : {"./plain.awk", "./with.awk"}) {
    for (const std::string& operands : {std::string("short"), "@" + dir / "long"}) {
      for (const Words& env : {Words{"WENDLE_HANDOFF"}, Words{two_run_handoff()}}) {
        SCOPED_TRACE(std::string(program) + ", " + operands.substr(0, 6) + ", " + env[0]);
        ProcessResult result = process_run({wendle_exe(), "-f", program, operands}, options(env));
        ASSERT_EQ(result.status, 0) << result.err;
        Words seen = descriptors(result.out);
        Words extra;
        std::set_difference(seen.begin(), seen.end(), direct.begin(), direct.end(),
                            std::back_inserter(extra));
        EXPECT_LE(extra.size(), 1u) << "beyond the engine's own: " << testing::PrintToString(extra);
        EXPECT_TRUE(std::includes(seen.begin(), seen.end(), direct.begin(), direct.end()));
        EXPECT_EQ(dir_list(tmp), Words{});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Lifetime, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
