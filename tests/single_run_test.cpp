// A program with nothing to expand runs once, straight from the user's
// files: the result must be the one the expanded program gives, on the
// default hand-off and on the named-file one's two runs, on every engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"
#include "tests/support/recorded_run.h"

namespace {

using Words = std::vector<std::string>;

// Shows what the engine gives a program: its arguments, the file and record
// numbers it reads, and an exit status of its own.
const char REPORT[] =
    "BEGIN { for (i = 0; i < ARGC; i++) print \"ARGV[\" i \"]=\" ARGV[i] }\n"
    "{ print FILENAME \":\" FNR \":\" NR \": \" $0 }\n"
    "END { print \"NR=\" NR; exit 3 }\n";

class SingleRun : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
    // A start-up layer that notes its parent for every call, then is
    // dorv.exe: the test itself for the one run, which wendle gives way to.
    file_write(counter, "#!/bin/sh\necho $PPID >> \"$RUN_COUNT\"\nexec \"$DORV\" \"$@\"\n");
    ASSERT_EQ(chmod(counter.c_str(), 0755), 0);
    file_write(dir / "data1", "one\ntwo\n");
    file_write(dir / "data2", "three\n");
  }

  // wendle on args with the hand-off handoff ("WENDLE_HANDOFF" for the
  // default); *runs gets the number of calls of the start-up layer (the
  // parse check after a failed run is one of them), *in_place those that
  // took wendle's place.
  ProcessResult wendle(const Words& args, const std::string& input, const std::string& handoff,
                       int* runs, int* in_place = nullptr) {
    std::string count = dir / "count";
    unlink(count.c_str());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH=" + counter, "DORV=" + dorv_exe(),
                   "RUN_COUNT=" + count, "TMPDIR=" + tmp, "AWKPATH=lib", "WENDLE_EXPANDED",
                   handoff};
    options.cwd = dir.path;
    options.input = input;
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    *runs = 0;
    if (in_place) *in_place = 0;
    std::stringstream parents(file_read(count));
    for (int parent; parents >> parent; ++*runs)
      if (in_place && parent == getpid()) ++*in_place;
    return result;
  }

  std::string tmp = dir / "tmp";
  std::string counter = dir / "count.sh";
};

struct Case {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  Words args;
  std::string input;
  bool once;  // the one run on the default hand-off
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"name with a slash", {{"main.awk", REPORT}}, {"-f", "./main.awk", "data1", "data2"}, "", true},
      {"name found through AWKPATH", {{"lib/main.awk", REPORT}}, {"-f", "main.awk", "data1"}, "",
       true},
      {"program text", {}, {"-v", "x=1", "--", REPORT, "data1", "-", "data2"}, "in\n", true},
      {"two source texts", {}, {"--source", "BEGIN { print \"a\" }", "--source", REPORT, "data2"},
       "", true},
      // Engines read several files each apart, the expanded program as one.
      {"several files",
       {{"a.awk", "BEGIN {\n"}, {"lib/b.awk", "  print \"a brace across files\" }\n"},
        {"c.awk", REPORT}},
       {"-f", "./a.awk", "-f", "b.awk", "-f", "./c.awk", "data1"}, "", false},
      {"program from standard input", {}, {"-f", "-", "data1", "-"}, REPORT, false},
      {"files with source text between",
       {{"a.awk", "BEGIN { print \"a\" }\n"}, {"c.awk", REPORT}},
       {"-f", "./a.awk", "--source", "BEGIN { print \"between\" }", "-f", "./c.awk", "data2"}, "",
       false},
      {"file without a final newline", {{"main.awk", std::string(REPORT) + "END { print 1 }"}},
       {"-f", "./main.awk", "data1"}, "", false},
      {"file named twice", {{"lib/main.awk", REPORT}}, {"-f", "main.awk", "-f", "./lib/main.awk"},
       "", false},
      {"name not found", {}, {"-f", "./gone.awk", "data1"}, "", false},
      {"a directive", {{"lib/r.awk", REPORT}, {"main.awk", "  @include r.awk\n"}},
       {"-f", "./main.awk", "data1"}, "", false},
      {"a run-time error", {{"main.awk", "{ print substr($0, 1, 2) > \"/\" }\n"}},
       {"-f", "./main.awk", "data1"}, "", true},
  };
  return all;
}

