#include "store/OwnLinks.h"

#include <posix/Files.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace store {

namespace {

// Links followed before giving up, as the kernel's own limit for a path.
constexpr int kMaxLinkHops = 40;

// A path's directory part ("." when there is none) and its last name.
struct Parts {
    std::string dir;
    std::string name;
};

Parts Split(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The path a link's target stands for, for messages: a relative target
// counts from the link's directory.
std::string Shown(const std::string& link, const std::string& target)
{
    if (target.front() == '/' || link.find('/') == std::string::npos)
        return target;
    const std::string dir = Split(link).dir;
    return (dir == "/" ? "" : dir) + "/" + target;
}

}  // namespace

posix::Result<void, SaveFailure> Locate(const std::string& path, Place* place)
{
    posix::UniqueFd base;  // the directory a relative name counts from; unset: the working directory
    std::string current = path;
    std::string shown = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        const auto [dirPart, name] = Split(current);
        posix::Result<posix::UniqueFd> dir =
            posix::OpenAt(base.Valid() ? base.Get() : AT_FDCWD, dirPart, O_RDONLY | O_DIRECTORY);
        if (!dir)
            return Failure(SaveStatus::CreateFailed, shown, dir.Failure().code);
        if (name.empty())
            return Failure(SaveStatus::NotAFile, shown);
        posix::Result<posix::UniqueFd> node = posix::OpenAt(dir.Value().Get(), name, O_PATH | O_NOFOLLOW);
        posix::Result<struct stat> stat = node ? posix::StatOf(node.Value().Get()) : node.Failure();
        if (!stat) {
            if (stat.Failure().code != ENOENT)
                return Failure(SaveStatus::ResolveFailed, shown, stat.Failure().code);
            *place = {dir.TakeValue(), name, shown, std::nullopt};
            return {};
        }
        const struct stat& st = stat.Value();
        if (st.st_uid != geteuid()) {
            const SaveStatus whose = S_ISLNK(st.st_mode) ? SaveStatus::ForeignLink : SaveStatus::ForeignFile;
            return Failure(whose, shown, 0, st.st_uid);
        }
        if (S_ISREG(st.st_mode)) {
            *place = {dir.TakeValue(), name, shown, st};
            return {};
        }
        if (!S_ISLNK(st.st_mode))
            return Failure(SaveStatus::NotAFile, shown);
        // The link itself, by its descriptor: an empty name reads the node.
        posix::Result<std::string> target = posix::ReadLinkAt(node.Value().Get(), "");
        if (!target)
            return Failure(SaveStatus::ResolveFailed, shown, target.Failure().code);
        if (target.Value().empty() || target.Value().size() >= PATH_MAX)
            return Failure(SaveStatus::ResolveFailed, shown, ENAMETOOLONG);
        current = target.TakeValue();
        shown = Shown(shown, current);
        base = dir.TakeValue();
    }
    return Failure(SaveStatus::ResolveFailed, path, ELOOP);
}

}  // namespace store
