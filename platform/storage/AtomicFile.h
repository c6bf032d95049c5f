#pragma once
// Whole-file reads and atomic replacement, for small settings and state files.

#include <cstddef>
#include <string>
#include <string_view>

namespace storage {

// Replaces `path` with `contents` so that a reader sees the old file or the
// new one, never a mix, and the new one survives a crash once this returns:
// temporary file in the same directory (created with `mode`, then fchmod'ed
// to it), fsync, rename, fsync of the directory. Returns 0 or an errno value.
[[nodiscard]] int WriteFileAtomically(const std::string& path, std::string_view contents,
                                      unsigned mode);

// Reads the whole of `path` into `*contents`. Fails with EFBIG when the file
// is larger than `maxBytes`. Returns 0 or an errno value (ENOENT if missing).
[[nodiscard]] int ReadWholeFile(const std::string& path, size_t maxBytes, std::string* contents);

}  // namespace storage
