// The preprocessing run of the named-file hand-off (RecordedRun's own), where
// the engine runs the include expansion, as a process: what the interpreter
// is given, where its output goes, and what is left when it cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "expansion/search_dirs.h"
#include "tests/support/recorded_run.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

TEST(Preprocess, RunsTheScriptOverTheProgramText) {
  RecordedRun run;
  std::string awkpath = run.dir / "lib" + ":" + run.dir / "missing";
  mkdir((run.dir / "lib").c_str(), 0700);
  mkdir((run.dir / "lib/sub").c_str(), 0700);
  ProcessResult result = run.run({"BEGIN { print \"x\" }", "data"}, {"AWKPATH=" + awkpath});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  const RecordedCall& pre = calls[0];
  ASSERT_EQ(pre.argv.size(), 4u);
  EXPECT_EQ(pre.argv[0], "dorv");
  EXPECT_EQ(pre.argv[1], "-f");
  std::string script = pre.argv[2], program_text = pre.argv[3];
  const std::string place = run.tmp + "/";
  EXPECT_TRUE(starts_with_text(script, place)) << script;
  EXPECT_TRUE(starts_with_text(program_text, place)) << program_text;
  EXPECT_NE(script, program_text);
  EXPECT_EQ(pre.files[3], "BEGIN { print \"x\" }\n");

  // The script is a BEGIN rule that names the program text in messages
  // and the run's own output and error, the search's BEGIN rule, then the
  // expansion program.
  std::string program = file_read(source_dir() + "/expansion/include_program.awk");
  ASSERT_GT(pre.files[2].size(), program.size());
  std::string prologue = pre.files[2].substr(0, pre.files[2].size() - program.size());
  EXPECT_EQ(pre.files[2].substr(prologue.size()), program);
  EXPECT_EQ(prologue, "BEGIN { top_name = \"command line\"\n"
                      "\town_output[\"/dev/stdout\"] = 1\n\town_output[\"/dev/fd/1\"] = 1\n"
                      "\town_output[\"/proc/self/fd/1\"] = 1\n\town_output[\"/dev/stderr\"] = 1\n"
                      "\town_output[\"/dev/fd/2\"] = 1\n\town_output[\"/proc/self/fd/2\"] = 1\n}\n" +
                          search_dirs_prologue(search_dirs_split(awkpath), AT_FDCWD));
  EXPECT_NE(prologue.find("\tadd_subdirs(1, \"/sub/\")\n"), std::string::npos) << prologue;

  // Standard output is the expanded file, which the final run is given.
  ASSERT_GE(pre.open_fds.size(), 2u);
  EXPECT_EQ(pre.open_fds[1], 1);
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(pre.fd_targets[1], call_target(calls[1], items[1]));
  EXPECT_NE(call_target(calls[1], items[1]), call_target(pre, script));
  EXPECT_NE(call_target(calls[1], items[1]), call_target(pre, program_text));

  EXPECT_FALSE(exists(script));
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

// The interpreter's output lands in the expanded file, and only there:
// wendle's own standard output is back for the final run.
TEST(Preprocess, OutputGoesToTheExpandedFile) {
  RecordedRun run;
  const std::string expansion = "first line\n@odd \"bytes\" \\\nno newline at the end";
  StartedProcess wendle = run.start(
      {"BEGIN { }"},
      {"RECORD_STDOUT_1=" + expansion, "RECORD_STDOUT_2=final output\n", "RECORD_SLEEP=0,60,0"});
  int final_pid = run.wait_ready(2);
  ASSERT_GT(final_pid, 0);
  std::vector<RecordedCall> calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> items = response_items(calls[1].files[1]);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], "-f");
  EXPECT_EQ(call_file_text(calls[1], items[1]), expansion);
  ASSERT_GE(calls[1].fd_targets.size(), 2u);
  EXPECT_TRUE(starts_with_text(calls[1].fd_targets[1], "pipe:")) << calls[1].fd_targets[1];
  kill(final_pid, SIGKILL);

  ProcessResult result = process_wait(&wendle);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.out, "final output\n");
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

