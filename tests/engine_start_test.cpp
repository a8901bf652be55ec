// An engine that fails before it runs anything: a wrapper script whose
// exec target is missing, a dynamic loader that cannot map the engine's
// libraries, a multi-call program called by a name it does not know. Its
// own words are shown once, with its own status, and nothing is placed;
// wendle's words about multi-call programs are for that case alone. On
// every hand-off, with the start-up layer run by wendle itself or named
// by DORV_PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launch/engine_lookup.h"
#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

struct Way {
  const char* label;
  Words env;
};

// Each hand-off, its start-up layer done by wendle itself or dorv.exe by
// DORV_PATH; a program with a directive and one with none, which the
// default runs in one step.
std::vector<Way> ways() {
  return {
      {"default", {"WENDLE_HANDOFF", "DORV_PATH"}},
      {"default, DORV_PATH", {"WENDLE_HANDOFF", "DORV_PATH=" + dorv_exe()}},
      {"sequential", {"WENDLE_HANDOFF=sequential", "DORV_PATH"}},
      {"files", {"WENDLE_HANDOFF=files", "DORV_PATH"}},
      {"files, DORV_PATH", {"WENDLE_HANDOFF=files", "DORV_PATH=" + dorv_exe()}},
  };
}

const std::vector<Words> programs = {{"-f", "./main.awk"}, {"BEGIN { print \"ran\" }"}};

bool is_files(const Way& way) { return way.env[0] == "WENDLE_HANDOFF=files"; }

class EngineStart : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    file_write(dir / "lib.awk", "function lib() { return 1 }\n");
    file_write(dir / "main.awk", "@include ./lib.awk\nBEGIN { print lib() }\n");
  }

  // The scratch bin directory first on PATH, and the engine as configured
  // (DORV_ENGINE, unset for a bare "DORV_ENGINE").
  ProcessOptions options(const std::string& configured, const Words& env = {}) {
    ProcessOptions result;
    const char* path = getenv("PATH");
    result.env = {configured, "TMPDIR=" + tmp, "AWKPATH",
                  "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "WENDLE_EXPANDED"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    result.cwd = dir.path;
    return result;
  }

  ProcessResult wendle(const Words& args, const std::string& configured, const Words& env) {
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options(configured, env));
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    return result;
  }

  void script(const std::string& name, const std::string& body) {
    file_write(bin + "/" + name, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
  }

  std::string tmp = dir / "tmp";
  std::string bin = dir / "bin";
};

// A wrapper that cannot start what it wraps ends as its shell says, 127
// for a target that is missing and 126 for one that cannot run, called
// awk along PATH, by its full name, or by a name that is no AWK's: none
// of them is a multi-call program.
TEST_P(EngineStart, AWrapperThatCannotStartItsTargetIsShownOnce) {
  file_write(dir / "plain", "not a program\n");
  struct Case {
    const char* label;
    std::string name;        // the script in bin
    std::string body;        // after its first line
    std::string configured;  // DORV_ENGINE
  };
  const Case cases[] = {
      {"a missing target", "awk", "exec /nonexistent/realawk \"$@\"\n", "DORV_ENGINE"},
      {"a target that cannot run", "awk", "exec " + dir / "plain" + " \"$@\"\n", "DORV_ENGINE"},
      {"by its full name", "awk", "exec /nonexistent/realawk \"$@\"\n",
       "DORV_ENGINE=" + bin + "/awk"},
      {"by a name that is no AWK's", "wrapper", "exec /nonexistent/realawk \"$@\"\n",
       "DORV_ENGINE=wrapper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script(c.name, c.body);
    ProcessResult alone = process_run({bin + "/" + c.name, "BEGIN { }"}, options(c.configured));
    ASSERT_TRUE(alone.status == 126 || alone.status == 127) << alone.err;
    ASSERT_NE(alone.err, "");
    for (const Way& way : ways()) {
      for (const Words& program : programs) {
        SCOPED_TRACE(std::string(way.label) + ", " + program[0]);
        ProcessResult result = wendle(program, c.configured, way.env);
        EXPECT_EQ(result.status, alone.status);
        EXPECT_EQ(result.err, alone.err);
        EXPECT_EQ(result.out, "");
      }
    }
    unlink((bin + "/" + c.name).c_str());
  }
}

// The engine runs once through the wrapper, and then no more. On the
// default hand-off that run is the final one and meets a syntax error:
// the engine's own words stand, and the check after it, which cannot
// start the engine, places nothing. On files it is the expansion, and
// the final run ends as the wrapper's shell says. The wrapper is named by
// its full name, with which its shell's words begin, as an engine's
// message about a line would.
TEST_P(EngineStart, AnEngineThatStopsStartingPlacesNothing) {
  const std::string configured = "DORV_ENGINE=" + bin + "/awk";
  script("awk",
         "mkdir \"$(dirname \"$0\")/ran\" 2>/dev/null && exec '" + engine + "' \"$@\"\n"
         "exec /nonexistent/realawk \"$@\"\n");
  file_write(dir / "main.awk", "@include ./lib.awk\nBEGIN { x = = 1 }\n");
  file_write(dir / "joined.awk", "function lib() { return 1 }\nBEGIN { x = = 1 }\n");
  ProcessResult parse_error = process_run({engine, "-f", "joined.awk"}, options("DORV_ENGINE"));
  ASSERT_TRUE(parse_error.status == 1 || parse_error.status == 2) << parse_error.err;
  // Its words once it has run.
  const std::string ran = bin + "/ran";
  ASSERT_EQ(mkdir(ran.c_str(), 0700), 0);
  ProcessResult refused = process_run({bin + "/awk", "BEGIN { }"}, options(configured));
  ASSERT_EQ(refused.status, 127) << refused.err;
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.label);
    ASSERT_EQ(rmdir(ran.c_str()), 0);
    ProcessResult result = wendle({"-f", "./main.awk"}, configured, way.env);
    EXPECT_EQ(result.out, "");
    if (is_files(way)) {
      EXPECT_EQ(result.status, 127);
      EXPECT_EQ(result.err, refused.err);
      continue;
    }
    EXPECT_EQ(result.status, parse_error.status);
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.err.find("./main.awk:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("./lib.awk:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("realawk"), std::string::npos) << result.err;
  }
}

