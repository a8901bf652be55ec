// The expansion at the edges of what the system gives, on each engine and
// both hand-offs: chains as deep as the open-file limit lets them be,
// sources that return short reads, limits on memory, processes and stack,
// and programs far larger than wendle's own memory.
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

class ExpansionLimits : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0755), 0);
  }

  // The environment of a run on handoff in the fixture's directory.
  ProcessOptions options(const std::string& handoff, const Words& env = {}) const {
    ProcessOptions result;
    result.env = {"DORV_ENGINE=" + engine, "DORV_PATH", "TMPDIR=" + tmp, "AWKPATH=lib",
                  "WENDLE_MEMO=off", "XDG_CACHE_HOME=" + dir / "cache", handoff};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  // wendle with args, setup run first by the shell that becomes wendle.
  ProcessResult wendle(const Words& args, const std::string& handoff, const std::string& setup = "",
                       const Words& env = {}) const {
    Words argv = {"/bin/sh", "-c", setup + " exec \"$0\" \"$@\"", wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options(handoff, env));
    EXPECT_EQ(dir_list(tmp), Words{}) << "temporary files left behind";
    return result;
  }

  // A program of over a megabyte: comment lines, then one that prints.
  void write_large_program(const std::string& path) const {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "# " + std::to_string(i) + ": a line of a large library\n";
    file_write(path, text + "BEGIN { print \"large ran\" }\n");
  }

  std::string tmp;
};

// A chain of 10,000 includes runs on either hand-off, each file held open
// while its include is read: the default one raises the open-file limit
// for the expansion as far as the hard limit lets it, and the engine then
// runs with the limit it was given. (Past the limit, see
// Messages.TooManyOpenFilesIsTheReason.)
TEST_P(ExpansionLimits, AChainOfTenThousandRuns) {
  const int levels = 10000;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(levels) + 100)
    GTEST_SKIP() << "the hard open-file limit is below the chain";
  for (int i = 0; i < levels; ++i)
    file_write(dir / ("lib/c" + std::to_string(i) + ".awk"), "@include c" + std::to_string(i + 1) + ".awk\n");
  file_write(dir / ("lib/c" + std::to_string(levels) + ".awk"),
             "BEGIN { system(\"ulimit -S -n\"); print \"deep\" }\n");
  // The engine's expansion holds the chain under the limit it is given.
  ProcessResult result = wendle({"-f", "c0.awk"}, two_run_handoff(), "ulimit -S -n 10100 &&");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "10100\ndeep\n");
  EXPECT_EQ(result.err, "");
  result = wendle({"-f", "c0.awk"}, one_run_handoff(), "ulimit -S -n 1000 &&");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "1000\ndeep\n");
  EXPECT_EQ(result.err, "");
}

// Sources that return less than asked are read to their end: a /proc file,
// whose reads stop at a page, and a pipe written a few bytes at a time,
// each piece taken by its reader before the next is written, with a
// directive, a carriage return and a last line without a newline falling
// across the pieces.
TEST_P(ExpansionLimits, ShortReadsAreReadToTheEnd) {
  const std::string cpuinfo = "/proc/cpuinfo";
  if (!path_exists(cpuinfo)) GTEST_SKIP() << "no /proc/cpuinfo here";
  // The clock rate may change between reads; every other line stays.
  auto steady_lines = [](const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line))
      if (line.compare(0, 7, "cpu MHz") != 0) out += line + "\n";
    return out;
  };
  file_write(dir / "proc.awk", "@include " + cpuinfo + "\n");
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    SCOPED_TRACE(handoff);
    wendle({"-f", "./proc.awk"}, handoff, "", {"WENDLE_EXPANDED=" + dir / "kept"});
    std::string expected = steady_lines(file_read(cpuinfo));
    EXPECT_EQ(steady_lines(file_read(dir / "kept.awk")), expected);
    EXPECT_GT(expected.size(), 0u);
  }

  const std::string fifo = dir / "lib/piped.awk";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  file_write(dir / "lib/sub.awk", "BEGIN { printf \"s\" }\n");
  file_write(dir / "main.awk", "BEGIN { printf \"m\" }\n@include piped.awk\n");
  const Words pieces = {"BEGIN { printf \"a\" }\n@inc", "lude sub", ".awk\r", "\nBEGIN { printf \"b\" }\n#",
                        " a comment\nBEGIN { print \"c\" }"};
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    SCOPED_TRACE(handoff);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      int fd = -1;
      while (fd < 0 && !done) {
        // Without a reader yet, the open fails at once (ENXIO).
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd < 0) return;
      fcntl(fd, F_SETFL, 0);
      for (const std::string& piece : pieces) {
        if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
        // Taken whole by one read before the next piece is written.
        int waiting = 1;
        while (!done && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
    ProcessResult result = wendle({"-f", "./main.awk"}, handoff);
    done = true;
    writer.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "masbc\n");
    EXPECT_EQ(result.err, "");
  }
}

