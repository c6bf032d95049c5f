/*
 * Has four threads add to one counter whose descriptor can be polled, and checks that the
 * descriptor is readable from the first add until a single take returns the whole sum and resets
 * it.
 */
#include <posix/WakeCounter.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

namespace {

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll look without waiting, so a quiet descriptor gives false at once.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Adds from several threads are all counted; taking them leaves the
// descriptor quiet until the next add, and taking again finds nothing.
TEST(WakeCounter, CountsAddsUntilTakenAndCanBeFiredAgain)
{
    constexpr int kThreads = 4;
    constexpr int kAddsEach = 100;
    posix::Result<posix::WakeCounter> made = posix::WakeCounter::Make();
    ASSERT_TRUE(made) << made.Failure().Message();
    posix::WakeCounter counter = made.TakeValue();
    EXPECT_FALSE(Readable(counter.Fd()));
    EXPECT_EQ(counter.Take(), 0U);

    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&counter] {
            for (int i = 0; i < kAddsEach; ++i)
                counter.Add();
        });
    for (std::thread& adder : adders)
        adder.join();
    EXPECT_TRUE(Readable(counter.Fd()));
    // All adders are joined by now, so one take must return 4 * 100 = 400.
    EXPECT_EQ(counter.Take(), static_cast<uint64_t>(kThreads * kAddsEach));
    EXPECT_FALSE(Readable(counter.Fd()));
    EXPECT_EQ(counter.Take(), 0U);

    counter.Add();
    EXPECT_TRUE(Readable(counter.Fd()));
    EXPECT_EQ(counter.Take(), 1U);
}

}  // namespace
