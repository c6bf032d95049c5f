#include <posix/OwnDirectory.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

namespace {

Error Refuse(int error, const std::string& name, const char* reason)
{
    return Error{error, name + ": " + reason};
}

// Opens one component below `parent`, creating it when missing.
Result<UniqueFd> OpenComponent(int parent, const std::string& component, const std::string& shown,
                               unsigned mode)
{
    // Two rounds are enough: the first may find the component missing and make it, the second
    // opens the result with the same checks.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Valid()) {
            struct stat st;
            if (::fstat(fd.Get(), &st) != 0)
                return Refuse(errno, shown, std::strerror(errno));
            // The owner is read from the open descriptor, so the directory checked is the one
            // returned, even if the name changes meanwhile.
            if (st.st_uid != ::geteuid())
                return Refuse(EPERM, shown, "belongs to another user");
            return fd;
        }
        // Kept because fstatat() below may overwrite errno.
        int error = errno;
        struct stat st;
        // With O_DIRECTORY a link may give ENOTDIR rather than ELOOP.
        if (error == ELOOP ||
            (error == ENOTDIR && ::fstatat(parent, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(st.st_mode)))
            return Refuse(ELOOP, shown, "is a symbolic link");
        if (error == ENOTDIR)
            return Refuse(ENOTDIR, shown, "is not a directory");
        if (error != ENOENT)
            return Refuse(error, shown, std::strerror(error));
        // Someone may create it between our two calls; the second open
        // then checks whatever is there.
        if (::mkdirat(parent, component.c_str(), mode) != 0 && errno != EEXIST)
            return Refuse(errno, shown, std::strerror(errno));
    }
    return Refuse(ENOENT, shown, "vanished while it was made");
}

}  // namespace

Result<UniqueFd> OpenOwnDirectory(int baseFd, std::string_view relative, unsigned mode)
{
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!current.Valid())
        return Refuse(errno, "the base directory", std::strerror(errno));
    std::string shown;
    while (!relative.empty()) {
        size_t slash = relative.find('/');
        std::string component(relative.substr(0, slash));
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
        if (component.empty() || component == ".")
            continue;
        shown += shown.empty() ? component : "/" + component;
        if (component == "..")
            return Refuse(EINVAL, shown, "leaves its parent");
        current = TRY(OpenComponent(current.Get(), component, shown, mode));
    }
    return current;
}

Result<UniqueFd> OpenOwnDirectory(const std::string& base, std::string_view relative, unsigned mode,
                                  bool createBase)
{
    // EEXIST says only that the name is taken; O_DIRECTORY in the open below rejects anything but
    // a directory.
    if (createBase && ::mkdir(base.c_str(), mode) != 0 && errno != EEXIST)
        return Refuse(errno, base, std::strerror(errno));
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd.Valid())
        return Refuse(errno, base, std::strerror(errno));
    Result<UniqueFd> dir = OpenOwnDirectory(baseFd.Get(), relative, mode);
    if (!dir)
        return Error{dir.Failure().code, base + "/" + dir.Failure().what};
    return dir;
}

Result<> CheckOwn(int dirFd, const std::string& name)
{
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return Refuse(errno, name, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Refuse(ENOTDIR, name, "is not a directory");
    if (st.st_uid != ::geteuid())
        return Refuse(EPERM, name, "belongs to another user");
    return {};
}

Result<> CheckPrivate(int dirFd, const std::string& name)
{
    TRY(CheckOwn(dirFd, name));
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return Refuse(errno, name, std::strerror(errno));
    if ((st.st_mode & 077) != 0)
        return Refuse(EPERM, name, "is open to other users (mode must be 0700)");
    return {};
}

}  // namespace posix