// With the real interpreter: a program without directives comes through
// unchanged, and directives are replaced by what they name. A stand-in
// final run keeps a copy of the expanded file.
TEST(Preprocess, ExpandsWithTheRealInterpreter) {
  RecordedRun run;
  std::string engine = any_engine(run.dir.path);
  if (engine.empty()) GTEST_SKIP() << "no AWK engine is installed (mawk, original-awk, busybox)";
  std::string interp = run.dir / "interp";
  file_write(interp,
             "#!/bin/sh\n"
             "case $1 in\n"
             "-f) exec \"$REAL_DORV\" \"$@\" ;;\n"
             "esac\n"
             "cp \"$(sed -n 2p \"${1#@}\")\" \"$RECORD_DIR/expanded\"\n"
             "exec \"$RECORDER\" \"$@\"\n");
  chmod(interp.c_str(), 0755);
  mkdir((run.dir / "lib").c_str(), 0700);
  file_write(run.dir / "lib/util.awk", "function twice(x) { return 2 * x }\n");
  std::vector<std::string> env = {"DORV_PATH=" + interp, "REAL_DORV=" + dorv_exe(),
                                  "RECORDER=" + recorder_exe(), "DORV_ENGINE=" + engine,
                                  "AWKPATH=" + (run.dir / "lib")};

  const std::string plain = "BEGIN { x = 1 }\n  # comment \"q\" \\\n\n{ print $1 }\n";
  ProcessResult result = run.run({"--source", plain.substr(0, plain.size() - 1)}, env);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(file_read(run.rec + "/expanded"), plain);

  result = run.run({"--source", "@include util.awk", "--source", "BEGIN { print twice(2) }"}, env);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(file_read(run.rec + "/expanded"),
            "function twice(x) { return 2 * x }\nBEGIN { print twice(2) }\n");
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

// The expansion says on its error stream which names it opens without
// knowing what they are. A directory among them makes wendle run the
// expansion again with that name refused, whatever the status, and report
// it at its directive; nothing runs. Other names change nothing.
TEST(Preprocess, OpenedDirectoryIsRefusedInASecondRun) {
  RecordedRun run;
  std::string interp = run.dir / "interp";
  file_write(interp,
             "#!/bin/sh\n"
             "case $1 in\n"
             "-f) echo run >> \"$RECORD_DIR/runs\"\n"
             "    if grep -q '^\trefused\\[' \"$2\"; then\n"
             "      printf '\\036R\\037%s\\037%s\\037%s\\n' main.awk 4 \"$NOTED\" >&2; exit 3\n"
             "    fi\n"
             "    for name in \"$RECORD_DIR/missing\" \"$0\" $NOTED; do\n"
             "      printf '\\036O\\037%s\\037%s\\037%s\\037u\\n' main.awk 4 \"$name\" >&2\n"
             "    done\n"
             "    printf '\\036E\\037%s\\n' 0 >&2\n"
             "    exit $STATUS ;;\n"
             "esac\n"
             "exec \"$RECORDER\" \"$@\"\n");
  chmod(interp.c_str(), 0755);
  std::vector<std::string> env = {"DORV_PATH=" + interp, "RECORDER=" + recorder_exe(), "STATUS=0"};

  ProcessResult result = run.run({"BEGIN { }"}, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run.calls().size(), 1u);

  for (const char* status : {"0", "2"}) {
    SCOPED_TRACE(status);
    std::remove((run.rec + "/runs").c_str());
    std::vector<std::string> failing = env;
    failing.push_back(std::string("STATUS=") + status);
    failing.push_back("NOTED=" + run.dir.path);
    result = run.run({"BEGIN { }"}, failing);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "wendle:main.awk:4: cannot include " + run.dir.path + ": it is a directory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(file_read(run.rec + "/runs"), "run\nrun\n");
  }
  EXPECT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

struct ExpansionFailure {
  const char* label;
  const char* record_status;
  const char* record_signal;
  const char* message;  // after "<wendle>: ", or "" for none
};

class PreprocessFailure : public ::testing::TestWithParam<ExpansionFailure> {};

// An expansion that fails or is killed stops wendle with status 2 before
// the final run, its files gone, saying why unless the expansion has told
// of every missing name itself (its own status 3). A status of 128+N is
// told from the signal N.
TEST_P(PreprocessFailure, StopsBeforeTheFinalRun) {
  RecordedRun run;
  ProcessResult result = run.run({"BEGIN { }", "data"},
                                 {std::string("RECORD_STATUS=") + GetParam().record_status + ",0",
                                  std::string("RECORD_SIGNAL=") + GetParam().record_signal + ",0"});
  EXPECT_EQ(result.status, 2);
  std::string message = GetParam().message;
  EXPECT_EQ(result.err, message.empty() ? "" : wendle_exe() + ": " + message + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(run.calls().size(), 1u);
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PreprocessFailure,
    ::testing::Values(
        ExpansionFailure{"names reported", "3", "0", ""},
        ExpansionFailure{"status 1", "1", "0", "include expansion failed: exit status 1"},
        ExpansionFailure{"status 2", "2", "0", "include expansion failed: exit status 2"},
        ExpansionFailure{"status 137", "137", "0", "include expansion failed: exit status 137"},
        // The signal whose number is the status above is told from it.
        ExpansionFailure{"SIGKILL", "0", "9", "include expansion failed: killed by SIGKILL"},
        ExpansionFailure{"SIGTERM", "0", "15", "include expansion failed: killed by SIGTERM"},
        ExpansionFailure{"SIGXFSZ", "0", "25", "include expansion failed: killed by SIGXFSZ"},
        ExpansionFailure{"SIGUSR1", "0", "10", "include expansion failed: killed by SIGUSR1"}),
    [](const ::testing::TestParamInfo<ExpansionFailure>& info) {
      return test_name(info.param.label);
    });

struct StartFailure {
  const char* label;
  const char* reason;
};

class PreprocessStart : public ::testing::TestWithParam<StartFailure> {};

// The reason is that of the failed start, though restoring standard output
// and deleting the script come before the message.
TEST_P(PreprocessStart, FailureGivesTheStartsReason) {
  RecordedRun run;
  std::string label = GetParam().label, path;
  if (label == "empty") {
    path = "";
  } else if (label == "missing") {
    path = run.dir / "no-such-interpreter";
  } else if (label == "not executable") {
    path = run.dir / "interp";
    file_write(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0644);
  } else if (label == "directory") {
    path = run.dir.path;
  }
  ProcessResult result = run.run({"BEGIN { }", "data"}, {"DORV_PATH=" + path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, wendle_exe() + ": Cannot exec dorv: " + GetParam().reason + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(run.calls().size(), 0u);
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Interpreters, PreprocessStart,
    ::testing::Values(StartFailure{"empty", "No such file or directory"},
                      StartFailure{"missing", "No such file or directory"},
                      StartFailure{"not executable", "Permission denied"},
                      StartFailure{"directory", "Permission denied"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) {
      return test_name(info.param.label);
    });

// A script that cannot be written in full is fatal before any run.
TEST(Preprocess, ScriptWriteFailure) {
  RecordedRun run;
  long script_size = static_cast<long>(file_read(source_dir() + "/expansion/include_program.awk").size());
  ASSERT_GT(script_size, 2048) << "the limit below must fall inside the script";
  ProcessResult result = process_run(
      {"/bin/sh", "-c", "ulimit -f 2 && trap '' XFSZ && exec \"$0\" \"$@\"", wendle_exe(),
       "BEGIN { }"},
      run.options());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(starts_with_text(result.err, wendle_exe() + ": Writing " + run.written_name_prefix()))
      << result.err;
  EXPECT_TRUE(result.err.size() > 17 &&
              result.err.compare(result.err.size() - 17, 17, ": File too large\n") == 0)
      << result.err;
  EXPECT_EQ(run.calls().size(), 0u);
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
}

}  // namespace

namespace {

// An expansion that ends well but whose output holds fewer lines than its
// end record says, or that writes no end record at all, was cut short: the
// call fails with status 2 and the final run never starts.
TEST(Preprocess, CutOffExpansionNeverRuns) {
  for (const char* claimed : {"3", "", "x"}) {
    SCOPED_TRACE(std::string("claimed: ") + claimed);
    RecordedRun run;
    ProcessResult result = run.run({"BEGIN { }"}, {"RECORD_STDOUT_1=one line\n",
                                                   std::string("RECORD_END_LINES=") + claimed});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              wendle_exe() + ": include expansion failed: the expanded program was cut short\n");
    EXPECT_EQ(run.calls().size(), 1u);
    EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
