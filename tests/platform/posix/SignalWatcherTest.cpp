#include <posix/Io.h>
#include <posix/SignalWatcher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Generous: the callback runs on another thread of a loaded machine.
constexpr auto kCallbackTimeout = 30s;
constexpr auto kResendAfter = 100ms;
constexpr int kMaxResends = 100;

std::atomic<int> gBefore{0};
void CountBefore(int)
{
    ++gBefore;
}

// The handler the process had before the watcher; restored afterwards, it
// keeps a stray signal from ending the test.
class WatcherTest : public testing::Test {
protected:
    void SetUp() override
    {
        gBefore = 0;
        struct sigaction action = {};
        action.sa_handler = CountBefore;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &action, &oldInt_), 0);
        ASSERT_EQ(sigaction(SIGTERM, &action, &oldTerm_), 0);
    }
    void TearDown() override
    {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }

    struct sigaction oldInt_ = {}, oldTerm_ = {};
};

// Counts callbacks and lets the test wait for the next one.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::thread::id thread;

    void Record()
    {
        std::lock_guard lock(mutex);
        ++count;
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    bool WaitFor(int atLeast)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kCallbackTimeout, [&] { return count >= atLeast; });
    }
};

// Each signal becomes a callback on the watcher's own thread; once the
// watcher is gone the handlers from before it are back.
TEST_F(WatcherTest, EachSignalBecomesACallbackOnItsOwnThread)
{
    Calls calls;
    {
        posix::SignalWatcher watcher([&] { calls.Record(); });
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(calls.WaitFor(1));
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(calls.WaitFor(2));
        std::lock_guard lock(calls.mutex);
        EXPECT_NE(calls.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(gBefore.load(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(gBefore.load(), 1) << "the earlier handler was not restored";
    EXPECT_EQ(calls.count, 2);
}

// A signal that interrupts a wait does not end it as a failure: the wait
// goes on until the callback's trigger ends it (how a quit request reaches
// a check that is waiting on its server).
TEST_F(WatcherTest, ASignalDuringAWaitEndsItOnlyThroughTheCallback)
{
    posix::Trigger quit;
    posix::SignalWatcher watcher([&] { quit.Fire(); });
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const pthread_t waiter = ::pthread_self();
    // Again until it is seen: a sanitizer's runtime may hold back a signal
    // that lands just before the poll.
    std::thread sender([&quit, waiter] {
        const posix::Watch fired[] = {quit.AsWatch()};
        for (int i = 0; i < kMaxResends && !quit.Fired(); ++i) {
            // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): the signal the watcher waits for
            ::pthread_kill(waiter, SIGTERM);
            (void)posix::WaitFor(-1, 0, posix::Deadline::In(kResendAfter), fired);
        }
    });
    const posix::Watch cancel[] = {quit.AsWatch()};
    posix::WaitResult result =
        posix::WaitFor(readEnd.Get(), POLLIN, posix::Deadline::In(kCallbackTimeout), cancel);
    sender.join();
    EXPECT_EQ(result, posix::WaitResult::Cancelled);
    EXPECT_TRUE(quit.Fired());
}

// A storm of signals while the callback is busy fills the watcher's pipe:
// the handler must not block on it, and the watcher must still end.
TEST_F(WatcherTest, AStormOfSignalsNeitherBlocksNorKeepsTheWatcherFromEnding)
{
    constexpr int kSignals = 70000;  // more bytes than a pipe holds (64 KiB)
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    {
        posix::SignalWatcher watcher([&] {
            ++calls;
            release.wait(false);
        });
        for (int i = 0; i < kSignals; ++i)
            ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        release = true;
        release.notify_all();
    }  // a hang here fails the test by its timeout
    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(gBefore.load(), 0);
}

}  // namespace
