#pragma once
// The locks an mbox is written under, as Debian's mail readers and MDAs
// take them: a dotlock "<mbox>.lock" beside it (made under a unique name
// and linked into place, so it works on NFS too; it holds "<pid> <host>")
// and an fcntl write lock on the whole file. A dotlock older than
// kStaleDotlock is a crashed writer's and is broken, and so is one of ours
// whose process on this host is gone; where the directory lets us make none (a /var/mail of
// group mail), the fcntl lock alone is taken, as readers there do.

#include "Destination.h"

#include <chrono>
#include <string>

namespace mail::deliver {

constexpr std::chrono::minutes kStaleDotlock{5};

class MboxLock {
public:
    MboxLock() = default;
    ~MboxLock();
    MboxLock(const MboxLock&) = delete;
    MboxLock& operator=(const MboxLock&) = delete;
    // Takes both locks on `fd` (the mbox at `path`) within `timeout`; a
    // Failure (temporary) names the one that another program holds.
    [[nodiscard]] Result<> Take(const std::string& path, int fd, std::chrono::seconds timeout);

private:
    std::string dotlock_;  // made by us: removed at the end
};

}  // namespace mail::deliver