// The single run gives what the expanded program gives, on either
// hand-off: output, status, ARGV, FILENAME, NR and messages. Where it cannot
// be sure, wendle expands the program and starts the engine on it, once
// (and the parse check after a failure); no run at all when the expansion
// fails.
TEST_P(SingleRun, GivesWhatTheTwoRunsGive) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, text] : c.files) file_write(dir / name, text);
    int single_runs = 0, in_place = 0, one_run = 0, two_runs = 0;
    ProcessResult single = wendle(c.args, c.input, "WENDLE_HANDOFF", &single_runs, &in_place);
    ProcessResult expanded = wendle(c.args, c.input, one_run_handoff(), &one_run);
    ProcessResult reference = wendle(c.args, c.input, two_run_handoff(), &two_runs);
    // No run when the expansion fails; else the run and, after a failure,
    // the parse check.
    int expanded_runs = expanded.status == 0 ? 1 : 2;
    if (expanded.status == 2 && one_run == 0) expanded_runs = 0;
    EXPECT_EQ(one_run, expanded_runs);
    EXPECT_EQ(single_runs, c.once ? 1 : expanded_runs);
    EXPECT_EQ(in_place, c.once ? 1 : 0);
    EXPECT_GE(two_runs, 1);
    for (const ProcessResult* other : {&expanded, &reference}) {
      EXPECT_EQ(single.status, other->status);
      EXPECT_EQ(single.out, other->out);
      EXPECT_EQ(single.err, other->err);
    }
    for (const auto& file : c.files) unlink((dir / file.first).c_str());
  }
}

// Parse errors on the single run are the engine's own, at the user's file
// as the engine names it, as if the engine had been run directly.
TEST_P(SingleRun, ParseErrorsAreTheEnginesOwn) {
  file_write(dir / "bad.awk", "BEGIN { x = 1 +* 2 }\n");
  int runs = 0;
  ProcessResult result = wendle({"-f", "./bad.awk"}, "", "WENDLE_HANDOFF", &runs);
  EXPECT_EQ(runs, 1);
  ProcessOptions options;
  options.cwd = dir.path;
  ProcessResult engine_alone = process_run({engine, "-f", "./bad.awk"}, options);
  EXPECT_EQ(result.status, engine_alone.status);
  EXPECT_EQ(result.err, engine_alone.err);
}

INSTANTIATE_TEST_SUITE_P(Engines, SingleRun,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

// The one run, as the start-up layer sees it: wendle's own list with the
// user's files in place of the expanded one, on the command line itself
// (wendle gives way to the interpreter); through a response file only when
// an argument could read as one. No temporary file is made.
TEST(SingleRunCall, ArgumentsAsTheUserGaveThem) {
  struct Row {
    Words args;
    Words argv;  // as the recorder sees it, after element 0; "MAIN" for main.awk's path
  };
  const std::vector<Row> rows = {
      {{"-f", "main.awk", "-v", "a=1", "x"}, {"-f", "MAIN", "-va=1", "--", "x"}},
      {{"-F:", "BEGIN { }", "-v"}, {"-F:", "--", "BEGIN { }", "-v"}},
      {{"-v", "", "BEGIN { }"}, {"-v", "", "--", "BEGIN { }"}},
      {{"--source", "BEGIN {", "--source", "}"}, {"--", "BEGIN {\n}"}},
  };
  for (const Row& row : rows) {
    RecordedRun run;
    file_write(run.dir / "main.awk", "BEGIN { }\n");
    ProcessResult result = run.run(row.args, {"WENDLE_HANDOFF", "AWKPATH=" + run.dir.path});
    EXPECT_EQ(result.status, 0);
    std::vector<RecordedCall> calls = run.calls();
    ASSERT_EQ(calls.size(), 1u) << row.args[0];
    Words expected = {"dorv"};
    for (const std::string& item : row.argv)
      expected.push_back(item == "MAIN" ? run.dir / "main.awk" : item);
    EXPECT_EQ(calls[0].argv, expected);
    EXPECT_TRUE(run.leftovers().empty());
  }

  // An operand beginning with "@" reaches the program as it is.
  RecordedRun run;
  file_write(run.dir / "main.awk", "BEGIN { }\n");
  run.run({"-f", run.dir / "main.awk", "@list"}, {"WENDLE_HANDOFF"});
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 2u);
  ASSERT_TRUE(starts_with_text(calls[0].argv[1], "@"));
  EXPECT_EQ(response_items(calls[0].files[1]), (Words{"-f", run.dir / "main.awk", "--", "@list"}));
  EXPECT_TRUE(run.leftovers().empty());
}

