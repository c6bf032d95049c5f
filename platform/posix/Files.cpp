/*
 * Wraps the Linux file calls so that a failure comes back as a Result with the errno value instead
 * of through errno. Simple calls go through Done(), counted transfers through the helpers of
 * Retry.h, and both kinds of lock through TakeLock(). The functions keep no state of their own;
 * what they change lives in the kernel, such as file positions, locks and flags. Descriptors are
 * passed in as plain numbers and stay the caller's, while new ones are returned as a UniqueFd.
 */
#include <posix/Files.h>
#include <posix/Retry.h>

#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace posix {

namespace {

Error Errno()
{
    return Error(errno);
}

// Must be given the call's result directly, because it reads errno and anything run in between
// could change it. An interrupted call is reported, not repeated.
Result<> Done(int returned)
{
    if (returned != 0)
        return Errno();
    return {};
}

// A link's target grows the buffer up to the longest path the kernel takes.
constexpr size_t kFirstLinkBuffer = 256;
constexpr size_t kLongestLink = PATH_MAX;

// An exclusive lock on the whole file, waited for or tried once.
Result<> TakeLock(int fd, Lock kind, bool wait)
{
    for (;;) {
        int done;
        if (kind == Lock::Whole) {
            done = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        } else {
            // Zeroed, so start and length are 0, and a length of 0 reaches to the end of the file
            // however far it grows.
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            done = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &range);
        }
        if (done == 0)
            return {};
        // A signal can interrupt the wait, and the lock is then simply asked for again. With
        // `wait` false, a lock held elsewhere ends here as an error.
        if (errno != EINTR)
            return Errno();
    }
}

}  // namespace

Result<UniqueFd> OpenAt(int dirFd, const std::string& name, int flags, mode_t mode)
{
    for (;;) {
        // Close-on-exec is set in the open itself, so a program started by another thread at that
        // moment cannot inherit the descriptor.
        const int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return Errno();
    }
}

Result<struct stat> StatOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Errno();
    return st;
}

Result<struct stat> StatAt(int dirFd, const std::string& name, bool followLink)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return Errno();
    return st;
}

Result<bool> ExistsAt(int dirFd, const std::string& name, bool followLink)
{
    // Only ENOENT means no; a directory that may not be searched, for instance, is a failure and
    // not an absent file. For a link whose target is gone the answer is false with followLink and
    // true without.
    if (::faccessat(dirFd, name.c_str(), F_OK, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return Errno();
}

Result<> UnlinkAt(int dirFd, const std::string& name, bool directory)
{
    return Done(::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0));
}

Result<> RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to, Replace replace)
{
    // With Replace::No the kernel checks and renames in one step, so a file that appears at the
    // last moment is not overwritten; the call fails with EEXIST.
    return Done(
        ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), replace == Replace::No ? RENAME_NOREPLACE : 0));
}

Result<> LinkAt(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    // With no flags a symbolic link is not followed: the new name is a second one for the link
    // itself.
    return Done(::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0));
}

Result<> MakeDirectoryAt(int dirFd, const std::string& name, mode_t mode)
{
    return Done(::mkdirat(dirFd, name.c_str(), mode));
}

Result<> Sync(int fd)
{
    return Done(::fsync(fd));
}

Result<> Truncate(int fd, off_t size)
{
    for (;;) {
        if (::ftruncate(fd, size) == 0)
            return {};
        if (errno != EINTR)
            return Errno();
    }
}

Result<> ChangeMode(int fd, mode_t mode)
{
    return Done(::fchmod(fd, mode));
}

Result<size_t> ReadSome(int fd, std::span<char> into)
{
    return detail::Counted([&] { return ::read(fd, into.data(), into.size()); });
}

Result<size_t> ReadSomeAt(int fd, std::span<char> into, off_t offset)
{
    return detail::Counted([&] { return ::pread(fd, into.data(), into.size(), offset); });
}

Result<size_t> ReadAt(int fd, std::span<char> into, off_t offset)
{
    size_t done = 0;
    // A short read is continued, not returned: if 100 bytes are wanted and 60 arrive, the next
    // read asks for 40 at offset + 60. A count below the span's size therefore means the file
    // ended. An error part way returns the error and drops the count.
    while (done < into.size()) {
        const size_t n = TRY(ReadSomeAt(fd, into.subspan(done), offset + static_cast<off_t>(done)));
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

Result<> WriteAt(int fd, std::string_view data, off_t offset)
{
    return detail::WriteWhole(data, [&](std::string_view rest) {
        const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), offset);
        // The offset has to move with the data, or the rest would overwrite the start: after 4096
        // bytes written at 100, the next write goes to 4196. It is this function's own copy, so
        // the caller sees no change.
        if (n > 0)
            offset += n;
        return n;
    });
}

