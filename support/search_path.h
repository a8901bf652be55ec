// Finding a program along PATH, as the shell does.
#pragma once

#include <sys/stat.h>

#include <string>

// Looks name (which holds no "/") up in the directories of PATH; an empty
// entry is the current directory. Returns 0 with *path set to the first
// executable regular file, and *found, when given, to what stat told of
// it; EACCES with *path set to the first candidate that exists but cannot
// be run; ENOENT with *path set to name when there is none.
int search_path_find(const std::string& name, std::string* path, struct stat* found = nullptr);

// True when path names a regular file that may be executed.
bool search_path_runnable(const std::string& path);
