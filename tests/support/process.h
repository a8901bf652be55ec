// Helpers for tests that run the built programs as processes.
#pragma once

#include <string>
#include <vector>

// Paths of the built programs, fixed by the build.
std::string wendle_exe();    // the built wendle
std::string dorv_exe();      // the built dorv.exe
std::string recorder_exe();  // the recording stand-in interpreter
std::string source_dir();    // the project's source tree

struct ProcessResult {
  int status = -1;   // exit status, or 128+N when ended by signal N
  int signal = 0;    // N when ended by signal N, else 0
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
};

struct ProcessOptions {
  // "NAME=value" sets, a bare "NAME" unsets; applied over the test's own
  // environment, which has WENDLE_MEMO=off: a test of the memo unsets it
  // and gives XDG_CACHE_HOME a scratch directory.
  std::vector<std::string> env;
  std::string input;          // standard input's text
  std::string cwd;            // working directory, "" for the test's own
  bool close_stdout = false;  // start with descriptor 1 closed
  std::vector<int> ignored_signals;  // start with these signals ignored
  std::vector<int> blocked_signals;  // start with these signals blocked
  double timeout_seconds = 60;
};

// Runs argv[0] (looked up along PATH when it has no "/") with argv as its
// argument vector and waits for it.
ProcessResult process_run(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// A process started by process_start and not yet waited for. Its standard
// output and error go to pipes that process_wait drains.
struct StartedProcess {
  int pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string input;
  double timeout_seconds = 60;
};

// Starts argv as process_run does, without waiting. Finish it with
// process_wait (which also feeds options.input), also after signalling it.
StartedProcess process_start(const std::vector<std::string>& argv,
                             const ProcessOptions& options = {});
ProcessResult process_wait(StartedProcess* process);

// Waits until path exists and holds text ending in a newline; false after
// timeout_seconds.
bool wait_for_file(const std::string& path, double timeout_seconds = 20);

// A fresh directory under the build's scratch area, removed by the
// destructor.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string file_read(const std::string& path);
void file_write(const std::string& path, const std::string& text);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> dir_list(const std::string& path);

// What the recorder wrote for its calls in record_dir, in call order.
struct RecordedCall {
  std::vector<std::string> argv;        // the whole argument vector
  std::vector<std::string> files;       // per argv element: copy of the file it names ("" if none)
  std::vector<int> open_fds;            // descriptors open in the recorder at start
  std::vector<std::string> fd_targets;  // what each of them points at
  std::string dir;                      // the call's directory
  std::vector<std::string> args;        // argv with its response files read
  // Per "-f" among the options in args: a copy of the file it names, made
  // while the call ran ("" for one that is no regular file).
  std::vector<std::string> programs;
};
std::vector<RecordedCall> recorder_calls(const std::string& record_dir);

// True when a run with the setting handoff ("WENDLE_HANDOFF=files",
// "WENDLE_HANDOFF=sequential", or a bare "WENDLE_HANDOFF" for none) hands
// its files over by name: the named-file hand-off, or a build for systems
// where /dev/fd cannot name them; false when they go as unnamed files, by
// /dev/fd names. A test names the setting it runs with: the suite's own
// environment says nothing of the runs that set one (RecordedRun's).
bool handoff_by_name(const std::string& handoff);

// The setting that makes wendle run the include expansion on the engine and
// then the program, even for a program with nothing to expand: the
// named-file hand-off, "WENDLE_HANDOFF=files".
std::string two_run_handoff();

// The setting for the default hand-off with the expansion always done by
// wendle, even for a program with nothing to expand, so that the engine
// runs once, on the expanded program: "WENDLE_HANDOFF=sequential".
std::string one_run_handoff();

// A name as the call saw it: for "/dev/fd/N", what its descriptor N pointed
// at; any other name as it stands.
std::string call_target(const RecordedCall& call, const std::string& name);

// The text of the file a name in the call's arguments stands for: for
// "/dev/fd/N" the recorder's copy of descriptor N, else the file itself.
std::string call_file_text(const RecordedCall& call, const std::string& name);

// Engine lookup: the full path of an installed program, or "".
std::string find_program(const std::string& name);

// The AWK engine to run for one of the labels mawk, original-awk and
// busybox: its full path, or "" when it is not installed. busybox picks its
// applet by the name it is called under, so it comes as a link named awk,
// made in dir.
std::string engine_program(const std::string& label, const std::string& dir);

// "TERM" for SIGTERM: the signal's name without "SIG".
std::string signal_abbrev(int signal_number);

// True when path exists: for the tests that need a facility only some
// systems have (/proc/self/status, /dev/full), and skip elsewhere.
bool path_exists(const std::string& path);

// The first of the three engines that is installed, as engine_program
// gives it, or "" when there is none.
std::string any_engine(const std::string& dir);

// Sets an environment variable for as long as it lives, then puts back what
// was there before (unset included).
struct ScopedEnv {
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  std::string name;
  bool had_value;
  std::string old_value;
};

// Makes the test process the parent of every orphan while it lives, so
// that a process a test's wendle left running shows up as the test's own.
// active is false where the system cannot do that, or has no /proc to
// find them in.
struct Subreaper {
  Subreaper();
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  bool active = false;
};

// Reaps the orphans that have ended and returns those still running.
std::vector<int> running_orphans();

// Waits up to timeout_seconds for the orphans to end; returns those still
// running then, killed.
std::vector<int> orphans_left(double timeout_seconds);

// A signal's short name for a test name or a trace: "TERM", "RTMIN_3".
std::string signal_label(int signal_number);

// A parameter label made fit for a test name: every character that is not
// a letter or digit becomes "_".
std::string test_name(std::string label);

// What /proc tells of a process: its state letter ('R', 'S', 'T', 'Z', ...)
// or 0 when there is no such process; its parent's pid or -1; the number of
// the system call it waits in, or -1 while it runs, when it is gone, or
// where the system cannot tell. A test waits for a state with these rather
// than for a length of time.
char process_state(int pid);
int process_parent(int pid);
long process_waiting_call(int pid);
