#pragma once
// One check per mailbox at a time, across every daemon of the user and of
// the root: a lock file per host and user in the user's runtime directory
// (the socket's), and a lock on the mailbox's held directory below the
// platform root.
//
// A second check of the same mailbox waits until the first has ended, so two
// checks never fetch and delete the same messages, and a delivery's
// partial and held directories belong to the check that holds the lock. The
// runtime lock leaves the port out: checks of one host and user take turns
// whatever port each names. The root's lock is what two daemons of one
// root meet at when their runtime directories differ (a desktop session and
// cron's fallback).
//
// A check waits for the root's lock only while it holds its runtime lock,
// and never for a runtime lock while it holds one, so no two checks can
// wait for each other.

#include <posix/Io.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace mail::daemon {

class MailboxLock {
public:
    // Why Acquire() did not take the lock.
    struct Refusal {
        enum class Kind { Busy, Cancelled, Failed } kind = Kind::Failed;
        std::string why;  // Failed: which file and why
    };

    // Takes the runtime lock of host (lower case) and user, waiting at most
    // `wait` (Busy), or until one of `cancel` fires (Cancelled).
    posix::Result<void, Refusal> Acquire(std::string_view host, std::string_view user,
                                         std::chrono::milliseconds wait,
                                         std::span<const posix::Watch> cancel);
    // Then takes the root's lock: an flock on `heldDir`, the mailbox's held
    // directory (Delivery::OpenHeld), waiting as Acquire() does. The
    // descriptor is kept until the lock goes away.
    posix::Result<void, Refusal> AcquireHeld(posix::UniqueFd heldDir, std::chrono::milliseconds wait,
                                             std::span<const posix::Watch> cancel);
    // Both locks are released when the object goes away.

private:
    posix::UniqueFd fd_;
    posix::UniqueFd held_;
};

}  // namespace mail::daemon
