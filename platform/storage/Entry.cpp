/*
 * Keeps a place in the file system as an absolute path, with the empty path as the unset state.
 * SetTo() only works on the text of the path, so links and ".." in it stay as they are. MoveTo()
 * tries a rename first and falls back on a copy between file systems. Failures travel as errno
 * values until StatusFromErrno() turns them into status codes.
 */
#include <storage/Entry.h>

#include <storage/CrossDeviceMove.h>
#include <storage/Directory.h>
#include <storage/PlatformPath.h>

#include <posix/Files.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace storage {

status_t StatusFromErrno(int error)
{
    switch (error) {
    case 0: return B_OK;
    case ENOENT: return B_ENTRY_NOT_FOUND;
    case ENOTDIR: return B_NOT_A_DIRECTORY;
    case EACCES:
    case EPERM: return B_PERMISSION_DENIED;
    case EEXIST:
    case ENOTEMPTY: return B_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return B_DEVICE_FULL;
    case ENOMEM: return B_NO_MEMORY;
    // MoveAcrossDevices() reports EISDIR for a directory, which is how MoveTo() comes to answer
    // B_NOT_ALLOWED.
    case EISDIR: return B_NOT_ALLOWED;
    case EINVAL:
    case ENAMETOOLONG: return B_BAD_VALUE;
    default: return B_IO_ERROR;
    }
}

}  // namespace storage

namespace {

std::string Absolute(const std::string& path)
{
    // An empty path passes through unchanged: it is MapPath()'s sign for an unknown root, and
    // joining it would yield the current directory instead of an error.
    if (path.empty() || path[0] == '/')
        return path;
    posix::Result<std::string> cwd = posix::CurrentDirectory();
    if (!cwd)
        return {};
    std::string base = cwd.TakeValue();
    if (base != "/")
        base += '/';
    return base + path;
}

std::string StripTrailingSlashes(std::string path)
{
    // The size test keeps "/" itself, which would otherwise become empty and read as unset.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string LeafOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

BEntry::BEntry(const char* path)
{
    (void)SetTo(path);  // InitCheck() tells
}

status_t BEntry::SetTo(const char* path)
{
    fPath.clear();
    if (path == nullptr || path[0] == '\0')
        return B_BAD_VALUE;
    // Mapping comes first because it needs the path as the caller wrote it, and a relative
    // platform root is then made absolute too.
    fPath = StripTrailingSlashes(Absolute(storage::MapPath(path)));
    return fPath.empty() ? B_BAD_VALUE : B_OK;
}

void BEntry::Unset()
{
    fPath.clear();
}

status_t BEntry::InitCheck() const
{
    return fPath.empty() ? B_NO_INIT : B_OK;
}

bool BEntry::Exists() const
{
    return !fPath.empty() && posix::StatAt(AT_FDCWD, fPath).Ok();
}

status_t BEntry::GetName(char* buffer) const
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    if (fPath.empty()) {
        buffer[0] = '\0';
        return B_NO_INIT;
    }
    std::string leaf = fPath == "/" ? std::string("/") : LeafOf(fPath);
    // The limit counts the terminator: with a B_FILE_NAME_LENGTH of 256, a leaf of 255 bytes is
    // the longest that fits.
    if (leaf.size() >= B_FILE_NAME_LENGTH)
        return B_BAD_VALUE;
    std::memcpy(buffer, leaf.c_str(), leaf.size() + 1);
    return B_OK;
}

status_t BEntry::GetPath(std::string* path) const
{
    if (path == nullptr)
        return B_BAD_VALUE;
    if (fPath.empty())
        return B_NO_INIT;
    *path = fPath;
    return B_OK;
}

status_t BEntry::MoveTo(BDirectory* dir, const char* name, bool clobber)
{
    if (fPath.empty())
        return B_NO_INIT;
    if (dir == nullptr || dir->InitCheck() != B_OK)
        return dir == nullptr ? B_BAD_VALUE : dir->InitCheck();
    std::string target = name != nullptr ? std::string(name) : LeafOf(fPath);
    // An absolute name would make the rename ignore the directory's descriptor and land elsewhere.
    if (target.empty() || target[0] == '/')
        return B_BAD_VALUE;
    posix::Result<> renamed = posix::RenameAt(AT_FDCWD, fPath, dir->Descriptor(), target,
                                              clobber ? posix::Replace::Yes : posix::Replace::No);
    int error = renamed ? 0 : renamed.Failure().code;
    // EXDEV means that the rename changed nothing, so the copy starts from an untouched source;
    // its own error then replaces this one.
    if (error == EXDEV) {
        posix::Result<> moved = storage::MoveAcrossDevices(fPath, dir->Descriptor(), target, clobber);
        error = moved ? 0 : moved.Failure().code;
    }
    if (error != 0)
        return storage::StatusFromErrno(error);
    // Set only after success, so that after a failure the entry still stands for its old path.
    fPath = StripTrailingSlashes(dir->Path() + "/" + target);
    return B_OK;
}
