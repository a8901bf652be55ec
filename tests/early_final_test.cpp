// The final run started while the expansion runs, reading its program from
// a pipe that wendle fills once the expansion has ended well.
#include <gtest/gtest.h>
#if defined(WENDLE_HAVE_SCHED_GETAFFINITY)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tests/support/engine_test.h"
#include "tests/support/process.h"
#include "tests/support/recorded_run.h"

namespace {

using Words = std::vector<std::string>;

bool is_running(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Why the final run cannot start beside the expansion here, or "" when it
// can, found as wendle finds it: /dev/fd and a second processor.
std::string no_early_final() {
#if !defined(WENDLE_HAVE_DEV_FD)
  return "a build without /dev/fd: the runs go one after the other";
#else
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(WENDLE_HAVE_SCHED_GETAFFINITY)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  return processors >= 2 ? "" : "one processor: the runs go one after the other";
#endif
}

// The final run is there while the expansion still runs: "dorv @file" with
// the program named /dev/fd/N, a pipe open in that run alone.
TEST(EarlyFinal, StartsWhileTheExpansionRuns) {
  if (!no_early_final().empty()) GTEST_SKIP() << no_early_final();
  RecordedRun run;
  StartedProcess wendle =
      run.start({"--source", "@include lib.awk", "data"}, {"WENDLE_HANDOFF", "RECORD_SLEEP=3"});
  // Both are there at once; which one counts as the first call is a race.
  int first = run.wait_ready(1);
  int second = run.wait_ready(2);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(is_running(first) && is_running(second));
  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  if (calls[0].argv.size() == 2) std::swap(calls[0], calls[1]);
  ASSERT_EQ(calls[1].argv.size(), 2u);
  Words items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], "-f");
  ASSERT_TRUE(starts_with_text(items[1], "/dev/fd/")) << items[1];
  int fd = std::stoi(items[1].substr(8));
  auto holds = [&](const RecordedCall& call) {
    for (size_t i = 0; i < call.open_fds.size(); ++i)
      if (call.open_fds[i] == fd) return call.fd_targets[i];
    return std::string();
  };
  EXPECT_TRUE(starts_with_text(holds(calls[1]), "pipe:")) << holds(calls[1]);
  EXPECT_EQ(holds(calls[0]), "") << "the expansion holds the final run's pipe";
  EXPECT_EQ(items.size(), 4u);
  EXPECT_EQ(run.leftovers(), Words{});
}

// Any ending signal, at a random moment while both runs are there, reaches
// both; wendle ends by it with no file and no run left behind.
TEST(EarlyFinal, SignalsReachBothRuns) {
  if (!no_early_final().empty()) GTEST_SKIP() << no_early_final();
  std::mt19937 random(std::random_device{}());
  std::vector<int> signals;
  for (int signal_number : ending_signals()) {
#ifdef WENDLE_SANITIZED
    // The sanitizers put their own handlers over these.
    if (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE) continue;
#endif
    signals.push_back(signal_number);
  }
  for (int round = 0; round < 6; ++round) {
    int signal_number = signals[random() % signals.size()];
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    RecordedRun run;
    StartedProcess wendle =
        run.start({"--source", "@include lib.awk", "data"}, {"WENDLE_HANDOFF", "RECORD_SLEEP=50,50"});
    int expansion = run.wait_ready(1);
    int final_run = run.wait_ready(2);
    ASSERT_GT(expansion, 0);
    ASSERT_GT(final_run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    ASSERT_EQ(kill(wendle.pid, signal_number), 0);
    ProcessResult result = process_wait(&wendle);
    EXPECT_EQ(result.signal, signal_number) << result.err;
    EXPECT_FALSE(is_running(expansion));
    EXPECT_FALSE(is_running(final_run));
    if (is_running(expansion)) kill(expansion, SIGKILL);
    if (is_running(final_run)) kill(final_run, SIGKILL);
    EXPECT_EQ(run.leftovers(), Words{});
  }
}

// An engine that cannot run is said once, by the expansion; the final run
// beside it says nothing before it is ended unread.
TEST(EarlyFinal, StartFailureIsReportedOnce) {
  if (!no_early_final().empty()) GTEST_SKIP() << no_early_final();
  ScratchDir dir;
  mkdir((dir / "tmp").c_str(), 0700);
  ProcessOptions options;
  options.env = {"DORV_ENGINE=" + (dir / "no-such-awk"), "DORV_PATH", "TMPDIR=" + (dir / "tmp"),
                 "WENDLE_HANDOFF"};
  for (int round = 0; round < 5; ++round) {
    ProcessResult result = process_run({wendle_exe(), "--source", "@include x.awk"}, options);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.err, "wendle: cannot run the AWK engine " + (dir / "no-such-awk") +
                              ": No such file or directory\n");
    EXPECT_EQ(dir_list(dir / "tmp"), Words{});
  }
}

class EarlyFinalEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!no_early_final().empty()) GTEST_SKIP() << no_early_final();
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    file_write(counter, "#!/bin/sh\necho run >> \"$RUN_COUNT\"\nexec \"$DORV\" \"$@\"\n");
    ASSERT_EQ(chmod(counter.c_str(), 0755), 0);
  }

  // wendle with a start-up layer that counts its calls before it is dorv.exe.
  ProcessResult wendle(const Words& args, const Words& env = {}) {
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH=" + counter, "DORV=" + dorv_exe(),
                   "RUN_COUNT=" + (dir / "count"), "TMPDIR=" + tmp, "AWKPATH=" + dir.path,
                   "WENDLE_HANDOFF", "WENDLE_EXPANDED"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.cwd = dir.path;
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    unlink((dir / "count").c_str());
    ProcessResult result = process_run(argv, options);
    EXPECT_EQ(dir_list(tmp), Words{}) << "temporary files left behind";
    return result;
  }

  int calls() { return static_cast<int>(file_read(dir / "count").size() / 4); }

  std::string tmp = dir / "tmp";
  std::string counter = dir / "count.sh";
};

// Programs about the size of a pipe's buffer and far beyond it come through
// whole: an expanded program of exactly size bytes whose last line prints.
TEST_P(EarlyFinalEngine, ProgramsOfAnySizeComeThroughThePipe) {
  const std::string last = "BEGIN { print \"end of the program\" }\n";
  for (size_t size : {65535u, 65536u, 65537u, 2u << 20}) {
    SCOPED_TRACE(size);
    std::string text;
    std::string line = "# " + std::string(76, 'x') + "\n";
    while (text.size() + line.size() + last.size() <= size) text += line;
    std::string pad = std::string(size - text.size() - last.size() - 1, '#') + "\n";
    text += pad + last;
    ASSERT_EQ(text.size(), size);
    file_write(dir / "big.awk", text);
    file_write(dir / "main.awk", "@include big.awk\n");
    ProcessResult result = wendle({"-f", "./main.awk"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "end of the program\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(calls(), 2);
  }
}

// A failed expansion, with the final run waiting beside it, runs nothing of
// the program: its BEGIN would write a file.
TEST_P(EarlyFinalEngine, FailedExpansionRunsNothing) {
  mkdir((dir / "adir").c_str(), 0700);
  // A long file first, so that the final run has surely started.
  std::string filler;
  while (filler.size() < (4u << 20)) filler += "# filler line of a long library file\n";
  file_write(dir / "long.awk", filler);
  const std::string begin = "BEGIN { printf \"\" > \"ran\" }";
  const std::vector<Words> failing = {
      {"--source", begin, "--source", "@include long.awk\n@include gone.awk"},
      {"--source", begin, "--source", "@include long.awk\n@include ./adir"},
  };
  for (const Words& args : failing) {
    SCOPED_TRACE(args.back());
    ProcessResult result = wendle(args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_GE(calls(), 2) << "the final run did not start beside the expansion";
    EXPECT_FALSE(file_exists(dir / "ran"));
  }
  ProcessResult alone = wendle({"--source", begin, "--source", "@include ./none.awk"},
                               {"WENDLE_HANDOFF=sequential"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(calls(), 1);
  EXPECT_FALSE(file_exists(dir / "ran"));
}

// An engine that stops reading its program ends the writing; its status is
// wendle's, not a SIGPIPE of wendle's own.
TEST_P(EarlyFinalEngine, EngineThatDoesNotReadGivesItsStatus) {
  std::string quitter = dir / "quitter";
  file_write(quitter, "#!/bin/sh\nexit 5\n");
  ASSERT_EQ(chmod(quitter.c_str(), 0755), 0);
  std::string big;
  while (big.size() < (1u << 20)) big += "# filler line of a large program\n";
  file_write(dir / "big.awk", big);
  file_write(dir / "main.awk", "@include big.awk\n");
  // The expansion runs on the real engine; the final run on the quitter.
  file_write(dir / "pick.sh",
             "#!/bin/sh\ncase \"$1\" in @*) DORV_ENGINE=" + quitter + "; export DORV_ENGINE;; esac\n"
             "exec \"$DORV\" \"$@\"\n");
  ASSERT_EQ(chmod((dir / "pick.sh").c_str(), 0755), 0);
  ProcessResult result = wendle({"-f", "./main.awk"}, {"DORV_PATH=" + (dir / "pick.sh")});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 5) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, EarlyFinalEngine,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
