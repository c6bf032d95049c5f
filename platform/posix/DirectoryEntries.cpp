#include "DirectoryEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

Result<> EachEntry(int dirFd, const std::function<bool(std::string_view name, unsigned char type)>& visit)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return LastError();
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        Error error = LastError();
        ::close(copy);
        return error;
    }
    ::rewinddir(dir);  // the copy shares the caller's position
    for (struct dirent* item; (item = ::readdir(dir)) != nullptr;) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (!visit(name, item->d_type))
            break;
    }
    ::closedir(dir);
    return {};
}

std::vector<std::string> RegularFilesIn(int dirFd, size_t most)
{
    std::vector<std::string> names;
    (void)EachEntry(dirFd, [&](std::string_view name, unsigned char type) {
        if (names.size() >= most)
            return false;
        struct stat st {};
        if (name[0] != '.' &&
            (type == DT_REG || (type == DT_UNKNOWN &&
                                ::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISREG(st.st_mode))))
            names.emplace_back(name);
        return names.size() < most;
    });
    return names;
}

}  // namespace posix
