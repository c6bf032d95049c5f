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

posix::Result<void, MailboxLock::Refusal> MailboxLock::Acquire(std::string_view host, std::string_view user,
                                                               std::chrono::milliseconds wait,
                                                               std::span<const posix::Watch> cancel)
{
    using Kind = Refusal::Kind;
    posix::Result<posix::UniqueFd> dir = posix::OpenOwnDirectory(mail::DaemonSocketDir(), "locks", 0700);
    if (!dir)
        return Refusal{Kind::Failed, dir.Failure().Message()};
    const std::string name = HashHex({host, user}) + ".lock";
    fd_.Reset(::openat(dir.Value().Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.Valid())
        return Refusal{Kind::Failed, "locks/" + name + ": " + std::strerror(errno)};
    const posix::Deadline deadline = posix::Deadline::In(wait);
    for (;;) {
        if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Refusal{Kind::Failed, std::string("flock: ") + std::strerror(errno)};
        if (posix::AnyReady(cancel))
            return Refusal{Kind::Cancelled, {}};
        if (deadline.Passed())
            return Refusal{Kind::Busy, {}};
        std::this_thread::sleep_for(kRetryStep);
    }
}

}  // namespace maild
