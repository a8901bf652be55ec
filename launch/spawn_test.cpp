/*
 * Starts real children with spawn_start and compares what they received with what was asked. A
 * running sleep is examined through /proc, a shell reports through a pipe, and failed starts are
 * judged by the returned error number and by waitpid. Signal sets from sigset_t, from sigaction
 * and from /proc are brought into one 64-bit form so that they compare directly. Tests that lack
 * /proc, sleep or the needed system support skip themselves.
 */
#include "launch/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(WENDLE_HAVE_CHILD_SUBREAPER)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/search_path.h"
#include "tests/support/process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

bool have_proc() { return access("/proc/self/status", R_OK) == 0; }

// An empty result means that sleep was not found, which the tests take as a reason to skip.
std::string sleep_path() {
  std::string path;
  return search_path_find("sleep", &path) == 0 ? path : "";
}

// A set as /proc shows it: bit N-1 for signal N.
uint64_t bits_of(const sigset_t& set) {
  uint64_t bits = 0;
  // The loop stops at 64 because the set must fit the 64 bits. sigismember may return -1 for a
  // number the system does not have, hence the comparison with 1.
  for (int signal_number = 1; signal_number <= 64; ++signal_number)
    if (sigismember(&set, signal_number) == 1) bits |= uint64_t{1} << (signal_number - 1);
  return bits;
}

// Valid for signals 1 to 64. Signal 15, for example, is bit 14, or 0x4000.
uint64_t bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// The signals this process ignores now.
uint64_t ignored_here() {
  uint64_t bits = 0;
  for (int signal_number = 1; signal_number <= 64; ++signal_number) {
    struct sigaction current;
    // With SA_SIGINFO set the handler is in sa_sigaction, which may share storage with sa_handler,
    // so the flag is looked at first. Numbers that sigaction refuses count as not ignored.
    if (sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
      bits |= bit(signal_number);
  }
  return bits;
}

// The colon is part of the comparison, so a longer field name with the same beginning does not
// match. The value is hexadecimal, and stoull skips the tab before it. A missing field is reported
// as a failure because the 0 returned could equal the expected value.
uint64_t status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  ADD_FAILURE() << "no " << name << " for " << pid;
  return 0;
}

// Takes a process number or "self". An empty result means that the link could not be read, as when
// the descriptor is not open.
std::string fd_target(const std::string& process, int fd) {
  std::string link = "/proc/" + process + "/fd/" + std::to_string(fd);
  std::vector<char> target(4096);
  ssize_t size = readlink(link.c_str(), target.data(), target.size());
  // readlink writes no terminating NUL, so the length must come from its result.
  return size < 0 ? "" : std::string(target.data(), static_cast<size_t>(size));
}

// Reaps as well as kills: a child left behind would upset the later check that this process has no
// children.
void end_child(pid_t child) {
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts "sleep 100", which keeps the signals and descriptors exec gave it.
pid_t start_sleep(const SpawnActions* actions, const SpawnSignals* signals) {
  std::string path = sleep_path();
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("100"), nullptr};
  pid_t child = -1;
  // By the time spawn_start returns 0 the exec has happened, so /proc shows sleep itself and not a
  // copy of this process. After a failure child stays -1, which callers check.
  EXPECT_EQ(spawn_start(path.c_str(), argv, environ, actions, signals, &child), 0);
  return child;
}

// Does nothing; installing it is what makes SIGUSR1 a caught signal.
void on_signal(int) {}

