// How far apart two names are, for naming the files a misspelt name may
// have meant.
#pragma once

#include <string>

// The Levenshtein distance of a and b: the fewest insertions, deletions
// and replacements of single bytes that turn one into the other.
size_t edit_distance(const std::string& a, const std::string& b);
