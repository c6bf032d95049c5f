#include "MboxLock.h"

#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/Process.h>
#include <posix/UniqueFd.h>

#include <cerrno>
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
    posix::Result<posix::UniqueFd> fd = posix::OpenToRead(AT_FDCWD, lock);
    if (!fd)
        return false;
    posix::Result<struct stat> st = posix::StatOf(fd.Value().Get());
    if (!st)
        return false;
    char text[300] = {};
    const size_t n = posix::ReadSome(fd.Value().Get(), std::span<char>(text, sizeof text - 1)).ValueOr(0);
    long pid = 0;
    char host[256] = {};
    if (n > 0 && std::sscanf(text, "%ld %255s", &pid, host) == 2 && pid > 0 && host == HostName() &&
        !posix::ProcessAlive(static_cast<pid_t>(pid)))
        return true;
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.Value().st_mtime);
    return age > kStaleDotlock;
}

// True: taken; false: held by another; a failure: none can be made here.
posix::Result<bool> TryDotlock(const std::string& lock)
{
    const std::string unique = lock + "." + std::to_string(::getpid()) + "." +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const posix::UniqueFd made =
        TRY(posix::OpenAt(AT_FDCWD, unique, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (posix::Result<> written = posix::WriteAllToFile(made.Get(), Owner()); !written) {
        (void)posix::UnlinkAt(AT_FDCWD, unique);
        return written.TakeFailure();
    }
    bool ours = posix::LinkAt(AT_FDCWD, unique, AT_FDCWD, lock).Ok();
    if (!ours) {
        // NFS may report a failed link that took place: the link count tells.
        posix::Result<struct stat> st = posix::StatOf(made.Get());
        ours = st && st.Value().st_nlink == 2;
    }
    (void)posix::UnlinkAt(AT_FDCWD, unique);
    return ours;
}

}  // namespace

MboxLock::~MboxLock()
{
    if (!dotlock_.empty())
        (void)posix::UnlinkAt(AT_FDCWD, dotlock_);
}

Result<> MboxLock::Take(const std::string& path, int fd, std::chrono::seconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    const std::string lock = path + ".lock";
    for (;;) {
        posix::Result<bool> got = TryDotlock(lock);
        if (got && got.Value()) {
            dotlock_ = lock;
            break;
        }
        if (!got) {
            const int error = got.Failure().code;
            if (error == EACCES || error == EPERM || error == EROFS)
                break;  // no dotlock can be made here: the fcntl lock alone
            return Failure{"the mbox's dotlock cannot be made", {}, true};
        }
        if (Stale(lock))
            (void)posix::UnlinkAt(AT_FDCWD, lock);
        else if (std::chrono::steady_clock::now() >= until)
            return Failure{"the mbox is locked by another program (" + lock + ")", {}, true};
        else
            std::this_thread::sleep_for(kRetryPause);
    }
    for (;;) {
        posix::Result<> locked = posix::TryLock(fd, posix::Lock::Record);
        if (locked)
            return {};
        if (locked.Failure().code != EACCES && locked.Failure().code != EAGAIN)
            return Failure{"the mbox cannot be locked", {}, true};
        if (std::chrono::steady_clock::now() >= until)
            return Failure{"the mbox is locked by another program", {}, true};
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace mail::deliver
