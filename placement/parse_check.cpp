#include "placement/parse_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "launch/spawn.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff/handoff.h"
#include "handoff/memo.h"
#include "support/descriptor.h"
#include "support/file_read.h"
#include "support/support.h"

namespace {

// The stopper, parse_stopper.awk, is the first program file of the check's
// runs on a program that may parse. The engines parse every program file
// before any action runs, so its BEGIN, the first of all, is reached only
// when the whole program parsed; it prints this marker, then waits on a
// pipe that wendle holds open until it is killed (exit would still run the
// program's END rules), ending itself the same way should the pipe close
// first. wendle writes the engine's process number into that pipe first,
// and the stopper kills that number: a shell's $PPID would name whoever
// adopted the shell once the engine had died with wendle, a subreaper or
// a session manager. Any first file changes which errors original-awk
// reports after the first one (how far it has read decides how it goes
// on), so the runs whose messages are shown go without it once the
// program is known not to parse; it stays short for the others. It reads
// into $0 and uses no variable, function or array of its own, as it
// shares the global names with the program it checks.
const char parsed_marker[] = "wendle: parsed\n";

bool starts_with(const std::string& text, size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Reads the digits at *at, with a minus sign before them when sign is set,
// into *number and moves past them; false when there are none.
bool read_number(const std::string& text, size_t* at, long* number, bool sign = false) {
  size_t begin = *at;
  if (sign && begin < text.size() && text[begin] == '-') ++begin;
  size_t end = begin;
  while (end < text.size() && end - begin < 18 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == begin) return false;
  *number = strtol(text.substr(*at, end - *at).c_str(), nullptr, 10);
  *at = end;
  return true;
}

// The files' names, where a message places itself, are replaced by a
// marker holding the file's index before the text is cut into lines: a
// name may hold a newline, and one name may begin another ("/dev/fd/1",
// "/dev/fd/12"). Only a name between the forms' own delimiters counts.
const char marker_open = '\001';
const char marker_close = '\002';

std::string marker(size_t index) {
  return marker_open + std::to_string(index) + marker_close;
}

std::string mark_names(const std::string& errors, const std::vector<CheckFile>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return files[a].name.size() > files[b].name.size();
  });
  std::string text = errors;
  for (size_t index : order) {
    const std::string& name = files[index].name;
    if (name.empty()) continue;
    std::string replaced;
    size_t from = 0;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      size_t after = at + name.size();
      bool first_form = at >= 2 && text.compare(at - 2, 2, ": ") == 0 && after < text.size() &&
                        text[after] == ':';
      bool last_form = at >= 13 && text.compare(at - 13, 13, " source file ") == 0 &&
                       (after == text.size() || text[after] == '\n');
      if (!first_form && !last_form) continue;
      replaced += text.substr(from, at - from) + marker(index);
      from = after;
      at = after - 1;
    }
    text = replaced + text.substr(from);
  }
  return text;
}

