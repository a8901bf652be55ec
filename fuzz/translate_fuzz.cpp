// libFuzzer target for the command-line translation.
//
// The input, split at its NUL bytes, is the argument vector after "wendle".
// translate_command_line runs on it with the program-text file written to
// memory, and its results are compared with a model of the translation
// table written separately here: the same program text, the same argument
// list, the same ending (a program found, "no program!", the version or the
// help run, the refusal of --expand). Besides the exact comparison, two rules are checked on their
// own: the seed of the list is kept, and whatever follows "--" is a suffix
// of the command line, unchanged and not empty.
//
// This target links its own fatal_error and interpreter_run, which throw
// instead of ending the process or starting the interpreter, so the paths
// that end wendle are tried too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/wendle.h"
#include "handoff/handoff.h"

namespace {

struct FatalStop {
  std::string message;
};

struct InterpreterStop {
  std::vector<std::string> argv;
};

}  // namespace

namespace {

[[noreturn]] void fatal_stop(int error_number, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0');
  vsnprintf(message.data(), message.size(), format, args);
  message.pop_back();
  if (error_number != 0) message += std::string(": ") + strerror(error_number);
  throw FatalStop{message};
}

}  // namespace

void fatal_error(int error_number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fatal_stop(error_number, format, args);
}

void fatal_error_status(int, int error_number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fatal_stop(error_number, format, args);
}

int interpreter_run(char* const argv[]) {
  InterpreterStop stop;
  for (int i = 0; argv[i]; ++i) stop.argv.push_back(argv[i]);
  throw stop;
}

