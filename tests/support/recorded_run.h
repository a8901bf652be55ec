// wendle run against the recording stand-in interpreter, with its temporary
// files in a directory of their own so that leftovers show.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "launch/response_file.h"
#include "tests/support/process.h"

struct RecordedRun {
  ScratchDir dir;
  std::string tmp = dir / "tmp";  // TMPDIR
  std::string rec = dir / "rec";  // RECORD_DIR

  RecordedRun() {
    if (mkdir(tmp.c_str(), 0700) != 0 || mkdir(rec.c_str(), 0700) != 0)
      throw std::runtime_error("cannot make the run's directories");
  }

  // The hand-off of its runs: by default the named-file one, the engine's
  // expansion run and then the final run one after the other, so that each
  // stage shows in its own call. A test of the default hand-off sets
  // one_run_handoff(), or "WENDLE_HANDOFF" for none at all (the one run
  // included); a setting in env overrides it, but by_name() answers for
  // this one.
  std::string handoff = two_run_handoff();
  bool by_name() const { return handoff_by_name(handoff); }

  // The environment of a run: the recorder as the interpreter, nothing left
  // over from the caller's own recorder settings, the hand-off, then env on
  // top.
  ProcessOptions options(const std::vector<std::string>& env = {}) const {
    ProcessOptions result;
    result.env = {"DORV_PATH=" + recorder_exe(), "RECORD_DIR=" + rec, "TMPDIR=" + tmp,
                  handoff, "RECORD_STATUS", "RECORD_SIGNAL", "RECORD_SLEEP", "RECORD_STDOUT_1",
                  "RECORD_STDOUT_2", "RECORD_STDOUT_3", "RECORD_END_LINES"};
    result.env.insert(result.env.end(), env.begin(), env.end());
    return result;
  }

  ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), wendle_exe());
    return process_run(args, options(env));
  }

  StartedProcess start(std::vector<std::string> args,
                       const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), wendle_exe());
    return process_start(args, options(env));
  }

  std::vector<RecordedCall> calls() const { return recorder_calls(rec); }

  // How "Writing" messages name a temporary file: by its path in TMPDIR,
  // or, unnamed, as "temporary file".
  std::string written_name_prefix() const {
    return by_name() ? tmp + "/wendle" : "temporary file";
  }

  // True when err is the one line "<wendle>: Writing <temporary file>:
  // <reason>", the file named as written_name_prefix says.
  bool is_write_failure(const std::string& err, const std::string& reason) const {
    std::string prefix = wendle_exe() + ": Writing " + written_name_prefix();
    std::string suffix = ": " + reason + "\n";
    size_t name_rest = by_name() ? 6 : 0;  // the six characters mkstemp chose
    return err.size() == prefix.size() + name_rest + suffix.size() && err.starts_with(prefix) &&
           err.ends_with(suffix);
  }

  // What was left in TMPDIR.
  std::vector<std::string> leftovers() const { return dir_list(tmp); }

  // Call n's directory (from 1) and the pid its ready file holds, once ready.
  std::string call_dir(int n) const { return rec + "/" + std::to_string(n); }
  int wait_ready(int n) const {
    std::string ready = call_dir(n) + "/ready";
    if (!wait_for_file(ready)) return -1;
    return std::stoi(file_read(ready));
  }
};

// The items of a response file's text; a malformed text gives one item
// naming the fault, so that a comparison shows it.
inline std::vector<std::string> response_items(const std::string& text) {
  std::vector<std::string> items;
  std::string error;
  if (!response_parse(text, &items, &error)) return {"malformed: " + error};
  return items;
}

inline bool starts_with_text(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
