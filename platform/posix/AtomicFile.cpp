#include <posix/AtomicFile.h>

#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

namespace posix {

namespace {

// Random names collide only with a stale temporary of the same name.
constexpr int kTempNameAttempts = 16;

int OpenTemp(int dirFd, const std::string& name, unsigned mode, std::string* temp)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        *temp = "." + name + suffix;
        int fd = ::openat(dirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int WriteFileAt(int dirFd, const std::string& name, std::string_view contents, unsigned mode)
{
    std::string temp;
    UniqueFd fd(OpenTemp(dirFd, name, mode, &temp));
    if (!fd.Valid())
        return errno;
    int error = ::fchmod(fd.Get(), mode) == 0 ? 0 : errno;
    if (error == 0)
        error = WriteAll(fd.Get(), contents);
    if (error == 0 && ::fsync(fd.Get()) != 0)
        error = errno;
    if (int closed = fd.Close(); error == 0)
        error = closed;
    if (error == 0 && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return error;
    }
    return ::fsync(dirFd) == 0 ? 0 : errno;
}

int ReadFileAt(int dirFd, const std::string& name, size_t maxBytes, std::string* contents)
{
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid())
        return errno;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    contents->clear();
    // Settings files hold passwords and tokens: one buffer of the right size
    // (no copies left by growing it), and no bytes left on the stack.
    contents->reserve(std::min<size_t>(static_cast<size_t>(st.st_size), maxBytes) + 1);
    char buffer[16 * 1024];
    int result = 0;
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || contents->size() + static_cast<size_t>(n) > maxBytes) {
            result = n < 0 ? errno : n == 0 ? 0 : EFBIG;
            break;
        }
        contents->append(buffer, static_cast<size_t>(n));
    }
    ::explicit_bzero(buffer, sizeof buffer);
    return result;
}

}  // namespace posix
