#pragma once
// Reading a directory that is open as a descriptor: the walks that the
// delivery, the move and the Maildir need, written once.
//
// Each walk reads through a copy of the descriptor from the directory's
// start, so it neither needs nor moves the caller's position. Any thread;
// blocks on the file system only.

#include <posix/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace posix {

// Calls `visit` with the name and d_type of each entry but "." and ".."
// until it returns false. Fails when the directory could not be read.
Result<> EachEntry(int dirFd, const std::function<bool(std::string_view name, unsigned char type)>& visit);

// Up to `most` names of the regular files in the directory, in the order
// it yields them; names that start with '.' are left out, and an entry of
// unknown type is asked with fstatat (links not followed). Empty when the
// directory cannot be read.
std::vector<std::string> RegularFilesIn(int dirFd, size_t most = SIZE_MAX);

}  // namespace posix
