#include "DeadStack.h"

#include <cstdint>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace daemon_stack {

namespace {

// Overwritten byte by byte just below the caller: a few pages, so that the
// pages handed back all lie below this function's own frame.
constexpr size_t kNearBytes = 16 * 1024;

// The lowest address of the calling thread's stack, or 0 if unknown.
uintptr_t StackLow()
{
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return 0;
    void* low = nullptr;
    size_t size = 0;
    const bool got = ::pthread_attr_getstack(&attr, &low, &size) == 0;
    ::pthread_attr_destroy(&attr);
    return got ? reinterpret_cast<uintptr_t>(low) : 0;
}

}  // namespace

__attribute__((noinline)) void ForgetDeadFrames() noexcept
{
    volatile unsigned char closest[kNearBytes];
    ::explicit_bzero(const_cast<unsigned char*>(closest), sizeof closest);
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t low = (StackLow() + page - 1) & ~(page - 1);
    // Everything below `closest` is below this frame and unused.
    const uintptr_t high = reinterpret_cast<uintptr_t>(&closest[0]) & ~(page - 1);
    if (low != 0 && high > low)
        (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace daemon_stack
