#pragma once
// The file-system calls of the delivery, the move and the destinations, each
// a Result: the errno value in the failure's code (callers that tell ENOENT
// or EEXIST from the rest read it there), never a message that names more
// than the caller gives.
//
// Names are relative to a directory descriptor (AT_FDCWD for the current
// directory, or a path from the root): the callers hold their directories
// open so that nobody can swap a path under them. EINTR is retried where
// the kernel may return it. Any thread; each call blocks on the file system
// only.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace posix {

// openat(); `flags` are open(2)'s, O_CLOEXEC always added.
Result<UniqueFd> OpenAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);

// A regular file's contents for reading: O_RDONLY, never through a link.
inline Result<UniqueFd> OpenToRead(int dirFd, const std::string& name)
{
    return OpenAt(dirFd, name, O_RDONLY | O_NOFOLLOW);
}

// What fstat() and fstatat() say; StatAt never follows a link at the end
// unless `followLink`.
Result<struct stat> StatOf(int fd);
Result<struct stat> StatAt(int dirFd, const std::string& name, bool followLink = false);

// Whether `name` exists below `dirFd` (a link counts as itself, unless
// `followLink`: then a link to nothing is no file). A failure other than
// ENOENT (a directory that cannot be searched) is a failure.
Result<bool> ExistsAt(int dirFd, const std::string& name, bool followLink = false);

// unlinkat() of a file, or of an empty directory when `directory`.
Result<> UnlinkAt(int dirFd, const std::string& name, bool directory = false);

// How RenameAt treats a file of the new name.
enum class Replace { Yes, No };
// renameat2(); Replace::No fails with EEXIST where the new name is taken
// (and leaves both files as they were).
Result<> RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                  Replace replace = Replace::Yes);

// A second name for a file (linkat(), links not followed); EEXIST where the
// new name is taken.
Result<> LinkAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// mkdirat(); EEXIST where something has the name already.
Result<> MakeDirectoryAt(int dirFd, const std::string& name, mode_t mode);

// Makes what was written to `fd` (a file's data, a directory's names)
// durable: fsync().
Result<> Sync(int fd);

// ftruncate(), fchmod().
Result<> Truncate(int fd, off_t size);
Result<> ChangeMode(int fd, mode_t mode);

// One read() or pread() into `into`: the bytes read, 0 at the end. A short
// read is no failure; EAGAIN is, for a descriptor that does not block.
Result<size_t> ReadSome(int fd, std::span<char> into);
Result<size_t> ReadSomeAt(int fd, std::span<char> into, off_t offset);

// Fills `into` from `offset` with pread() until it is full or the file
// ends: the bytes read.
Result<size_t> ReadAt(int fd, std::span<char> into, off_t offset);

// Writes all of `data` at `offset` with pwrite() (a short write continues
// where it stopped).
Result<> WriteAt(int fd, std::string_view data, off_t offset);

// Copies up to `count` bytes from `from`'s position at `*offset` (moved on)
// to `to`'s position, in the kernel (sendfile()): the bytes copied, 0 at the
// end of `from`.
Result<size_t> SendFile(int to, int from, off_t* offset, size_t count);

// Copies up to `count` bytes between the files' positions in the kernel
// (copy_file_range()): the bytes copied, 0 at the end. EXDEV, ENOSYS,
// EINVAL or EOPNOTSUPP where the file systems cannot: then copy by hand.
Result<size_t> CopyFileRange(int from, int to, size_t count);

// The target of the link `name` below `dirFd`, whole however long.
Result<std::string> ReadLinkAt(int dirFd, const std::string& name);

// Tries once to take a lock on the whole file: an fcntl() write lock
// (Lock::Record, the one mail readers take on an mbox) or an flock() lock
// (Lock::Whole, held by the open file, not the process). EAGAIN or EACCES
// where another holder has it.
enum class Lock { Record, Whole };
Result<> TryLock(int fd, Lock kind);

// Symbolic links, write-back ahead of a sync, resolved paths, temporary
// names.

// Random temporary names collide only with a stale temporary of the same
// name: so many names are tried before making one gives up (EEXIST).
constexpr int kTempNameAttempts = 16;

// symlinkat(): a link `name` below `dirFd` that points to `target`; EEXIST
// where the name is taken.
Result<> MakeSymbolicLinkAt(const std::string& target, int dirFd, const std::string& name);

// Starts writing `length` bytes of `fd` from `offset` to the disk and does
// not wait (sync_file_range(SYNC_FILE_RANGE_WRITE)): a head start for a
// later Sync(), never a promise that anything is durable.
Result<> StartWriteback(int fd, off_t offset, off_t length);

// The absolute path of `path` with every link, "." and ".." resolved
// (realpath()); ENOENT where a component is missing.
Result<std::string> ResolvedPath(const std::string& path);

// For pipes and other descriptors that need not be files.
//
// One write() of what fits: the bytes written. A short write is no failure;
// EAGAIN is, for a descriptor that does not block.
Result<size_t> WriteSome(int fd, std::string_view data);
// The bytes waiting to be read in a pipe or socket (FIONREAD).
Result<size_t> UnreadBytes(int fd);

// Descriptor flags, for descriptors made elsewhere (a socket systemd
// passed, a pipe, a file opened without waiting), and the working directory.
//
// Clears O_NONBLOCK on `fd` (`blocking`) or sets it; the other flags stay:
// a file opened without waiting (so that a FIFO in its place cannot hang
// the open) is then read as a stream.
Result<> SetBlocking(int fd, bool blocking);
// Adds FD_CLOEXEC to what is set.
Result<> SetCloseOnExec(int fd);
// The working directory's absolute path (getcwd()), of any length below
// PATH_MAX; ERANGE for a longer one.
Result<std::string> CurrentDirectory();

// The daemon's files: blocking locks, data syncs, second descriptors,
// programs to run.

// Waits for the lock that TryLock() tries for (EINTR retried); EDEADLK
// where a Lock::Record wait would never end.
Result<> WaitForLock(int fd, Lock kind);

// Makes a file's data durable, and its size, but not its other metadata
// (fdatasync()).
Result<> SyncData(int fd);

// A second descriptor of the open file `fd`, closed on exec (F_DUPFD_CLOEXEC).
Result<UniqueFd> Duplicate(int fd);

// Whether we may run the file at `path`, links followed: access(X_OK),
// which asks with our real IDs. Any failure (no such file, a directory
// that cannot be searched) is a no.
[[nodiscard]] bool IsExecutable(const std::string& path);

}  // namespace posix