// The one run ends wendle as the engine ends: by its status, or by the
// signal that ended it, whether wendle gave way to it or handed it its list
// in a response file (an operand beginning with "@").
TEST(SingleRunCall, EndsAsTheEngineEnds) {
  for (const std::string& operand : {std::string("data"), std::string("@data")}) {
    for (const char* ending : {"RECORD_STATUS=3", "RECORD_SIGNAL=15"}) {
      SCOPED_TRACE(operand + ", " + ending);
      RecordedRun run;
      ProcessResult result = run.run({"BEGIN { }", operand}, {"WENDLE_HANDOFF", ending});
      bool by_signal = std::string(ending) == "RECORD_SIGNAL=15";
      EXPECT_EQ(result.signal, by_signal ? SIGTERM : 0) << result.status;
      EXPECT_EQ(result.status, by_signal ? 128 + SIGTERM : 3);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(run.calls().size(), 1u);
      EXPECT_TRUE(run.leftovers().empty());
    }
  }
}

// Options that could take the next word as theirs, a text ending in a
// backslash, and the switches keep the expansion: the engine is given the
// expanded program, once on the default hand-off, after the expansion run
// on the named-file one.
TEST(SingleRunCall, ExpandsWhenUnsure) {
  const std::vector<std::pair<Words, Words>> rows = {
      {{"-W", "dump", "BEGIN { }"}, {"WENDLE_HANDOFF"}},
      {{"--lint", "BEGIN { }"}, {"WENDLE_HANDOFF"}},
      {{"BEGIN { } \\"}, {"WENDLE_HANDOFF"}},
      {{"--source", "BEGIN { }", "-v"}, {"WENDLE_HANDOFF"}},
      {{"BEGIN { }"}, {one_run_handoff()}},
      {{"BEGIN { }"}, {two_run_handoff()}},
      {{"BEGIN { }"}, {"WENDLE_HANDOFF", "WENDLE_EXPANDED=KEPT"}},
  };
  for (const auto& [args, rule] : rows) {
    RecordedRun run;
    Words env = rule;
    for (std::string& item : env)
      if (item == "WENDLE_EXPANDED=KEPT") item = "WENDLE_EXPANDED=" + (run.dir / "kept");
    SCOPED_TRACE(args[0] + " " + env.back());
    run.run(args, env);
    std::vector<RecordedCall> calls = run.calls();
    bool two_runs = env[0] == two_run_handoff();
    ASSERT_EQ(calls.size(), two_runs ? 2u : 1u);
    if (two_runs) continue;
    ASSERT_GE(calls[0].argv.size(), 3u);
    EXPECT_EQ(calls[0].argv[1], "-f");
    ASSERT_EQ(calls[0].programs.size(), 1u);
    EXPECT_TRUE(starts_with_text(calls[0].programs[0], "BEGIN { }")) << calls[0].argv[2];
  }
}

}  // namespace
