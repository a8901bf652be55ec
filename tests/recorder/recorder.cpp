// A stand-in interpreter for tests: it writes down how it was called and
// ends as the test asks.
//
// RECORD_DIR      where each call gets a numbered directory (1, 2, ...):
//                 argv    every element of the argument vector, each ended by NUL
//                 file.N  a copy of the file that element N names ("@name" too),
//                         a named pipe read to its end
//                 fds     "fd target" for every descriptor open at start
//                 fd.N    a copy of the regular file open at descriptor N > 2,
//                         for names such as /dev/fd/N that only it can open
//                 args    the arguments with the response files among them
//                         read, each ended by NUL
//                 program.K a copy of the file named after the K-th "-f" among
//                         the options in args (from 0), when it is a regular
//                         file: for a named file that is gone once the run
//                         has ended
//                 parent  its parent's process number
//                 env     its environment, each entry ended by NUL
//                 signals "blocked N..." and "ignored N..." lines: its mask
//                         and the signals it was started with ignored
//                 ready   written last, once the call is recorded
// RECORD_STATUS   exit statuses per call, "a,b,c" (the last one repeats)
// RECORD_SIGNAL   signals to end by per call, 0 for none
// RECORD_SLEEP    seconds to sleep per call before ending
// RECORD_STDOUT_N text to write to standard output in call N
// RECORD_END_LINES the line count the expansion's end record claims, for
//                 a call that plays the expansion (WENDLE_LINE_MAP set);
//                 by default the lines it wrote to standard output
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launch/response_file.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value ? value : fallback;
}

// Element call-1 of a comma list, the last one standing for all later calls.
long per_call(const char* name, int call) {
  std::string list = env_or(name, "0");
  std::vector<std::string> parts;
  std::stringstream stream(list);
  for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
  if (parts.empty()) return 0;
  size_t index = static_cast<size_t>(call - 1);
  if (index >= parts.size()) index = parts.size() - 1;
  return strtol(parts[index].c_str(), nullptr, 10);
}

// A named pipe is read too, as an engine reads a program file from one.
bool copy_file(const std::string& from, const std::string& to, bool pipes = true) {
  struct stat info;
  if (stat(from.c_str(), &info) != 0 ||
      !(S_ISREG(info.st_mode) || (pipes && S_ISFIFO(info.st_mode))))
    return false;
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return true;
}

// N for a name "/dev/fd/N", else -1.
int dev_fd_number(const std::string& name) {
  if (name.compare(0, 8, "/dev/fd/") != 0 || name.size() == 8 ||
      name.find_first_not_of("0123456789", 8) != std::string::npos)
    return -1;
  return atoi(name.c_str() + 8);
}

// Some systems open "/dev/fd/N" as a duplicate of descriptor N: what the
// recorder reads through such names must leave the offsets as they were,
// for the engine that may read the files after it.
struct OffsetsKept {
  std::vector<std::pair<int, off_t>> kept;
  explicit OffsetsKept(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      int fd = dev_fd_number(name[0] == '@' ? name.substr(1) : name);
      off_t offset = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
      if (offset >= 0) kept.push_back({fd, offset});
    }
  }
  ~OffsetsKept() {
    for (const auto& [fd, offset] : kept) lseek(fd, offset, SEEK_SET);
  }
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string open_descriptors(std::vector<int>* files) {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    // No /proc: the open descriptors, found one by one, with what they
    // point at unknown.
    long last = std::min(sysconf(_SC_OPEN_MAX), 4096L);
    for (int fd = 0; fd < last; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) continue;
      struct stat info;
      if (fd > 2 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) files->push_back(fd);
      text += std::to_string(fd) + " ?\n";
    }
    return text;
  }
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    struct stat info;
    if (fd > 2 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) files->push_back(fd);
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    std::vector<char> target(4096);
    ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    text += std::to_string(fd) + " " +
            (length > 0 ? std::string(target.data(), length) : "?") + "\n";
  }
  closedir(dir);
  return text;
}

// The mask and the ignored signals it was started with.
std::string signal_state() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked = "blocked", ignored = "ignored";
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&mask, signal_number) == 1) blocked += " " + std::to_string(signal_number);
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
        action.sa_handler == SIG_IGN)
      ignored += " " + std::to_string(signal_number);
  }
  return blocked + "\n" + ignored + "\n";
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  std::string signals = signal_state();
  std::string environment;
  for (char** entry = environ; *entry; ++entry) environment += std::string(*entry) + '\0';
  std::vector<int> files;
  std::string fds = open_descriptors(&files);
  std::string root = env_or("RECORD_DIR", "");
  if (root.empty()) {
    fprintf(stderr, "recorder: RECORD_DIR is not set\n");
    return 99;
  }
  int call = 1;
  std::string dir;
  for (;; ++call) {
    dir = root + "/" + std::to_string(call);
    if (mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST) {
      perror("recorder: mkdir");
      return 99;
    }
  }
  std::string vector;
  for (int i = 0; i < argc; ++i) {
    vector += argv[i];
    vector += '\0';
    std::string name = argv[i];
    std::string copy = dir + "/file." + std::to_string(i);
    OffsetsKept kept({name});
    if (!copy_file(name, copy) && name.size() > 1 && name[0] == '@')
      copy_file(name.substr(1), copy);
  }
  for (int fd : files)
    copy_file("/proc/self/fd/" + std::to_string(fd), dir + "/fd." + std::to_string(fd));
  // A pipe named after "-f" is left to the engine that may read it next.
  std::vector<std::string> args;
  std::string ignored;
  {
    OffsetsKept kept(std::vector<std::string>(argv, argv + argc));
    if (!response_expand(argc, argv, &args, &ignored)) args.assign(argv, argv + argc);
  }
  std::string listed;
  for (const std::string& arg : args) {
    listed += arg;
    listed += '\0';
  }
  int programs = 0;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] != "-f" || i + 1 == args.size()) continue;
    OffsetsKept kept({args[i + 1]});
    copy_file(args[++i], dir + "/program." + std::to_string(programs++), false);
  }
  write_file(dir + "/args", listed);
  write_file(dir + "/argv", vector);
  write_file(dir + "/fds", fds);
  write_file(dir + "/parent", std::to_string(getppid()) + "\n");
  write_file(dir + "/env", environment);
  write_file(dir + "/signals", signals);
  std::string output = env_or(("RECORD_STDOUT_" + std::to_string(call)).c_str(), "");
  if (!output.empty()) {
    fwrite(output.data(), 1, output.size(), stdout);
    fflush(stdout);
  }
  // Playing the expansion: its last record says how many lines it wrote.
  if (getenv("WENDLE_LINE_MAP")) {
    size_t lines = 0;
    for (char c : output) lines += c == '\n';
    std::string claimed = env_or("RECORD_END_LINES", std::to_string(lines).c_str());
    fprintf(stderr, "\036E\037%s\n", claimed.c_str());
    fflush(stderr);
  }
  write_file(dir + "/ready", std::to_string(getpid()) + "\n");

  long pause = per_call("RECORD_SLEEP", call);
  if (pause > 0) sleep(static_cast<unsigned>(pause));
  long signal_number = per_call("RECORD_SIGNAL", call);
  if (signal_number > 0) {
    signal(static_cast<int>(signal_number), SIG_DFL);
    raise(static_cast<int>(signal_number));
  }
  return static_cast<int>(per_call("RECORD_STATUS", call));
}
