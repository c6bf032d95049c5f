/*
 * Runs BLooper subclasses on real threads and checks that messages are delivered one at a time and
 * in order, and that the looper's lock is held during a handler. Messages go in through the port,
 * which the test fetches before Run, because the looper is destroyed on its quit message while the
 * shared pointer keeps the port usable. Promises tell the test when a handler was entered or the
 * looper destroyed. A test ends by posting kLooperQuitNow and then joining the threads.
 */
#include <app/Looper.h>
#include <app/Port.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Records what it handles and whether two handlers ever overlapped.
class Recorder : public BLooper {
public:
    Recorder(std::vector<std::pair<int32, int32>>* log, std::atomic<bool>* overlapped,
             std::promise<void>* gone)
        : fLog(log), fOverlapped(overlapped), fGone(gone)
    {
    }
    // Nothing in the test deletes the looper, so this promise is how it learns of the end without
    // touching the object.
    ~Recorder() override { fGone->set_value(); }
    void MessageReceived(BMessage* message) override
    {
        // exchange returns the earlier value: true means another handler came in and has not yet
        // reached the reset below.
        if (fInside.exchange(true))
            *fOverlapped = true;
        EXPECT_TRUE(IsLocked());
        // The log has no mutex. It relies on handlers running one at a time and on the test
        // reading it only after the destructor has set the promise.
        fLog->emplace_back(message->GetInt32("thread", -1), message->GetInt32("seq", -1));
        fInside = false;
    }

private:
    std::vector<std::pair<int32, int32>>* fLog;
    std::atomic<bool>* fOverlapped;
    std::promise<void>* fGone;
    std::atomic<bool> fInside{false};
};

TEST(Looper, PostsFromManyThreadsArriveOnceInOrderOneAtATime)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::pair<int32, int32>> log;
    std::atomic<bool> overlapped{false};
    std::promise<void> gone;
    auto goneFuture = gone.get_future();
    auto* looper = new Recorder(&log, &overlapped, &gone);
    // The looper's control block outlives it: posts after the quit fail.
    std::shared_ptr<app::detail::Port> port = looper->Port();
    looper->Run();

    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                BMessage message(1);
                (void)message.AddInt32("thread", t);  // fresh message: cannot fail
                (void)message.AddInt32("seq", i);     // fresh message: cannot fail
                // A failed ASSERT returns from this lambda only, so it ends one sender and not the
                // test.
                ASSERT_EQ(port->Post(message, nullptr), B_OK);
            }
        });
    }
    for (auto& s : senders)
        s.join();
    // Posted once the senders are joined, so it comes after their 16000 messages, which must still
    // be handled.
    ASSERT_EQ(port->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    ASSERT_EQ(goneFuture.wait_for(kDeadline), std::future_status::ready);

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(log.size(), size_t(kThreads * kPerThread));
    // next[t] is the number expected from sender t. Senders may interleave, but each must count 0,
    // 1, 2 without a gap or repeat.
    std::vector<int32> next(kThreads, 0);
    for (auto [thread, seq] : log) {
        ASSERT_GE(thread, 0);
        EXPECT_EQ(seq, next[size_t(thread)]++) << "thread " << thread;
    }
    // The looper is gone: a post fails and touches nothing.
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->Post(BMessage(1), nullptr), B_BAD_PORT_ID);
    app::detail::JoinAllThreads();
}

class Blocker : public BLooper {
public:
    std::promise<void> entered;
    std::shared_future<void> release;
    void MessageReceived(BMessage*) override
    {
        // A promise can be set only once, so a Blocker can take a single message through this
        // handler.
        entered.set_value();
        release.wait();
    }
};

TEST(Looper, LockIsHeldWhileAHandlerRuns)
{
    auto* looper = new Blocker;
    std::promise<void> release;
    looper->release = release.get_future().share();
    auto entered = looper->entered.get_future();
    std::shared_ptr<app::detail::Port> port = looper->Port();
    looper->Run();
    ASSERT_EQ(port->Post(BMessage(1), nullptr), B_OK);
    ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);

    auto locked = std::async(std::launch::async, [looper] {
        looper->Lock();
        looper->Unlock();
    });
    EXPECT_EQ(locked.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(locked.wait_for(kDeadline), std::future_status::ready);
    // Posted only after the locking thread has finished with the raw pointer, since the quit ends
    // the looper.
    ASSERT_EQ(port->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    app::detail::JoinAllThreads();
}

}  // namespace