// Puts the names back into a message's text.
std::string unmark(const std::string& text, const std::vector<CheckFile>& files) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t close = text[at] == marker_open ? text.find(marker_close, at) : std::string::npos;
    long index = 0;
    size_t digits = at + 1;
    if (close != std::string::npos && read_number(text, &digits, &index) && digits == close &&
        static_cast<size_t>(index) < files.size()) {
      out += files[static_cast<size_t>(index)].name;
      at = close + 1;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Reads a marker at *at into *index.
bool read_marker(const std::string& text, size_t* at, size_t* index) {
  if (*at >= text.size() || text[*at] != marker_open) return false;
  size_t digits = *at + 1;
  long number = 0;
  if (!read_number(text, &digits, &number) || digits >= text.size() ||
      text[digits] != marker_close)
    return false;
  *index = static_cast<size_t>(number);
  *at = digits + 1;
  return true;
}

// "...: T: line N: message" and "...: T:N: message".
bool file_first_form(const std::string& text, size_t* file, long* number, std::string* message) {
  const std::string lead = std::string(": ") + marker_open;
  for (size_t from = text.find(lead); from != std::string::npos; from = text.find(lead, from + 1)) {
    size_t at = from + 2;
    if (!read_marker(text, &at, file) || !starts_with(text, at, ":")) continue;
    ++at;
    if (starts_with(text, at, " line ")) at += 6;
    if (read_number(text, &at, number) && starts_with(text, at, ": ")) {
      *message = text.substr(at + 2);
      return true;
    }
  }
  return false;
}

// "P: message at source line N[ in function F] source file T", and
// " source line number N source file T" below a message.
bool file_last_form(const std::string& text, const std::string& engine, size_t* file,
                    long* number, std::string* message) {
  const std::string tail = " source file ";
  size_t where_file = text.rfind(tail + marker_open);
  if (where_file == std::string::npos) return false;
  size_t at = where_file + tail.size();
  if (!read_marker(text, &at, file) || at != text.size()) return false;
  std::string head = text.substr(0, where_file);
  if (starts_with(head, 0, " source line number ")) {
    at = 20;
    message->clear();
    return read_number(head, &at, number, true) && at == head.size();
  }
  size_t where = head.rfind(" at source line ");
  if (where == std::string::npos) return false;
  at = where + 16;
  if (!read_number(head, &at, number, true)) return false;
  std::string function;
  if (at < head.size()) {
    if (!starts_with(head, at, " in function ")) return false;
    function = head.substr(at);
  }
  std::string prefix = engine + ": ";
  size_t start = starts_with(head, 0, prefix) ? prefix.size() : 0;
  *message = head.substr(start, where - start) + function;
  return true;
}

// "P: N: message", which names no file (mawk's "unexpected character").
bool nameless_form(const std::string& text, const std::string& engine, long* number,
                   std::string* message) {
  size_t slash = engine.rfind('/');
  for (const std::string& name : {engine, engine.substr(slash == std::string::npos ? 0 : slash + 1)}) {
    if (name.empty() || !starts_with(text, 0, name + ": ")) continue;
    size_t at = name.size() + 2;
    if (read_number(text, &at, number) && starts_with(text, at, ": ")) {
      *message = text.substr(at + 2);
      return true;
    }
  }
  return false;
}

// The expanded program's line for line number of a file, a number past
// either end standing for the file's last line, where the engines place
// errors found at its end, and one below zero (a count that lost more
// lines than it had) for its first.
long program_line(const CheckFile& file, long number) {
  if (number < 0) number = 1;
  if (number < 1 || number > file.lines) number = file.lines;
  return file.first + number - 1;
}

// Drains a descriptor into text; false at end of file or on an error.
bool drain(int fd, std::string* text) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  text->append(buffer, static_cast<size_t>(got));
  return true;
}

// What one run of the check gave.
struct CheckRun {
  bool parsed = false;  // the stopper's marker came
  bool failed = false;  // the engine exited with a status other than 0, by itself
  std::string errors;   // its standard error
};

