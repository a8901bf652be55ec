// One engine run for the program: the expanded program reaches the engine
// whole, byte for byte, in a single run (and the parse check after a failed
// one); nothing runs when the expansion fails or wendle is cut off; an
// engine ended by a signal ends wendle by it; and the engine starts with
// the signal dispositions and mask that wendle was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"
#include "tests/support/recorded_run.h"

namespace {

using Words = std::vector<std::string>;
using namespace std::string_literals;

const Words kNone;

// The default hand-off keeps its files in memory, out of TMPDIR.
bool memory_files() {
#if defined(WENDLE_HAVE_DEV_FD) && (defined(WENDLE_HAVE_MEMFD_CREATE) || defined(WENDLE_HAVE_O_TMPFILE))
  return true;
#else
  return false;
#endif
}

// "" when got is want; else their sizes and the bytes where they part,
// escaped: a text of 10 MB must not fill the log.
std::string byte_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = static_cast<size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
      got.begin());
  auto near = [at](const std::string& text) {
    std::string shown;
    for (size_t i = at; i < text.size() && i < at + 24; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      char escaped[8];
      if (c >= 0x20 && c < 0x7f && c != '\\')
        shown += static_cast<char>(c);
      else
        snprintf(escaped, sizeof escaped, "\\x%02x", c), shown += escaped;
    }
    return "\"" + shown + "\"";
  };
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; from byte " + std::to_string(at) + " got " + near(got) + ", want " + near(want);
}

// wendle through a start-up layer that records each call (tests/recorder),
// then is dorv.exe and the engine under test: what the engine was given,
// and how many runs there were, beside what the engine made of it.
class OneRun : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(lib.c_str(), 0700), 0);
    // The recorder must not play the expansion's part: without the line
    // map's name it only records.
    file_write(through,
               "#!/bin/sh\n"
               "( unset WENDLE_LINE_MAP; exec \"$RECORDER\" \"$@\" ) || exit 99\n"
               "exec \"$DORV\" \"$@\"\n");
    ASSERT_EQ(chmod(through.c_str(), 0755), 0);
  }

  // A call's environment: the hand-off as env says (unset: the default),
  // the engine under test, through the recording layer unless env sets
  // DORV_PATH; the records of each call in a directory of their own.
  ProcessOptions options(const Words& env) {
    rec = dir / ("rec" + std::to_string(++records));
    EXPECT_EQ(mkdir(rec.c_str(), 0700), 0);
    ProcessOptions result;
    result.env = {"DORV_PATH=" + through, "RECORDER=" + recorder_exe(), "DORV=" + dorv_exe(),
                  "DORV_ENGINE=" + engine, "RECORD_DIR=" + rec, "TMPDIR=" + tmp,
                  "AWKPATH=" + lib, "WENDLE_HANDOFF", "WENDLE_EXPANDED", "WENDLE_LINE_MAP",
                  "RECORD_STATUS", "RECORD_SIGNAL", "RECORD_SLEEP", "RECORD_STDOUT_1",
                  "RECORD_STDOUT_2", "RECORD_STDOUT_3", "RECORD_END_LINES"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  ProcessResult wendle(const Words& args, const ProcessOptions& with) {
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_run(argv, with);
  }
  ProcessResult wendle(const Words& args, const Words& env = {}) {
    return wendle(args, options(env));
  }

  // The calls of the last run.
  std::vector<RecordedCall> calls() const { return recorder_calls(rec); }

  std::string tmp = dir / "tmp";
  std::string lib = dir / "lib";
  std::string through = dir / "through.sh";
  std::string rec;
  int records = 0;  // record directories made
};

// ---------------------------------------------------------------------------
// The engine gets exactly the bytes of the joined files: each directive
// line replaced by its file, a last line without a newline given one, and
// every other byte as it stands, NUL and bytes that are no UTF-8 included.

struct ByteCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // name in the test's directory, bytes
  Words args;
  const char* handoff;   // "WENDLE_HANDOFF" (the default) or a setting
  std::string joined;    // the program the engine must get
  const char* output;    // what the engine prints, where the test knows it; else nullptr
};

