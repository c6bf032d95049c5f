#pragma once
// Small files read whole and replaced atomically, inside a directory that
// the caller holds open (see OwnDirectory.h), so that neither a read nor a
// write follows a link that someone else planted.

#include <cstddef>
#include <string>
#include <string_view>

namespace posix {

// Replaces `name` in the directory `dirFd` with `contents` so that a reader
// sees the old file or the new one, never a mix, and the new one survives a
// crash once this returns: a temporary file beside it (mode `mode`, whatever
// the umask), fsync, rename over the name, fsync of the directory. A link
// in place of `name` is replaced, never followed. Returns 0 or an errno
// value; on failure the old file is as it was and no temporary is left.
[[nodiscard]] int WriteFileAt(int dirFd, const std::string& name, std::string_view contents,
                              unsigned mode);

// Reads the regular file `name` of `dirFd` whole (not through a link: ELOOP).
// EFBIG when it holds more than `maxBytes`. Returns 0 or an errno value
// (ENOENT when it is missing).
[[nodiscard]] int ReadFileAt(int dirFd, const std::string& name, size_t maxBytes,
                             std::string* contents);

}  // namespace posix