// Runs the engine on the program files. With stopped, the first of them is
// the stopper, which is given the engine's number on its input; without,
// the input is empty. False when the check could not be made.
bool run_check(const std::vector<const TempFile*>& program_files, bool stopped, CheckRun* run) {
  int in[2], out[2], err[2];
  if (descriptor_pipe_above_standard(in) != 0) return false;
  if (descriptor_pipe_above_standard(out) != 0) {
    close(in[0]), close(in[1]);
    return false;
  }
  if (descriptor_pipe_above_standard(err) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return false;
  }
  SpawnActions actions;
  spawn_actions_dup2(&actions, in[0], 0);
  spawn_actions_dup2(&actions, out[1], 1);
  spawn_actions_dup2(&actions, err[1], 2);
  std::vector<char*> argv = {const_cast<char*>("dorv")};
  for (const TempFile* file : program_files) {
    interpreter_pass_file(&actions, file);
    argv.push_back(const_cast<char*>("-f"));
    argv.push_back(file->name);
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawn_error = interpreter_start(argv.data(), &actions, &child);
  if (spawn_error == 0 && stopped) {
    // dorv.exe replaces itself with the engine, so the child is the engine.
    // Written while wendle still holds the reading end: an engine that has
    // ended already cannot make the write raise SIGPIPE.
    std::string number = std::to_string(child) + "\n";
    (void)!write(in[1], number.data(), number.size());
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Without the stopper nothing waits on the input: it ends at once.
  if (spawn_error != 0 || !stopped) close(in[1]);
  if (spawn_error != 0) {
    close(out[0]), close(err[0]);
    return false;
  }

  // Until the marker comes, or the engine has ended and closed both.
  std::string output;
  run->parsed = false;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && !run->parsed) {
    struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && fds[0].revents) out_open = drain(out[0], &output);
    if (err_open && fds[1].revents) err_open = drain(err[0], &run->errors);
    run->parsed = stopped && output.find(parsed_marker) != std::string::npos;
  }
  // Stopped at once: the stopper must never get past its wait.
  if (run->parsed) kill(child, SIGKILL);
  if (stopped) close(in[1]);
  close(out[0]);
  close(err[0]);

  int status = interpreter_wait(child);
  run->failed = status != 0 && interpreter_last_signal() == 0;
  // An engine that ends with 126 or 127 before the marker never read the
  // program: a shell or the dynamic loader could not start it, and its
  // words place nothing. No engine gives those statuses for a program it
  // has read.
  if (!run->parsed && run->failed && (status == 126 || status == 127)) return false;
  return true;
}

// The check's own files, made as the hand-off makes its files (without a
// name where the system allows it) and removed when the check is over.
struct CheckFiles {
  std::vector<TempFile*> files;
  ~CheckFiles() {
    for (TempFile* file : files) {
      temp_discard(file);
      delete file;
    }
  }
  TempFile* add(const std::string& text, const char* label) {
    TempFile* file = new TempFile{};
    files.push_back(file);
    temp_create(file, label);
    temp_write(file, text.data(), text.size());
    temp_finish(file);
    return file;
  }
};

// A run of lines that the map records, as a piece of the program: its
// lines first .. end-1, its bytes from .. to-1, and whether it holds more
// than comments and blank lines.
struct MapPiece {
  long first, end;
  size_t from, to;
  bool code;
};

// The program's pieces, in order; empty runs give none. False when the map
// does not fit the program.
bool map_pieces(const std::string& program, const LineMap& map, std::vector<MapPiece>* pieces) {
  std::vector<size_t> line_starts = {0};
  for (size_t at = program.find('\n'); at != std::string::npos; at = program.find('\n', at + 1))
    if (at + 1 < program.size()) line_starts.push_back(at + 1);
  long total = program.empty() ? 0 : static_cast<long>(line_starts.size());
  for (size_t i = 0; i < map.runs.size(); ++i) {
    long first = map.runs[i].start;
    long end = i + 1 < map.runs.size() ? map.runs[i + 1].start : total + 1;
    if (first < 1 || end > total + 1) return false;
    if (end <= first) continue;
    size_t from = line_starts[static_cast<size_t>(first - 1)];
    size_t to = end > total ? program.size() : line_starts[static_cast<size_t>(end - 1)];
    pieces->push_back({first, end, from, to,
                       parse_check_holds_code(program.substr(from, to - from))});
  }
  return !pieces->empty() && pieces->front().first == 1 && pieces->back().end == total + 1;
}

// Each piece as a program file of its own: every engine counts lines
// again from the start of each program file, so a line it miscounts (a
// backslash-newline in a string, say) moves no place in a file after it.
// False when there are too many pieces for the files a process may hold
// open; the program then stays in one piece.
const size_t most_split_files = 400;