const std::vector<ByteCase>& byte_cases() {
  static const std::vector<ByteCase>* cases = [] {
    auto* all = new std::vector<ByteCase>;
    const std::string nul = "# a\0b\n\0\n# \0\0 two\n# ends in NUL, no newline\0"s;
    all->push_back({"NUL bytes in an included file",
                    {{"main.awk", "BEGIN { print \"main\" }\n@include nul.awk\n@include empty.awk\n"
                                  "BEGIN { print \"after\" }\n"},
                     {"lib/nul.awk", nul},
                     {"lib/empty.awk", ""}},
                    {"-f", "./main.awk"},
                    "WENDLE_HANDOFF",
                    "BEGIN { print \"main\" }\n" + nul + "\nBEGIN { print \"after\" }\n",
                    nullptr});
    all->push_back({"NUL bytes before a directive",
                    {{"main.awk", "# \0 in the including file\n@include lib.awk\n"s},
                     {"lib/lib.awk", "BEGIN { print \"lib\" }\n"}},
                    {"-f", "./main.awk"},
                    "WENDLE_HANDOFF",
                    "# \0 in the including file\nBEGIN { print \"lib\" }\n"s,
                    nullptr});

    const std::string long_line = "# " + std::string(10 * 1024 * 1024, 'x');
    const std::string tail = "BEGIN { print \"tail\" }\n# " + std::string(1024 * 1024, 'y');
    all->push_back({"a line of 10 MB before a directive, a last line of 1 MB without a newline",
                    {{"main.awk", long_line + "\n@include tail.awk\nBEGIN { print \"main\" }"},
                     {"lib/tail.awk", tail}},
                    {"-f", "./main.awk"},
                    "WENDLE_HANDOFF",
                    long_line + "\n" + tail + "\nBEGIN { print \"main\" }\n",
                    "tail\nmain\n"});

    // Overlong forms, a lone surrogate, a lone continuation byte, a code
    // point past U+10FFFF, a truncated sequence; a carriage return kept.
    const std::string odd =
        "# \xff\xfe \x80\xbf \xc3 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80\n"
        "BEGIN { s = \"\xff\xfe\x80\xc3\"; print \"odd\", s }\n"
        "# a CRLF line\r\n";
    const std::string latin = "BEGIN { print \"\xe9t\xe9\" }\n";
    all->push_back({"bytes that are no UTF-8, in texts and in an included name",
                    {{"main.awk", "@include odd.awk\n# \xfe\xff in the including file\n"
                                  "@include \xe9t\xe9.awk\r\n"},
                     {"lib/odd.awk", odd},
                     {"lib/\xe9t\xe9.awk", latin}},
                    {"-f", "./main.awk"},
                    "WENDLE_HANDOFF",
                    odd + "# \xfe\xff in the including file\n" + latin,
                    nullptr});

    // 2 MB of lines, each one more for n; a directive in the middle with
    // blanks, a quoted name and a comment, and the last one in program text.
    std::string half;
    for (int i = 0; i < 10000; ++i) half += "  n++  # " + std::string(91, 'p') + "\n";
    const std::string part = "  n += 1000000\n";
    const std::string end = "  print \"n=\" n }";
    all->push_back({"a program of 2 MB",
                    {{"main.awk", "BEGIN {\n" + half + "  @include \"part.awk\" ; # the middle\n" + half},
                     {"lib/part.awk", part},
                     {"lib/end.awk", end}},
                    {"-f", "./main.awk", "--source", "@include end.awk"},
                    "WENDLE_HANDOFF",
                    "BEGIN {\n" + half + part + half + end + "\n",
                    "n=1020000\n"});

    const std::string plain = "BEGIN { print \"plain\" }\n# \0 \xff\xfe, no newline"s;
    all->push_back({"nothing to expand, expanded all the same",
                    {{"main.awk", plain}},
                    {"-f", "./main.awk"},
                    "WENDLE_HANDOFF=sequential",
                    plain + "\n",
                    "plain\n"});
    return all;
  }();
  return *cases;
}

// The output and status are those of the engine run directly on the joined
// program; on a failed run the parse check is the one more call.
TEST_P(OneRun, EngineGetsTheJoinedBytesExactly) {
  for (const ByteCase& c : byte_cases()) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, text] : c.files) file_write(dir / name, text);
    ProcessResult result = wendle(c.args, {c.handoff});
    std::vector<RecordedCall> made = calls();
    file_write(dir / "joined.awk", c.joined);
    ProcessResult direct = process_run({engine, "-f", "joined.awk"}, options({}));
    for (const auto& file : c.files) unlink((dir / file.first).c_str());

    EXPECT_EQ(result.status, direct.status) << result.err;
    EXPECT_EQ(result.out, direct.out);
    if (c.output) {
      EXPECT_EQ(result.out, c.output) << result.err;
    }
    EXPECT_EQ(dir_list(tmp), kNone);
    EXPECT_EQ(made.size(), result.status == 0 ? 1u : 2u)
        << "one run, and the parse check after a failed one";
    if (made.empty()) continue;
    EXPECT_EQ(made[0].programs.size(), 1u) << testing::PrintToString(made[0].args);
    if (made[0].programs.size() != 1) continue;
    EXPECT_EQ(byte_difference(made[0].programs[0], c.joined), "");
  }
}

