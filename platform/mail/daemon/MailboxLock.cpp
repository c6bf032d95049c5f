#include "MailboxLock.h"

#include "UidlStore.h"

#include <mail/DaemonProtocol.h>
#include <posix/OwnDirectory.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace maild {

namespace {

// flock has no timed wait; a check that holds the lock lasts seconds, so
// looking again this often costs nothing and ends a wait promptly.
constexpr std::chrono::milliseconds kRetryStep{50};

}  // namespace

MailboxLock::Result MailboxLock::Acquire(std::string_view server, std::string_view user,
                                         std::chrono::milliseconds wait,
                                         std::span<const posix::Watch> cancel, std::string* error)
{
    posix::Result<posix::UniqueFd> dir = posix::OpenOwnDirectory(mail::DaemonSocketDir(), "locks", 0700);
    if (!dir) {
        *error = dir.Failure().Message();
        return Result::Failed;
    }
    const std::string name = HashHex({server, user}) + ".lock";
    fd_.Reset(::openat(dir.Value().Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.Valid()) {
        *error = "locks/" + name + ": " + std::strerror(errno);
        return Result::Failed;
    }
    const posix::Deadline deadline = posix::Deadline::In(wait);
    for (;;) {
        if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0)
            return Result::Locked;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = std::string("flock: ") + std::strerror(errno);
            return Result::Failed;
        }
        if (posix::AnyReady(cancel))
            return Result::Cancelled;
        if (deadline.Passed())
            return Result::Busy;
        std::this_thread::sleep_for(kRetryStep);
    }
}

}  // namespace maild
