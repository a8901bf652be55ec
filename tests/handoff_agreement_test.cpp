// The default hand-off against the named-file one (WENDLE_HANDOFF=files,
// the include-expansion program on the engine and two runs), which is the
// reference: on include trees drawn at random from fixed seeds, both must
// keep the same expanded program and line map (WENDLE_EXPANDED), and end
// with the same status, output and messages, the name of a temporary file
// aside. The first case that fails is printed whole, with its seed: the
// test alone (--gtest_filter) draws it again, and KEEP_SCRATCH=1 keeps its
// tree to run by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"
#include "tests/support/process.h"

namespace {

// Made in every tree below its root ("" is the root): a directory with a
// blank, and one spelled as a drive and a directory, which AWKPATH reads
// as one name.
const std::vector<std::string> tree_dirs = {"", "lib", "lib/sub", "alt", "c:lib", "my dir"};
// Few names, so that one name stands in several directories and the
// search order counts.
const std::vector<std::string> file_names = {"a.awk", "b.awk", "c.awk", "my lib.awk", "semi;d.awk"};

// How a profile draws its trees; percentages are per directive or file.
struct Profile {
  const char* name;
  uint32_t seed;           // case i draws from seed + i
  int cases;
  int max_files;           // files in a tree, at least 2
  int max_directives;      // directives in one file or piece of text
  int bare_percent;        // names left to the search
  int odd_percent;         // keyword in other capitals, other blanks, a trailer, CR
  int odd_file_percent;    // empty, CRLF, no final newline, "@" lines that are no directive
  int fail_percent;        // directives that fail the expansion
  int respell_percent;     // a directive naming its file again, spelled otherwise
  int refused_percent;     // cases whose program text the engine refuses
  bool must_fail;          // the program text fails the expansion
  bool nothing_to_expand;  // no line begins with "@"
  int plain_percent;       // cases also run without WENDLE_EXPANDED
};

const Profile search_path_forms = {
    .name = "SearchPathForms", .seed = 0x5eed0100, .cases = 16, .max_files = 7,
    .max_directives = 2, .bare_percent = 75, .odd_percent = 10, .odd_file_percent = 10,
    .fail_percent = 4, .respell_percent = 0, .refused_percent = 10, .must_fail = false,
    .nothing_to_expand = false, .plain_percent = 30};
const Profile directive_spellings = {
    .name = "DirectiveSpellings", .seed = 0x5eed0200, .cases = 16, .max_files = 5,
    .max_directives = 3, .bare_percent = 40, .odd_percent = 70, .odd_file_percent = 45,
    .fail_percent = 4, .respell_percent = 10, .refused_percent = 25, .must_fail = false,
    .nothing_to_expand = false, .plain_percent = 30};
const Profile repeats_and_cycles = {
    .name = "RepeatsAndCycles", .seed = 0x5eed0300, .cases = 16, .max_files = 4,
    .max_directives = 3, .bare_percent = 50, .odd_percent = 20, .odd_file_percent = 10,
    .fail_percent = 0, .respell_percent = 40, .refused_percent = 15, .must_fail = false,
    .nothing_to_expand = false, .plain_percent = 30};
const Profile failing_expansions = {
    .name = "FailingExpansions", .seed = 0x5eed0400, .cases = 16, .max_files = 5,
    .max_directives = 2, .bare_percent = 50, .odd_percent = 30, .odd_file_percent = 15,
    .fail_percent = 25, .respell_percent = 10, .refused_percent = 10, .must_fail = true,
    .nothing_to_expand = false, .plain_percent = 30};
const Profile nothing_to_expand = {
    .name = "NothingToExpand", .seed = 0x5eed0500, .cases = 14, .max_files = 4,
    .max_directives = 0, .bare_percent = 50, .odd_percent = 0, .odd_file_percent = 30,
    .fail_percent = 0, .respell_percent = 0, .refused_percent = 0, .must_fail = false,
    .nothing_to_expand = true, .plain_percent = 100};

// mt19937's sequence is fixed by the standard, the distributions' are not:
// the draws are made here so that a seed gives the same case everywhere.
struct Random {
  explicit Random(uint32_t seed) : bits(seed) {}
  int below(size_t n) { return static_cast<int>(bits() % static_cast<uint32_t>(n)); }
  bool percent(int p) { return below(100) < p; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }
  std::string pick(std::initializer_list<const char*> items) {
    return items.begin()[below(items.size())];
  }
  std::mt19937 bits;
};

struct TreeFile {
  std::string dir;   // one of tree_dirs
  std::string name;  // one of file_names
  std::string text;
  std::string path() const { return dir.empty() ? name : dir + "/" + name; }
};

struct Case {
  std::string label;
  std::string root;  // the tree, and the runs' working directory
  std::vector<TreeFile> files;
  std::optional<std::string> awkpath;  // none: unset
  std::vector<std::string> args;
  bool also_plain = false;  // also compared without WENDLE_EXPANDED
};

// Draws one case. Bare names are mostly given to files in a directory the
// drawn AWKPATH is meant to search, so that most trees run; the search
// itself is wendle's to do, not this drawing's.
class CaseMaker {
 public:
  CaseMaker(const Profile& profile, uint32_t seed, const std::string& root)
      : random_(seed), profile_(profile) {
    case_.root = root;
  }