// Under a small address space, a stack limit too large for a thread's stack
// and a small stack (on which every engine still runs the expansion
// program), a program of over a megabyte runs on both hand-offs: the writer
// thread that cannot start leaves the writing to wendle itself, and no
// buffer of a read is on the stack.
TEST_P(ExpansionLimits, AProgramOverAMegabyteRunsUnderLimits) {
  write_large_program(dir / "large.awk");
  file_write(dir / "main.awk", "@include ./large.awk\n");
  Words limits = {"ulimit -s 1073741824", "ulimit -s 64"};
#ifndef WENDLE_SANITIZED
  // The sanitizers reserve more address space than this.
  limits.push_back("ulimit -v 15000");
#endif
  for (const std::string& limit : limits) {
    for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
      SCOPED_TRACE(limit + ", " + handoff);
      ProcessResult result = wendle({"-f", "./main.awk"}, handoff, limit + " || exit 99;");
      if (result.status == 99) GTEST_SKIP() << "the shell cannot set " << limit;
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "large ran\n");
      EXPECT_EQ(result.err, "");
    }
  }
}

// Program text alone that is longer than one argument of exec may be,
// from a response file, is expanded rather than handed to the engine as
// its program operand, which the system would refuse.
TEST_P(ExpansionLimits, ProgramTextTooLongForAnArgumentRuns) {
  std::string text = "--source\n\"";
  for (int i = 0; i < 4500; ++i) text += "# a line of a long program text\n";
  file_write(dir / "long.resp", text + "BEGIN { print \\\"long ran\\\" }\"\n");
  for (const std::string& handoff : {std::string("WENDLE_HANDOFF"), two_run_handoff()}) {
    SCOPED_TRACE(handoff);
    ProcessResult result = wendle({"@long.resp"}, handoff);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "long ran\n");
    EXPECT_EQ(result.err, "");
  }
}

// A directory that another user may enter, removed with what it holds.
struct SharedDir {
  SharedDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/wendle-limits-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path = buffer.data();
    if (!path.empty()) chmod(path.c_str(), 0755);
  }
  ~SharedDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// With no process to spare, as a user the limit holds for (root is let