// A handler, an ignored signal and a blocked one of the test's own, put
// back afterwards.
struct ParentSignals {
  ParentSignals() {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_signal;
    sigaction(SIGUSR1, &action, &saved_usr1);
    action.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &action, &saved_usr2);
    // Saved without a change, since the test sets SIGCHLD anew for its cases.
    sigaction(SIGCHLD, nullptr, &saved_chld);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    // Blocking SIGQUIT makes the caller's mask differ from an empty one, so a child that failed to
    // inherit it would show.
    sigprocmask(SIG_BLOCK, &quit, &saved_mask);
  }
  // Runs also when an ASSERT leaves the test early, so later tests find the earlier signal state.
  ~ParentSignals() {
    sigaction(SIGUSR1, &saved_usr1, nullptr);
    sigaction(SIGUSR2, &saved_usr2, nullptr);
    sigaction(SIGCHLD, &saved_chld, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  struct sigaction saved_usr1, saved_usr2, saved_chld;
  sigset_t saved_mask;
};

sigset_t current_mask() {
  sigset_t mask;
  // With a null set nothing is blocked; the call just reads the mask.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

TEST(Spawn, ChildHasTheMaskGivenAndTheParentsDispositions) {
  if (!have_proc() || sleep_path().empty()) GTEST_SKIP() << "needs /proc and sleep";
  ParentSignals parent;
  const uint64_t ignored = ignored_here();
  ASSERT_TRUE(ignored & bit(SIGUSR2));
  ASSERT_FALSE(ignored & bit(SIGUSR1));
  const uint64_t mask_before = bits_of(current_mask());

  struct Case {
    std::vector<int> mask;  // empty: no SpawnSignals, the caller's mask
    bool ignore_sigchld;
    bool parent_ignores_sigchld;
    bool all_blocked;  // the caller blocks every signal itself, and keeps them so
  };
  const Case cases[] = {
      {{SIGTERM, SIGHUP, SIGUSR1}, false, false, false},
      {{SIGINT}, true, false, false},
      {{SIGRTMIN + 2}, false, true, false},  // an ignored SIGCHLD is inherited as any other
      {{}, false, false, false},
      {{SIGTERM, SIGUSR1}, true, false, true},
  };
  for (const Case& c : cases) {
    struct sigaction chld = {};
    sigemptyset(&chld.sa_mask);
    chld.sa_handler = c.parent_ignores_sigchld ? SIG_IGN : SIG_DFL;
    sigaction(SIGCHLD, &chld, nullptr);
    SpawnSignals signals;
    spawn_signals_init(&signals);
    // spawn_signals_init fills in the caller's mask, SIGQUIT included; it is emptied so that the
    // child's mask holds just the signals of the case.
    sigemptyset(&signals.mask);
    for (int signal_number : c.mask) sigaddset(&signals.mask, signal_number);
    signals.ignore_sigchld = c.ignore_sigchld;
    signals.all_blocked = c.all_blocked;
    sigset_t all, before_all;
    sigfillset(&all);
    // Setting all_blocked is a promise to spawn_start, which then leaves the mask alone, so the
    // signals must be blocked before the call and released by the caller after it.
    if (c.all_blocked) sigprocmask(SIG_SETMASK, &all, &before_all);
    // Read back instead of computed from the full set, because SIGKILL and SIGSTOP cannot be
    // blocked and would be missing from it.
    const uint64_t blocked = bits_of(current_mask());
    pid_t child = start_sleep(nullptr, c.mask.empty() ? nullptr : &signals);
    EXPECT_EQ(bits_of(current_mask()), blocked);
    if (c.all_blocked) sigprocmask(SIG_SETMASK, &before_all, nullptr);
    ASSERT_GT(child, 0);
    // Asked anew for each case, since the parent's own SIGCHLD setting has just changed.
    // ignore_sigchld adds its bit in the child alone.
    uint64_t expected_ignored = ignored_here() | (c.ignore_sigchld ? bit(SIGCHLD) : 0);
    uint64_t expected_mask = c.mask.empty() ? mask_before : bits_of(signals.mask);
    SCOPED_TRACE("mask " + std::to_string(expected_mask));
    EXPECT_EQ(status_field(child, "SigBlk"), expected_mask);
    EXPECT_EQ(status_field(child, "SigIgn"), expected_ignored);
    // SIGUSR1 has a handler in the parent, and the child must not show it as caught.
    EXPECT_EQ(status_field(child, "SigCgt"), 0u);
    EXPECT_EQ(bits_of(current_mask()), mask_before);  // the parent's own, back
    // Where the parent ignores SIGCHLD, the system discards the ended child and waitpid fails with
    // ECHILD; end_child repeats only on EINTR, so it returns then too.
    end_child(child);
  }
}

TEST(Spawn, FileActionsApplyInOrder) {
  if (!have_proc() || sleep_path().empty()) GTEST_SKIP() << "needs /proc and sleep";
  // Opened close-on-exec, so the child can have it just because spawn_actions_keep clears that
  // flag.
  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);  // ends[0] is inherited without actions
  int closed = open("/dev/null", O_RDONLY);
  const int moved = 40, replaced = 41, undone = 42, never_open = 43;
  const std::string null_file = fd_target("self", kept);
  // Linux gives both ends of a pipe the same link text, so this value also serves to check ends[0]
  // below.
  const std::string pipe_file = fd_target("self", ends[1]);
  ASSERT_NE(null_file, pipe_file);

  SpawnActions actions;
  spawn_actions_keep(&actions, kept);
  spawn_actions_dup2(&actions, ends[1], moved);
  spawn_actions_dup2(&actions, kept, replaced);
  // The second dup2 onto the same number must win; in the opposite order the child would have
  // /dev/null there.
  spawn_actions_dup2(&actions, ends[1], replaced);
  spawn_actions_dup2(&actions, kept, undone);
  // Placed after the dup2 that opens it: applied the other way round, the descriptor would remain
  // open.
  spawn_actions_close(&actions, undone);
  spawn_actions_close(&actions, closed);
  spawn_actions_close(&actions, never_open);
  pid_t child = start_sleep(&actions, nullptr);
  ASSERT_GT(child, 0);
  const std::string process = std::to_string(child);
  EXPECT_EQ(fd_target(process, kept), null_file);
  EXPECT_EQ(fd_target(process, moved), pipe_file);
  EXPECT_EQ(fd_target(process, replaced), pipe_file);
  EXPECT_EQ(fd_target(process, ends[0]), pipe_file);  // inherited as exec leaves it
  // ends[1] itself goes at the exec, while its duplicates stay, because dup2 does not copy the
  // close-on-exec flag.
  for (int gone : {ends[1], undone, closed, never_open})
    EXPECT_EQ(fd_target(process, gone), "") << "descriptor " << gone;
  end_child(child);
  for (int fd : {kept, ends[0], ends[1], closed}) close(fd);
}

TEST(Spawn, ArgumentsEnvironmentAndOutputAreTheChilds) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  SpawnActions actions;
  // The duplicate must come before the close of ends[1], or there would be nothing left to copy to
  // standard output.
  spawn_actions_dup2(&actions, ends[1], 1);
  spawn_actions_close(&actions, ends[1]);
  spawn_actions_close(&actions, ends[0]);
  // After -c and its script, sh takes the next word as $0 and the one after as $1. The space in
  // "one two" shows that arguments are not split again.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>("printf '%s|%s|%s' \"$0\" \"$1\" \"$WHO\""),
                  const_cast<char*>("zero"), const_cast<char*>("one two"), nullptr};
  char* envp[] = {const_cast<char*>("WHO=child"), nullptr};
  pid_t child = -1;
  ASSERT_EQ(spawn_start("/bin/sh", argv, envp, &actions, nullptr, &child), 0);
  // While this process holds a write end, the read loop below would never reach end of file.
  close(ends[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, "zero|one two|child");
}

