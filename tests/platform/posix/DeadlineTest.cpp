#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using posix::Deadline;

// A deadline already passed gives a wait no time at all, however far
// back it lies, and a wait on an idle descriptor ends at once.
TEST(DeadlineTest, APassedDeadlineWaitsNotAtAll)
{
    for (Deadline passed :
         {Deadline::In(0ms), Deadline::In(-1h), Deadline::At(Deadline::Clock::time_point::min())}) {
        EXPECT_TRUE(passed.Passed());
        EXPECT_EQ(passed.PollMilliseconds(), 0);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const auto start = Deadline::Clock::now();
    EXPECT_EQ(posix::WaitFor(readEnd.Get(), POLLIN, Deadline::In(-1s)), posix::WaitResult::TimedOut);
    EXPECT_LT(Deadline::Clock::now() - start, 10s) << "a passed deadline was waited for";
    // Ready beats a passed deadline: what is there is still taken.
    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    EXPECT_EQ(posix::WaitFor(readEnd.Get(), POLLIN, Deadline::In(-1s)), posix::WaitResult::Ready);
}

// What poll() is given: never a negative number (which waits for ever)
// except for Never(), a far deadline clamped rather than wrapped, and a
// fraction of a millisecond rounded up rather than spun on.
TEST(DeadlineTest, PollTimeIsNeverForEverByMistake)
{
    EXPECT_FALSE(Deadline::Never().Passed());
    EXPECT_EQ(Deadline::Never().PollMilliseconds(), -1);
    EXPECT_EQ(Deadline::In(24h * 366).PollMilliseconds(), INT_MAX);

    const auto before = Deadline::Clock::now();
    const Deadline soon = Deadline::At(before + 250us);
    const int ms = soon.PollMilliseconds();
    const auto after = Deadline::Clock::now();
    EXPECT_LE(ms, 1);
    if (after < soon.When()) {
        EXPECT_EQ(ms, 1) << "a quarter millisecond left became a zero wait";
    }
}

TEST(DeadlineTest, EarlierTakesTheFirstAndNeverIsLast)
{
    const Deadline a = Deadline::In(1s), b = Deadline::In(1h);
    EXPECT_EQ(Deadline::Earlier(a, b).When(), a.When());
    EXPECT_EQ(Deadline::Earlier(b, a).When(), a.When());
    EXPECT_EQ(Deadline::Earlier(Deadline::Never(), b).When(), b.When());
    EXPECT_EQ(Deadline::Earlier(Deadline::Never(), Deadline::Never()).PollMilliseconds(), -1);
}

}  // namespace
