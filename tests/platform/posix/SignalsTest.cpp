#include <posix/Files.h>
#include <posix/Signals.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/signalfd.h>

namespace {

volatile std::sig_atomic_t gFirst = 0;
volatile std::sig_atomic_t gSecond = 0;

void CountFirst(int)
{
    gFirst = gFirst + 1;
}

void CountSecond(int)
{
    gSecond = gSecond + 1;
}

bool Blocked(int signal)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

bool Pending(int signal)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

// Each case counts from nothing, whichever ran before it in the process.
class Signals : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFirst = 0;
        gSecond = 0;
    }
};

// The swapped handler gets the signals of its scope; the one before it gets
// them again afterwards, for every signal named.
TEST_F(Signals, HandlersAreSwappedForAScope)
{
    std::signal(SIGUSR1, CountFirst);
    std::signal(SIGUSR2, CountFirst);
    {
        posix::SignalHandlers swapped({SIGUSR1, SIGUSR2}, CountSecond);
        ASSERT_EQ(std::raise(SIGUSR1), 0);
        ASSERT_EQ(std::raise(SIGUSR2), 0);
    }
    EXPECT_EQ(gSecond, 2);
    EXPECT_EQ(gFirst, 0);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    EXPECT_EQ(gFirst, 2);
    EXPECT_EQ(gSecond, 2);
}

// A signal raised in the scope waits, undelivered, and the mask that was
// there before (with another signal blocked already) comes back whole.
TEST_F(Signals, ThreadBlockHoldsASignalUntilTheScopeEnds)
{
    std::signal(SIGUSR1, CountFirst);
    sigset_t other;
    sigemptyset(&other);
    sigaddset(&other, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &other, nullptr), 0);
    {
        posix::ThreadSignalBlock block({SIGUSR1});
        EXPECT_TRUE(Blocked(SIGUSR1));
        ASSERT_EQ(std::raise(SIGUSR1), 0);
        EXPECT_TRUE(Pending(SIGUSR1));
        EXPECT_EQ(gFirst, 0);
    }
    EXPECT_EQ(gFirst, 1);
    EXPECT_FALSE(Blocked(SIGUSR1));
    EXPECT_TRUE(Blocked(SIGUSR2));
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &other, nullptr), 0);
}

// One raised in the scope is never delivered; one pending from before is
// left pending.
TEST_F(Signals, ASwallowedSignalIsNeverDeliveredButAnEarlierOneStays)
{
    std::signal(SIGUSR1, CountFirst);
    {
        const posix::SwallowedSignal swallowed(SIGUSR1);
        EXPECT_TRUE(Blocked(SIGUSR1));
        ASSERT_EQ(std::raise(SIGUSR1), 0);
    }
    EXPECT_FALSE(Pending(SIGUSR1));
    EXPECT_FALSE(Blocked(SIGUSR1));
    EXPECT_EQ(gFirst, 0);

    {
        posix::ThreadSignalBlock outer({SIGUSR1});
        ASSERT_EQ(std::raise(SIGUSR1), 0);
        {
            const posix::SwallowedSignal swallowed(SIGUSR1);
        }
        EXPECT_TRUE(Pending(SIGUSR1)) << "taken although it was there before";
    }
    EXPECT_EQ(gFirst, 1);
}

// The signals named arrive on the descriptor, not as deliveries.
TEST_F(Signals, BlockedSignalsAreReadFromTheDescriptor)
{
    std::signal(SIGUSR2, CountFirst);
    posix::Result<posix::UniqueFd> fd = posix::BlockedSignalsFd({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(fd) << fd.Failure().Message();
    EXPECT_TRUE(Blocked(SIGUSR1));
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    signalfd_siginfo info{};
    posix::Result<size_t> read =
        posix::ReadSome(fd.Value().Get(), {reinterpret_cast<char*>(&info), sizeof info});
    ASSERT_TRUE(read);
    EXPECT_EQ(read.Value(), sizeof info);
    EXPECT_EQ(info.ssi_signo, static_cast<uint32_t>(SIGUSR2));
    EXPECT_EQ(gFirst, 0);

    // Blocked for good is the daemon's choice, not the next case's.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &both, nullptr), 0);
}

}  // namespace
