#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/wendle.h"
#include "handoff/handoff.h"

namespace {

// Checked at every write: once the stream has failed, the reason is gone.
void write_text(TempFile* file, const std::string& text) {
  temp_write(file, text.data(), text.size());
}

// A name holding a blank or tab is quoted so that it reaches the include
// expansion whole; the expansion reads the name up to the closing quote.
// So is one that ends in ";" or begins with "#", which a bare name would
// lose as a statement's end or a comment. A name the line cannot bring
// back exactly is refused rather than letting another file run: a newline
// ends the line, a carriage return at its end is taken for a CRLF line
// end, and a double quote inside a quoted name, or after one that begins a
// bare name, ends the name early.
void write_include(TempFile* file, const std::string& name) {
  bool quoted = name.find_first_of(" \t") != std::string::npos ||
                (!name.empty() && (name.back() == ';' || name[0] == '#'));
  size_t quote_from = quoted ? 0 : (name.empty() || name[0] != '"') ? std::string::npos : 1;
  if (name.find('\n') != std::string::npos || (!name.empty() && name.back() == '\r') ||
      (quote_from != std::string::npos && name.find('"', quote_from) != std::string::npos))
    fatal_error(0, "Unsupported program file name %s", name.c_str());
  if (quoted)
    write_text(file, "@include \"" + name + "\"\n");
  else
    write_text(file, "@include " + name + "\n");
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// Answers --version and --help with the interpreter's status, so an answer
// that could not be given (no engine, a full disk) is no success.
[[noreturn]] void answer_directly(const char* slot_name, const char* request) {
  char* run_argv[] = {const_cast<char*>(slot_name), const_cast<char*>(request), nullptr};
  int status = interpreter_run(run_argv);
  if (status < 0) fatal_error(errno, "Cannot exec dorv");
  exit(status);
}

}  // namespace

bool is_blank_text(const char* text) {
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  return *text == '\0';
}

void translate_command_line(ArgList* list, TempFile* program_file, int argc,
                            char** argv) {
  TempFile* out = program_file;
  bool has_program = false;
  int index = 1;

  // Consumes the argument after the current one, as an option's value.
  auto next_argument = [&](std::string* value) {
    if (index + 1 >= argc) return false;
    *value = argv[++index];
    return true;
  };

  // The first word that --expand would leave unused, as written.
  std::string unused;
  auto note_unused = [&](const std::string& text) {
    if (unused.empty()) unused = text.empty() ? "''" : text;
  };

  while (index < argc) {
    std::string word = argv[index];
    std::string written = word;
    if (word.empty() || word[0] != '-') break;
    if (word == "--") {
      ++index;
      break;
    }
    // A "#!" line hands over all it holds after the interpreter as one
    // word: "-W exec" there is the exec option, blanks and all.
    if (word.size() > 2 && word.compare(0, 2, "-W") == 0 && (word[2] == ' ' || word[2] == '\t')) {
      size_t start = word.find_first_not_of(" \t", 2);
      std::string o = start == std::string::npos ? "" : word.substr(start);
      if (o == "exec" || starts_with(o, "exec=")) word = "-W" + o;
    }
    if (word == "-W") {
      std::string value;
      if (!next_argument(&value)) {
        arglist_push(list, "-W");
        note_unused("-W");
        ++index;
        break;
      }
      // An empty word cannot be joined on; it goes as an item of its own,
      // as the engine would have been given it.
      if (value.empty()) {
        arglist_push(list, "-W");
        arglist_push(list, "");
        note_unused("-W");
        ++index;
        continue;
      }
      word = "-W" + value;
      written = "-W " + value;
    }
    std::string r = word.substr(1);
    if (starts_with(r, "v") || starts_with(r, "F")) {
      arglist_push(list, word.c_str());
      note_unused(word.substr(0, 2));
      std::string value;
      if (r.size() == 1 && next_argument(&value)) {
        // Joined, an empty value would vanish and the option would take
        // the next item as its value.
        if (value.empty())
          arglist_push(list, "");
        else
          arglist_append_to_last(list, value.c_str());
      }
    } else if (starts_with(r, "f")) {
      std::string name = r.substr(1);
      if (name.empty()) next_argument(&name);
      write_include(out, name);
      has_program = true;
    } else if (starts_with(r, "-") || starts_with(r, "W")) {
      std::string o = r.substr(1);
      std::string value;
      if (starts_with(o, "file=")) {
        write_include(out, o.substr(5));
        has_program = true;
      } else if (o == "file") {
        next_argument(&value);
        write_include(out, value);
        has_program = true;
      } else if (starts_with(o, "source=")) {
        // Written as it stands, never joined to its newline in a copy.
        temp_write(out, o.data() + 7, o.size() - 7);
        write_text(out, "\n");
        has_program = true;
      } else if (o == "source") {
        if (next_argument(&value)) {
          write_text(out, value);
          write_text(out, "\n");
          has_program = true;
        }
      } else if (o == "exec" || starts_with(o, "exec=")) {
        // A script's first line "#!/usr/bin/wendle -Wexec" puts the script
        // here, then the words it was called with: those are the script's
        // own, so the options end with its name, as the engine's -W exec
        // ends them.
        if (o == "exec")
          next_argument(&value);
        else
          value = o.substr(5);
        write_include(out, value);
        has_program = true;
        ++index;
        break;
      } else if (o == "version") {
        fprintf(stderr, "wendle: C version %s\n", version_text);
        fflush(stderr);
        answer_directly("dorv", "--version");
      } else if (o == "help") {
        answer_directly("wendle", "--help");
      } else if (o == "expand") {
        expand_only = true;
      } else {
        arglist_push(list, word.c_str());
        note_unused(written);
      }
    } else {
      break;  // another option letter, or a lone "-": not consumed
    }
    ++index;
  }

  if (!has_program) {
    // As the engines do, the message shows how wendle is called.
    if (index >= argc || is_blank_text(argv[index]))
      fatal_error(0, "no program!\nusage: %s [-F fs] [-v var=value] [-f progfile | 'program text'] "
                  "[file ...]; %s --help tells more", program_name, program_name);
    write_text(out, std::string(argv[index]) + "\n");
    ++index;
  }
  // Nothing but the program is printed: a word that only a run would use
  // is refused rather than dropped unseen.
  if (expand_only && index < argc) note_unused(argv[index]);
  if (expand_only && !unused.empty())
    fatal_error_status(2, 0, "Not used by --expand: %s\n%s: --expand prints the program only, "
                       "from -f, --source, -W exec and the program text", unused.c_str(), program_name);
  temp_finish(program_file);
  if (index < argc) {
    arglist_push(list, "--");
    for (; index < argc; ++index) arglist_push(list, argv[index]);
  }
}
