// A joined thread's stack is gone from the process, not kept for reuse.

#include <mail/daemon/OwnStackThread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Whether the page holding `address` is mapped in this process.
bool Mapped(uintptr_t address)
{
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): probing an address, not reaching an object
    return ::msync(reinterpret_cast<void*>(address & ~(page - 1)), page, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(OwnStackThread, RunsItsBodyAndItsStackIsUnmappedOnceJoined)
{
    uintptr_t local = 0;
    bool mappedWhileRunning = false;
    {
        mail::daemon::OwnStackThread thread;
        thread.Start([&] {
            volatile char secret[64] = "a token in a frame";
            local = reinterpret_cast<uintptr_t>(&secret[0]);
            mappedWhileRunning = Mapped(local);
        });
        thread.Join();
        ASSERT_NE(local, 0u) << "the body did not run";
        EXPECT_TRUE(mappedWhileRunning);
        EXPECT_FALSE(Mapped(local)) << "the stack outlived the thread";
        thread.Join();  // a second join does nothing
    }
    // Started and never joined: the destructor joins.
    bool ran = false;
    {
        mail::daemon::OwnStackThread thread;
        thread.Start([&] { ran = true; });
    }
    EXPECT_TRUE(ran);
}

}  // namespace
