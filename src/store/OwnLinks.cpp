#include "store/OwnLinks.h"

#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace store {

namespace {

// Links followed before giving up, as the kernel's own limit for a path.
constexpr int kMaxLinkHops = 40;

// Splits a path into its directory part ("." when there is none) and its last name.
void Split(const std::string& path, std::string* dir, std::string* name)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
        return;
    }
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

// The path a link's target stands for, for messages: a relative target
// counts from the link's directory.
std::string Shown(const std::string& link, const std::string& target)
{
    if (target.front() == '/' || link.find('/') == std::string::npos)
        return target;
    std::string dir;
    std::string name;
    Split(link, &dir, &name);
    return (dir == "/" ? "" : dir) + "/" + target;
}

}  // namespace

posix::Result<void, SaveFailure> Locate(const std::string& path, Place* place)
{
    posix::UniqueFd base;  // the directory a relative name counts from; unset: the working directory
    std::string current = path;
    std::string shown = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::string dirPart;
        std::string name;
        Split(current, &dirPart, &name);
        posix::UniqueFd dir(openat(base.Valid() ? base.Get() : AT_FDCWD, dirPart.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.Valid())
            return Failure(SaveStatus::CreateFailed, shown, errno);
        if (name.empty())
            return Failure(SaveStatus::NotAFile, shown);
        posix::UniqueFd node(openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!node.Valid() || fstat(node.Get(), &st) != 0) {
            if (errno != ENOENT)
                return Failure(SaveStatus::ResolveFailed, shown, errno);
            *place = {std::move(dir), name, shown, std::nullopt};
            return {};
        }
        if (st.st_uid != geteuid()) {
            const SaveStatus whose = S_ISLNK(st.st_mode) ? SaveStatus::ForeignLink : SaveStatus::ForeignFile;
            return Failure(whose, shown, 0, st.st_uid);
        }
        if (S_ISREG(st.st_mode)) {
            *place = {std::move(dir), name, shown, st};
            return {};
        }
        if (!S_ISLNK(st.st_mode))
            return Failure(SaveStatus::NotAFile, shown);
        char target[PATH_MAX];
        const ssize_t length = readlinkat(node.Get(), "", target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
            return Failure(SaveStatus::ResolveFailed, shown, length < 0 ? errno : ENAMETOOLONG);
        current.assign(target, static_cast<size_t>(length));
        shown = Shown(shown, current);
        base = std::move(dir);
    }
    return Failure(SaveStatus::ResolveFailed, path, ELOOP);
}

}  // namespace store
