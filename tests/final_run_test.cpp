// The final run as a process: the response file's bytes, the list on the
// default hand-off's command line, the interpreter's status, and a response
// file that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/recorded_run.h"

namespace {

// A list with every kind of item the response file quotes.
const std::vector<std::string> AWKWARD_LIST = {
    "-v", "a=1", "-F", ":", "--posix", "-W", "lint", "-f", "main.awk", "-vb=2", "--",
    "plain",
    "my file",            // blank: quoted
    "a\"b",               // quote, no blank: bare
    "say \"hi\"",         // quote and blank: quoted, quote escaped
    "\"q",                // begins with a quote: quoted
    "\"",                 // a lone quote
    "C:\\My Dir\\",       // backslash before the closing quote: doubled
    "x\\\" y",            // backslash before an inner quote: doubled
    "a\\b c\\\\d",        // backslashes elsewhere: as they are
    "tab\there",
    "two\nlines",
    "",                   // empty: an empty line
    "end\\",              // bare: backslashes untouched
    "\\\"mid",            // bare
    "-",
};

TEST(FinalRun, ResponseFileHoldsTheWholeCommandLine) {
  RecordedRun run;
  ProcessResult result = run.run(AWKWARD_LIST);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);

  const RecordedCall& final_call = calls[1];
  ASSERT_EQ(final_call.argv.size(), 2u);
  EXPECT_EQ(final_call.argv[0], "dorv");
  const std::string place = run.by_name() ? run.tmp + "/" : "/dev/fd/";
  ASSERT_TRUE(starts_with_text(final_call.argv[1], "@" + place));

  // The expanded file is the one the preprocessing run wrote to.
  const RecordedCall& pre = calls[0];
  ASSERT_GE(pre.open_fds.size(), 2u);
  ASSERT_EQ(pre.open_fds[1], 1);
  std::vector<std::string> items = response_items(final_call.files[1]);
  ASSERT_GE(items.size(), 2u);
  std::string expanded = items[1];
  ASSERT_TRUE(starts_with_text(expanded, place)) << expanded;
  EXPECT_EQ(call_target(final_call, expanded), pre.fd_targets[1]);

  EXPECT_EQ(final_call.files[1],
            "-f\n" + expanded + "\n"
            "-va=1\n"
            "-F:\n"
            "--posix\n"
            "-Wlint\n"
            "-vb=2\n"
            "--\n"
            "plain\n"
            "\"my file\"\n"
            "a\"b\n"
            "\"say \\\"hi\\\"\"\n"
            "\"\\\"q\"\n"
            "\"\\\"\"\n"
            "\"C:\\My Dir\\\\\"\n"
            "\"x\\\\\\\" y\"\n"
            "\"a\\b c\\\\d\"\n"
            "\"tab\there\"\n"
            "\"two\nlines\"\n"
            "\n"
            "end\\\n"
            "\\\"mid\n"
            "-\n");
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});

  // The default hand-off's one run takes the same list as its own command
  // line, the expanded program an unnamed file.
  RecordedRun direct;
  direct.handoff = one_run_handoff();
  file_write(direct.dir / "main.awk", "BEGIN { }\n");
  result = direct.run(AWKWARD_LIST, {"AWKPATH=" + direct.dir.path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  calls = direct.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].argv.size(), 3u);
  const std::string direct_place = direct.by_name() ? direct.tmp + "/" : "/dev/fd/";
  EXPECT_TRUE(starts_with_text(calls[0].argv[2], direct_place)) << calls[0].argv[2];
  items[0] = "dorv";
  items.insert(items.begin() + 1, "-f");
  items[2] = calls[0].argv[2];
  EXPECT_EQ(calls[0].argv, items);
  EXPECT_EQ(direct.leftovers(), std::vector<std::string>{});
}