TEST(Spawn, FailureIsReturnedAndTheChildReaped) {
  ScratchDir dir;
  file_write(dir / "plain", "#!/bin/sh\n");
  // Without any execute permission bit the exec fails with EACCES, for root as well.
  chmod((dir / "plain").c_str(), 0644);
  mkdir((dir / "dir").c_str(), 0755);
  // The lowest free descriptors, which a pipe made now would take.
  int free_fd = open("/dev/null", O_RDONLY);
  // Leaves the number unused, so that it can serve as a source that is not open and must give
  // EBADF.
  close(free_fd);
  struct Case {
    std::string path;
    // Pairs of from and to. An equal pair takes the path that only clears the close-on-exec flag,
    // and must report a descriptor that is not open just the same.
    std::vector<std::pair<int, int>> dup2s;
    int error_number;
  };
  const Case cases[] = {
      {dir / "missing", {}, ENOENT},
      {dir / "plain", {}, EACCES},
      {dir / "dir", {}, EACCES},
      {dir / "plain/under", {}, ENOTDIR},
      {"/bin/sh", {{free_fd, 9}}, EBADF},
      {"/bin/sh", {{free_fd, free_fd}}, EBADF},
      // Descriptors the parent may use to hear of the failure are replaced.
      {dir / "missing", {{0, free_fd}, {0, free_fd + 1}, {0, free_fd + 2}}, ENOENT},
  };
  const uint64_t mask_before = bits_of(current_mask());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SpawnActions actions;
    for (const auto& [from, to] : c.dup2s) spawn_actions_dup2(&actions, from, to);
    SpawnSignals signals;
    spawn_signals_init(&signals);
    // Makes the child pass through the request to end with its parent as well; as the parent is
    // alive, the expected errors stay the same.
    signals.end_with_parent = true;
    char* argv[] = {const_cast<char*>("x"), nullptr};
    // A value that spawn_start would not produce, so the check below shows that a failed start
    // leaves *child untouched.
    pid_t child = -5;
    EXPECT_EQ(spawn_start(c.path.c_str(), argv, environ, &actions, &signals, &child), c.error_number);
    EXPECT_EQ(child, -5);
    errno = 0;
    // A child still running would give 0 and a zombie its process number; -1 with ECHILD means
    // that there is neither.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no zombie, no child left
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(bits_of(current_mask()), mask_before);
  }
}

