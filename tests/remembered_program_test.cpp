// A program the engine has accepted is remembered, and its next call hands
// the engine wendle's place (exec) instead of waiting for it: with the
// same output, status and messages as the waiting path, the same
// arguments, program bytes, environment, descriptors and signals; never
// with WENDLE_MEMO=off, on the named-file hand-off or through DORV_PATH;
// and never on a memo that others could have written to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

// The program reports its engine's process number and parent's from
// /proc/self/stat: on the waiting path the parent is wendle, handed over
// by exec the engine is wendle.
const char kMain[] =
    "@include twice.awk\n"
    "BEGIN {\n"
    "    getline stat < \"/proc/self/stat\"\n"
    "    split(stat, field, \" \")\n"
    "    print twice(21), field[1], field[4]\n"
    "}\n";
const char kTwice[] = "function twice(x) { return 2 * x }\n";

enum class Path { waited, handed_over, unknown };

const char* path_name(Path path) {
  return path == Path::waited ? "waited" : path == Path::handed_over ? "handed over" : "unknown";
}

struct Call {
  ProcessResult result;
  Path path = Path::unknown;
};

// How the engine ran, from the report's "PID PARENT" after the answer.
Path path_of(const std::string& out, int wendle_pid) {
  std::istringstream words(out);
  std::string answer;
  int pid = 0, parent = 0;
  if (!(words >> answer >> pid >> parent)) return Path::unknown;
  if (pid == wendle_pid) return Path::handed_over;
  if (parent == wendle_pid) return Path::waited;
  return Path::unknown;
}

