#include "OwnPath.h"

#include <posix/Files.h>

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

posix::Error Refused(int error)
{
    return posix::Error(error, FailureText(error));
}

bool IsLinkAt(int dir, const std::string& name)
{
    posix::Result<struct stat> st = posix::StatAt(dir, name);
    return st && S_ISLNK(st.Value().st_mode);
}

// The directory `fd` if it is the user's own.
posix::Result<posix::UniqueFd> Ours(posix::UniqueFd fd)
{
    posix::Result<struct stat> st = posix::StatOf(fd.Get());
    if (!st)
        return Refused(st.Failure().code);
    if (st.Value().st_uid != ::geteuid())
        return posix::Error(0, kForeign);
    return fd;
}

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
posix::Result<posix::UniqueFd> OpenOwnChild(int parent, const std::string& name)
{
    if (name == "..")
        return posix::Error(ENOENT, "no such directory");
    if (posix::Result<> made = posix::MakeDirectoryAt(parent, name, kNewDestinationMode);
        !made && made.Failure().code != EEXIST)
        return Refused(made.Failure().code);
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        const int error = fd.Failure().code;
        // With O_DIRECTORY a link may give ENOTDIR rather than ELOOP.
        if (error == ELOOP || IsLinkAt(parent, name))
            return posix::Error(ELOOP, kLinkInTheWay);
        return Refused(error);
    }
    return Ours(fd.TakeValue());
}

// The components that exist are followed as they are (~/Mail may be the
// user's link to another disk, / and /home are root's); the missing ones
// are made below the descriptor already held.
posix::Result<posix::UniqueFd> OpenOwnPath(const std::string& path)
{
    posix::Result<posix::UniqueFd> root =
        posix::OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY);
    if (!root)
        return Refused(root.Failure().code);
    posix::UniqueFd current = root.TakeValue();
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
            posix::Result<posix::UniqueFd> opened =
                posix::OpenAt(current.Get(), name, O_RDONLY | O_DIRECTORY);
            if (!opened && opened.Failure().code != ENOENT)
                return Refused(opened.Failure().code);
            making = !opened;
            if (opened)
                next = opened.TakeValue();
        }
        if (making)
            next = TRY(OpenOwnChild(current.Get(), name));
        current = std::move(next);
    }
    return Ours(std::move(current));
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
