#include "store/Destination.h"

#include <posix/UniqueFd.h>
#include <storage/Directory.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

constexpr char kForeign[] = "belongs to another user";
constexpr char kLinkInTheWay[] = "a link is in the way";

const char* FromErrno(int error)
{
    return MoveFailure(storage::StatusFromErrno(error));
}

// Makes the missing component `name` below `parent` and opens it. It is
// opened without following a link and must be the user's own: someone who
// plants a link or a directory of theirs while it is made gets nothing.
const char* MakeComponent(int parent, const std::string& name, posix::UniqueFd* made)
{
    if (name == "..")
        return "no such directory";
    if (::mkdirat(parent, name.c_str(), kNewDestinationMode) != 0 && errno != EEXIST)
        return FromErrno(errno);
    posix::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        struct stat st {};
        // With O_DIRECTORY a link may give ENOTDIR rather than ELOOP.
        if (errno == ELOOP ||
            (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
            return kLinkInTheWay;
        return FromErrno(errno);
    }
    *made = std::move(fd);
    return nullptr;
}

// Opens the directory `path`. The components that exist are followed as
// they are (~/Mail may be the user's link to another disk, / and /home are
// root's); the missing ones are made below the descriptor already held, so
// no link is followed in what we make. The directory at the end must be the
// user's own: mail moved into anyone else's is theirs to read and delete.
const char* OpenOwn(const std::string& path, posix::UniqueFd* opened)
{
    posix::UniqueFd current(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid())
        return FromErrno(errno);
    bool making = false;
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (name.empty() || name == ".")
            continue;
        posix::UniqueFd next;
        if (!making) {
            const int fd = ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int error = errno;
            next.Reset(fd);
            if (!next.Valid() && error != ENOENT)
                return FromErrno(error);
            making = !next.Valid();
        }
        if (making) {
            if (const char* failed = MakeComponent(current.Get(), name, &next))
                return failed;
        }
        current = std::move(next);
    }
    struct stat st {};
    if (::fstat(current.Get(), &st) != 0)
        return FromErrno(errno);
    if (st.st_uid != ::geteuid())
        return kForeign;
    *opened = std::move(current);
    return nullptr;
}

bool SameFile(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<std::string> DestinationPath(const char* destDir, const std::string& base)
{
    if (destDir[0] != '~' || (destDir[1] != '/' && destDir[1] != '\0')) {
        if (destDir[0] == '/' || base.empty())
            return std::string(destDir);
        return base + "/" + destDir;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::nullopt;
    std::string expanded = home;
    while (expanded.size() > 1 && expanded.back() == '/')
        expanded.pop_back();
    const std::string rest = destDir + 1;  // "" or "/..."
    return expanded == "/" && !rest.empty() ? rest : expanded + rest;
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
    posix::UniqueFd own;
    if (const char* refused = OpenOwn(host, &own))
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
