#pragma once
// One check per mailbox at a time, across every daemon of the user: a lock
// file per host and user in the user's runtime directory (the socket's). It
// leaves the port out: checks of one host and user take turns whatever port
// each names.
//
// A second check of the same mailbox waits until the first has ended, so two
// checks never fetch and delete the same messages, and a delivery's
// partial and held directories belong to the check that holds the lock.

#include <posix/Io.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace maild {

class MailboxLock {
public:
    // Why Acquire() did not take the lock.
    struct Refusal {
        enum class Kind { Busy, Cancelled, Failed } kind = Kind::Failed;
        std::string why;  // Failed: which file and why
    };

    // Takes the lock of host (lower case) and user, waiting at most `wait`
    // (Busy), or until one of `cancel` fires (Cancelled).
    posix::Result<void, Refusal> Acquire(std::string_view host, std::string_view user,
                                         std::chrono::milliseconds wait,
                                         std::span<const posix::Watch> cancel);
    // The lock is released when the object goes away.

private:
    posix::UniqueFd fd_;
};

}  // namespace maild
