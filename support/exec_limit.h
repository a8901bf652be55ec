// Whether an argument vector is certainly too long for exec, so a caller
// need not have the kernel copy a list that it will only refuse.
#pragma once

#include <cstddef>

// count strings of bytes characters in all (without their NULs), the
// longest of them longest characters, with the environment on top. False
// leaves the answer to exec itself, whose E2BIG the caller handles.
bool exec_surely_too_long(size_t count, size_t bytes, size_t longest);

// exec_surely_too_long for the count items of a list (with no null among
// them).
bool exec_list_surely_too_long(char* const* items, size_t count);
