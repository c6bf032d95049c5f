/*
 * Moves a file or link between file systems by building a complete copy beside its destination,
 * renaming that into place and removing the source last. MakeCopy picks the temporary name and
 * hands over to CopyLink or CopyFile, the latter using CopyContents for the bytes. The helpers
 * return errno values, which MoveAcrossDevices turns into a Result. The order of sync, rename,
 * directory sync and unlink is what keeps at least one whole copy at each moment.
 */
#include <storage/CrossDeviceMove.h>

#include <posix/Io.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storage {

namespace {

// Tries so many random temporary names before giving up.
constexpr int kTempNameAttempts = 16;
constexpr size_t kCopyChunkBytes = 1 << 20;

std::string TempName()
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, ".corvane-move-%016llx", static_cast<unsigned long long>(random()));
    return buffer;
}

int CopyContents(int from, int to)
{
    for (;;) {
        // With null offsets the kernel advances both file positions, so the read loop below can
        // take over wherever this one stops.
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkBytes, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These four codes mean that the kernel or file system cannot do this kind of copy; other
        // errors are real and end the move.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (posix::Result<> written = posix::WriteAll(to, std::string_view(buffer, static_cast<size_t>(n)));
            !written)
            return written.Failure().code;
    }
}

// Writes a durable copy of the regular file `source` as `temp` in `dirFd`.
int CopyFile(const std::string& source, const struct stat& st, int dirFd, const std::string& temp)
{
    // O_NOFOLLOW makes the open fail if the source has become a link since the lstat() that chose
    // this function.
    int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return errno;
    int to = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        int error = errno;
        ::close(from);
        return error;
    }
    int error = CopyContents(from, to);
    // The copy stays private at 0600 until its contents are complete. The mask keeps the
    // permission bits and drops the file type: 0100644 becomes 0644. Doing this after the writes
    // matters, as writing can clear the set-user-ID bit.
    if (error == 0 && ::fchmod(to, st.st_mode & 07777) != 0)
        error = errno;
    if (error == 0 && ::fsync(to) != 0)
        error = errno;
    if (::close(to) != 0 && error == 0)
        error = errno;
    ::close(from);
    return error;
}

int CopyLink(const std::string& source, int dirFd, const std::string& temp)
{
    char target[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink(source.c_str(), target, sizeof target - 1);
    if (n < 0)
        return errno;
    target[n] = '\0';
    return ::symlinkat(target, dirFd, temp.c_str()) == 0 ? 0 : errno;
}

int MakeCopy(const std::string& source, const struct stat& st, int dirFd, std::string* temp)
{
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        *temp = TempName();
        int error = S_ISLNK(st.st_mode) ? CopyLink(source, dirFd, *temp) : CopyFile(source, st, dirFd, *temp);
        // EEXIST means that the random name was taken, and a new one is tried; success and other
        // errors end the loop.
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

}  // namespace

posix::Result<> MoveAcrossDevices(const std::string& source, int dirFd, const std::string& name, bool clobber)
{
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0)
        return posix::LastError();
    // lstat() does not follow links, so a link is moved as a link, even one that points to a
    // directory.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return posix::Error(EISDIR);
    std::string temp;
    int error = MakeCopy(source, st, dirFd, &temp);
    if (error == 0) {
        // The kernel checks for an existing name as part of the rename, so no entry created during
        // the copy can be overwritten without `clobber`.
        unsigned flags = clobber ? 0 : RENAME_NOREPLACE;
        if (::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), flags) != 0)
            error = errno;
    }
    if (error != 0) {
        if (!temp.empty())
            ::unlinkat(dirFd, temp.c_str(), 0);
        return posix::Error(error);
    }
    // The new name must be durable before the source goes; if this sync fails, the source is kept
    // as well.
    if (::fsync(dirFd) != 0)
        return posix::LastError();
    // The copy is durable in its place; a failure to remove the source leaves
    // two whole copies, never a lost file.
    if (::unlink(source.c_str()) != 0)
        return posix::LastError();
    return {};
}

}  // namespace storage
