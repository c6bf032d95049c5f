/*
 * Turns an account's destination text into an open directory for the move step. The text becomes a
 * path, the path a host path, and that is opened twice: once by the ownership check, once by the
 * directory object. Both descriptors must name the same directory before the caller may use it.
 */
#include "store/Destination.h"

#include <mail/deliver/OwnPath.h>
#include <posix/UniqueFd.h>
#include <storage/Directory.h>
#include <storage/PlatformPath.h>

#include <sys/stat.h>

namespace store {

namespace {

// Device and inode together identify a directory. A failed fstat counts as different, so an
// invalid descriptor leads to a refusal.
bool SameFile(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<std::string> DestinationPath(const char* destDir, const std::string& base)
{
    return mail::deliver::DestinationPath(destDir, base);
}

const char* OpenDestination(const char* destDir, const std::string& base, BDirectory* destination)
{
    destination->Unset();
    const std::optional<std::string> where = DestinationPath(destDir, base);
    if (!where)
        return "no home directory";
    const std::string host = storage::MapPath(*where);
    if (host.empty())
        return "no such directory";
    // Held open past the comparison below, so the checked directory's inode number cannot be
    // reused for another one in between.
    posix::UniqueFd own;
    if (const char* refused = mail::deliver::OpenOwnPath(host, &own))
        return refused;
    // The directory object opens the path anew; it must still be the
    // directory checked above, or a name on the way was swapped meanwhile.
    const status_t status = destination->SetTo(host.c_str());
    if (status != B_OK)
        return MoveFailure(status);
    if (!SameFile(destination->Descriptor(), own.Get())) {
        destination->Unset();
        return "changed while it was opened";
    }
    return nullptr;
}

const char* MoveFailure(status_t status)
{
    switch (status) {
    case B_ENTRY_NOT_FOUND:
    case B_NO_INIT: return "no such directory";
    case B_NOT_A_DIRECTORY: return "not a directory";
    case B_PERMISSION_DENIED:
    case B_NOT_ALLOWED: return "permission denied";
    case B_DEVICE_FULL: return "disk full";
    default: return "move failed";
    }
}

}  // namespace store