// pass), neither the writer thread nor the engine can start: the call ends
// with one line that says why, and nothing is left behind.
TEST_P(ExpansionLimits, NoProcessToSpareIsAMessage) {
#ifdef WENDLE_SANITIZED
  GTEST_SKIP() << "the leak check at exit needs a thread of its own, and a log nobody may write";
#endif
  std::string setpriv = find_program("setpriv"), prlimit = find_program("prlimit");
  struct passwd* nobody = getpwnam("nobody");
  if (getuid() != 0 || setpriv.empty() || prlimit.empty() || !nobody)
    GTEST_SKIP() << "needs root, setpriv, prlimit and the user nobody";
  SharedDir shared;
  ASSERT_FALSE(shared.path.empty());
  const std::string shared_tmp = shared.path + "/tmp";
  ASSERT_EQ(mkdir(shared_tmp.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared_tmp.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string shared_engine = engine;
  if (GetParam() == "busybox") {
    shared_engine = shared.path + "/awk";
    ASSERT_EQ(symlink(find_program("busybox").c_str(), shared_engine.c_str()), 0);
  }
  const Words as_nobody = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  Words probe = as_nobody;
  probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -x \"$1\"", wendle_exe(), shared_engine});
  if (process_run(probe).status != 0) GTEST_SKIP() << "nobody cannot run the built wendle here";

  std::string program;
  for (int i = 0; i < 40000; ++i) program += "# " + std::to_string(i) + ": a line of a large library\n";
  program += "BEGIN { print \"large ran\" }\n";
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    SCOPED_TRACE(handoff);
    Words argv = as_nobody;
    argv.insert(argv.end(), {prlimit, "--nproc=1", wendle_exe(), "-f", "-"});
    ProcessOptions run = options(handoff, {"DORV_ENGINE=" + shared_engine, "TMPDIR=" + shared_tmp,
                                           "XDG_CACHE_HOME=" + shared_tmp});
    run.cwd = shared.path;
    run.input = program;
    ProcessResult result = process_run(argv, run);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(": Resource temporarily unavailable\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(dir_list(shared_tmp), Words{});
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ExpansionLimits, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// The peak resident size in kilobytes of the run of argv and of every
// process it waited for, as the larger of them: measured in a child of
// the test's own, whose count of its children's sizes starts at nothing.
long peak_kilobytes(const Words& argv, const ProcessOptions& options, ProcessResult* result) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    ProcessResult run = process_run(argv, options);
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    std::string report = std::to_string(usage.ru_maxrss) + " " + std::to_string(run.status) + "\n" + run.out;
    for (size_t at = 0; at < report.size();) {
      ssize_t put = write(ends[1], report.data() + at, report.size() - at);
      if (put <= 0) _exit(1);
      at += static_cast<size_t>(put);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    report.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream in(report);
  long peak = -1;
  in >> peak >> result->status;
  size_t body = report.find('\n');
  result->out = body == std::string::npos ? "" : report.substr(body + 1);
  return peak;
}

// wendle's memory does not grow with the files it expands: a 100 MB
// include, and a 100 MB program file with nothing to expand, keep the
// call's peak (wendle's, or the engine's where larger) far below the
// program's size. busybox holds a program whole itself, so stands aside;
// an engine that reads nothing shows wendle's own.
TEST(ExpansionMemory, AHundredMegabytesKeepThePeakSmall) {
#ifdef WENDLE_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory is no measure";
#endif
  ScratchDir dir;
  const std::string line = "# a comment line of a generated library, " + std::string(57, '-') + "\n";
  {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += line;
    std::FILE* out = std::fopen((dir / "big.awk").c_str(), "w");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
    std::fputs("BEGIN { print \"big ran\" }\n", out);
    ASSERT_EQ(std::fclose(out), 0);
  }
  file_write(dir / "main.awk", "@include ./big.awk\n");
  ASSERT_EQ(symlink("/bin/true", (dir / "awk").c_str()), 0);
  const long bound = 32 * 1024;  // kilobytes, against 100 MB of program
  struct Row {
    std::string engine;
    std::string out;
  };
  std::vector<Row> rows = {{dir / "awk", ""}};
  for (const char* name : {"mawk", "original-awk"})
    if (!find_program(name).empty()) rows.push_back({find_program(name), "big ran\n"});
  for (const Row& row : rows) {
    for (const char* program : {"./main.awk", "./big.awk"}) {
      SCOPED_TRACE(row.engine + " -f " + program);
      ProcessOptions options;
      options.env = {"DORV_ENGINE=" + row.engine, "DORV_PATH", "AWKPATH", "WENDLE_HANDOFF",
                     "WENDLE_MEMO=off", "XDG_CACHE_HOME=" + dir / "cache", "TMPDIR=" + dir.path};
      options.cwd = dir.path;
      ProcessResult result;
      long peak = peak_kilobytes({wendle_exe(), "-f", program}, options, &result);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, row.out);
      EXPECT_GT(peak, 0);
      EXPECT_LT(peak, bound);
    }
  }
}

}  // namespace