bool split_files(const std::string& program, const std::vector<MapPiece>& pieces,
                 CheckFiles* made, std::vector<const TempFile*>* pieces_made,
                 std::vector<CheckFile>* files) {
  size_t most = most_split_files;
  struct rlimit open_files;
  if (getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY)
    most = std::min<size_t>(most, open_files.rlim_cur > 64 ? (open_files.rlim_cur - 32) / 2 : 0);
  if (pieces.size() < 2 || pieces.size() > most) return false;
  for (const MapPiece& piece : pieces) {
    const TempFile* file =
        made->add(program.substr(piece.from, piece.to - piece.from), "wendle-check");
    pieces_made->push_back(file);
    files->push_back({file->name, piece.first, piece.end - piece.first});
  }
  return true;
}

// The split check gives the same messages as the joined one, in the same
// order.
bool same_messages(const std::vector<CheckMessage>& split,
                   const std::vector<CheckMessage>& joined) {
  if (split.size() != joined.size()) return false;
  for (size_t i = 0; i < split.size(); ++i)
    if (split[i].text != joined[i].text) return false;
  return true;
}

bool placed(const CheckMessage& message) { return message.line >= 1; }

// A message placed in a piece of comments and blank lines alone, which
// holds no token to find an error at, goes to the last line of the nearest
// piece before it that holds code: where the engine would have placed it
// without that piece.
void place_past_comments(const std::vector<MapPiece>& pieces, std::vector<CheckMessage>* messages) {
  for (CheckMessage& message : *messages) {
    const MapPiece* holder = nullptr;
    const MapPiece* code_before = nullptr;
    for (const MapPiece& piece : pieces) {
      if (piece.first > message.line) break;
      if (message.line < piece.end) holder = &piece;
      else if (piece.code) code_before = &piece;
    }
    if (placed(message) && holder && !holder->code && code_before)
      message.line = code_before->end - 1;
  }
}

// Each piece of the split check alone, the stopper first, run when first
// asked for: the messages placed in it, none when it parses. Only so many
// are run; a piece past them counts as one that parses.
struct PieceChecks {
  const std::vector<const TempFile*>* pieces;
  const std::vector<CheckFile>* files;
  const TempFile* stopper;
  const std::vector<MapPiece>* shape;  // the pieces' lines and whether each holds code
  std::string engine;
  std::vector<std::vector<CheckMessage>> messages;
  std::vector<bool> run;
  size_t runs_left;
};

const size_t most_piece_checks = 8;

const std::vector<CheckMessage>& piece_alone(PieceChecks* checks, size_t index) {
  if (!checks->run[index] && checks->runs_left > 0) {
    checks->run[index] = true;
    --checks->runs_left;
    CheckRun run;
    if (run_check({checks->stopper, (*checks->pieces)[index]}, true, &run) && !run.parsed)
      for (const CheckMessage& message :
           parse_check_messages(run.errors, {(*checks->files)[index]}, checks->engine))
        if (placed(message)) checks->messages[index].push_back(message);
  }
  return checks->messages[index];
}