// On the default hand-off an argument beginning with "@" would be read as a
// response file by dorv.exe, so the list goes in one after all.
TEST(FinalRun, AtArgumentTakesTheResponseFile) {
  RecordedRun run;
  run.handoff = one_run_handoff();
  ProcessResult result = run.run({"-vx=1", "BEGIN { }", "@list", "data"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 2u);
  ASSERT_TRUE(starts_with_text(calls[0].argv[1], "@"));
  std::vector<std::string> items = response_items(calls[0].files[1]);
  ASSERT_EQ(items.size(), 6u) << calls[0].files[1];
  // The recorder's copy: a named file is gone by now.
  ASSERT_EQ(calls[0].programs.size(), 1u);
  EXPECT_EQ(calls[0].programs[0], "BEGIN { }\n");
  items[1] = "EXPANDED";
  EXPECT_EQ(items, (std::vector<std::string>{"-f", "EXPANDED", "-vx=1", "--", "@list", "data"}));
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

TEST(FinalRun, NoOperandsMeansNoSeparator) {
  RecordedRun run;
  ProcessResult result = run.run({"-vx=1", "BEGIN { }"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_EQ(items.size(), 3u) << calls[1].files[1];
  EXPECT_EQ(items[0], "-f");
  EXPECT_EQ(items[2], "-vx=1");
}

struct StatusCase {
  const char* record_status;  // the final run's, and the parse check's after it
  const char* record_signal;
  int expected;
};

class FinalStatus : public ::testing::TestWithParam<StatusCase> {};

// The final run's status is wendle's, on either hand-off; a run ended by a
// signal ends wendle by the same signal. (A failed expansion stops wendle
// before it; see the expansion's tests.)
TEST_P(FinalStatus, ComesBackUnchanged) {
  for (bool two_runs : {true, false}) {
    SCOPED_TRACE(two_runs ? "two runs" : "one run");
    RecordedRun run;
    run.handoff = two_runs ? two_run_handoff() : one_run_handoff();
    // On two runs the expansion comes first, and succeeds.
    const std::string first = two_runs ? "0," : "";
    ProcessResult result =
        run.run({"BEGIN { }", "data"},
                {"RECORD_STATUS=" + first + GetParam().record_status,
                 "RECORD_SIGNAL=" + first + GetParam().record_signal});
    EXPECT_EQ(result.status, GetParam().expected) << result.err;
    bool signalled = std::string(GetParam().record_signal) != "0";
    EXPECT_EQ(result.signal, signalled ? GetParam().expected - 128 : 0);
    EXPECT_EQ(result.err, "");
    // A run that failed is followed by the parse check; one that succeeded,
    // or was ended by a signal, by nothing.
    size_t runs = two_runs ? 2 : 1;
    EXPECT_EQ(run.calls().size(), GetParam().expected == 0 || signalled ? runs : runs + 1);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FinalStatus,
    ::testing::Values(StatusCase{"0", "0", 0}, StatusCase{"3", "0", 3},
                      StatusCase{"1", "0", 1}, StatusCase{"255", "0", 255},
                      StatusCase{"0", "15", 128 + 15}, StatusCase{"0", "9", 128 + 9},
                      StatusCase{"0", "2", 128 + 2}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
      return test_name(std::string("status_") + info.param.record_status + "_signal_" +
                       info.param.record_signal);
    });

// A response file that cannot be written in full is a fatal error, not a
// final run over a cut-off argument list.
TEST(FinalRun, ResponseFileWriteFailure) {
  RecordedRun run;
  // Room for the small files before it (the program text, the script and
  // the recorder's copies), not for the long operand list.
  long script_size = static_cast<long>(file_read(source_dir() + "/expansion/include_program.awk").size());
  long blocks = (script_size + 4096) / 512 + 1;
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "ulimit -f " + std::to_string(blocks) +
                                       " && trap '' XFSZ && exec \"$0\" \"$@\"",
                                   wendle_exe(), "BEGIN { }"};
  for (int i = 0; i < 16; ++i) args.push_back(std::string(blocks * 512 / 4, 'a' + i));
  ProcessResult result = process_run(args, run.options());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(run.is_write_failure(result.err, "File too large")) << result.err;
  EXPECT_EQ(run.calls().size(), 1u) << "the final run must not start";
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

// The interpreter vanishes or stops being runnable between the two runs:
// the final run cannot start, and says why, with status 1.
TEST(FinalRun, InterpreterGoneBeforeTheFinalRun) {
  struct Case {
    const char* first_run_does;
    int error_number;
  };
  for (const Case& c : {Case{"rm -f \"$0\"", ENOENT}, Case{"chmod 644 \"$0\"", EACCES}}) {
    SCOPED_TRACE(c.first_run_does);
    RecordedRun run;
    std::string interp = run.dir / "interp";
    file_write(interp, "#!/bin/sh\n" + std::string(c.first_run_does) + "\nexec " + recorder_exe() +
                           " \"$@\"\n");
    chmod(interp.c_str(), 0755);
    ProcessResult result = run.run({"BEGIN { }", "data"}, {"DORV_PATH=" + interp});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              wendle_exe() + ": Cannot exec dorv: " + strerror(c.error_number) + "\n");
    EXPECT_EQ(run.calls().size(), 1u);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