// In a process of its own that receives the orphans: a parent that starts
// "sleep 100" and ends at once. 0 when the sleep ended with its parent (or,
// for end_with_parent false, outlived it), else why not.
int sleep_outliving_parent(bool end_with_parent) {
#if defined(WENDLE_HAVE_CHILD_SUBREAPER)
  // Makes the orphaned sleep a child of this process, so that waitpid can tell how it ended.
  // Otherwise it would pass to another process.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
#endif
  int ends[2];
  if (pipe(ends) != 0) return 11;
  pid_t parent = fork();
  if (parent < 0) return 12;
  if (parent == 0) {
    SpawnSignals signals;
    spawn_signals_init(&signals);
    signals.end_with_parent = end_with_parent;
    std::string path = sleep_path();
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("100"), nullptr};
    pid_t child = -1;
    if (spawn_start(path.c_str(), argv, environ, nullptr, &signals, &child) != 0) _exit(1);
    // The sleep's number has to travel through the pipe, since memory is not shared after fork.
    ssize_t wrote = write(ends[1], &child, sizeof child);
    // _exit leaves out the exit handlers and buffered output copied from the test program by fork.
    _exit(wrote == sizeof child ? 0 : 1);
  }
  // If the start fails, the parent ends without writing, and with this end closed the read below
  // meets end of file and gives 13 instead of waiting.
  close(ends[1]);
  pid_t sleeper = -1;
  if (read(ends[0], &sleeper, sizeof sleeper) != sizeof sleeper) return 13;
  int status = 0;
  // Once this returns the parent has ended and the sleep is an orphan, so the watch can begin.
  if (waitpid(parent, &status, 0) != parent || status != 0) return 14;
  // Up to 30 s for the signal to end it, however busy the machine.
  for (int tries = 0; tries < 3000; ++tries) {
#if defined(WENDLE_HAVE_CHILD_SUBREAPER)
    pid_t ended = waitpid(sleeper, &status, WNOHANG);
    bool gone = ended == sleeper;
    // Any end other than by SIGKILL, such as sleep exiting by itself, does not show that the
    // request worked.
    if (gone && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return 15;
#else
    // Signal 0 sends nothing and merely tests whether the process exists; how it ended cannot be
    // learned this way.
    bool gone = kill(sleeper, 0) != 0 && errno == ESRCH;
#endif
    if (gone) return end_with_parent ? 0 : 16;
    // After 20 waits of 10 ms, about 200 ms, a sleep that is still there counts as having outlived
    // its parent. It is then killed so as not to linger.
    if (!end_with_parent && tries == 20) {
      kill(sleeper, SIGKILL);
      return 0;
    }
    usleep(10000);
  }
  kill(sleeper, SIGKILL);
  // Reached just with end_with_parent true, as the other case returns by try 20.
  return 17;
}

TEST(Spawn, ChildEndsWithItsParentWhenAsked) {
#if !defined(WENDLE_HAVE_PR_SET_PDEATHSIG) && !defined(WENDLE_HAVE_PROCCTL_PDEATHSIG)
  GTEST_SKIP() << "the system sends no signal when a parent ends";
#endif
  if (sleep_path().empty()) GTEST_SKIP() << "needs sleep";
  // The false case is the control: it shows that the sleep does not end with its parent unless
  // asked.
  for (bool end_with_parent : {true, false}) {
    // A process in between keeps the subreaper setting and the orphans out of the test process.
    pid_t reaper = fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) _exit(sleep_outliving_parent(end_with_parent));
    int status = -1;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // The exit status is the function's result, so the number printed tells which step went wrong.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "end_with_parent " << end_with_parent;
  }
}

}  // namespace
