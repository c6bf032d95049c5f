#pragma once
// Small files read whole and replaced atomically, inside a directory that
// the caller holds open (see OwnDirectory.h), so that neither a read nor a
// write follows a link that someone else planted.

#include <posix/Result.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace posix {

// How WriteFileAt() makes the new file.
struct WriteOptions {
    unsigned mode = 0600;  // of the new file, whatever the umask
    // The file replaced, when the new one is to take its mode (and, where
    // the user may give it, its group) instead of `mode`. Only ever the
    // user's own file: no attribute of a stranger's file is copied.
    const struct stat* like = nullptr;
};

// The step of WriteFileAt() that failed, and the errno value.
struct WriteError {
    enum class Step {
        Create,         // no temporary file could be made beside the name
        Write,          // writing, its attributes or its flush failed
        Rename,         // the rename over the name failed
        SyncDirectory,  // the rename happened, its flush failed
    };
    Step step = Step::Create;
    int code = 0;
    // For callers to whom any failure is the same: the errno value alone.
    Error AsError() const { return Error(code); }
};

// Replaces `name` in the directory `dirFd` with `contents` so that a reader
// sees the old file or the new one, never a mix, and the new one survives a
// crash once this returns: a temporary file beside it (0600 from its first
// moment, then the mode of `options`), fsync, rename over the name, fsync of
// the directory. A link in place of `name` is replaced, never followed.
// Before the rename a failure leaves the old file as it was and no
// temporary behind; after it (SyncDirectory) the new file is in place but
// may not be durable yet.
Result<void, WriteError> WriteFileAt(int dirFd, const std::string& name, std::string_view contents,
                                     const WriteOptions& options = {});

// Reads the regular file `name` of `dirFd` whole (not through a link: ELOOP).
// EFBIG when it holds more than `maxBytes`; ENOENT when it is missing. The
// text is read into one buffer of its size, and no copy is left behind: it
// may hold passwords and tokens.
Result<std::string> ReadFileAt(int dirFd, const std::string& name, size_t maxBytes);

}  // namespace posix
