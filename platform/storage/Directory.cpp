/*
 * Opens a directory and walks its entries, handing each one out as an absolute path in a BEntry.
 * The path form of SetTo() resolves links and then hands over to the entry form, which alone opens
 * the stream. Stream, path and status change together, so fInit is B_OK exactly while a stream is
 * open, and the walking methods rely on that. GetNextEntry() and Rewind() work on the stream's one
 * position.
 */
#include <storage/Directory.h>

#include <storage/PlatformPath.h>

#include <posix/Files.h>

#include <cerrno>
#include <fcntl.h>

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
    fStream.reset();
    fPath.clear();
    fInit = B_NO_INIT;
}

status_t BDirectory::SetTo(const BEntry* entry)
{
    // Comes before any check, so a failed SetTo() never leaves the previous directory open behind
    // an error status.
    Unset();
    if (entry == nullptr || entry->fPath.empty())
        return fInit = B_BAD_VALUE;
    // O_NOFOLLOW: a link to a directory is an entry to move, not a directory.
    posix::Result<posix::UniqueFd> fd =
        posix::OpenAt(AT_FDCWD, entry->fPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        const int error = fd.Failure().code;
        // A link refused by O_NOFOLLOW can be reported as ELOOP, which StatusFromErrno() would
        // turn into B_IO_ERROR; as ENOTDIR it becomes B_NOT_A_DIRECTORY.
        return fInit = storage::StatusFromErrno(error == ELOOP ? ENOTDIR : error);
    }
    // The stream reads the directory at this instance's own position (GetNextEntry(), Rewind()).
    posix::Result<posix::DirectoryStream> stream = posix::DirectoryStream::Open(fd.TakeValue());
    if (!stream)
        return fInit = storage::StatusFromErrno(stream.Failure().code);
    fStream.emplace(stream.TakeValue());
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
    if (posix::Result<std::string> resolved = posix::ResolvedPath(entry.fPath))
        entry.SetAbsolute(resolved.TakeValue());
    // If the path could not be resolved, the entry still holds it as given, and the open in this
    // call reports what is wrong.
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
    entry->Unset();
    if (fInit != B_OK)
        return B_ENTRY_NOT_FOUND;
    posix::Result<std::optional<posix::DirectoryStream::Item>> next = fStream->Next();
    if (!next || !next.Value())
        return B_ENTRY_NOT_FOUND;  // the end, or a read error
    const std::string_view name = next.Value()->name;
    // The root already ends in a slash, so it counts as an empty prefix: "/" and "etc" give
    // "/etc", not "//etc".
    std::string path = (fPath == "/" ? std::string() : fPath) + "/" + std::string(name);
    if (traverse) {
        // A link that cannot be resolved, such as a dangling one, keeps its own path, so the walk
        // yields it instead of ending early.
        if (posix::Result<std::string> resolved = posix::ResolvedPath(path))
            path = resolved.TakeValue();
    }
    entry->SetAbsolute(std::move(path));
    return B_OK;
}

status_t BDirectory::Rewind()
{
    if (fInit != B_OK)
        return fInit;
    fStream->Rewind();
    return B_OK;
}

int BDirectory::Descriptor() const
{
    return fStream ? fStream->Fd() : -1;
}

status_t create_directory(const char* path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0')
        return B_BAD_VALUE;
    const std::string host = storage::MapPath(path);
    if (host.empty())
        return B_ENTRY_NOT_FOUND;  // a platform path, and no platform root
    posix::Result<> made = storage::MakeDirectories(host, mode);
    return made ? B_OK : storage::StatusFromErrno(made.Failure().code);
}