// ---------------------------------------------------------------------------
// How many runs there are, as the recording stand-in counts them: one for
// the program, the expansion's one more on the named-file hand-off, and
// the parse check after a failed run.

TEST(OneEngineRun, RunCounts) {
  struct Row {
    const char* label;
    bool includes;
    const char* handoff;
    const char* record_status;  // per call, the last one repeating
    size_t runs;
    bool expanded_once;  // the one run reads the expanded program wendle wrote
  };
  const Row rows[] = {
      {"includes", true, "WENDLE_HANDOFF", "0", 1, true},
      {"includes, always expanded", true, "WENDLE_HANDOFF=sequential", "0", 1, true},
      {"includes, named files", true, "WENDLE_HANDOFF=files", "0", 2, false},
      {"includes, failed run", true, "WENDLE_HANDOFF", "1", 2, true},
      {"includes, failed run, named files", true, "WENDLE_HANDOFF=files", "0,1", 3, false},
      {"nothing to expand", false, "WENDLE_HANDOFF", "0", 1, false},
      {"nothing to expand, always expanded", false, "WENDLE_HANDOFF=sequential", "0", 1, true},
      {"nothing to expand, named files", false, "WENDLE_HANDOFF=files", "0", 2, false},
      // The one run without expansion is wendle itself, which gave way.
      {"nothing to expand, failed run", false, "WENDLE_HANDOFF", "1", 1, false},
      {"nothing to expand, failed run, always expanded", false, "WENDLE_HANDOFF=sequential", "1",
       2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RecordedRun run;
    file_write(run.dir / "lib.awk", "function f() { return 1 }\n");
    const std::string body = "BEGIN { print f() }\n";
    file_write(run.dir / "main.awk", (row.includes ? "@include lib.awk\n" : "") + body +
                                         (row.includes ? "" : "function f() { return 1 }\n"));
    ProcessResult result = run.run({"-f", run.dir / "main.awk", "data"},
                                   {row.handoff, "AWKPATH=" + run.dir.path,
                                    std::string("RECORD_STATUS=") + row.record_status});
    std::vector<RecordedCall> made = run.calls();
    EXPECT_EQ(made.size(), row.runs) << result.err;
    EXPECT_EQ(result.status, row.record_status[strlen(row.record_status) - 1] - '0');
    EXPECT_EQ(run.leftovers(), kNone);
    if (!row.expanded_once || made.empty()) continue;
    // The expanded program whole, by a /dev/fd name where there is one.
    EXPECT_EQ(made[0].programs.size(), 1u) << testing::PrintToString(made[0].args);
    if (made[0].programs.size() != 1) continue;
    EXPECT_EQ(byte_difference(made[0].programs[0], row.includes ? "function f() { return 1 }\n" + body
                                                                 : body + "function f() { return 1 }\n"),
              "");
#if defined(WENDLE_HAVE_DEV_FD)
    auto at = std::find(made[0].args.begin(), made[0].args.end(), "-f");
    bool named = at != made[0].args.end() && at + 1 != made[0].args.end();
    EXPECT_TRUE(named && starts_with_text(at[1], "/dev/fd/"))
        << testing::PrintToString(made[0].args);
#endif
  }
}

// ---------------------------------------------------------------------------
// An include that cannot be found runs nothing: no engine run at all, status
// 2, and the messages the named-file hand-off gives, where the engine runs
// the expansion.

TEST(OneEngineRun, NothingRunsWhenTheExpansionFails) {
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    Words args;
    const char* first_line;
  };
  const std::vector<Row> rows = {
      {"in the program file",
       {{"main.awk", "BEGIN { print \"ran\" }\n@include nowhere.awk\n"}},
       {"-f", "./main.awk"},
       "wendle:./main.awk:2: cannot find nowhere.awk\n"},
      {"in an included file, twice",
       {{"main.awk", "@include lib.awk\nBEGIN { print \"ran\" }\n"},
        {"lib/lib.awk", "function f() { }\n@include gone.awk\n@include also/gone.awk\n"}},
       {"-f", "./main.awk"},
       "wendle:lib/lib.awk:2: cannot find gone.awk\n"},
      {"in program text",
       {},
       {"--source", "BEGIN { print \"ran\" }", "--source", "@include nowhere.awk"},
       "wendle:command line:2: cannot find nowhere.awk\n"},
  };
  ScratchDir engine_dir;
  std::string engine = any_engine(engine_dir.path);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RecordedRun run;
    ASSERT_EQ(mkdir((run.dir / "lib").c_str(), 0700), 0);
    for (const auto& [name, text] : row.files) file_write(run.dir / name, text);
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions options = run.options({"WENDLE_HANDOFF", "AWKPATH=lib"});
    options.cwd = run.dir.path;
    ProcessResult result = process_run(argv, options);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(starts_with_text(result.err, row.first_line)) << result.err;
    EXPECT_EQ(run.calls().size(), 0u) << "an engine ran";
    EXPECT_EQ(run.leftovers(), kNone);

    // The same words where the engine runs the expansion; the program
    // does not run there either.
    if (engine.empty()) continue;
    ProcessOptions named = run.options(
        {"WENDLE_HANDOFF=files", "AWKPATH=lib", "DORV_PATH", "DORV_ENGINE=" + engine});
    named.cwd = run.dir.path;
    ProcessResult reference = process_run(argv, named);
    EXPECT_EQ(reference.status, 2);
    EXPECT_EQ(reference.out, "");
    EXPECT_EQ(result.err, reference.err);
    EXPECT_EQ(run.leftovers(), kNone);
  }
}

