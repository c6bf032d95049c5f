/*
 * Opens directories, walks their entries and creates missing ones. Both SetTo forms end in the
 * BEntry one, which first drops the old state and then sets stream, path and status together, so
 * fInit is B_OK only while fDir is open. GetNextEntry moves the stream's position and builds each
 * entry's path from fPath, while errno values become status codes on the way out.
 */
#include <storage/Directory.h>

#include <storage/PlatformPath.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

BDirectory::BDirectory(const char* path)
{
    (void)SetTo(path);  // InitCheck() tells
}

BDirectory::~BDirectory()
{
    Unset();
}

void BDirectory::Unset()
{
    // This also ends the life of the number that Descriptor() gave out, since the stream owns it.
    if (fDir != nullptr)
        ::closedir(fDir);
    fDir = nullptr;
    fPath.clear();
    fInit = B_NO_INIT;
}

status_t BDirectory::SetTo(const BEntry* entry)
{
    Unset();
    if (entry == nullptr || entry->fPath.empty())
        return fInit = B_BAD_VALUE;
    // O_NOFOLLOW: a link to a directory is an entry to move, not a directory.
    int fd = ::open(entry->fPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link refused by O_NOFOLLOW is reported like a plain file, as not a directory.
    if (fd < 0)
        return fInit = storage::StatusFromErrno(errno == ELOOP ? ENOTDIR : errno);
    // On success the stream takes over the descriptor and closedir() closes it; only on failure is
    // it still ours to close.
    fDir = ::fdopendir(fd);
    if (fDir == nullptr) {
        int error = errno;
        ::close(fd);
        return fInit = storage::StatusFromErrno(error);
    }
    fPath = entry->fPath;
    return fInit = B_OK;
}

status_t BDirectory::SetTo(const char* path)
{
    BEntry entry;
    status_t status = entry.SetTo(path);
    if (status != B_OK) {
        Unset();
        return fInit = status;
    }
    // A path names the directory itself, so a link given by path is followed.
    char resolved[PATH_MAX];
    // Resolving first lets the O_NOFOLLOW open below accept a link given by path. If resolving
    // fails, the unresolved path is kept and that open reports the error.
    if (::realpath(entry.fPath.c_str(), resolved) != nullptr)
        entry.SetAbsolute(resolved);
    return SetTo(&entry);
}

status_t BDirectory::GetEntry(BEntry* entry) const
{
    if (entry == nullptr)
        return B_BAD_VALUE;
    if (fInit != B_OK) {
        entry->Unset();
        return fInit;
    }
    entry->SetAbsolute(fPath);
    return B_OK;
}

status_t BDirectory::GetNextEntry(BEntry* entry, bool traverse)
{
    if (entry == nullptr)
        return B_BAD_VALUE;
    // Cleared before anything can fail, so the caller is not left with the entry of the previous
    // step.
    entry->Unset();
    if (fInit != B_OK)
        return B_ENTRY_NOT_FOUND;
    for (;;) {
        errno = 0;
        struct dirent* item = ::readdir(fDir);
        if (item == nullptr)
            return B_ENTRY_NOT_FOUND;
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        // The root needs its own case: "/" and "etc" give "/etc" rather than "//etc", while "/a"
        // and "b" give "/a/b".
        std::string path = fPath == "/" ? "/" + std::string(item->d_name) : fPath + "/" + item->d_name;
        char resolved[PATH_MAX];
        // A link that cannot be resolved, such as a dangling one, is still yielded, under its own
        // path.
        if (traverse && ::realpath(path.c_str(), resolved) != nullptr)
            path = resolved;
        entry->SetAbsolute(std::move(path));
        return B_OK;
    }
}

status_t BDirectory::Rewind()
{
    if (fInit != B_OK)
        return fInit;
    ::rewinddir(fDir);
    return B_OK;
}

int BDirectory::Descriptor() const
{
    // Callers use this number for calls relative to the directory, which keep working on the same
    // directory even if it is renamed.
    return fDir != nullptr ? ::dirfd(fDir) : -1;
}

status_t create_directory(const char* path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0')
        return B_BAD_VALUE;
    const std::string host = storage::MapPath(path);
    if (host.empty())
        return B_ENTRY_NOT_FOUND;  // a platform path, and no platform root
    posix::Result<> made = storage::MakeDirectories(host, mode);
    // MakeDirectories also names the path that failed; only the errno code survives here.
    return made ? B_OK : storage::StatusFromErrno(made.Failure().code);
}
