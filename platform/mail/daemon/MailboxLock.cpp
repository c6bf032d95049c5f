/*
 * Takes exclusive flocks for a mailbox, one on a file named by the hash of host and user, the
 * other on the mailbox's held directory. Both go through WaitForFlock(), which polls until it has
 * the lock, is cancelled or runs out of time. A flock lasts while its open file does, so each
 * descriptor is kept in a member of the MailboxLock.
 */
#include "MailboxLock.h"

#include "HashHex.h"

#include <mail/DaemonProtocol.h>
#include <posix/Files.h>
#include <posix/OwnDirectory.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace mail::daemon {

namespace {

// flock has no timed wait; a check that holds the lock lasts seconds, so
// looking again this often costs nothing and ends a wait promptly.
constexpr std::chrono::milliseconds kRetryStep{50};

// Waits for an exclusive flock on `fd`, looking again every kRetryStep.
posix::Result<void, MailboxLock::Refusal> WaitForFlock(int fd, std::chrono::milliseconds wait,
                                                       std::span<const posix::Watch> cancel)
{
    using Kind = MailboxLock::Refusal::Kind;
    const posix::Deadline deadline = posix::Deadline::In(wait);
    for (;;) {
        // The lock is tried before cancellation and deadline are looked at, so even a wait of zero
        // makes one attempt and a free lock is taken.
        posix::Result<> locked = posix::TryLock(fd, posix::Lock::Whole);
        if (locked)
            return {};
        // EWOULDBLOCK only means that another holder has it; other errors would not go away by
        // waiting.
        if (locked.Failure().code != EWOULDBLOCK)
            return MailboxLock::Refusal{Kind::Failed,
                                        std::string("flock: ") + std::strerror(locked.Failure().code)};
        if (posix::AnyReady(cancel))
            return MailboxLock::Refusal{Kind::Cancelled, {}};
        if (deadline.Passed())
            return MailboxLock::Refusal{Kind::Busy, {}};
        // The deadline is checked once per step, so a wait can end up to about 50 ms late.
        std::this_thread::sleep_for(kRetryStep);
    }
}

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
    posix::Result<posix::UniqueFd> opened =
        posix::OpenAt(dir.Value().Get(), name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened)
        return Refusal{Kind::Failed, "locks/" + name + ": " + std::strerror(opened.Failure().code)};
    // Stored before the wait, because closing the descriptor would give up the lock.
    fd_ = opened.TakeValue();
    return WaitForFlock(fd_.Get(), wait, cancel);
}

posix::Result<void, MailboxLock::Refusal> MailboxLock::AcquireHeld(posix::UniqueFd heldDir,
                                                                   std::chrono::milliseconds wait,
                                                                   std::span<const posix::Watch> cancel)
{
    // The directory itself is locked, so no extra file appears among the held messages.
    held_ = std::move(heldDir);
    posix::Result<void, Refusal> locked = WaitForFlock(held_.Get(), wait, cancel);
    // Only Failed carries a text to extend; Busy and Cancelled are passed on unchanged.
    if (!locked && locked.Failure().kind == Refusal::Kind::Failed)
        return Refusal{Refusal::Kind::Failed, "the held directory: " + locked.Failure().why};
    return locked;
}

}  // namespace mail::daemon