namespace {

using Words = std::vector<std::string>;

enum class Ending { program, no_program, version, help, bad_name, expand_refused };

struct Outcome {
  Ending ending = Ending::program;
  std::string text;  // the program-text file
  Words list;        // the argument list after the seed
  bool expand = false;   // --expand was given
  std::string refused;   // the word --expand refuses (and, as translated, the line after it)
};

const Words seed = {"dorv", "-f", "/expanded"};

const char expand_refusal[] = "Not used by --expand: ";

bool begins(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct BadName {};

std::string include_line(const std::string& name) {
  // Blanks, a ";" at the end and a "#" at the start are kept by quotes; a
  // carriage return at the end would pass for a CRLF line end.
  bool quoted = name.find_first_of(" \t") != std::string::npos ||
                (!name.empty() && (name.back() == ';' || name[0] == '#'));
  if (!name.empty() && name.back() == '\r') throw BadName{};
  // Names the line could not bring back: refused.
  if (name.find('\n') != std::string::npos) throw BadName{};
  if (quoted && name.find('"') != std::string::npos) throw BadName{};
  if (!quoted && !name.empty() && name[0] == '"' && name.find('"', 1) != std::string::npos)
    throw BadName{};
  return quoted ? "@include \"" + name + "\"\n" : "@include " + name + "\n";
}

bool blank(const std::string& text) {
  for (unsigned char c : text)
    if (!isspace(c)) return false;
  return true;
}

// The translation table, row by row.
Outcome model_rows(const Words& words) {
  Outcome out;
  bool has_program = false;
  size_t at = 0;
  auto value_after = [&](std::optional<std::string>* value) {
    if (at + 1 < words.size()) *value = words[++at];
  };
  // The first word a run alone would use, as written.
  auto unused = [&](const std::string& word) {
    if (out.refused.empty()) out.refused = word.empty() ? "''" : word;
  };
  for (; at < words.size(); ++at) {
    std::string word = words[at];
    if (word.size() < 2 || word[0] != '-') break;  // operand, or a lone "-"
    // One word "-W exec" (or "-W exec=NAME"), blanks after -W, as a "#!"
    // line gives it.
    if (word.size() > 2 && begins(word, "-W") && (word[2] == ' ' || word[2] == '\t')) {
      size_t name = word.find_first_not_of(" \t", 2);
      std::string rest = name == std::string::npos ? "" : word.substr(name);
      if (rest == "exec" || begins(rest, "exec=")) word = "-W" + rest;
    }
    std::string written = word;
    if (word == "--") {
      ++at;
      break;
    }
    if (word == "-W") {
      if (at + 1 == words.size()) {
        out.list.push_back("-W");
        unused("-W");
        ++at;
        break;
      }
      if (words[at + 1].empty()) {
        // An empty word stays an item of its own after the option.
        out.list.insert(out.list.end(), {"-W", ""});
        unused("-W");
        ++at;
        continue;
      }
      written = "-W " + words[at + 1];
      word += words[++at];
    }
    char letter = word[1];
    std::string rest = word.substr(2);
    if (letter == 'v' || letter == 'F') {
      unused(word.substr(0, 2));
      std::optional<std::string> value;
      if (rest.empty()) value_after(&value);
      if (value && value->empty())
        out.list.insert(out.list.end(), {word, ""});
      else
        out.list.push_back(word + value.value_or(""));
      continue;
    }
    if (letter == 'f') {
      std::optional<std::string> value;
      if (rest.empty()) value_after(&value);
      out.text += include_line(rest.empty() ? value.value_or("") : rest);
      has_program = true;
      continue;
    }
    if (letter != '-' && letter != 'W') break;  // an option letter not handled
    std::optional<std::string> value;
    if (begins(rest, "file=")) {
      out.text += include_line(rest.substr(5));
      has_program = true;
    } else if (rest == "file") {
      value_after(&value);
      out.text += include_line(value.value_or(""));
      has_program = true;
    } else if (begins(rest, "source=")) {
      out.text += rest.substr(7) + "\n";
      has_program = true;
    } else if (rest == "source") {
      value_after(&value);
      if (value) {
        out.text += *value + "\n";
        has_program = true;
      }
    } else if (rest == "exec" || begins(rest, "exec=")) {
      // The program file of a script: the options end after it.
      if (rest == "exec") value_after(&value);
      out.text += include_line(rest == "exec" ? value.value_or("") : rest.substr(5));
      has_program = true;
      ++at;
      break;
    } else if (rest == "version") {
      out.ending = Ending::version;
      return out;
    } else if (rest == "help") {
      out.ending = Ending::help;
      return out;
    } else if (rest == "expand") {
      out.expand = true;
    } else {
      out.list.push_back(word);
      unused(written);
    }
  }
  if (!has_program) {
    if (at == words.size() || blank(words[at])) {
      out.ending = Ending::no_program;
      return out;
    }
    out.text += words[at++] + "\n";
  }
  if (out.expand && at < words.size()) unused(words[at]);
  if (out.expand && !out.refused.empty()) {
    out.ending = Ending::expand_refused;
    return out;
  }
  if (at < words.size()) {
    out.list.push_back("--");
    out.list.insert(out.list.end(), words.begin() + static_cast<long>(at), words.end());
  }
  return out;
}

Outcome model(const Words& words) {
  try {
    return model_rows(words);
  } catch (const BadName&) {
    Outcome out;
    out.ending = Ending::bad_name;
    return out;
  }
}

[[noreturn]] void finding(const char* what, const Words& words) {
  fprintf(stderr, "translate_fuzz: %s; words:", what);
  for (const std::string& word : words) fprintf(stderr, " [%s]", word.c_str());
  fprintf(stderr, "\n");
  abort();
}

void list_free(ArgList* list) {
  for (int i = 0; i < list->count; ++i) free(list->items[i]);
  free(list->items);
}

// Runs the real translation; the version banner goes to /dev/null.
Outcome translate(const Words& words, bool quiet) {
  Words argv_text = {"wendle"};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);

  char* buffer = nullptr;
  size_t length = 0;
  TempFile file = {};
  file.stream = open_memstream(&buffer, &length);
  file.name = strdup_or_die("/program-text");
  ArgList list;
  arglist_init(&list);
  for (const std::string& item : seed) arglist_push(&list, item.c_str());

  int saved_stderr = -1;
  if (quiet) {
    fflush(stderr);
    saved_stderr = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
  }
  Outcome out;
  expand_only = false;
  try {
    translate_command_line(&list, &file, static_cast<int>(argv.size() - 1), argv.data());
    if (file.stream) finding("program-text file left open", words);
  } catch (const FatalStop& stop) {
    if (stop.message.rfind("no program!\n", 0) == 0)
      out.ending = Ending::no_program;
    else if (stop.message.rfind("Unsupported program file name ", 0) == 0)
      out.ending = Ending::bad_name;
    else if (stop.message.rfind(expand_refusal, 0) == 0) {
      out.ending = Ending::expand_refused;
      out.refused = stop.message.substr(strlen(expand_refusal));  // the word, and the line after it
    }
    else
      finding(("unexpected fatal error: " + stop.message).c_str(), words);
  } catch (const InterpreterStop& stop) {
    if (stop.argv == Words{"dorv", "--version"})
      out.ending = Ending::version;
    else if (stop.argv == Words{"wendle", "--help"})
      out.ending = Ending::help;
    else
      finding("interpreter started with an unexpected vector", words);
  }
  out.expand = expand_only;
  if (quiet) {
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
  }
  if (file.stream) fclose(file.stream);
  out.text.assign(buffer, length);
  free(buffer);
  free(file.name);

  if (list.count < static_cast<int>(seed.size())) finding("seed lost", words);
  for (size_t i = 0; i < seed.size(); ++i)
    if (seed[i] != list.items[i]) finding("seed changed", words);
  for (int i = static_cast<int>(seed.size()); i < list.count; ++i) out.list.push_back(list.items[i]);
  list_free(&list);
  return out;
}

// What follows the first "--" item is the tail of the command line.
void check_operands(const Outcome& out, const Words& words) {
  for (size_t i = 0; i < out.list.size(); ++i) {
    if (out.list[i] != "--") continue;
    size_t count = out.list.size() - i - 1;
    if (count == 0) finding("\"--\" with no operand after it", words);
    if (count > words.size()) finding("more operands than words", words);
    if (!std::equal(out.list.begin() + static_cast<long>(i) + 1, out.list.end(),
                    words.end() - static_cast<long>(count)))
      finding("operands are not the command line's tail", words);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Words words;
  size_t start = 0;
  for (size_t i = 0; i <= input.size() && words.size() < 256; ++i) {
    if (i == input.size() || input[i] == '\0') {
      words.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (input.empty()) words.clear();  // no arguments at all

  Outcome expected = model(words);
  Outcome got = translate(words, expected.ending == Ending::version);
  if (got.ending != expected.ending) finding("ending differs from the table", words);
  if (got.ending == Ending::expand_refused && got.refused.rfind(expected.refused + "\n", 0) != 0)
    finding("--expand refuses another word than the table", words);
  if (got.ending == Ending::program) {
    if (got.text != expected.text) finding("program text differs from the table", words);
    if (got.list != expected.list) finding("argument list differs from the table", words);
    if (got.expand != expected.expand) finding("--expand differs from the table", words);
    check_operands(got, words);
  }
  return 0;
}
