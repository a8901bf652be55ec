// The running program's own file, to find what was installed with it and
// to tell it from the programs it starts.
#pragma once

#include <string>

// The system's answer for the running executable: /proc/self/exe where
// there is one, else the system's own call for it. Absolute, links
// resolved; "" where the system gives none.
std::string own_path_from_system();

// The file argv0 names, found as the shell found it: a name holding "/"
// from the working directory, any other along PATH. Absolute, links
// resolved; "" when it names no file.
std::string own_path_from_argv0(const char* argv0);

// The running executable: the system's answer, else argv0's file.
std::string own_path_find(const char* argv0);

// The directory part of an absolute path ("/" for a file at the root), or
// "" for "".
std::string own_path_dir(const std::string& path);