// An error at the end of a piece may be given at the first line of the
// next piece (mawk reads on into the next file before it reports it) or
// past the end of its own (busybox parses each file by itself). A piece of
// comments and blank lines alone holds no token, so it never takes an
// error and never hides one: a message placed in it belongs further back,
// and the pieces before and after a boundary are the nearest that hold
// code, past any such piece on either side. The error stays in the piece
// before that boundary when that piece alone does not parse, no message
// before it is placed past that piece (the engine reports in the order it
// reads), and the program in one piece places it
// - before the boundary, and the piece after alone gives no message of its
//   text at its first line (one that does begins with that error itself),
//   unless the piece before alone gives it at that very line;
// - or at one of the first two lines after it, and the piece before alone
//   ends open (a message past its end: a brace or a parenthesis left
//   open) while the piece after alone begins clean (no message at its
//   first line): mawk's "missing }" found at the next file's first rule,
//   busybox's end of a file. Further on lies an error found past a brace
//   that a directive splits, which busybox rejects in the piece alone
//   that opens it.
// It takes the line that the piece before gives it alone, or gives its
// last message. A message past the end of its piece that is not settled so
// stays marked, and the split is not used.
void settle_boundaries(std::vector<CheckMessage>* split, const std::vector<CheckMessage>& joined,
                       PieceChecks* checks) {
  const std::vector<CheckFile>& files = *checks->files;
  auto code = [&](size_t piece) { return (*checks->shape)[piece].code; };
  long latest = 0;  // the furthest place of the messages before
  for (size_t i = 0; i < split->size() && i < joined.size(); ++i) {
    if (i > 0) latest = std::max(latest, (*split)[i - 1].line);
    CheckMessage& message = (*split)[i];
    size_t after;
    if (message.file >= 0 && !code(static_cast<size_t>(message.file)))
      after = static_cast<size_t>(message.file);
    else if (message.file >= 1 && message.number == 1)
      after = static_cast<size_t>(message.file);
    else if (message.past_the_end)
      after = static_cast<size_t>(message.file) + 1;
    else
      continue;
    size_t before_index = after;
    while (before_index > 0 && !code(before_index - 1)) --before_index;
    while (after < files.size() && !code(after)) ++after;
    if (before_index == 0) continue;
    --before_index;
    const CheckFile& piece = files[before_index];
    const long boundary =
        after < files.size() ? files[after].first : files.back().first + files.back().lines;
    if (latest >= piece.first + piece.lines || !placed(joined[i]) || joined[i].line > boundary + 1)
      continue;
    const std::vector<CheckMessage>& before = piece_alone(checks, before_index);
    if (before.empty()) continue;
    bool begins_clean = true, begins_so = false;
    if (after < files.size()) {
      for (const CheckMessage& other : piece_alone(checks, after)) {
        if (other.number > 1) continue;
        begins_clean = false;
        begins_so = begins_so || other.text == message.text;
      }
    }
    if (joined[i].line < boundary) {
      bool confirmed = std::any_of(before.begin(), before.end(), [&](const CheckMessage& other) {
        return other.line == joined[i].line && other.text == message.text;
      });
      if (begins_so && !confirmed) continue;
    } else {
      bool ends_open = std::any_of(before.begin(), before.end(), [&](const CheckMessage& other) {
        return other.number > piece.lines;
      });
      if (!ends_open || !begins_clean) continue;
    }
    const CheckMessage* place = &before.back();
    for (const CheckMessage& other : before)
      if (other.text == message.text) place = &other;
    message.line = place->line;
    message.number = place->number;
    message.file = static_cast<long>(before_index);
    message.past_the_end = false;
  }
}

}  // namespace

std::vector<CheckMessage> parse_check_messages(const std::string& errors,
                                               const std::vector<CheckFile>& files,
                                               const std::string& engine_name) {
  std::vector<CheckMessage> messages;
  std::string text = mark_names(errors, files);
  std::string previous;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t file = 0;
    long number = 0;
    std::string message;
    if (file_first_form(line, &file, &number, &message) ||
        file_last_form(line, engine_name, &file, &number, &message)) {
      if (file >= files.size()) continue;
      // A line that gives only the place belongs to the message above it.
      if (message.empty()) message = previous;
      previous = message;
      const CheckFile& place = files[file];
      bool past = number > place.lines && file + 1 < files.size();
      messages.push_back({unmark(message, files), program_line(place, number), true, past,
                          static_cast<long>(file), number});
      continue;
    }
    if (nameless_form(line, engine_name, &number, &message)) {
      // Without a file the number is a line of the file being read, which
      // the check can tell only when the program is one file.
      long line_number = files.size() == 1 ? program_line(files[0], number) : 0;
      previous = message;
      messages.push_back({unmark(message, files), line_number, false, false, -1, number});
      continue;
    }
    // Context lines begin with a blank or a tab; any other line may be the
    // message that a place on the next line belongs to.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      std::string prefix = engine_name + ": ";
      previous = starts_with(line, 0, prefix) ? line.substr(prefix.size()) : line;
    }
  }
  return messages;
}

