/*
 * Replaces a small file through a temporary one in the same directory, and reads one back whole
 * under a size limit. A write goes through a fixed order: create under a random name, set mode and
 * group, write, flush, close, rename, flush the directory. An error on the way is reported with
 * its step, and until the rename has succeeded the temporary file is removed again. Names are
 * looked up relative to the caller's directory descriptor, which stays the caller's.
 */
#include <posix/AtomicFile.h>

#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

namespace posix {

namespace {

// Returns the open descriptor, or -1 with errno set for the caller to report. O_EXCL makes a taken
// name fail instead of being reused, and only that failure (EEXIST) leads to another random name.
int OpenTemp(int dirFd, const std::string& name, unsigned mode, std::string* temp)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char suffix[24];
        // The mask keeps 48 bits, which is 12 hex digits, so the suffix takes 17 characters and
        // its terminator and fits the buffer.
        std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        *temp = "." + name + suffix;
        int fd = ::openat(dirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace {

Result<void, WriteError> Failed(WriteError::Step step, int code)
{
    return WriteError{step, code};
}

// The mode (and, where the user may, the group) of the new file.
int ApplyAttributes(int fd, const WriteOptions& options)
{
    if (options.like == nullptr)
        return ::fchmod(fd, options.mode) == 0 ? 0 : errno;
    if (options.like->st_gid != ::getegid())
        (void)::fchown(fd, static_cast<uid_t>(-1),
                       options.like->st_gid);  // best effort: a group the user is not in stays ours
    // After the group: a change of group may clear the set-id bits.
    return ::fchmod(fd, options.like->st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

Result<void, WriteError> WriteFileAt(int dirFd, const std::string& name, std::string_view contents,
                                     const WriteOptions& options)
{
    using Step = WriteError::Step;
    std::string temp;
    UniqueFd fd(OpenTemp(dirFd, name, 0600, &temp));
    if (!fd.Valid())
        return Failed(Step::Create, errno);
    int error = ApplyAttributes(fd.Get(), options);
    if (error == 0) {
        if (Result<> written = WriteAll(fd.Get(), contents); !written)
            error = written.Failure().code;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the name
    // pointing at an empty or partial file.
    if (error == 0 && ::fsync(fd.Get()) != 0)
        error = errno;
    // Closing can report a late write error, so it counts too, but it does not hide an earlier
    // one.
    if (Result<> closed = fd.Close(); !closed && error == 0)
        error = closed.Failure().code;
    if (error != 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return Failed(Step::Write, error);
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        // Saved first, because unlinkat() may overwrite errno.
        error = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        return Failed(Step::Rename, error);
    }
    // The temporary name is gone by now, so there is nothing to remove on failure.
    if (::fsync(dirFd) != 0)
        return Failed(Step::SyncDirectory, errno);
    return {};
}

Result<std::string> ReadFileAt(int dirFd, const std::string& name, size_t maxBytes)
{
    // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the type
    // check below then refuses it.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid())
        return LastError();
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return LastError();
    if (!S_ISREG(st.st_mode))
        return Error{EINVAL};
    std::string contents;
    // One buffer of the right size (no copies left by growing it), never
    // inside the string itself (moving it would leave a copy), and no
    // bytes left on the stack.
    contents.reserve(std::max<size_t>(std::min<size_t>(static_cast<size_t>(st.st_size), maxBytes) + 1, 32));
    char buffer[16 * 1024];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The limit is tested against the bytes read, not st_size, since the file may grow after
        // fstat(). Exactly maxBytes still passes, and one byte more gives EFBIG.
        if (n <= 0 || contents.size() + static_cast<size_t>(n) > maxBytes) {
            error = n < 0 ? errno : n == 0 ? 0 : EFBIG;
            break;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::explicit_bzero(buffer, sizeof buffer);
    if (error != 0) {
        ::explicit_bzero(contents.data(), contents.size());
        return Error{error};
    }
    return contents;
}

}  // namespace posix
