/*
 * Carries wake-ups between threads in the kernel's own 64-bit counter, so the object holds no
 * state besides the descriptor.
 */
#include <posix/WakeCounter.h>

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace posix {

Result<WakeCounter> WakeCounter::Make()
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return Error(errno);
    return WakeCounter(UniqueFd(fd));
}

void WakeCounter::Add()
{
    const uint64_t one = 1;
    while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

uint64_t WakeCounter::Take()
{
    uint64_t count = 0;
    for (;;) {
        // One read returns the whole sum and zeroes it: after three Add() calls it gives 3, and
        // the next Take() gives 0.
        if (::read(fd_.Get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count))
            return count;
        if (errno != EINTR)
            return 0;  // EAGAIN: nothing was added since the last take
    }
}

}  // namespace posix