  Case make() {
    make_awkpath();
    size_t count = 2 + random_.below(profile_.max_files - 1);
    std::set<std::string> taken;
    while (case_.files.size() < count) {
      TreeFile file = {random_.pick(tree_dirs), random_.pick(file_names), ""};
      if (taken.insert(file.path()).second) case_.files.push_back(file);
    }
    for (size_t i = 0; i < case_.files.size(); ++i) case_.files[i].text = file_text(i);
    make_args();
    case_.also_plain = runs_alike_ && random_.percent(profile_.plain_percent);
    return case_;
  }

 private:
  void make_awkpath() {
    int form = random_.below(20);
    if (form == 0) return;  // unset: only names with a "/" are found
    case_.awkpath = "";
    if (form == 1) return;  // empty: the same
    struct Entry {
      std::string text;
      const char* dir;  // the tree directory meant, nullptr for none
    };
    const std::vector<Entry> entries = {
        {"lib", "lib"},
        {"lib/", "lib"},
        {"./lib", "lib"},
        {"lib//", "lib"},
        {case_.root + "/lib", "lib"},
        {"lib\\sub", "lib/sub"},
        {"lib/sub/", "lib/sub"},
        {"alt", "alt"},
        {"alt\\", "alt"},
        {"c:lib", "c:lib"},
        {"c;lib", "c:lib"},
        {"my dir", "my dir"},
        {"", ""},
        {".", ""},
        {"nowhere", nullptr},
    };
    int count = 1 + random_.below(4);
    for (int i = 0; i < count; ++i) {
      const Entry& entry = random_.pick(entries);
      if (i > 0) *case_.awkpath += random_.pick({":", ";"});
      *case_.awkpath += entry.text;
      if (entry.dir) searched_.insert(entry.dir);
    }
    // An empty value names no directory at all.
    if (case_.awkpath->empty()) searched_.clear();
  }

  // A name with a "/" for file: as it is or respelled, all of which but
  // an absolute name or ".." read as one file.
  std::string path_name(const TreeFile& file) {
    const std::string& dir = file.dir;
    switch (random_.below(8)) {
      case 0:
        return "./" + file.path();
      case 1:
        return (dir.empty() ? "." : dir) + "//" + file.name;
      case 2:
        return (dir.empty() ? "." : dir) + "/./" + file.name;
      case 3:
        return case_.root + "/" + file.path();
      case 4:
        return "alt/../" + file.path();
      default:
        return dir.empty() ? "./" + file.name : file.path();
    }
  }

  std::string name_for(const TreeFile& file) {
    bool meant = searched_.count(file.dir) > 0;
    // Only where failures are drawn: a bare name that the search may miss.
    int unmeant = profile_.fail_percent > 0 ? profile_.bare_percent / 10 : 0;
    if (random_.percent(meant ? profile_.bare_percent : unmeant)) return file.name;
    return path_name(file);
  }

  std::string directive(const std::string& name) {
    bool odd = random_.percent(profile_.odd_percent);
    bool quote = name.find_first_of(" \t") != std::string::npos || random_.percent(15);
    std::string line;
    if (odd) line += random_.pick({"", " ", "\t", "  \t"});
    line += odd ? random_.pick({"@include", "@INCLUDE", "@Include", "@iNcLuDe"}) : "@include";
    line += odd ? random_.pick({" ", "\t", "   ", " \t"}) : " ";
    line += quote ? "\"" + name + "\"" : name;
    if (odd) line += random_.pick({"", ";", " ;", " # a comment", "; # ", "\t#", " ", ";\t# x"});
    if (odd && random_.percent(40)) line += "\r";
    return line;
  }

