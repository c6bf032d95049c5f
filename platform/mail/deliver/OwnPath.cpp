#include "OwnPath.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail::deliver {

namespace {

constexpr char kForeign[] = "belongs to another user";
constexpr char kLinkInTheWay[] = "a link is in the way";

}  // namespace

const char* FailureText(int error)
{
    switch (error) {
    case ENOENT: return "no such directory";
    case ENOTDIR: return "not a directory";
    case EACCES:
    case EPERM:
    case EROFS: return "permission denied";
    case ENOSPC:
    case EDQUOT: return "disk full";
    case ELOOP: return kLinkInTheWay;
    default: return "move failed";
    }
}

// Someone who plants a link or a directory of theirs while it is made gets
// nothing: it is opened without following a link and must be ours.
const char* OpenOwnChild(int parent, const std::string& name, posix::UniqueFd* opened)
{
    if (name == "..")
        return "no such directory";
    if (::mkdirat(parent, name.c_str(), kNewDestinationMode) != 0 && errno != EEXIST)
        return FailureText(errno);
    posix::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        struct stat st {};
        // With O_DIRECTORY a link may give ENOTDIR rather than ELOOP.
        if (errno == ELOOP ||
            (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
            return kLinkInTheWay;
        return FailureText(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return FailureText(errno);
    if (st.st_uid != ::geteuid())
        return kForeign;
    *opened = std::move(fd);
    return nullptr;
}

// The components that exist are followed as they are (~/Mail may be the
// user's link to another disk, / and /home are root's); the missing ones
// are made below the descriptor already held.
const char* OpenOwnPath(const std::string& path, posix::UniqueFd* opened)
{
    posix::UniqueFd current(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid())
        return FailureText(errno);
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
                return FailureText(error);
            making = !next.Valid();
        }
        if (making) {
            if (const char* failed = OpenOwnChild(current.Get(), name, &next))
                return failed;
        }
        current = std::move(next);
    }
    struct stat st {};
    if (::fstat(current.Get(), &st) != 0)
        return FailureText(errno);
    if (st.st_uid != ::geteuid())
        return kForeign;
    *opened = std::move(current);
    return nullptr;
}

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

}  // namespace mail::deliver
