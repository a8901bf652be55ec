// Installing: cmake --install lays out a prefix that works by itself, and
// cpack -G DEB builds a package that dpkg installs into a scratch root,
// whose wendle runs the shipped example with its own dorv.exe.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

const char example_output[] =
    "the        5\n"
    "dog        3\n"
    "fox        3\n"
    "a          2\n"
    "brown      2\n";

// The shipped example run by an installed wendle, from the source tree.
ProcessResult run_example(const std::string& wendle, Words env) {
  ScratchDir tmp;
  env.push_back("AWKPATH=examples/lib");
  env.push_back("TMPDIR=" + tmp.path);
  env.push_back("DORV_PATH");
  ProcessOptions options;
  options.env = env;
  options.cwd = source_dir();
  ProcessResult result =
      process_run({wendle, "-f", "examples/wordfreq.awk", "examples/data.txt"}, options);
  EXPECT_TRUE(dir_list(tmp.path).empty()) << "temporary files left behind";
  return result;
}

// The manual page as the build writes it for installing.
std::string built_page() { return file_read(std::string(BUILD_DIR) + "/man/wendle.1"); }

// The text of the manual page installed in dir: wendle.1.gz where gzip was
// found, compressed as Debian wants it (-9n: no name, no time, so the same
// page gives the same file), else wendle.1.
std::string installed_page(const std::string& dir) {
  Words names = dir_list(dir);
  if (names == Words{"wendle.1"}) return file_read(dir + "/wendle.1");
  EXPECT_EQ(names, Words{"wendle.1.gz"});
  std::string compressed = file_read(dir + "/wendle.1.gz");
  if (compressed.size() < 10) return "";
  EXPECT_EQ(compressed.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(compressed[3] & 0x08, 0) << "the original name is kept";
  EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0')) << "a time is kept";
  EXPECT_EQ(compressed[8], 2) << "not compressed at the highest level";
  ProcessResult plain = process_run({"gzip", "-dc", dir + "/wendle.1.gz"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  return plain.out;
}

// The installed wendle runs the example with each installed engine, and
// with its own dorv.exe: a stray one first on PATH, which would print
// nothing and succeed, never runs.
void runs_with_each_engine(const std::string& wendle, const std::string& dir) {
  std::string stray = dir + "/stray";
  ASSERT_EQ(mkdir(stray.c_str(), 0755), 0);
  file_write(stray + "/dorv.exe", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod((stray + "/dorv.exe").c_str(), 0755), 0);
  int engines = 0;
  for (const char* label : {"mawk", "original-awk", "busybox"}) {
    std::string engine = engine_program(label, stray);
    if (engine.empty()) continue;
    ++engines;
    SCOPED_TRACE(label);
    ProcessResult run =
        run_example(wendle, {"PATH=" + stray + ":/usr/bin:/bin", "DORV_ENGINE=" + engine});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, example_output);
    EXPECT_EQ(run.status, 0);
    unlink((stray + "/awk").c_str());
  }
  if (engines == 0) GTEST_SKIP() << "no AWK engine is installed (mawk, original-awk, busybox)";
}

// The lines of text that hold a script's "#!" line, without their indent.
Words hashbang_lines(const std::string& text) {
  Words found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("#!") != std::string::npos) found.push_back(line.substr(line.find_first_not_of(' ')));
  return found;
}

// A wendle installed under root, at wendle, shows the "#!" line of a script
// with its own full name as the system sees it, without root: in its help
// and twice in its manual page, page.
void shows_its_own_name_for_scripts(const std::string& root, const std::string& wendle,
                                    const std::string& page) {
  ASSERT_EQ(wendle.rfind(root, 0), 0u) << wendle;
  std::string line = "#!" + wendle.substr(root.size()) + " -Wexec";
  ProcessOptions options;
  options.env = {"DORV_PATH"};
  ProcessResult help = process_run({wendle, "--help"}, options);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(hashbang_lines(help.out), Words{line}) << help.out;

  std::string man = find_program("man");
  if (man.empty()) return;
  ScratchDir dir;
  file_write(dir / "wendle.1", page);
  options.env = {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C"};
  ProcessResult rendered = process_run({man, "-l", dir / "wendle.1"}, options);
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(hashbang_lines(rendered.out), (Words{line, line}));
}

// The shared libraries program needs, as readelf lists them, added to
// names; false where there is no readelf to ask.
bool needed_libraries(const std::string& program, std::set<std::string>& names) {
  if (find_program("readelf").empty()) return false;
  ProcessResult dynamic = process_run({"readelf", "-d", program});
  EXPECT_EQ(dynamic.status, 0) << dynamic.err;
  static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(dynamic.out.begin(), dynamic.out.end(), needed), end; it != end;
       ++it)
    names.insert((*it)[1]);
  return true;
}

// Each installed program under prefix is linked as the build says: with
// no shared library at all, or with the C library's alone (libc, libm and
// the loader) when the C++ runtime and libgcc are linked in.
void linked_as_built(const std::string& prefix) {
  std::string linkage = WENDLE_LINKAGE;
  if (linkage == "dynamic") return;
  for (const std::string& program :
       {prefix + "/bin/wendle", prefix + "/libexec/wendle/dorv.exe"}) {
    SCOPED_TRACE(program);
    std::set<std::string> names;
    if (!needed_libraries(program, names)) return;
    if (linkage == "static") {
      EXPECT_TRUE(names.empty());
      continue;
    }
    EXPECT_TRUE(names.count("libc.so.6"));
    for (const std::string& name : names)
      EXPECT_TRUE(name.starts_with("libc.so") || name.starts_with("ld-linux") ||
                  name.starts_with("libm.so"))
          << name << " is needed";
  }
}

TEST(Install, LaysOutAPrefixThatWorksAlone) {
  ScratchDir dir;
  std::string prefix = dir / "prefix";
  ProcessResult install =
      process_run({CMAKE_EXE, "--install", BUILD_DIR, "--config", BUILD_CONFIG, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(dir_list(prefix + "/bin"), (Words{"wendle"}));
  EXPECT_EQ(dir_list(prefix + "/libexec/wendle"), (Words{"dorv.exe"}));
  EXPECT_EQ(installed_page(prefix + "/share/man/man1"), built_page());
  EXPECT_EQ(dir_list(prefix + "/share/doc/wendle").size(), 2u);  // copyright, changelog
  linked_as_built(prefix);
  runs_with_each_engine(prefix + "/bin/wendle", dir.path);
}

// Installed where the build is made for (DESTDIR only puts a root before
// it), wendle names itself where it lies in the "#!" line of a script.
TEST(Install, NamesItselfWhereItIsInstalledForScripts) {
  ScratchDir dir;
  std::string root = dir / "root";
  ProcessOptions options;
  options.env = {"DESTDIR=" + root};
  ProcessResult install =
      process_run({CMAKE_EXE, "--install", BUILD_DIR, "--config", BUILD_CONFIG}, options);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  Words programs, pages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = entry.path().string();
    if (path.ends_with("/bin/wendle")) programs.push_back(path);
    if (path.ends_with("/man1/wendle.1.gz") || path.ends_with("/man1/wendle.1")) pages.push_back(path);
  }
  ASSERT_EQ(programs.size(), 1u);
  ASSERT_EQ(pages.size(), 1u);
  std::string man1 = pages[0].substr(0, pages[0].rfind('/'));
  shows_its_own_name_for_scripts(root, programs[0], installed_page(man1));
}

// The package names of a Depends field, alternatives included.
std::set<std::string> depends_names(const std::string& field) {
  std::set<std::string> names;
  static const std::regex name(R"((^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
  for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it)
    names.insert((*it)[2]);
  return names;
}

// A scratch dpkg database that holds, of this machine's installed packages,
// those that satisfy one of names (by name or by what they provide).
void admin_dir_with(const std::string& admin, const std::set<std::string>& names) {
  for (const char* sub : {"", "/info", "/updates", "/triggers"})
    ASSERT_EQ(mkdir((admin + sub).c_str(), 0755), 0);
  std::string status = file_read("/var/lib/dpkg/status");
  std::string kept;
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find("\n\n", at);
    if (end == std::string::npos) end = status.size();
    std::string stanza = status.substr(at, end - at);
    at = end + 2;
    std::smatch package, provides, arch;
    if (!std::regex_search(stanza, package, std::regex(R"((^|\n)Package: (\S+))"))) continue;
    if (stanza.find("\nStatus: install ok installed") == std::string::npos) continue;
    std::set<std::string> offered = {package[2]};
    if (std::regex_search(stanza, provides, std::regex(R"(\nProvides: ([^\n]*))")))
      for (const std::string& n : depends_names(provides[1])) offered.insert(n);
    bool wanted = false;
    for (const std::string& n : offered) wanted = wanted || names.count(n);
    if (!wanted) continue;
    kept += stanza + "\n\n";
    // An empty file list under both spellings, so that dpkg has no cause
    // to warn about the packages it did not install itself.
    std::regex_search(stanza, arch, std::regex(R"(\nArchitecture: (\S+))"));
    file_write(admin + "/info/" + package[2].str() + ".list", "");
    file_write(admin + "/info/" + package[2].str() + ":" + arch[1].str() + ".list", "");
  }
  file_write(admin + "/status", kept);
}

// dpkg --install into root with the database admin; the real system's
// database and log stay untouched.
ProcessResult dpkg_install(const std::string& root, const std::string& admin,
                           const std::string& deb) {
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  return process_run({"dpkg", "--force-not-root", "--log=" + admin + "/dpkg.log",
                      "--instdir=" + root, "--admindir=" + admin, "--install", deb});
}

TEST(DebianPackage, InstallsIntoAScratchRootAndRunsTheShippedExample) {
  for (const char* tool : {"dpkg", "dpkg-deb"})
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed: no Debian system";
  ScratchDir dir;
  ProcessOptions in_dir;
  in_dir.cwd = dir.path;
  in_dir.timeout_seconds = 120;
  ProcessResult pack = process_run(
      {CPACK_EXE, "-G", "DEB", "-C", BUILD_CONFIG, "--config",
       std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B", dir / "out"},
      in_dir);
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::string deb;
  for (const std::string& name : dir_list(dir / "out"))
    if (name.ends_with(".deb")) deb = dir / "out/" + name;
  ASSERT_FALSE(deb.empty()) << pack.out;

  // Every Debian system has awk, so the package does not ask for it; what
  // it needs are the libraries it is linked with, if any: none for a static
  // build, the C library alone where the C++ runtime is linked in.
  ProcessResult depends = process_run({"dpkg-deb", "--field", deb, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  std::set<std::string> needed = depends_names(depends.out);
  for (const std::string& name : needed) EXPECT_EQ(name.rfind("lib", 0), 0u) << depends.out;
  std::string linkage = WENDLE_LINKAGE;
  if (linkage == "static") {
    EXPECT_TRUE(needed.empty()) << depends.out;
  } else if (linkage == "runtime-static") {
    EXPECT_EQ(needed, std::set<std::string>{"libc6"}) << depends.out;
  }

  ProcessResult contents = process_run({"dpkg-deb", "--contents", deb});
  std::set<std::string> files;
  std::istringstream lines(contents.out);
  for (std::string line; std::getline(lines, line);)
    if (line[0] == '-') files.insert(line.substr(line.find("./")));
  std::string page = files.count("./usr/share/man/man1/wendle.1.gz") ? "wendle.1.gz" : "wendle.1";
  std::string changelog =
      files.count("./usr/share/doc/wendle/changelog.gz") ? "changelog.gz" : "changelog";
  EXPECT_EQ(files, (std::set<std::string>{"./usr/bin/wendle", "./usr/libexec/wendle/dorv.exe",
                                           "./usr/share/man/man1/" + page,
                                           "./usr/share/doc/wendle/copyright",
                                           "./usr/share/doc/wendle/" + changelog}))
      << contents.out;

  // With this machine's libraries known, it installs cleanly.
  admin_dir_with(dir / "admin", needed);
  ProcessResult installed = dpkg_install(dir / "root", dir / "admin", deb);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(installed.err, "");
  std::string usr = dir / "root/usr";
  EXPECT_EQ(dir_list(usr + "/bin"), (Words{"wendle"}));
  EXPECT_EQ(installed_page(usr + "/share/man/man1"), built_page());
  // The package build is made for /usr, where the package puts wendle.
  if (WENDLE_PACKAGE_BUILD)
    shows_its_own_name_for_scripts(dir / "root", usr + "/bin/wendle", built_page());
  linked_as_built(usr);
  runs_with_each_engine(usr + "/bin/wendle", dir.path);
}

}  // namespace