  // A directive that fails the expansion, as a line of text.
  std::string failing_directive() {
    switch (random_.below(8)) {
      case 0:
        return directive("nope.awk");
      case 1:
        return directive("lib/nope.awk");
      case 2:
        return directive(random_.pick({"./lib", "lib/sub", "c:lib/", "./my dir", "."}));
      case 3:
        return "@include " + path_name(random_.pick(case_.files)) +
               random_.pick({" BEGIN { print 1 }", "; print 2", "\textra"});
      case 4:
        return random_.pick({"@include", "@include # no name", "@include \"\"", "@INCLUDE ;"});
      case 5:
        return "@include my lib.awk";  // a name with a blank, unquoted
      case 6:
        return "@include \"a.awk";  // no closing quote
      default: {
        // A name the search misses though it stands in the tree, if any:
        // wendle tells where it is.
        std::set<std::string> found;
        for (const TreeFile& file : case_.files)
          if (searched_.count(file.dir)) found.insert(file.name);
        for (const TreeFile& file : case_.files)
          if (!found.count(file.name)) return directive(file.name);
        return directive("nope.awk");
      }
    }
  }

  std::string any_directive() {
    if (random_.percent(profile_.fail_percent)) return failing_directive();
    return directive(name_for(random_.pick(case_.files)));
  }

  // A valid line beginning with "@" that is no directive: the second line
  // of a string continued with a backslash.
  std::string string_with_at_line(const std::string& tag) {
    return "BEGIN { s = \"" + tag + "\\\n" +
           random_.pick(
               {"@includes a.awk", "@ include b.awk", "@", "@INCLUDEd c.awk", "@include-x a.awk"}) +
           "\"; print s }";
  }

  std::string file_text(size_t index) {
    const std::string tag = "f" + std::to_string(index);
    std::vector<std::string> lines = {"BEGIN { print \"" + tag + "\" }"};
    if (random_.percent(30)) lines.insert(lines.begin(), "# " + case_.files[index].path());
    if (!profile_.nothing_to_expand) {
      int count = random_.below(profile_.max_directives + 1);
      for (int i = 0; i < count; ++i) {
        std::string line = any_directive();
        lines.insert(lines.begin() + random_.below(lines.size() + 1), line);
      }
      if (random_.percent(profile_.respell_percent)) {
        const TreeFile& file = random_.pick(case_.files);
        lines.insert(lines.begin() + random_.below(lines.size() + 1), directive(path_name(file)));
        lines.insert(lines.begin() + random_.below(lines.size() + 1), directive(name_for(file)));
      }
    }
    std::string end = "\n";
    bool final_newline = true;
    if (random_.percent(profile_.odd_file_percent)) {
      switch (random_.below(profile_.nothing_to_expand ? 3 : 7)) {
        case 0:
          return "";
        case 1:
          final_newline = false;
          break;
        case 2:
          lines.insert(lines.begin(), "");
          lines.push_back("# the end");
          break;
        case 3:
          lines.push_back(string_with_at_line(tag));
          break;
        case 4:
          // Not every engine takes a carriage return in code.
          end = "\r\n";
          runs_alike_ = false;
          break;
        case 5:
          // No AWK, so the engine's messages are compared too.
          lines.push_back(random_.pick({"@includes a.awk", "BEGIN { x = }", "@"}));
          runs_alike_ = false;
          break;
        default:
          lines = {any_directive()};
          final_newline = false;
          break;
      }
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (i + 1 < lines.size() || final_newline) text += end;
    }
    return text;
  }