Result<size_t> SendFile(int to, int from, off_t* offset, size_t count)
{
    // With an offset given, the kernel reads from there and advances it, leaving the position of
    // `from` alone; with null it uses and moves that position.
    return detail::Counted([&] { return ::sendfile(to, from, offset, count); });
}

Result<size_t> CopyFileRange(int from, int to, size_t count)
{
    // The null offsets make both descriptors read and write at their own positions, so repeated
    // calls carry on where the last one stopped.
    return detail::Counted([&] { return ::copy_file_range(from, nullptr, to, nullptr, count, 0); });
}

Result<std::string> ReadLinkAt(int dirFd, const std::string& name)
{
    for (size_t size = kFirstLinkBuffer;; size *= 2) {
        std::string target(size, '\0');
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (n < 0)
            return Errno();
        // readlinkat() cuts a long target without an error, so a full buffer may hold only part of
        // it. A target of exactly 256 bytes fills the first buffer and is read again with 512.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        if (size > kLongestLink)
            return Error(ENAMETOOLONG);
    }
}

Result<> TryLock(int fd, Lock kind)
{
    return TakeLock(fd, kind, false);
}

// Symbolic links, write-back ahead of a sync, resolved paths, temporary
// names.

Result<> MakeSymbolicLinkAt(const std::string& target, int dirFd, const std::string& name)
{
    return Done(::symlinkat(target.c_str(), dirFd, name.c_str()));
}

Result<> StartWriteback(int fd, off_t offset, off_t length)
{
    // Only starts the writing and does not wait for it, so it makes nothing durable; a Sync() or
    // SyncData() is still needed for that.
    return Done(::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE));
}

Result<std::string> ResolvedPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return Errno();
    std::string whole(resolved);
    // realpath() allocated this buffer with malloc(), so it is freed by hand once copied.
    std::free(resolved);
    return whole;
}

// Pipes and other descriptors that need not be files.

Result<size_t> WriteSome(int fd, std::string_view data)
{
    return detail::Counted([&] { return ::write(fd, data.data(), data.size()); });
}

Result<size_t> UnreadBytes(int fd)
{
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0)
        return Errno();
    return static_cast<size_t>(unread);
}

// Descriptor flags and the working directory.

Result<> SetBlocking(int fd, bool blocking)
{
    // The present flags are read first so that the others, such as O_APPEND, survive. They belong
    // to the open file, so duplicates of the descriptor change with it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return Errno();
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
        return Errno();
    return {};
}

Result<> SetCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return Errno();
    return {};
}

Result<std::string> CurrentDirectory()
{
    for (size_t size = kFirstLinkBuffer;; size *= 2) {
        std::string path(size, '\0');
        if (::getcwd(path.data(), path.size()) != nullptr) {
            // The buffer is longer than the path, so the string is cut at the terminator;
            // otherwise it would carry the zero bytes behind it.
            path.resize(std::char_traits<char>::length(path.c_str()));
            return path;
        }
        // getcwd() reports a buffer that is too small with ERANGE, and only that is worth a larger
        // one. The size doubles from 256 until it has reached PATH_MAX.
        if (errno != ERANGE || size >= kLongestLink)
            return Errno();
    }
}

// The daemon's files: blocking locks, data syncs, second descriptors,
// programs to run.

Result<> WaitForLock(int fd, Lock kind)
{
    return TakeLock(fd, kind, true);
}

Result<> SyncData(int fd)
{
    // Leaves out metadata that reading the data back does not need, such as the modification time;
    // a changed file size is still written.
    return Done(::fdatasync(fd));
}

Result<UniqueFd> Duplicate(int fd)
{
    // The copy shares the file position and status flags with the original, so a read or seek on
    // one moves the other.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid())
        return Errno();
    return copy;
}

bool IsExecutable(const std::string& path)
{
    // access() answers for the real user ID and for this moment only, so starting the program can
    // still fail.
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace posix
