#pragma once
// One check per mailbox at a time, across every daemon of the user: a lock
// file per mailbox in the user's runtime directory (the socket's).
//
// A second check of the same mailbox waits until the first has ended, so two
// checks never fetch and delete the same messages, and a delivery's
// partial and held directories belong to the check that holds the lock.

#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace maild {

class MailboxLock {
public:
    enum class Result { Locked, Busy, Cancelled, Failed };

    // Takes the lock of the mailbox (server + user), waiting at most `wait`,
    // or until one of `cancel` fires. *error says why on Failed.
    [[nodiscard]] Result Acquire(std::string_view server, std::string_view user,
                                 std::chrono::milliseconds wait, std::span<const posix::Watch> cancel,
                                 std::string* error);
    // The lock is released when the object goes away.

private:
    posix::UniqueFd fd_;
};

}  // namespace maild
