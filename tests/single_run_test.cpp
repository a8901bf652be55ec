// A program with nothing to expand runs once, straight from the user's
// files: the result must be the one the two runs give, on every engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    // A start-up layer that counts its calls, then is dorv.exe.
    file_write(counter, "#!/bin/sh\necho run >> \"$RUN_COUNT\"\nexec \"$DORV\" \"$@\"\n");
    ASSERT_EQ(chmod(counter.c_str(), 0755), 0);
    file_write(dir / "data1", "one\ntwo\n");
    file_write(dir / "data2", "three\n");
  }

  // wendle on args; *runs gets the number of calls of the start-up layer
  // (the parse check after a failed run is one of them).
  ProcessResult wendle(const Words& args, const std::string& input, bool sequential, int* runs) {
    std::string count = dir / "count";
    unlink(count.c_str());
    ProcessOptions options;
    options.env = {"DORV_ENGINE=" + engine, "DORV_PATH=" + counter, "DORV=" + dorv_exe(),
                   "RUN_COUNT=" + count, "TMPDIR=" + tmp, "AWKPATH=lib", "WENDLE_EXPANDED",
                   sequential ? two_run_handoff() : "WENDLE_HANDOFF"};
    options.cwd = dir.path;
    options.input = input;
    Words argv = {wendle_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = process_run(argv, options);
    EXPECT_TRUE(dir_list(tmp).empty()) << "temporary files left behind";
    std::string counted = file_read(count);
    *runs = static_cast<int>(counted.size() / 4);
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
  bool once;          // one run without the switch
  bool once_busybox;  // the same on busybox, which parses program files apart
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"name with a slash", {{"main.awk", REPORT}}, {"-f", "./main.awk", "data1", "data2"}, "", true, true},
      {"name found through AWKPATH", {{"lib/main.awk", REPORT}}, {"-f", "main.awk", "data1"}, "",
       true, true},
      {"program text", {}, {"-v", "x=1", "--", REPORT, "data1", "-", "data2"}, "in\n", true, true},
      {"two source texts", {}, {"--source", "BEGIN { print \"a\" }", "--source", REPORT, "data2"},
       "", true, true},
      {"several files",
       {{"a.awk", "BEGIN {\n"}, {"lib/b.awk", "  print \"a brace across files\" }\n"},
        {"c.awk", REPORT}},
       {"-f", "./a.awk", "-f", "b.awk", "-f", "./c.awk", "data1"}, "", true, false},
      {"program from standard input", {}, {"-f", "-", "data1", "-"}, REPORT, false, false},
      {"files with source text between",
       {{"a.awk", "BEGIN { print \"a\" }\n"}, {"c.awk", REPORT}},
       {"-f", "./a.awk", "--source", "BEGIN { print \"between\" }", "-f", "./c.awk", "data2"}, "",
       false, false},
      {"file without a final newline", {{"main.awk", std::string(REPORT) + "END { print 1 }"}},
       {"-f", "./main.awk", "data1"}, "", false, false},
      {"file named twice", {{"lib/main.awk", REPORT}}, {"-f", "main.awk", "-f", "./lib/main.awk"},
       "", false, false},
      {"name not found", {}, {"-f", "./gone.awk", "data1"}, "", false, false},
      {"a directive", {{"lib/r.awk", REPORT}, {"main.awk", "  @include r.awk\n"}},
       {"-f", "./main.awk", "data1"}, "", false, false},
      {"a run-time error", {{"main.awk", "{ print substr($0, 1, 2) > \"/\" }\n"}},
       {"-f", "./main.awk", "data1"}, "", true, true},
  };
  return all;
}

// The single run gives what the two runs give: output, status, ARGV,
// FILENAME, NR and messages; where it cannot be sure, it takes two runs.
TEST_P(SingleRun, GivesWhatTheTwoRunsGive) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, text] : c.files) file_write(dir / name, text);
    int single_runs = 0, two_runs = 0;
    ProcessResult single = wendle(c.args, c.input, false, &single_runs);
    ProcessResult expanded = wendle(c.args, c.input, true, &two_runs);
    // Where it cannot be sure, it takes the two runs. A final run started
    // beside a failed expansion may be killed before it counts itself; the
    // messages, the same as the two runs', show that path then.
    bool once = GetParam() == "busybox" ? c.once_busybox : c.once;
    if (once)
      EXPECT_EQ(single_runs, 1);
    else
      EXPECT_GE(single_runs, expanded.status == 0 ? 2 : 1);
    EXPECT_GE(two_runs, 1);
    EXPECT_EQ(single.status, expanded.status);
    EXPECT_EQ(single.out, expanded.out);
    EXPECT_EQ(single.err, expanded.err);
    for (const auto& file : c.files) unlink((dir / file.first).c_str());
  }
}

// Parse errors on the single run are the engine's own, at the user's file
// as the engine names it, as if the engine had been run directly.
TEST_P(SingleRun, ParseErrorsAreTheEnginesOwn) {
  file_write(dir / "bad.awk", "BEGIN { x = 1 +* 2 }\n");
  int runs = 0;
  ProcessResult result = wendle({"-f", "./bad.awk"}, "", false, &runs);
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

// Options that could take the next word as theirs, a text ending in a
// backslash, and the switch keep the two runs.
TEST(SingleRunCall, TwoRunsWhenUnsure) {
  const std::vector<std::pair<Words, Words>> rows = {
      {{"-W", "exec", "BEGIN { }"}, {"WENDLE_HANDOFF"}},
      {{"--lint", "BEGIN { }"}, {"WENDLE_HANDOFF"}},
      {{"BEGIN { } \\"}, {"WENDLE_HANDOFF"}},
      {{"--source", "BEGIN { }", "-v"}, {"WENDLE_HANDOFF"}},
      {{"BEGIN { }"}, {two_run_handoff()}},
      {{"BEGIN { }"}, {"WENDLE_HANDOFF", "WENDLE_EXPANDED=KEPT"}},
  };
  for (const auto& [args, rule] : rows) {
    RecordedRun run;
    Words env = rule;
    for (std::string& item : env)
      if (item == "WENDLE_EXPANDED=KEPT") item = "WENDLE_EXPANDED=" + (run.dir / "kept");
    run.run(args, env);
    EXPECT_EQ(run.calls().size(), 2u) << args[0] << " " << env.back();
  }
}

}  // namespace