// ---------------------------------------------------------------------------
// SIGKILL at random moments while wendle handles a program of a few MB,
// which parses only whole (a brace opened in the first included file is
// closed in the last) and whose BEGIN writes a marker file. The program ran
// whole (the marker and the output say so, the count of every part in them)
// or nothing of it ran; the engine never complained of a cut-off program;
// no engine is left running and, on memory files, no file in TMPDIR.

TEST_P(OneRun, CutOffProgramNeverRuns) {
  const int parts = 6, lines_per_part = 5000;
  std::string main_text = "@include first.awk\n";
  for (int part = 0; part < parts; ++part) {
    std::string text;
    for (int i = 0; i < lines_per_part; ++i) text += "  n++  # " + std::string(91, 'a' + part) + "\n";
    file_write(lib + "/part" + std::to_string(part) + ".awk", text);
    main_text += "@include part" + std::to_string(part) + ".awk\n";
  }
  main_text += "@include last.awk\n";
  file_write(dir / "main.awk", main_text);
  file_write(lib + "/first.awk", "BEGIN {\n");
  file_write(lib + "/last.awk",
             "  printf \"whole %d\\n\", n > \"marker\"; close(\"marker\"); print \"whole\", n\n}\n");
  const std::string whole = "whole " + std::to_string(parts * lines_per_part) + "\n";
  const std::string marker = dir / "marker";
  const Words direct_dorv = {"DORV_PATH"};

  // Left to run, it runs.
  ProcessResult full = wendle({"-f", "./main.awk"}, direct_dorv);
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(full.out, whole);
  ASSERT_EQ(file_read(marker), whole);

  Subreaper subreaper;
  bool engines_die_with_wendle = subreaper.active;
#if !defined(WENDLE_HAVE_PR_SET_PDEATHSIG) && !defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
  engines_die_with_wendle = false;
#endif
  std::mt19937 random(20260102);
  for (int trial = 0; trial < 20; ++trial) {
    unlink(marker.c_str());
    long delay_us = std::uniform_int_distribution<long>(0, 30000)(random);
    SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
    StartedProcess started = process_start({wendle_exe(), "-f", "./main.awk"}, options(direct_dorv));
    timespec pause = {0, delay_us * 1000};
    nanosleep(&pause, nullptr);
    kill(started.pid, SIGKILL);
    ProcessResult result = process_wait(&started);
    if (engines_die_with_wendle) {
      EXPECT_EQ(orphans_left(30), std::vector<int>{}) << "an engine was left running";
    }

    EXPECT_TRUE(result.signal == SIGKILL || result.status == 0) << result.status << " " << result.err;
    EXPECT_EQ(result.err, "") << "a complaint about a cut-off program";
    if (result.signal != SIGKILL || !result.out.empty()) {
      EXPECT_EQ(result.out, whole);
    }
    // Killed between its opening and its write, the marker of a whole
    // program may be empty.
    struct stat info;
    if (stat(marker.c_str(), &info) == 0) {
      std::string made = file_read(marker);
      EXPECT_TRUE(made == whole || (made.empty() && result.signal == SIGKILL)) << made;
    }
    if (memory_files()) {
      EXPECT_EQ(dir_list(tmp), kNone);
    }
    for (const std::string& name : dir_list(tmp)) unlink((tmp + "/" + name).c_str());
  }
}