  std::string source_text(const std::string& tag) {
    std::vector<std::string> lines = {"BEGIN { print \"" + tag + "\" }"};
    if (!profile_.nothing_to_expand) {
      int count = random_.below(profile_.max_directives + 1);
      for (int i = 0; i < count; ++i)
        lines.insert(lines.begin() + random_.below(lines.size() + 1), any_directive());
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
  }

  void make_args() {
    std::vector<std::vector<std::string>> pieces;
    int count = 1 + random_.below(3);
    for (int i = 0; i < count; ++i) {
      if (random_.percent(60)) {
        const TreeFile& file = random_.pick(case_.files);
        pieces.push_back({"-f", name_for(file)});
      } else {
        pieces.push_back({"--source", source_text("s" + std::to_string(i))});
      }
    }
    if (profile_.must_fail) {
      std::vector<std::string> piece =
          random_.percent(30)
              ? std::vector<std::string>{"-f", random_.pick({"nope.awk", "./nope.awk"})}
              : std::vector<std::string>{"--source",
                                         failing_directive() + "\nBEGIN { print \"s\" }"};
      pieces.insert(pieces.begin() + random_.below(pieces.size() + 1), piece);
    }
    // Program text alone may come as the first operand.
    if (pieces.size() == 1 && pieces[0][0] == "--source" && random_.percent(40)) {
      case_.args = {pieces[0][1]};
      return;
    }
    // Program text the engine refuses, reached whatever the tree holds:
    // the engine's messages, which name the expanded program, and the
    // places wendle adds below them are compared too.
    if (random_.percent(profile_.refused_percent)) {
      pieces.insert(pieces.begin() + random_.below(pieces.size() + 1),
                    {"--source", random_.pick({"@includes a.awk", "@ include b.awk", "@",
                                               "BEGIN { x = }", "BEGIN { print \"s\" \r}"})});
      runs_alike_ = false;
    }
    // Nothing at all: an empty program.
    if (profile_.nothing_to_expand && random_.percent(10)) pieces.push_back({"--source", ""});
    for (const auto& piece : pieces)
      case_.args.insert(case_.args.end(), piece.begin(), piece.end());
  }

  Random random_;
  const Profile& profile_;
  Case case_;
  std::set<std::string> searched_;  // tree directories the AWKPATH is meant to name
  // Nothing the engine would refuse: its messages name the user's files in
  // a run straight from them, the expanded program's after an expansion.
  bool runs_alike_ = true;
};

// text in quotes, with every byte that would hide in a message escaped.
std::string escaped(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
      case '"':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 32 || c > 126) {
          char buffer[8];
          snprintf(buffer, sizeof buffer, "\\%03o", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe(const Case& c) {
  std::string text = c.label + "\nin " + c.root + " (with the directories";
  for (const std::string& dir : tree_dirs) text += " " + escaped(dir.empty() ? "." : dir);
  text += ")\n";
  text += c.awkpath ? "AWKPATH=" + escaped(*c.awkpath) : std::string("AWKPATH unset");
  text += "\nwendle";
  for (const std::string& arg : c.args) text += " " + escaped(arg);
  for (const TreeFile& file : c.files)
    text += "\n" + escaped(file.path()) + ": " + escaped(file.text);
  return text;
}

// The names of wendle's temporary files as a mark: "/dev/fd/N" and the
// named files in tmp, which differ between the hand-offs and between runs.
std::string without_temporary_names(const std::string& text, const std::string& tmp) {
  const std::string mark = "<temporary file>";
  const std::string dev_fd = "/dev/fd/";
  const std::string named = tmp + "/wendle";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const std::string* prefix = nullptr;
    if (text.compare(at, dev_fd.size(), dev_fd) == 0)
      prefix = &dev_fd;
    else if (text.compare(at, named.size(), named) == 0)
      prefix = &named;
    if (prefix) {
      size_t end = at + prefix->size();
      while (end < text.size() && isalnum(static_cast<unsigned char>(text[end]))) ++end;
      if (end > at + prefix->size()) {
        out += mark;
        at = end;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

struct Outcome {
  ProcessResult result;                               // the error stream without temporary names
  std::optional<std::string> kept_program, kept_map;  // PREFIX.awk, PREFIX.map
};

// True when wendle reported a problem at a directive, which fails the
// expansion: "wendle:FILE:LINE: ...".
bool reports_problem(const std::string& err) {
  static const std::regex problem("^wendle:.*:[0-9]+: ");
  std::stringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, problem)) return true;
  return false;
}

class HandoffAgreement : public EngineTest {
 protected:
  // One run of wendle on the case, in place (made fresh), with the default
  // hand-off or the named-file one, keeping the expansion or not.
  Outcome run(const Case& c, const std::string& place, bool by_files, bool keep) {
    const std::string tmp = place + "/tmp";
    const std::string kept = place + "/kept";
    EXPECT_EQ(mkdir(place.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(kept.c_str(), 0700), 0);
    ProcessOptions options;
    options.cwd = c.root;
    options.timeout_seconds = 30;
    options.env = {"DORV_ENGINE=" + engine,
                   "DORV_PATH",
                   "TMPDIR=" + tmp,
                   c.awkpath ? "AWKPATH=" + *c.awkpath : "AWKPATH",
                   by_files ? "WENDLE_HANDOFF=files" : "WENDLE_HANDOFF",
                   keep ? "WENDLE_EXPANDED=" + kept + "/prog" : "WENDLE_EXPANDED"};
    std::vector<std::string> argv = {wendle_exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome outcome;
    outcome.result = process_run(argv, options);
    outcome.result.err = without_temporary_names(outcome.result.err, tmp);
    const char* shape = by_files ? "named-file hand-off" : "default hand-off";
    EXPECT_EQ(dir_list(tmp), std::vector<std::string>{})
        << shape << ": temporary files left behind";
    for (const std::string& name : dir_list(kept)) {
      if (name == "prog.awk")
        outcome.kept_program = file_read(kept + "/" + name);
      else if (name == "prog.map")
        outcome.kept_map = file_read(kept + "/" + name);
      else
        ADD_FAILURE() << shape << " left " << name << " beside the kept files";
    }
    return outcome;
  }

  // Runs the case both ways and compares; returns the reference's outcome.
  Outcome compare(const Case& c, const std::string& scratch, bool keep) {
    const std::string shape = keep ? "with WENDLE_EXPANDED" : "without WENDLE_EXPANDED";
    SCOPED_TRACE(shape);
    const std::string suffix = keep ? "" : "-plain";
    Outcome reference = run(c, scratch + "/files" + suffix, true, keep);
    Outcome tested = run(c, scratch + "/default" + suffix, false, keep);
    EXPECT_EQ(tested.result.status, reference.result.status);
    EXPECT_EQ(tested.result.out, reference.result.out);
    EXPECT_EQ(tested.result.err, reference.result.err);
    EXPECT_EQ(tested.kept_program, reference.kept_program);
    EXPECT_EQ(tested.kept_map, reference.kept_map);
    EXPECT_EQ(reference.result.signal, 0) << reference.result.err;
    if (keep && reports_problem(reference.result.err)) {
      // A failed expansion runs nothing and keeps nothing.
      EXPECT_EQ(reference.result.status, 2);
      EXPECT_FALSE(reference.kept_program.has_value());
      EXPECT_FALSE(reference.kept_map.has_value());
    }
    if (!keep) {
      EXPECT_FALSE(reference.kept_program || tested.kept_program || reference.kept_map ||
                   tested.kept_map);
    }
    return reference;
  }

  void agree_on(const Profile& profile) {
    int ran = 0, failed = 0;
    for (int i = 0; i < profile.cases && !HasFailure(); ++i) {
      ScratchDir scratch;
      uint32_t seed = profile.seed + static_cast<uint32_t>(i);
      const std::string root = scratch / "root";
      ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
      for (const std::string& sub : tree_dirs) {
        if (!sub.empty()) {
          ASSERT_EQ(mkdir((root + "/" + sub).c_str(), 0700), 0) << sub;
        }
      }
      Case c = CaseMaker(profile, seed, root).make();
      c.label = std::string(profile.name) + " case " + std::to_string(i) + " (seed " +
                std::to_string(seed) + ") on " + GetParam();
      for (const TreeFile& file : c.files) file_write(root + "/" + file.path(), file.text);
      SCOPED_TRACE(describe(c));

      Outcome reference = compare(c, scratch.path, true);
      if (c.also_plain) compare(c, scratch.path, false);
      if (reference.result.status == 0 && !reference.result.out.empty()) ++ran;
      if (reports_problem(reference.result.err)) ++failed;
      if (profile.must_fail) {
        EXPECT_TRUE(reports_problem(reference.result.err)) << reference.result.err;
      }
    }
    if (HasFailure()) return;
    // Trees that all end the same way would compare little: most of them
    // run unless they are drawn to fail.
    if (profile.must_fail) {
      EXPECT_EQ(failed, profile.cases);
    } else {
      EXPECT_GE(ran, profile.cases / 2) << "too few trees ran";
    }
    if (profile.nothing_to_expand) {
      EXPECT_EQ(failed, 0);
    }
  }
};

TEST_P(HandoffAgreement, SearchPathForms) { agree_on(search_path_forms); }
TEST_P(HandoffAgreement, DirectiveSpellings) { agree_on(directive_spellings); }
TEST_P(HandoffAgreement, RepeatsAndCycles) { agree_on(repeats_and_cycles); }
TEST_P(HandoffAgreement, FailingExpansions) { agree_on(failing_expansions); }
TEST_P(HandoffAgreement, NothingToExpand) { agree_on(nothing_to_expand); }

INSTANTIATE_TEST_SUITE_P(Engines, HandoffAgreement,
                         ::testing::Values("mawk", "original-awk", "busybox"),
                         [](const auto& info) { return test_name(info.param); });

}  // namespace
