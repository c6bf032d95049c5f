#include <storage/CrossDeviceMove.h>

#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <utility>

namespace storage {

namespace {

// What one copy_file_range() is asked for: each call stays short, and a big
// file still takes few of them.
constexpr size_t kCopyChunkBytes = 1 << 20;
// The buffer of the copy by hand, where the kernel cannot copy.
constexpr size_t kReadChunkBytes = 64 * 1024;

std::string TempName()
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, ".corvane-move-%016llx", static_cast<unsigned long long>(random()));
    return buffer;
}

// Whether a failure of copy_file_range() only says that the kernel cannot
// copy between these files.
bool CopyByHandInstead(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

posix::Result<> CopyContents(int from, int to)
{
    for (;;) {
        posix::Result<size_t> copied = posix::CopyFileRange(from, to, kCopyChunkBytes);
        if (copied && copied.Value() == 0)
            return {};
        if (copied)
            continue;
        if (!CopyByHandInstead(copied.Failure().code))
            return copied.TakeFailure();
        break;
    }
    char buffer[kReadChunkBytes];
    for (;;) {
        const size_t n = TRY(posix::ReadSome(from, buffer));
        if (n == 0)
            return {};
        TRY(posix::WriteAllToFile(to, std::string_view(buffer, n)));
    }
}

posix::Result<> WriteCopy(int from, posix::UniqueFd to, const struct stat& st)
{
    TRY(CopyContents(from, to.Get()));
    TRY(posix::ChangeMode(to.Get(), st.st_mode & 07777));
    TRY(posix::Sync(to.Get()));
    return to.Close();  // its error may be a late write-back failure; the source is closed after it
}

// Writes a durable copy of the regular file `source` as `temp` in `dirFd`;
// on failure no file of that name is ours (a copy begun is removed).
posix::Result<> CopyFile(const std::string& source, const struct stat& st, int dirFd, const std::string& temp)
{
    posix::UniqueFd from = TRY(posix::OpenToRead(AT_FDCWD, source));
    posix::UniqueFd to = TRY(posix::OpenAt(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    posix::Result<> written = WriteCopy(from.Get(), std::move(to), st);
    if (!written)
        (void)posix::UnlinkAt(dirFd, temp);  // made by us just now
    return written;
}

posix::Result<> CopyLink(const std::string& source, int dirFd, const std::string& temp)
{
    const std::string target = TRY(posix::ReadLinkAt(AT_FDCWD, source));
    return posix::MakeSymbolicLinkAt(target, dirFd, temp);
}

posix::Result<> MakeCopy(const std::string& source, const struct stat& st, int dirFd, std::string* temp)
{
    for (int attempt = 0; attempt < posix::kTempNameAttempts; ++attempt) {
        *temp = TempName();
        posix::Result<> made =
            S_ISLNK(st.st_mode) ? CopyLink(source, dirFd, *temp) : CopyFile(source, st, dirFd, *temp);
        if (made)
            return made;
        temp->clear();  // nothing of ours has the name now: a taken one is another file
        if (made.Failure().code != EEXIST)
            return made;
    }
    return posix::Error(EEXIST);
}

}  // namespace

posix::Result<> MoveAcrossDevices(const std::string& source, int dirFd, const std::string& name, bool clobber)
{
    const struct stat st = TRY(posix::StatAt(AT_FDCWD, source));
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return posix::Error(EISDIR);
    std::string temp;
    posix::Result<> placed = MakeCopy(source, st, dirFd, &temp);
    if (placed)
        placed =
            posix::RenameAt(dirFd, temp, dirFd, name, clobber ? posix::Replace::Yes : posix::Replace::No);
    if (!placed) {
        if (!temp.empty())
            (void)posix::UnlinkAt(dirFd, temp);  // a copy that stays is a hidden file, never a lost one
        return posix::Error(placed.Failure().code);
    }
    TRY(posix::Sync(dirFd));
    // The copy is durable in its place; a failure to remove the source leaves
    // two whole copies, never a lost file.
    return posix::UnlinkAt(AT_FDCWD, source);
}

}  // namespace storage
