#pragma once
// The loops of this layer's calls: one that counts bytes, retried while a
// signal interrupts it, and every whole write: one call after the other
// until the data is written, where each call may take only a part.

#include <posix/Result.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/types.h>

namespace posix::detail {

// Calls `call()` (one read(2)-like call: a count, or -1 with errno set) until
// no signal interrupts it: the count, or the error.
template <typename Call>
Result<size_t> Counted(Call call)
{
    for (;;) {
        const ssize_t n = call();
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return Error(errno);
    }
}

// Calls `once(rest)` until `data` is written. `once` makes one write(2)-like
// call and returns what it returned (the bytes taken, or -1 with errno set);
// -1 with EINTR is retried, a call that takes nothing is EIO (a full device
// that says nothing would otherwise spin here), any other error ends it.
template <typename Once>
Result<> WriteWhole(std::string_view data, Once once)
{
    while (!data.empty()) {
        const ssize_t n = once(data);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(errno);
        if (n == 0)
            return Error(EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace posix::detail