bool parse_check_holds_code(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    if (text[at] != '\n' && text[at] != '#') return true;
    at = text.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return false;
}

std::string parse_check_placed(const LineMap& map, const CheckMessage& message) {
  std::string file;
  long line;
  if (message.line < 1 || !line_map_find(map, message.line, &file, &line)) return "";
  return file + ":" + std::to_string(line) + ": " + message.text;
}

void parse_check_report(const TempFile* expanded) {
  LineMap map;
  if (!line_map_load(expanded->name, &map)) return;
  // The engine's program name, as dorv.exe starts it.
  const char* configured = getenv("DORV_ENGINE");
  std::string engine = configured && *configured ? configured : "awk";

  // First whether the program as the final run had it parses, the stopper
  // first so that none of it runs.
  CheckFiles made;
  const TempFile* stopper = made.add(parse_stopper_text, "wendle-stopper");
  CheckRun probe;
  if (!run_check({stopper, expanded}, true, &probe)) return;
  if (probe.parsed) {
    memo_program_parses();
    return;
  }
  const std::vector<CheckFile> whole = {{expanded->name, 1, map.total_lines}};
  std::vector<CheckMessage> joined = parse_check_messages(probe.errors, whole, engine);
  std::vector<CheckMessage> shown = joined;
  // The program's pieces, where it has several.
  std::string program;
  std::vector<MapPiece> shape;
  if (map.runs.size() > 1 && file_read_all(expanded->name, &program) &&
      !map_pieces(program, map, &shape))
    shape.clear();

  // It does not, and the engine ended by itself on a message at a line of
  // it. Then the program without the stopper cannot parse either (the
  // stopper is a whole rule, with no name of its own), runs nothing, and
  // gives the messages of the final run: with the stopper first they may
  // differ, as original-awk's way on from an error depends on how much it
  // has read before it. Split at its runs of lines too, where it has
  // several and the engine placed a message in a file: the split program
  // parses only where the joined one does.
  if (probe.failed && std::any_of(joined.begin(), joined.end(), placed)) {
    CheckRun own;
    if (run_check({expanded}, false, &own))
      joined = parse_check_messages(own.errors, whole, engine);
    shown = joined;
    bool any_named = false;
    for (const CheckMessage& message : joined) any_named = any_named || message.named;
    std::vector<const TempFile*> pieces;
    std::vector<CheckFile> files;
    CheckRun split_run;
    if (any_named && !shape.empty() && split_files(program, shape, &made, &pieces, &files) &&
        run_check(pieces, false, &split_run)) {
      std::vector<CheckMessage> split = parse_check_messages(split_run.errors, files, engine);
      if (same_messages(split, joined)) {
        PieceChecks checks = {&pieces, &files, stopper, &shape, engine,
                              std::vector<std::vector<CheckMessage>>(pieces.size()),
                              std::vector<bool>(pieces.size()), most_piece_checks};
        settle_boundaries(&split, joined, &checks);
        bool settled = std::none_of(split.begin(), split.end(), [](const CheckMessage& message) {
          return message.past_the_end;
        });
        if (settled) {
          // A message without a file keeps the place the joined program gave.
          for (size_t i = 0; i < split.size(); ++i)
            if (!split[i].named) split[i].line = joined[i].line;
          shown = split;
        }
      }
    }
  }

  place_past_comments(shape, &shown);
  std::string report;
  for (const CheckMessage& message : shown) {
    std::string line = parse_check_placed(map, message);
    if (!line.empty()) report += line + "\n";
  }
  fputs(report.c_str(), stderr);
  fflush(stderr);
}
