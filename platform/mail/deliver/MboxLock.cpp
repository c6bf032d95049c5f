#include "MboxLock.h"

#include <posix/UniqueFd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mail::deliver {

namespace {

// Between two tries of a lock that another program holds: short against a
// reader's brief hold, long enough not to spin.
constexpr std::chrono::milliseconds kRetryPause{50};

std::string HostName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

// What our dotlocks hold: the process that made it, and its host.
std::string Owner()
{
    return std::to_string(::getpid()) + " " + HostName() + "\n";
}

// A dotlock that our own kind made on this host for a process that is
// gone (killed while it delivered) is stale at once; any other after
// kStaleDotlock.
bool Stale(const std::string& lock)
{
    posix::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
        return false;
    char text[300] = {};
    const ssize_t n = ::read(fd.Get(), text, sizeof text - 1);
    long pid = 0;
    char host[256] = {};
    if (n > 0 && std::sscanf(text, "%ld %255s", &pid, host) == 2 && pid > 0 && host == HostName() &&
        ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return true;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > kStaleDotlock;
}

// 1: taken; 0: held by another; -1: cannot be made here (errno).
int TryDotlock(const std::string& lock)
{
    const std::string unique = lock + "." + std::to_string(::getpid()) + "." +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    posix::UniqueFd made(::open(unique.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.Valid())
        return -1;
    const std::string owner = Owner();
    if (::write(made.Get(), owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) {
        const int error = errno;
        ::unlink(unique.c_str());
        errno = error;
        return -1;
    }
    const bool linked = ::link(unique.c_str(), lock.c_str()) == 0;
    struct stat st {};
    // NFS may report a failed link that took place: the link count tells.
    const bool ours = linked || (::fstat(made.Get(), &st) == 0 && st.st_nlink == 2);
    ::unlink(unique.c_str());
    return ours ? 1 : 0;
}

}  // namespace

MboxLock::~MboxLock()
{
    if (!dotlock_.empty())
        ::unlink(dotlock_.c_str());
}

Result<> MboxLock::Take(const std::string& path, int fd, std::chrono::seconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    const std::string lock = path + ".lock";
    for (;;) {
        const int got = TryDotlock(lock);
        if (got == 1) {
            dotlock_ = lock;
            break;
        }
        if (got < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            break;  // no dotlock can be made here: the fcntl lock alone
        if (got < 0)
            return Failure{"the mbox's dotlock cannot be made", {}, true};
        if (Stale(lock))
            ::unlink(lock.c_str());
        else if (std::chrono::steady_clock::now() >= until)
            return Failure{"the mbox is locked by another program (" + lock + ")", {}, true};
        else
            std::this_thread::sleep_for(kRetryPause);
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLK, &range) != 0) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR)
            return Failure{"the mbox cannot be locked", {}, true};
        if (std::chrono::steady_clock::now() >= until)
            return Failure{"the mbox is locked by another program", {}, true};
        std::this_thread::sleep_for(kRetryPause);
    }
    return {};
}

}  // namespace mail::deliver
