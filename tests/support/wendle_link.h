// The built wendle by a name that a script's first line can hold.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"

// Older kernels read no more than 127 bytes of a "#!" line, and a build
// tree may lie deeper than that: then a link in a fresh directory under
// /tmp stands in for it, which wendle follows to find its own dorv.exe.
struct WendleLink {
  WendleLink() {
    path = wendle_exe();
    dir = path.substr(0, path.rfind('/'));
    char made[] = "/tmp/wendle-link-XXXXXX";
    if (path.size() + sizeof "#! -W \t exec" <= 127 || !mkdtemp(made)) return;
    made_dir = made;
    if (symlink(path.c_str(), (std::string(made) + "/wendle").c_str()) != 0) return;
    dir = made;
    path = dir + "/wendle";
  }
  ~WendleLink() {
    if (made_dir.empty()) return;
    unlink((made_dir + "/wendle").c_str());
    rmdir(made_dir.c_str());
  }
  WendleLink(const WendleLink&) = delete;
  WendleLink& operator=(const WendleLink&) = delete;

  std::string path;      // the wendle to name
  std::string dir;       // the directory that holds it, for PATH
  std::string made_dir;  // the directory made for the link, if one was
};