// Under an address-space limit that the engine's libraries do not fit in
// and wendle, linked statically, does: the dynamic loader's one line and
// its 127. The limit lies in the middle of the range where that holds,
// found first; where there is none, the test is skipped.
TEST_P(EngineStart, ALoaderThatFailsIsShownOnce) {
#ifdef WENDLE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit allows";
#endif
  auto limited = [&](const Words& argv, long kib, const Words& env) {
    Words run = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " || exit 99; exec \"$@\"",
                 "sh"};
    run.insert(run.end(), argv.begin(), argv.end());
    return process_run(run, options("DORV_ENGINE=" + engine, env));
  };
  const std::string loader = engine + ": error while loading shared libraries: ";
  auto loader_fails = [&](const ProcessResult& result) {
    return result.status == 127 && result.err.starts_with(loader) &&
           result.err.find('\n') == result.err.size() - 1;
  };
  long low = 0, high = 0;
  for (long kib = 512; kib <= 16384; kib += 128) {
    ProcessResult help = limited({wendle_exe(), "--help"}, kib, {});
    if (help.status == 99) GTEST_SKIP() << "the shell cannot limit the address space";
    if (help.status != 0) continue;
    if (!loader_fails(limited({engine, "BEGIN { }"}, kib, {}))) break;
    if (low == 0) low = kib;
    high = kib;
  }
  if (low == 0 || high - low < 512)
    GTEST_SKIP() << "no limit keeps the engine from loading and lets wendle run: " << low << ".."
                 << high << " KiB";
  const long kib = (low + high) / 2;
  SCOPED_TRACE("ulimit -v " + std::to_string(kib));
  for (const Way& way : ways()) {
    for (const Words& program : programs) {
      SCOPED_TRACE(std::string(way.label) + ", " + program[0]);
      Words argv = {wendle_exe()};
      argv.insert(argv.end(), program.begin(), program.end());
      ProcessResult result = limited(argv, kib, way.env);
      EXPECT_TRUE(loader_fails(result)) << result.status << "\n" << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineStart, ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// busybox called busybox: a multi-call program that runs as awk only under
// that name. wendle says so, with status 126, on every way; through a
// start-up layer of DORV_PATH on the default hand-off, after busybox's own
// line, which the final run has shown by then.
TEST(EngineStartMulticall, AMultiCallProgramByAnotherNameIsToldInWendlesWords) {
  std::string busybox = find_program("busybox");
  if (busybox.empty()) GTEST_SKIP() << "busybox is not installed";
  ScratchDir dir;
  const std::string tmp = dir / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  file_write(dir / "lib.awk", "function lib() { return 1 }\n");
  file_write(dir / "main.awk", "@include ./lib.awk\nBEGIN { print lib() }\n");
  const std::string words = std::string("wendle: cannot run the AWK engine busybox: ") +
                            engine_lookup_multicall_reason + "\n";
  for (const Way& way : ways()) {
    for (const Words& program : programs) {
      SCOPED_TRACE(std::string(way.label) + ", " + program[0]);
      Words argv = {wendle_exe()};
      argv.insert(argv.end(), program.begin(), program.end());
      ProcessOptions options;
      options.env = {"DORV_ENGINE=busybox", "TMPDIR=" + tmp, "AWKPATH", "WENDLE_EXPANDED"};
      options.env.insert(options.env.end(), way.env.begin(), way.env.end());
      options.cwd = dir.path;
      ProcessResult result = process_run(argv, options);
      EXPECT_EQ(result.status, 126);
      EXPECT_EQ(result.out, "");
      bool layer_first = !is_files(way) && way.env[1] != "DORV_PATH";
      EXPECT_EQ(result.err, (layer_first ? "-f: applet not found\n" : "") + words);
      EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    }
  }
}

}  // namespace