// ---------------------------------------------------------------------------
// An engine ended by a signal ends wendle by the same signal, and no parse
// check follows: the program sends it to the engine, the parent of the
// shell that system() starts.

TEST_P(OneRun, EngineEndedBySignalEndsWendleSo) {
  file_write(lib + "/lib.awk", "function f() { return 1 }\n");
  struct Row {
    const char* label;
    bool includes;
    const char* handoff;
    size_t runs;
  };
  const Row rows[] = {
      {"includes", true, "WENDLE_HANDOFF", 1},
      {"nothing to expand", false, "WENDLE_HANDOFF", 1},
      {"nothing to expand, always expanded", false, "WENDLE_HANDOFF=sequential", 1},
      {"includes, named files", true, "WENDLE_HANDOFF=files", 2},
  };
  for (int signal_number : {SIGUSR1, SIGTERM}) {
    const std::string body = "BEGIN { system(\"kill -" + signal_abbrev(signal_number) +
                             " $PPID\"); print \"not killed\" }\n";
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + ", SIG" + signal_abbrev(signal_number));
      file_write(dir / "main.awk", (row.includes ? "@include lib.awk\n" : "") + body);
      ProcessResult result = wendle({"-f", "./main.awk"}, {row.handoff});
      EXPECT_EQ(result.signal, signal_number) << "status " << result.status << " " << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(calls().size(), row.runs) << "a parse check ran after the signal";
      EXPECT_EQ(dir_list(tmp), kNone);
    }
  }
}

// ---------------------------------------------------------------------------
// The engine and the commands it starts get the signal dispositions and
// the mask that wendle was started with, all of them (those the C library
// keeps for itself too): the same as the engine started directly the same
// way shows. The engine's own are those of the shell's parent; the
// shell's child's follow. The shell first waits until the engine sleeps,
// which it does only in its wait for the shell: the C library's system()
// blocks every signal in the engine until its child has started, and a
// busy machine may not let the engine undo that before the shell looks.

TEST_P(OneRun, EngineGetsTheDispositionsAndMaskWendleGot) {
  if (!path_exists("/proc/self/status"))
    GTEST_SKIP() << "no /proc/self/status to read a process's signals from";
  const std::string show =
      "BEGIN { system(\"while read -r p n s r < /proc/$PPID/stat && [ $s != S ]; do :; done; "
      "grep -hE '^Sig(Ign|Blk)' /proc/$PPID/status /proc/self/status\") }";
  file_write(lib + "/lib.awk", "function f() { return 1 }\n");
  file_write(dir / "with.awk", "@include lib.awk\n" + show + "\n");
  file_write(dir / "plain.awk", show + "\n");
  struct Setup {
    const char* label;
    std::vector<int> ignored, blocked;
  };
  const Setup setups[] = {
      {"none ignored", {}, {}},
      {"SIGINT and SIGHUP ignored", {SIGINT, SIGHUP}, {}},
      {"SIGINT, SIGHUP, SIGPIPE ignored; SIGUSR2, SIGTERM blocked",
       {SIGINT, SIGHUP, SIGPIPE},
       {SIGUSR2, SIGTERM}},
  };
  struct Way {
    const char* label;
    const char* program;
    const char* handoff;
  };
  const Way ways[] = {
      {"includes", "./with.awk", "WENDLE_HANDOFF"},
      {"nothing to expand", "./plain.awk", "WENDLE_HANDOFF"},
      {"nothing to expand, always expanded", "./plain.awk", "WENDLE_HANDOFF=sequential"},
      {"includes, named files", "./with.awk", "WENDLE_HANDOFF=files"},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.label);
    auto started_so = [&](const Words& env) {
      ProcessOptions with = options(env);
      with.ignored_signals = setup.ignored;
      with.blocked_signals = setup.blocked;
      return with;
    };
    ProcessResult direct = process_run({engine, show}, started_so({}));
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(std::count(direct.out.begin(), direct.out.end(), '\n'), 4) << direct.out;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.label);
      // dorv.exe itself, with no shell between wendle and the engine.
      ProcessResult result = wendle({"-f", way.program}, started_so({way.handoff, "DORV_PATH"}));
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, direct.out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OneRun, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
