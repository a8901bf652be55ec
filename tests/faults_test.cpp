// Faults and hostile input, tried on the built programs as processes. Every
// run has a TMPDIR of its own, which must hold nothing afterwards: wendle
// must fail with one clear line or give the program's own result, and never
// crash, hang, leave a file behind or leave a child running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "expansion/engine_expansion.h"
#include "handoff/handoff.h"
#include "support/support.h"
#include "tests/support/recorded_run.h"

namespace {

using Words = std::vector<std::string>;
const Words kNone;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs wendle under /bin/sh, which first runs setup (ulimit, trap, exec
// redirections): {"/bin/sh", "-c", setup + exec, wendle, args...}.
Words under_shell(const std::string& setup, const Words& args) {
  Words argv = {"/bin/sh", "-c", setup + " exec \"$0\" \"$@\"", wendle_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The one line of a fatal error: "<wendle>: <message>: <reason>\n".
std::string fatal_line(const std::string& message, int error_number) {
  return wendle_exe() + ": " + message + ": " + strerror(error_number) + "\n";
}

// ---- The temporary directory ----

// A TMPDIR that is missing, not a directory, or cannot be reached: the very
// first named file fails with its name and the reason, before any run.
// Handed over as memory files, the files need no TMPDIR.
TEST(Faults, TemporaryDirectoryCannotHoldFiles) {
  struct Case {
    const char* label;
    std::string tmpdir;  // below run.tmp
    int error_number;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"missing", "missing", ENOENT},
      {"a regular file", "file", ENOTDIR},
      {"below a regular file", "file/sub", ENOTDIR},
      {"a dangling link", "dangling", ENOENT},
      {"a link loop", "loop", ELOOP},
      {"a name too long", long_name, ENAMETOOLONG},
  };
  for (const std::string& handoff : {two_run_handoff(), one_run_handoff()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(handoff + ", " + c.label);
      RecordedRun run;
      run.handoff = handoff;
      file_write(run.tmp + "/file", "");
      ASSERT_EQ(symlink("nowhere", (run.tmp + "/dangling").c_str()), 0);
      ASSERT_EQ(symlink("loop", (run.tmp + "/loop").c_str()), 0);
      std::string tmpdir = run.tmp + "/" + c.tmpdir;
      ProcessResult result = run.run({"BEGIN { }", "data"}, {"TMPDIR=" + tmpdir});
      if (run.by_name()) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fatal_line("Opening " + tmpdir + "/wendleXXXXXX", c.error_number));
        EXPECT_TRUE(run.calls().empty());
      } else {
        // Memory files need no directory at all.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(run.calls().size(), 1u);
      }
      EXPECT_EQ(run.leftovers(), (Words{"dangling", "file", "loop"}));
    }
  }
}

// A relative TMPDIR, even one whose name begins with "-", is made absolute:
// every name handed to the interpreter is absolute, and a real engine runs
// the program instead of reading a file name as an option.
TEST(Faults, RelativeTemporaryDirectory) {
  for (const std::string tmpdir : {"-x", "sub"}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    RecordedRun run;
    std::string made = run.dir / tmpdir;
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    ProcessOptions options = run.options({"TMPDIR=" + tmpdir});
    options.cwd = run.dir.path;
    ProcessResult result = process_run({wendle_exe(), "BEGIN { }", "data"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<RecordedCall> calls = run.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].argv.size(), 4u);
    const std::string place = made + "/wendle";
    EXPECT_TRUE(starts_with_text(calls[0].argv[2], place)) << calls[0].argv[2];
    EXPECT_TRUE(starts_with_text(calls[0].argv[3], place)) << calls[0].argv[3];
    ASSERT_EQ(calls[1].argv.size(), 2u);
    EXPECT_TRUE(starts_with_text(calls[1].argv[1], "@" + place)) << calls[1].argv[1];
    std::vector<std::string> items = response_items(calls[1].files[1]);
    ASSERT_GE(items.size(), 2u);
    EXPECT_TRUE(starts_with_text(items[1], place)) << items[1];
    EXPECT_EQ(dir_list(made), kNone);

    // The default hand-off's one run: the expanded program by an absolute
    // name too, named or unnamed.
    RecordedRun direct;
    direct.handoff = one_run_handoff();
    made = direct.dir / tmpdir;
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    options = direct.options({"TMPDIR=" + tmpdir});
    options.cwd = direct.dir.path;
    result = process_run({wendle_exe(), "BEGIN { }", "data"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    calls = direct.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].argv.size(), 5u);
    EXPECT_TRUE(starts_with_text(calls[0].argv[2], direct.by_name() ? made + "/wendle" : "/dev/fd/"))
        << calls[0].argv[2];
    EXPECT_EQ(dir_list(made), kNone);
  }

  for (const char* name : {"mawk", "original-awk", "busybox"}) {
    ScratchDir dir;
    std::string engine = engine_program(name, dir.path);
    if (engine.empty()) continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(mkdir((dir / "-x").c_str(), 0700), 0);
    ProcessOptions options;
    options.cwd = dir.path;
    // The named files, whose names the engine is given.
    options.env = {"TMPDIR=-x", "DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + engine,
                   two_run_handoff()};
    ProcessResult result = process_run({wendle_exe(), "BEGIN { print 1 }"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir_list(dir / "-x"), kNone);
  }
}

// A SIGPIPE raised by wendle's own write to an error stream whose reader is
// gone (a message, the version banner) ends wendle by that signal, as it
// would any program, but only after its files are removed. On each hand-off,
// the one run that takes wendle's place included.
TEST(Faults, OwnWriteToAClosedPipe) {
  struct Case {
    const char* label;
    Words args;
    std::string dorv_path;  // "" for the recorder
  };
  const Case cases[] = {
      {"version banner", {"--version"}, ""},
      {"no program", {}, ""},
      {"unsupported name", {"-f", "a\nb"}, ""},
      {"interpreter cannot start", {"BEGIN { }"}, "/nonexistent/dorv"},
  };
  for (const std::string& handoff :
       {two_run_handoff(), one_run_handoff(), std::string("WENDLE_HANDOFF")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(handoff + ", " + c.label);
      RecordedRun run;
      run.handoff = handoff;
      std::string fifo = run.dir / "fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // A reader opens the pipe and is gone before wendle starts writing to it.
      std::string widowed = "{ exec 3<'" + fifo + "'; } & exec 4>'" + fifo + "' && wait &&";
      Words argv = {"/bin/sh", "-c", widowed + " exec \"$0\" \"$@\" 2>&4 4>&-", wendle_exe()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ProcessResult result = process_run(
          argv, run.options({"DORV_PATH=" + (c.dorv_path.empty() ? recorder_exe() : c.dorv_path)}));
      EXPECT_EQ(result.signal, SIGPIPE) << result.status << " " << result.err;
      EXPECT_TRUE(run.calls().empty());
      EXPECT_EQ(run.leftovers(), kNone);
    }
  }
}

// A directory that wendle's user may not write to. Root writes anywhere, so
// as root the runs are made as the unprivileged user "nobody".
TEST(Faults, TemporaryDirectoryNotWritable) {
  Words as_user;
  if (getuid() == 0) {
    std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "running as root and setpriv is not installed";
    as_user = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // Outside the scratch area, whose directories are the owner's only.
  char base_template[] = "/tmp/wendle-faults-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  std::string base = base_template;
  std::string open_dir = base + "/open", locked = base + "/locked";
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  // Sticky, as /tmp is: wendle refuses a TMPDIR that others may write to
  // otherwise.
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  // An interpreter that does nothing, but says, as the expansion, that it
  // came to its end.
  std::string interp = base + "/interp";
  file_write(interp, "#!/bin/sh\n[ -n \"$WENDLE_LINE_MAP\" ] && printf '\\036E\\037%s\\n' 0 >&2\nexit 0\n");
  ASSERT_EQ(chmod(interp.c_str(), 0755), 0);

  // Expanded, which needs a file; a program with nothing to expand needs
  // none.
  auto run_in = [&](const std::string& tmpdir, const std::string& handoff) {
    Words argv = as_user;
    argv.insert(argv.end(), {wendle_exe(), "BEGIN { }", "data"});
    ProcessOptions options;
    options.env = {"TMPDIR=" + tmpdir, "DORV_PATH=" + interp, handoff};
    return process_run(argv, options);
  };
  ProcessResult control = run_in(open_dir, two_run_handoff());
  ProcessResult named = run_in(locked, two_run_handoff());
  ProcessResult unnamed = run_in(locked, one_run_handoff());
  Words left_open = dir_list(open_dir), left_locked = dir_list(locked);
  unlink(interp.c_str());
  rmdir(open_dir.c_str());
  rmdir(locked.c_str());
  rmdir(base.c_str());
  if (control.status != 0)
    GTEST_SKIP() << "the unprivileged user cannot run the built wendle here: " << control.err;

  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, fatal_line("Opening " + locked + "/wendleXXXXXX", EACCES));
  if (handoff_by_name(one_run_handoff())) {
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_EQ(unnamed.err, named.err);
  } else {
    EXPECT_EQ(unnamed.status, 0) << "memory files need no TMPDIR: " << unnamed.err;
  }
  EXPECT_EQ(left_open, kNone);
  EXPECT_EQ(left_locked, kNone);
}

// ---- A file-size limit ----

// A write past the limit fails with EFBIG, whether SIGXFSZ was ignored from
// the start or left for wendle to catch. As the limit rises, each of
// wendle's own files is in turn the one that cannot be written. On the
// named-file hand-off: the program text (a long --source), the
// include-expansion script (longer than the limit), the response file (long
// operands). On the default one: the expanded program, and the response
// file that an operand beginning with "@" takes (other operands go on the
// command line). Each failure is "Writing <file>: File too large", status
// 1, and nothing runs after it.
TEST(Faults, FileSizeLimitFailsEachWriteInTurn) {
  const long script = static_cast<long>(strlen(include_program_text));
  ASSERT_GT(script, 1024);
  struct Case {
    const char* label;
    std::string handoff;
    long limit;
    std::string source;  // the program text
    std::string operand;
    size_t calls;  // interpreter runs before the failure
  };
  const std::string files = two_run_handoff(), one_run = one_run_handoff();
  const Case cases[] = {
      {"program text", files, 2 * script, std::string(3 * script, ' ') + "BEGIN { }", "data", 0},
      {"script", files, script / 2, "BEGIN { }", "data", 0},
      {"response file", files, 2 * script, "BEGIN { }", std::string(3 * script, 'o'), 1},
      {"expanded program", one_run, 2 * script, std::string(3 * script, ' ') + "BEGIN { }", "data", 0},
      {"response file", one_run, 2 * script, "BEGIN { }", "@" + std::string(3 * script, 'o'), 0},
  };
  std::string prlimit = find_program("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  for (const Case& c : cases) {
    for (const char* trap : {"trap '' XFSZ && ", ""}) {
      SCOPED_TRACE(c.handoff + ", " + c.label +
                   (*trap ? ", SIGXFSZ ignored" : ", SIGXFSZ at its default"));
      RecordedRun run;
      run.handoff = c.handoff;
      Words args = {"--source", c.source, c.operand};
      Words argv = under_shell(
          trap + prlimit + " --fsize=" + std::to_string(c.limit) + " --pid $$ &&", args);
      ProcessResult result = process_run(argv, run.options());
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_TRUE(run.is_write_failure(result.err, strerror(EFBIG))) << result.err;
      std::vector<RecordedCall> calls = run.calls();
      EXPECT_EQ(calls.size(), c.calls);
      if (run.by_name() && calls.size() == 1 && calls[0].argv.size() == 5) {
        // The file that failed is none of those the first run was given.
        std::string failed = result.err.substr(wendle_exe().size() + 10, run.tmp.size() + 13);
        EXPECT_NE(failed, calls[0].argv[2]);
        EXPECT_NE(failed, calls[0].argv[3]);
      }
      EXPECT_EQ(run.leftovers(), kNone);
    }
  }
}

// ---- The standard descriptors ----

// wendle runs with any standard descriptor closed, as the engine would (a
// program may write only to files). Standard input closed as well must not
// make a temporary file take descriptor 1 and so swallow the program's
// output. Standard error closed leaves the result as it would be.
TEST(Faults, ClosedStandardDescriptors) {
  struct Case {
    const char* label;
    std::string redirections;
    Words args;
    int status;
    std::string err;
    bool runs;  // whether the interpreter runs at all
  };
  const Case cases[] = {
      {"output", ">&-", {"BEGIN { }", "data"}, 0, "", true},
      {"input and output", "<&- >&-", {"BEGIN { }", "data"}, 0, "", true},
      {"all three", "<&- >&- 2>&-", {"BEGIN { }", "data"}, 0, "", true},
      {"error", "2>&-", {"BEGIN { }", "data"}, 0, "", true},
      {"error, no program", "2>&-", {}, 1, "", false},
      {"input", "<&-", {"BEGIN { }", "data"}, 0, "", true},
  };
  for (bool two_runs : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(two_runs ? "two runs, " : "one run, ") + c.label);
      RecordedRun run;
      run.handoff = two_runs ? two_run_handoff() : one_run_handoff();
      // The redirections apply to wendle itself: sh -c '... exec "$0" "$@" >&-'.
      Words argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirections, wendle_exe()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ProcessResult result = process_run(argv, run.options());
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_EQ(result.err, c.err);
      std::vector<RecordedCall> calls = run.calls();
      EXPECT_EQ(calls.size(), c.runs ? (two_runs ? 2u : 1u) : 0u);
      // No run sees one of wendle's files in place of a standard stream,
      // but for the expansion's output: no named one open at all, and no
      // unnamed one but above the three.
      for (size_t call = 0; call < calls.size(); ++call) {
        for (size_t i = 0; i < calls[call].open_fds.size(); ++i) {
          int fd = calls[call].open_fds[i];
          if (two_runs && call == 0 && fd == 1) continue;
          const std::string& target = calls[call].fd_targets[i];
          EXPECT_FALSE(starts_with_text(target, run.tmp) ||
                       (fd <= 2 && starts_with_text(target, "/memfd:")))
              << "call " << call + 1 << ", descriptor " << fd << ": " << target;
        }
      }
      EXPECT_EQ(run.leftovers(), kNone);
    }
  }
}

// ---- The engine behind dorv.exe ----

struct EngineFixture {
  RecordedRun run;
  ProcessResult wendle(const Words& args, const Words& env) {
    Words all = {"DORV_PATH=" + dorv_exe()};
    all.insert(all.end(), env.begin(), env.end());
    return run.run(args, all);
  }
};

// An engine that cannot run is said once, in wendle's words, and wendle
// ends as a shell would: 127 for none, 126 for one that cannot run (a
// multi-call program that does not know the name it was called under
// among them), 2 for one that is dorv.exe or wendle itself, refused before
// it could start them again. The expansion adds nothing; nothing runs.
TEST(Faults, EngineCannotRun) {
  EngineFixture f;
  std::string plain = f.run.dir / "plain";
  file_write(plain, "#!/bin/sh\n");
  chmod(plain.c_str(), 0644);
  std::string busybox = find_program("busybox");
  struct Case {
    std::string engine;
    int status;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"/nonexistent/awk", 127, "No such file or directory"},
      {"no-such-awk-engine", 127, "No such file or directory"},
      {plain, 126, "Permission denied"},
      {f.run.dir.path, 126, "Permission denied"},
      {dorv_exe(), 2, "it is dorv.exe itself; set DORV_ENGINE to an AWK engine"},
      {wendle_exe(), 2, "it is wendle itself; set DORV_ENGINE to an AWK engine"},
  };
  if (!busybox.empty())
    cases.push_back({"busybox", 126,
                     "it ended with status 127 before running anything; a multi-call program runs "
                     "as awk only under that name: make a link named awk to it in a directory of "
                     "its own and set DORV_ENGINE to the link"});
  // The expansion fails already, so the final run never starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    ProcessResult result = f.wendle({"BEGIN { print \"ran\" }", "data"}, {"DORV_ENGINE=" + c.engine});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "wendle: cannot run the AWK engine " + c.engine + ": " + c.reason + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(f.run.leftovers(), kNone);
  }
  // Said the same for a program that the one run would take.
  if (!busybox.empty()) {
    ProcessResult result = f.wendle({"BEGIN { print \"ran\" }"}, {"DORV_ENGINE=busybox"});
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.err, "wendle: cannot run the AWK engine busybox: " + cases.back().reason + "\n");
    EXPECT_EQ(result.out, "");
  }
  // The advice, followed, works.
  if (!busybox.empty()) {
    ScratchDir link_dir;
    ASSERT_EQ(symlink(busybox.c_str(), (link_dir / "awk").c_str()), 0);
    ProcessResult result =
        f.wendle({"BEGIN { print \"ran\" }"}, {"DORV_ENGINE=" + (link_dir / "awk")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
  }
}

// The engine of the final run is killed: wendle ends by the same signal,
// with no parse check after it, on either hand-off.
TEST(Faults, EngineKilledBySignal) {
  for (bool two_runs : {true, false}) {
    for (int signal_number : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1}) {
      SCOPED_TRACE(std::string(two_runs ? "two runs, " : "one run, ") + strsignal(signal_number));
      EngineFixture f;
      f.run.handoff = two_runs ? two_run_handoff() : one_run_handoff();
      ProcessResult result = f.wendle(
          {"BEGIN { }", "data"},
          {"DORV_ENGINE=" + recorder_exe(),
           "RECORD_SIGNAL=" + std::string(two_runs ? "0," : "") + std::to_string(signal_number)});
      EXPECT_EQ(result.signal, signal_number) << result.status << " " << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(f.run.calls().size(), two_runs ? 2u : 1u) << "the runs, and no parse check";
      EXPECT_EQ(f.run.leftovers(), kNone);
    }
  }
}

