#pragma once
// Moving a file to another file system, where rename() cannot.

#include <posix/Result.h>

#include <string>

namespace storage {

// Copies `source` (a regular file or a link) under a temporary name into the
// directory `dirFd`, fsyncs it, renames it to `name` (replacing an entry of
// that name only with `clobber`), fsyncs the directory and then removes the
// source. Any failure removes the temporary copy and leaves the source. At no
// time is a partial copy visible under `name`. The error holds the errno
// value (EISDIR for anything but a regular file or a link).
posix::Result<> MoveAcrossDevices(const std::string& source, int dirFd, const std::string& name,
                                  bool clobber);

}  // namespace storage