class Remembered : public EngineTest {
 protected:
  void SetUp() override {
    if (!path_exists("/proc/self/stat")) GTEST_SKIP() << "no /proc/self/stat to report from";
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(lib.c_str(), 0700), 0);
    file_write(lib + "/twice.awk", kTwice);
    file_write(dir / "main.awk", kMain);
  }

  // The default hand-off with the memo on, in the test's own cache.
  ProcessOptions options(const Words& env) const {
    ProcessOptions result;
    result.env = {"XDG_CACHE_HOME=" + cache, "WENDLE_MEMO", "WENDLE_HANDOFF", "DORV_PATH",
                  "DORV_ENGINE=" + engine, "AWKPATH=" + lib, "WENDLE_EXPANDED", "LC_ALL=C"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  Call call(const Words& args = {"-f", "./main.awk"}, const Words& env = {}) const {
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    StartedProcess started = process_start(argv, options(env));
    int pid = started.pid;
    Call made;
    made.result = process_wait(&started);
    made.path = path_of(made.result.out, pid);
    return made;
  }

  // The entries of the memo.
  size_t entries() const {
    size_t count = 0;
    for (const std::string& part : dir_list(cache + "/wendle")) count += dir_list(cache + "/wendle/" + part).size();
    return count;
  }

  std::string lib = dir / "lib";
  std::string cache = dir / "cache";
};

// A build that hands its files over by name always waits: there are files
// to remove once the engine has ended.
#define SKIP_WITHOUT_UNNAMED_FILES()                                      \
  if (handoff_by_name("WENDLE_HANDOFF"))                                  \
  GTEST_SKIP() << "this build hands its files over by name, and waits"

#define EXPECT_PATH(call, expected)                                                    \
  EXPECT_EQ(path_name((call).path), path_name(expected))                               \
      << "status " << (call).result.status << ", out: " << (call).result.out << "err: " \
      << (call).result.err

TEST_P(Remembered, WaitsOnTheFirstCallAndHandsOverOnTheNext) {
  SKIP_WITHOUT_UNNAMED_FILES();
  Call first = call();
  EXPECT_PATH(first, Path::waited);
  EXPECT_EQ(first.result.status, 0);
  EXPECT_EQ(first.result.err, "");
  EXPECT_EQ(first.result.out.substr(0, 3), "42 ");
  struct stat info;
  ASSERT_EQ(stat((cache + "/wendle").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(entries(), 1u);

  for (int i = 0; i < 2; ++i) {
    Call next = call();
    EXPECT_PATH(next, Path::handed_over);
    EXPECT_EQ(next.result.status, 0);
    EXPECT_EQ(next.result.err, "");
    EXPECT_EQ(next.result.out.substr(0, 3), "42 ");
  }
  EXPECT_EQ(entries(), 1u);

  // The kept copy is written before the engine takes wendle's place.
  std::string kept = dir / "kept";
  Call keeping = call({"-f", "./main.awk"}, {"WENDLE_EXPANDED=" + kept});
  EXPECT_PATH(keeping, Path::handed_over);
  EXPECT_EQ(file_read(kept + ".awk"), std::string(kTwice) + (kMain + strlen("@include twice.awk\n")));
}

// Where the memo is off, or the call must go through dorv.exe, it waits
// every time, and no memo is made.
TEST_P(Remembered, NeverHandsOverWithTheMemoOffOrThroughDorv) {
  const std::vector<std::pair<const char*, Words>> settings = {
      {"WENDLE_MEMO=off", {"WENDLE_MEMO=off"}},
      {"WENDLE_HANDOFF=files", {"WENDLE_HANDOFF=files"}},
      {"DORV_PATH", {"DORV_PATH=" + dorv_exe()}},
  };
  for (const auto& [label, env] : settings) {
    SCOPED_TRACE(label);
    for (int i = 0; i < 3; ++i) {
      Call made = call({"-f", "./main.awk"}, env);
      EXPECT_EQ(made.result.out.substr(0, 3), "42 ");
      EXPECT_NE(path_name(made.path), path_name(Path::handed_over));
      if (std::string(label) != "DORV_PATH") {
        EXPECT_PATH(made, Path::waited);
      }
    }
    EXPECT_FALSE(path_exists(cache)) << "a memo was made";
  }
  // Once remembered, off is still off.
  SKIP_WITHOUT_UNNAMED_FILES();
  call();
  EXPECT_PATH(call({"-f", "./main.awk"}, {"WENDLE_MEMO=off"}), Path::waited);
  EXPECT_PATH(call({"-f", "./main.awk"}, {"WENDLE_HANDOFF=files"}), Path::waited);
  EXPECT_PATH(call({"-f", "./main.awk"}, {"WENDLE_MEMO=on"}), Path::handed_over);
}

// A wrong library after a hit: the program is another one, so the engine
// is waited for and its message is placed at the library's own line, as
// with the memo off.
TEST_P(Remembered, PlacesTheErrorOfALibraryMadeWrongAfterAHit) {
  SKIP_WITHOUT_UNNAMED_FILES();
  call();
  EXPECT_PATH(call(), Path::handed_over);
  file_write(lib + "/twice.awk", "function twice(x) {\n    return 2 *\n}\n");
  Call wrong = call();
  Call off = call({"-f", "./main.awk"}, {"WENDLE_MEMO=off"});
  EXPECT_NE(wrong.result.status, 0);
  EXPECT_EQ(wrong.result.status, off.result.status);
  EXPECT_EQ(wrong.result.err, off.result.err);
  EXPECT_NE(wrong.result.err.find("\n" + lib + "/twice.awk:"), std::string::npos) << wrong.result.err;
  EXPECT_EQ(entries(), 1u) << "a program that does not parse was remembered";
}

// A program that fails while it runs keeps its status, and it is
// remembered all the same, since the parse check finds that it parses.
TEST_P(Remembered, KeepsTheStatusOfARunTimeFailureOnBothPaths) {
  SKIP_WITHOUT_UNNAMED_FILES();
  std::string failing = std::string(kMain).substr(0, strlen(kMain) - 2) + "    exit 3\n}\n";
  file_write(dir / "failing.awk", failing);
  Call first = call({"-f", "./failing.awk"});
  EXPECT_PATH(first, Path::waited);
  EXPECT_EQ(first.result.status, 3);
  EXPECT_EQ(first.result.err, "");
  Call next = call({"-f", "./failing.awk"});
  EXPECT_PATH(next, Path::handed_over);
  EXPECT_EQ(next.result.status, 3);
  EXPECT_EQ(next.result.err, "");
  EXPECT_EQ(next.result.out.substr(0, 3), "42 ");
}

// A run ended by SIGPIPE, its reader gone, ran the program: remembered.
TEST_P(Remembered, RemembersARunEndedBySigpipe) {
  SKIP_WITHOUT_UNNAMED_FILES();
  std::string sh = find_program("sh");
  if (sh.empty()) GTEST_SKIP() << "no sh";
  file_write(dir / "endless.awk", "@include twice.awk\nBEGIN { while (1) print twice(21) }\n");
  ProcessOptions with = options({});
  for (int i = 0; i < 2; ++i) {
    ProcessResult piped = process_run({sh, "-c", "\"$0\" -f ./endless.awk | head -n 1", wendle_exe()}, with);
    EXPECT_EQ(piped.out, "42\n");
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(entries(), 1u);
  }
}

// Each change that can change a parse makes the program a new one, which
// waits again; another -v value or other operands do not.
TEST_P(Remembered, WaitsAgainForWhatCanChangeAParse) {
  SKIP_WITHOUT_UNNAMED_FILES();
  struct Case {
    const char* label;
    std::function<void(Words* args, Words* env)> change;
    Path path;
  };
  const std::vector<Case> cases = {
      {"a changed library file",
       [this](Words*, Words*) { file_write(this->lib + "/twice.awk", "function twice(x) { return x + x }\n"); },
       Path::waited},
      {"another engine",
       [this](Words*, Words* env) {
         std::string copy = this->dir / "copy";
         ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
         std::string real(4096, '\0');
         ASSERT_NE(realpath(this->engine.c_str(), real.data()), nullptr);
         file_write(copy + "/awk", file_read(real.c_str()));
         ASSERT_EQ(chmod((copy + "/awk").c_str(), 0755), 0);
         env->push_back("DORV_ENGINE=" + copy + "/awk");
       },
       Path::waited},
      {"another locale", [](Words*, Words* env) { env->push_back("LC_ALL=POSIX"); },
       Path::waited},
      {"another option word", [](Words* args, Words*) { args->insert(args->begin(), "-F:"); },
       Path::waited},
      {"another -v name", [](Words* args, Words*) { (*args)[1] = "m=1"; }, Path::waited},
      {"another -v value", [](Words* args, Words*) { (*args)[1] = "n=2"; },
       Path::handed_over},
      {"other operands", [](Words* args, Words*) { args->push_back("/dev/null"); },
       Path::handed_over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir fresh;
    cache = fresh / "cache";
    file_write(lib + "/twice.awk", kTwice);
    Words args = {"-v", "n=1", "-f", "./main.awk"};
    Words env;
    EXPECT_PATH(call(args, env), Path::waited);
    EXPECT_PATH(call(args, env), Path::handed_over);
    c.change(&args, &env);
    if (HasFatalFailure()) return;
    Call changed = call(args, env);
    EXPECT_PATH(changed, c.path);
    EXPECT_EQ(changed.result.out.substr(0, 3), "42 ");
    EXPECT_PATH(call(args, env), Path::handed_over);
  }
}

// A memo that anyone but the user could have written to, or that cannot
// be made, is not used, and nothing is said: the program runs as ever.
TEST_P(Remembered, IgnoresAMemoItCannotTrustOrMake) {
  SKIP_WITHOUT_UNNAMED_FILES();
  struct Case {
    const char* label;
    // Spoils the memo made at cache; may set env for the calls.
    std::function<void(Words* env)> spoil;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [this](Words*) {
         std::string memo = this->cache + "/wendle";
         ASSERT_EQ(rename(memo.c_str(), (memo + ".real").c_str()), 0);
         ASSERT_EQ(symlink((memo + ".real").c_str(), memo.c_str()), 0);
       },
       false},
      {"writable by others",
       [this](Words*) { ASSERT_EQ(chmod((this->cache + "/wendle").c_str(), 0707), 0); }, false},
      {"owned by another user",
       [this](Words*) { ASSERT_EQ(chown((this->cache + "/wendle").c_str(), 65534, 65534), 0); },
       true},
      {"cannot be made",
       [this](Words* env) {
         file_write(this->dir / "file", "");
         env->push_back("XDG_CACHE_HOME=" + (this->dir / "file"));
       },
       false},
      {"a home of another user's",
       [this](Words* env) {
         std::string home = this->dir / "home";
         ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
         ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
         env->push_back("XDG_CACHE_HOME");
         env->push_back("HOME=" + home);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a file to another user
    ScratchDir fresh;
    cache = fresh / "cache";
    EXPECT_PATH(call(), Path::waited);
    EXPECT_PATH(call(), Path::handed_over);
    Words env;
    c.spoil(&env);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      Call made = call({"-f", "./main.awk"}, env);
      EXPECT_PATH(made, Path::waited);
      EXPECT_EQ(made.result.status, 0);
      EXPECT_EQ(made.result.err, "");
      EXPECT_EQ(made.result.out.substr(0, 3), "42 ");
    }
    if (std::string(c.label) == "a home of another user's") {
      EXPECT_EQ(dir_list(dir / "home"), Words{});
    }
  }
}

// Many calls at once on a fresh memo, of a few programs: each gives the
// right output, and each program is remembered once.
TEST_P(Remembered, ManyCallsAtOnceOnAFreshMemo) {
  SKIP_WITHOUT_UNNAMED_FILES();
  const int programs = 4, calls = 24;
  for (int p = 0; p < programs; ++p)
    file_write(dir / ("main" + std::to_string(p) + ".awk"),
               std::string(kMain) + "BEGIN { print \"program " + std::to_string(p) + "\" }\n");
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave == 0 ? "a fresh memo" : "a warm one");
    std::vector<StartedProcess> started;
    std::vector<int> pids;
    for (int i = 0; i < calls; ++i) {
      Words argv = {wendle_exe(), "-f", "./main" + std::to_string(i % programs) + ".awk"};
      started.push_back(process_start(argv, options({})));
      pids.push_back(started.back().pid);
    }
    for (int i = 0; i < calls; ++i) {
      ProcessResult result = process_wait(&started[static_cast<size_t>(i)]);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out.substr(0, 3), "42 ");
      std::string last = "program " + std::to_string(i % programs) + "\n";
      EXPECT_TRUE(result.out.ends_with(last)) << result.out;
      Path path = path_of(result.out, pids[static_cast<size_t>(i)]);
      if (wave == 1) {
        EXPECT_EQ(path_name(path), path_name(Path::handed_over));
      }
    }
    EXPECT_EQ(entries(), static_cast<size_t>(programs));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Remembered, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return test_name(info.param);
                         });

// With a recording stand-in as the engine: the call handed over gets what
// the waited one got, to the byte, with standard output closed, signals
// ignored (SIGCHLD among them) and blocked.
TEST(RememberedProgram, TheEngineGetsTheSameOnBothPaths) {
  SKIP_WITHOUT_UNNAMED_FILES();
  ScratchDir dir;
  std::string lib = dir / "lib", engines = dir / "engines", rec = dir / "rec";
  for (const std::string& made : {lib, engines, rec}) ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
  file_write(lib + "/twice.awk", kTwice);
  file_write(dir / "main.awk", kMain);
  ASSERT_EQ(symlink(recorder_exe().c_str(), (engines + "/awk").c_str()), 0);
  ProcessOptions options;
  options.env = {"XDG_CACHE_HOME=" + (dir / "cache"), "WENDLE_MEMO", "WENDLE_HANDOFF", "DORV_PATH",
                 "DORV_ENGINE=" + engines + "/awk", "AWKPATH=" + lib, "WENDLE_EXPANDED",
                 "WENDLE_LINE_MAP", "RECORD_DIR=" + rec, "RECORD_STATUS", "RECORD_SIGNAL",
                 "RECORD_SLEEP", "RECORD_STDOUT_1", "RECORD_STDOUT_2", "RECORD_END_LINES"};
  options.cwd = dir.path;
  options.close_stdout = true;
  options.ignored_signals = {SIGINT, SIGCHLD};
  options.blocked_signals = {SIGUSR1, SIGTERM};
  const Words argv = {wendle_exe(), "-v", "x=1", "-F", ":", "-f", "./main.awk", "--", "-v", "operand"};
  std::vector<int> pids;
  for (int i = 0; i < 2; ++i) {
    StartedProcess started = process_start(argv, options);
    pids.push_back(started.pid);
    ProcessResult result = process_wait(&started);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  std::vector<RecordedCall> calls = recorder_calls(rec);
  ASSERT_EQ(calls.size(), 2u);
  const RecordedCall &waited = calls[0], &handed_over = calls[1];
  EXPECT_EQ(file_read(waited.dir + "/parent"), std::to_string(pids[0]) + "\n") << "not waited for";
  EXPECT_EQ(file_read(handed_over.dir + "/ready"), std::to_string(pids[1]) + "\n") << "not handed over";

  EXPECT_EQ(waited.argv, (Words{engines + "/awk", "-f", waited.argv[2], "-vx=1", "-F:", "--", "-v", "operand"}));
  EXPECT_EQ(handed_over.argv, waited.argv);
  EXPECT_EQ(call_file_text(handed_over, handed_over.argv[2]), call_file_text(waited, waited.argv[2]));
  EXPECT_EQ(call_file_text(waited, waited.argv[2]),
            std::string(kTwice) + (kMain + strlen("@include twice.awk\n")));
  EXPECT_EQ(handed_over.open_fds, waited.open_fds);
  // The same files; the pipes to the test are new ones each call.
  auto files = [](const RecordedCall& call) {
    Words targets;
    for (const std::string& target : call.fd_targets)
      targets.push_back(target.starts_with("pipe:") ? "pipe" : target);
    return targets;
  };
  EXPECT_EQ(files(handed_over), files(waited));
  EXPECT_EQ(std::count(waited.open_fds.begin(), waited.open_fds.end(), 1), 0) << "standard output is open";
  EXPECT_EQ(file_read(handed_over.dir + "/env"), file_read(waited.dir + "/env"));
  std::string signals = file_read(waited.dir + "/signals");
  EXPECT_EQ(file_read(handed_over.dir + "/signals"), signals);
  for (int ignored : {SIGINT, SIGCHLD})
    EXPECT_NE(signals.find(" " + std::to_string(ignored)), std::string::npos) << signals;
}

}  // namespace