// ---- Ending signals at any moment ----

// Every signal that ends a process by default, sent at random moments of
// whole runs through dorv.exe and mawk, to wendle alone or to its process
// group as a terminal would: before anything is set up, while files are
// made, while either child runs, between the runs, while cleaning up; on
// the named-file hand-off's two runs and the default's one run in turn.
// wendle ends by that signal, or with the program's own 3 when the signal
// came too late. No file and no running child may be left behind, ever.
// Besides the random moments, one run on each hand-off is signalled at a
// moment made certain for each outcome: while the program file, a pipe
// that has no text yet, is being read; once the final run has begun and
// waits for its input; and after wendle has ended.
TEST(RandomSignals, NothingIsLeftBehind) {
  std::string mawk = find_program("mawk");
  std::string setsid = find_program("setsid");
  if (mawk.empty() || setsid.empty()) GTEST_SKIP() << "needs mawk and setsid";
  Subreaper subreaper;
  ScratchDir work;
  std::string program = work / "prog.awk";
  // The mark shows that the final run had begun.
  file_write(program,
             "BEGIN { print \"began\" > mark; close(mark)\n"
             "  for (i = 0; i < 20000; i++) s += i; exit 3 }\n");
  // The same, waiting for its input to end after the mark.
  std::string waiting = work / "waiting.awk";
  file_write(waiting,
             "BEGIN { print \"began\" > mark; close(mark)\n"
             "  while ((getline line < \"/dev/stdin\") > 0) { }; exit 3 }\n");
  // A program file that nothing has written to yet.
  std::string unwritten = work / "unwritten.awk";
  ASSERT_EQ(mkfifo(unwritten.c_str(), 0600), 0);

  auto start = [&](RecordedRun& run, const std::string& file = "") {
    // setsid puts wendle, under the same pid, at the head of a process group.
    Words argv = {setsid, wendle_exe(), "-v", "mark=" + (run.dir / "mark"), "-f",
                  file.empty() ? program : file, "data"};
    return process_start(argv, run.options({"DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + mawk}));
  };
  const std::string handoffs[] = {two_run_handoff(), one_run_handoff()};
  // A whole run's length, so that the moments cover all of it.
  double longest = 0;
  for (int i = 0; i < 4; ++i) {
    RecordedRun run;
    run.handoff = handoffs[i % 2];
    double began = now_seconds();
    StartedProcess started = start(run);
    ProcessResult result = process_wait(&started);
    longest = std::max(longest, now_seconds() - began);
    ASSERT_EQ(result.status, 3) << result.err;
  }

  std::vector<int> signals = ending_signals();
#ifdef __SANITIZE_ADDRESS__
  // The leak check that ends a sanitized process runs a tracer which takes
  // SIGABRT, SIGILL, SIGXCPU and SIGXFSZ for faults of its own and reports
  // them ("Tracer caught signal 25"); that is no fault of wendle's.
  for (int traced : {SIGABRT, SIGILL, SIGXCPU, SIGXFSZ}) {
    auto found = std::find(signals.begin(), signals.end(), traced);
    if (found != signals.end()) signals.erase(found);
  }
  // Their handlers report these three as faults, before wendle has put its
  // own in place and in dorv.exe before it starts the engine.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE})
    signals.erase(std::find(signals.begin(), signals.end(), fault));
#endif
  std::map<std::string, int> outcomes;
  // Sends the signal once wait_for_moment has returned, checks what is
  // left, and names the outcome.
  auto signal_at = [&](RecordedRun& run, StartedProcess& started, int signal_number, bool to_group,
                       const std::string& moment, const std::function<void()>& wait_for_moment) {
    wait_for_moment();
    if (!to_group || kill(-started.pid, signal_number) != 0) kill(started.pid, signal_number);
    ProcessResult result = process_wait(&started);

    std::string label = run.handoff + ", " + strsignal(signal_number) + (to_group ? " to the group" : "") +
                        " " + moment;
    EXPECT_TRUE(result.status == 3 || result.signal == signal_number)
        << label << ": status " << result.status << " " << result.err;
    EXPECT_EQ(result.err, "") << label;
    EXPECT_EQ(run.leftovers(), kNone) << label;
    // wendle waits for its own child (dorv.exe, which becomes mawk) before
    // it ends.
    for (int pid : running_orphans()) {
      std::string name = file_read("/proc/" + std::to_string(pid) + "/comm");
      EXPECT_TRUE(name != "mawk\n" && name != "dorv.exe\n")
          << label << ": wendle's child " << name << " was left running";
    }
    // The shell that mawk starts to list directories for the expansion may
    // outlive a mawk killed under it, but only by moments.
    EXPECT_EQ(orphans_left(30), std::vector<int>{}) << label << ": processes were left running";
    bool began = file_read(run.dir / "mark") == "began\n";
    std::string outcome = result.status == 3 ? "finished" : began ? "in the final run" : "before the final run";
    outcomes[outcome]++;
    return outcome;
  };

  std::mt19937 random(20240607);
  int runs = 0;
  double deadline = now_seconds() + 12;
  for (; runs < 250 && now_seconds() < deadline; ++runs) {
    int signal_number = signals[random() % signals.size()];
    bool to_group = random() % 2;
    long delay_us = static_cast<long>(std::uniform_real_distribution<double>(0, 1.2 * longest)(random) * 1e6);
    RecordedRun run;
    run.handoff = handoffs[runs % 2];
    StartedProcess started = start(run);
    signal_at(run, started, signal_number, to_group, "after " + std::to_string(delay_us) + " us", [&] {
      timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
      nanosleep(&pause, nullptr);
    });
  }

  for (const std::string& handoff : handoffs) {
    RecordedRun before;
    before.handoff = handoff;
    StartedProcess started = start(before, unwritten);
    // Opening the pipe for writing succeeds once the program file is open
    // for reading; the pipe stays open, and empty, until the run has ended.
    int writer = -1;
    EXPECT_EQ(signal_at(before, started, SIGTERM, false, "while the program file is read", [&] {
                while ((writer = open(unwritten.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
                       process_state(started.pid) != 'Z')
                  usleep(1000);
              }),
              "before the final run");
    if (writer >= 0) close(writer);

    RecordedRun inside;
    inside.handoff = handoff;
    started = start(inside, waiting);
    // Its input, from the test, ends only when the test waits for the run.
    EXPECT_EQ(signal_at(inside, started, SIGTERM, true, "once the final run has begun", [&] {
                EXPECT_TRUE(wait_for_file(inside.dir / "mark", 120)) << "the final run never began";
              }),
              "in the final run");

    RecordedRun after;
    after.handoff = handoff;
    started = start(after);
    EXPECT_EQ(signal_at(after, started, SIGTERM, false, "after wendle has ended", [&] {
                while (process_state(started.pid) != 'Z') usleep(1000);
              }),
              "finished");
  }
  // The moments must have reached inside the run, not only its two ends.
  EXPECT_GT(outcomes["in the final run"], 0);
  EXPECT_GT(outcomes["before the final run"], 0);
  EXPECT_GT(outcomes["finished"], 0);
  std::string summary;
  for (const auto& [name, count] : outcomes) summary += " " + name + " " + std::to_string(count);
  RecordProperty("outcomes", summary);
  printf("%d runs:%s\n", runs, summary.c_str());
}

// ---- Hostile include trees, through wendle, dorv.exe and mawk ----

// A tree of program files under dir/lib (AWKPATH=lib, run from dir), with a
// fresh TMPDIR for every run. show() has the final run print the expanded
// program instead of running it.
struct IncludeTree {
  ScratchDir dir;
  std::string mawk = find_program("mawk");
  std::string tmp = dir / "tmp";
  int runs = 0;

  IncludeTree() {
    mkdir(tmp.c_str(), 0700);
    mkdir((dir / "lib").c_str(), 0700);
  }
  void lib(const std::string& name, const std::string& text) { file_write(dir / "lib/" + name, text); }

  ProcessResult wendle(const Words& args, bool show, const Words& env = {}) {
    ProcessOptions options;
    options.cwd = dir.path;
    options.timeout_seconds = 30;
    std::string state = dir / ("shown." + std::to_string(++runs));
    options.env = {"DORV_PATH=" + dorv_exe(),
                   "DORV_ENGINE=" + (show ? source_dir() + "/tests/faults/show_expansion.sh" : mawk),
                   "SHOW_AWK=" + mawk, "SHOW_STATE=" + state, "TMPDIR=" + tmp, "AWKPATH=lib",
                   "LC_ALL=C"};
    // The shown expansion needs its run: a program with nothing to expand
    // would otherwise run once, straight from the user's files.
    if (show) options.env.push_back(two_run_handoff());
    options.env.insert(options.env.end(), env.begin(), env.end());
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options);
    EXPECT_EQ(dir_list(tmp), kNone) << "temporary files left behind";
    EXPECT_EQ(result.err.find(tmp), std::string::npos) << "a message names a temporary file";
    return result;
  }
  ProcessResult expansion(const Words& args) { return wendle(args, true); }
  ProcessResult run(const Words& args) { return wendle(args, false); }
};

class HostileIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tree.mawk.empty()) GTEST_SKIP() << "mawk is not installed";
  }
  IncludeTree tree;
};

// Directories found by the search are passed over and never read: a name
// only a directory answers is not found, the directory named as the
// reason, and nothing runs. A name with "/"
// that names a directory, in a directive or as a program file, is one
// message at its directive, and nothing runs.
TEST_F(HostileIncludes, Directories) {
  mkdir((tree.dir / "lib/sub").c_str(), 0700);
  tree.lib("main.awk", "@include sub\n@include lib\nBEGIN { print \"ran\" }\n");
  ProcessResult ran = tree.run({"-f", "main.awk"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "wendle:lib/main.awk:1: cannot find sub: lib/sub is a directory\n"
            "wendle:lib/main.awk:2: cannot find lib\n"
            "wendle: AWKPATH was read as the directories \"lib\"\n");

  struct Case {
    Words args;
    std::string name;
    int line;
  };
  const Case cases[] = {
      {{"--source", "@include ./lib/sub", "--source", "BEGIN { print 1 }"}, "./lib/sub", 1},
      {{"-f", "lib/sub", "--source", "BEGIN { print 1 }"}, "lib/sub", 1},
      {{"--source", "BEGIN { print 1 }", "-f", "./lib"}, "./lib", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran = tree.run(c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "wendle:command line:" + std::to_string(c.line) + ": cannot include " + c.name +
                           ": it is a directory\n");
  }
}

// 500 files, each including the next: all open at once, expanded in place,
// deepest first.
TEST_F(HostileIncludes, FiveHundredLevels) {
  const int levels = 500;
  std::string expected;
  for (int i = 0; i < levels; ++i) {
    std::string body = "BEGIN { levels = levels \" " + std::to_string(i) + "\" }\n";
    std::string next = i + 1 < levels ? "@include n" + std::to_string(i + 1) + ".awk\n" : "";
    tree.lib("n" + std::to_string(i) + ".awk", next + body);
    expected = body + expected;
  }
  Words args = {"-f", "n0.awk", "--source", "BEGIN { print substr(levels, 1, 12), length(levels) }"};
  ProcessResult shown = tree.expansion(args);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  EXPECT_TRUE(shown.out == expected + args[3] + "\n") << shown.out.substr(0, 300);
  ProcessResult ran = tree.run(args);
  EXPECT_EQ(ran.status, 0) << ran.err;
  size_t length = 0;
  for (int i = 0; i < levels; ++i) length += 1 + std::to_string(i).size();
  EXPECT_EQ(ran.out, " 499 498 497 " + std::to_string(length) + "\n");
}

// Cycles: each file is written once, and every repeat is reported.
TEST_F(HostileIncludes, CyclesAreExpandedOnce) {
  tree.lib("a.awk", "@include b.awk\nBEGIN { print \"a\" }\n@include a.awk\n");
  tree.lib("b.awk", "@include a.awk\nBEGIN { print \"b\" }\n@include b.awk\n");
  ProcessResult shown = tree.expansion({"-f", "a.awk", "-f", "b.awk"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "BEGIN { print \"b\" }\nBEGIN { print \"a\" }\n");
  EXPECT_EQ(shown.err,
            "a.awk included in lib/b.awk already included in command line\n"
            "b.awk included in lib/b.awk already included in lib/a.awk\n"
            "a.awk included in lib/a.awk already included in command line\n"
            "b.awk included in command line already included in lib/a.awk\n");
  ProcessResult ran = tree.run({"-f", "a.awk", "-f", "b.awk"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "b\na\n");
}

// 10,000 directives for one file: it is expanded once, and the rest are
// reported, quickly.
TEST_F(HostileIncludes, TenThousandIncludesOfOneFile) {
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "@include once.awk\n";
  tree.lib("many.awk", many + "BEGIN { print n }\n");
  tree.lib("once.awk", "BEGIN { n++ }\n");
  double began = now_seconds();
  ProcessResult ran = tree.run({"-f", "many.awk"});
  EXPECT_LT(now_seconds() - began, 20);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "1\n");
  std::string repeat = "once.awk included in lib/many.awk already included in lib/many.awk\n";
  std::string expected_err;
  for (int i = 1; i < 10000; ++i) expected_err += repeat;
  EXPECT_TRUE(ran.err == expected_err) << ran.err.size() << " bytes: " << ran.err.substr(0, 200);
}

// A line of 1 MB is copied whole; a name of 1 MB is a name that is not found.
TEST_F(HostileIncludes, OneMegabyteLines) {
  std::string big = "# " + std::string(1 << 20, 'x') + "\n";
  tree.lib("big.awk", big + "BEGIN { print \"after\" }\n");
  std::string huge_name(1 << 20, 'n');
  tree.lib("bigname.awk", "@include " + huge_name + "\nBEGIN { print \"named\" }\n");
  ProcessResult shown = tree.expansion({"-f", "big.awk"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(shown.out == big + "BEGIN { print \"after\" }\n") << shown.out.size() << " bytes";
  ProcessResult ran = tree.run({"-f", "big.awk", "-f", "bigname.awk"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err == "wendle:lib/bigname.awk:1: cannot find " + huge_name + "\n" +
                            "wendle: AWKPATH was read as the directories \"lib\"\n")
      << ran.err.substr(0, 200);
}

// Carriage returns stay in copied lines; one that ends a directive line is
// no part of the name, even where a file has that name.
TEST_F(HostileIncludes, CarriageReturnLineEnds) {
  tree.lib("once.awk", "BEGIN { n++ }\n");
  tree.lib("once.awk\r", "BEGIN { m++ }\n");
  tree.lib("crlf.awk", "@include once.awk\r\n@include once.awk \r\nBEGIN { print \"crlf\", n, m }\r\n");
  ProcessResult shown = tree.expansion({"-f", "crlf.awk"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "BEGIN { n++ }\nBEGIN { print \"crlf\", n, m }\r\n");
  EXPECT_EQ(shown.err, "once.awk included in lib/crlf.awk already included in lib/crlf.awk\n");
  ProcessResult ran = tree.run({"-f", "crlf.awk"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "crlf 1 \n");
  tree.lib("alone.awk", "@include alone.awk\r\n");
  ran = tree.run({"-f", "alone.awk"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "alone.awk included in lib/alone.awk already included in command line\n");
}

// NUL bytes in a copied line and in a directive's name: no crash, the lines
// are copied byte for byte, and the name finds nothing. (mawk itself reads a
// program only up to a NUL byte.)
TEST_F(HostileIncludes, NulBytes) {
  std::string nul_line = std::string("# a\0b\0", 6) + "\n";
  tree.lib("nul.awk", "BEGIN { print \"nul\" }\n" + nul_line + "BEGIN { print \"end\" }\n");
  tree.lib("nulname.awk", std::string("@include on\0ce.awk\n", 19) + "BEGIN { print \"named\" }\n");
  tree.lib("once.awk", "BEGIN { print \"wrong\" }\n");
  ProcessResult shown = tree.expansion({"-f", "nul.awk"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "BEGIN { print \"nul\" }\n" + nul_line + "BEGIN { print \"end\" }\n");
  ProcessResult ran = tree.run({"-f", "nul.awk"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(starts_with_text(ran.out, "nul\n")) << ran.out;
  ran = tree.run({"-f", "nulname.awk"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(starts_with_text(ran.err, "wendle:lib/nulname.awk:1: cannot find on")) << ran.err;
}

// File and directory names with blanks, quotes, backslashes, shell syntax
// and bytes that are not UTF-8, named by directives and on the command line:
// each is found and expanded once, and nothing in a name is ever run.
TEST_F(HostileIncludes, AwkwardNames) {
  const std::string odd_dir = "odd dir's $(touch pwned) `touch pwned`";
  ASSERT_EQ(mkdir((tree.dir / odd_dir).c_str(), 0700), 0);
  const Words names = {"my lib.awk",      "quote\"d.awk",    "it's.awk", "back\\slash.awk",
                       "\xff\xfe\x80.awk", "$(touch pwned)", "-dash.awk", "tab\there.awk"};
  std::string main_text, expected_out, expected_text;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string body = "BEGIN { print " + std::to_string(i) + " }\n";
    file_write(tree.dir / odd_dir + "/" + names[i], body);
    bool spaced = names[i].find_first_of(" \t") != std::string::npos;
    main_text += "@include " + (spaced ? "\"" + names[i] + "\"" : names[i]) + "\n";
    expected_text += body;
    expected_out += std::to_string(i) + "\n";
  }
  file_write(tree.dir / odd_dir + "/main.awk", main_text);
  file_write(tree.dir / odd_dir + "/last file.awk", "BEGIN { print \"last\" }\n");
  Words args = {"-f", "main.awk", "-f", "last file.awk"};
  Words env = {"AWKPATH=lib:" + odd_dir};

  ProcessResult shown = tree.wendle(args, true, env);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, expected_text + "BEGIN { print \"last\" }\n");
  EXPECT_EQ(shown.err, "");
  ProcessResult ran = tree.wendle(args, false, env);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, expected_out + "last\n");
  for (const std::string& where : {tree.dir.path, tree.dir / "lib", tree.dir / odd_dir}) {
    struct stat info;
    EXPECT_NE(stat((where + "/pwned").c_str(), &info), 0) << "a name was run by a shell, in " << where;
  }
}

// ---- Every byte ----

// Operands and a -v value holding every byte from 1 to 255, and program text
// holding every byte a string constant may hold, reach the program unchanged:
// through mawk, and exactly as arguments through dorv.exe to the recorder.
// A -v value goes through the engine's escape processing, so it holds no
// backslash.
TEST(EveryByte, ReachesTheProgramUnchanged) {
  std::string all, no_backslash, literal;
  for (int c = 1; c < 256; ++c) {
    all += static_cast<char>(c);
    if (c != '\\') no_backslash += static_cast<char>(c);
    if (c != '\\' && c != '"' && c != '\n') literal += static_cast<char>(c);
  }
  Words operands = {all};
  for (int c = 1; c < 256; ++c) operands.push_back(std::string(1, static_cast<char>(c)));
  Words args = {"-v", "v=" + no_backslash, "--source",
                "BEGIN { s = \"" + literal + "\" }",
                "--source",
                "BEGIN { printf \"%d:%s\\n%d:%s\\n\", length(s), s, length(v), v\n"
                "  for (i = 1; i < ARGC; i++) printf \"%d:%s\\n\", length(ARGV[i]), ARGV[i] }",
                "--"};
  args.insert(args.end(), operands.begin(), operands.end());

  std::string expected;
  for (const std::string& text : Words{literal, no_backslash})
    expected += std::to_string(text.size()) + ":" + text + "\n";
  for (const std::string& operand : operands)
    expected += std::to_string(operand.size()) + ":" + operand + "\n";

  std::string mawk = find_program("mawk");
  if (!mawk.empty()) {
    RecordedRun run;
    ProcessResult result =
        run.run(args, {"DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + mawk, "LC_ALL=C"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == expected) << result.out.substr(0, 200);
    EXPECT_EQ(run.leftovers(), kNone);
  }

  RecordedRun run;
  ProcessResult result = run.run(args, {"DORV_PATH=" + dorv_exe(), "DORV_ENGINE=" + recorder_exe()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  Words tail(calls[1].argv.begin() + std::min<long>(3, static_cast<long>(calls[1].argv.size())),
             calls[1].argv.end());
  Words expected_tail = {"-vv=" + no_backslash, "--"};
  expected_tail.insert(expected_tail.end(), operands.begin(), operands.end());
  EXPECT_TRUE(tail == expected_tail);
  EXPECT_EQ(run.leftovers(), kNone);
}

}  // namespace
