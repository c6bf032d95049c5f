#include <posix/OwnDirectory.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

namespace {

int Refuse(int error, const std::string& name, const char* reason, std::string* why)
{
    *why = name + ": " + reason;
    return error;
}

// Opens one component below `parent`, creating it when missing.
int OpenComponent(int parent, const std::string& component, const std::string& shown,
                  unsigned mode, UniqueFd* out, std::string* why)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(parent, component.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            out->Reset(fd);
            struct stat st;
            if (::fstat(fd, &st) != 0)
                return Refuse(errno, shown, std::strerror(errno), why);
            if (st.st_uid != ::geteuid())
                return Refuse(EPERM, shown, "belongs to another user", why);
            return 0;
        }
        int error = errno;
        struct stat st;
        // With O_DIRECTORY a link may give ENOTDIR rather than ELOOP.
        if (error == ELOOP || (error == ENOTDIR && ::fstatat(parent, component.c_str(), &st,
                                                              AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(st.st_mode)))
            return Refuse(ELOOP, shown, "is a symbolic link", why);
        if (error == ENOTDIR)
            return Refuse(ENOTDIR, shown, "is not a directory", why);
        if (error != ENOENT)
            return Refuse(error, shown, std::strerror(error), why);
        // Someone may create it between our two calls; the second open
        // then checks whatever is there.
        if (::mkdirat(parent, component.c_str(), mode) != 0 && errno != EEXIST)
            return Refuse(errno, shown, std::strerror(errno), why);
    }
    return Refuse(ENOENT, shown, "vanished while it was made", why);
}

}  // namespace

int OpenOwnDirectory(int baseFd, std::string_view relative, unsigned mode, UniqueFd* dir,
                     std::string* why)
{
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!current.Valid())
        return Refuse(errno, "the base directory", std::strerror(errno), why);
    std::string shown;
    while (!relative.empty()) {
        size_t slash = relative.find('/');
        std::string component(relative.substr(0, slash));
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
        if (component.empty() || component == ".")
            continue;
        shown += shown.empty() ? component : "/" + component;
        if (component == "..")
            return Refuse(EINVAL, shown, "leaves its parent", why);
        UniqueFd next;
        if (int error = OpenComponent(current.Get(), component, shown, mode, &next, why); error != 0)
            return error;
        current = std::move(next);
    }
    *dir = std::move(current);
    return 0;
}

int OpenOwnDirectory(const std::string& base, std::string_view relative, unsigned mode,
                     UniqueFd* dir, std::string* why, bool createBase)
{
    if (createBase && ::mkdir(base.c_str(), mode) != 0 && errno != EEXIST)
        return Refuse(errno, base, std::strerror(errno), why);
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd.Valid())
        return Refuse(errno, base, std::strerror(errno), why);
    int error = OpenOwnDirectory(baseFd.Get(), relative, mode, dir, why);
    if (error != 0)
        *why = base + "/" + *why;
    return error;
}

int CheckPrivate(int dirFd, const std::string& name, std::string* why)
{
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return Refuse(errno, name, std::strerror(errno), why);
    if (!S_ISDIR(st.st_mode))
        return Refuse(ENOTDIR, name, "is not a directory", why);
    if (st.st_uid != ::geteuid())
        return Refuse(EPERM, name, "belongs to another user", why);
    if ((st.st_mode & 077) != 0)
        return Refuse(EPERM, name, "is open to other users (mode must be 0700)", why);
    return 0;
}

}  // namespace posix
