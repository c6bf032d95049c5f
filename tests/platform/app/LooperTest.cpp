#include <app/Application.h>
#include <app/Port.h>
#include <app/Port.h>
#include <display/headless/HeadlessDisplay.h>
#include <interface/Window.h>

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
    ~Recorder() override { fGone->set_value(); }
    void MessageReceived(BMessage* message) override
    {
        if (fInside.exchange(true))
            *fOverlapped = true;
        EXPECT_TRUE(IsLocked());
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
                (void)message.AddInt32("thread", t);
                (void)message.AddInt32("seq", i);
                ASSERT_EQ(port->Post(message, nullptr), B_OK);
            }
        });
    }
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(port->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    ASSERT_EQ(goneFuture.wait_for(kDeadline), std::future_status::ready);

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(log.size(), size_t(kThreads * kPerThread));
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
    ASSERT_EQ(port->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    app::detail::JoinAllThreads();
}

// Windows on the headless display, with an application running on a thread.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool installed = false;
        if (!installed) {
            auto screen = std::make_unique<display::headless::HeadlessDisplay>();
            fScreen = screen.get();
            sScreen = fScreen;
            display::Install(std::move(screen));
            installed = true;
        }
        fScreen = sScreen;
    }
    static inline display::headless::HeadlessDisplay* sScreen = nullptr;
    display::headless::HeadlessDisplay* fScreen = nullptr;
};

class CountingWindow : public BWindow {
public:
    CountingWindow(const char* title, std::atomic<int>* destroyed)
        : BWindow(BRect(0, 0, 100, 100), title, B_TITLED_WINDOW, 0), fDestroyed(destroyed)
    {
    }
    ~CountingWindow() override { ++*fDestroyed; }

private:
    std::atomic<int>* fDestroyed;
};

class TwoWindowApp : public BApplication {
public:
    explicit TwoWindowApp(std::atomic<int>* destroyed)
        : BApplication("application/x-vnd.test"), fDestroyed(destroyed)
    {
    }
    void ReadyToRun() override
    {
        (new CountingWindow("shown", fDestroyed))->Show();
        new CountingWindow("never shown", fDestroyed);
        ready.set_value();
    }
    std::promise<void> ready;

private:
    std::atomic<int>* fDestroyed;
};

TEST_F(AppTest, QuitRequestClosesEveryWindowAndEndsRun)
{
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "posted quit request");
        std::atomic<int> destroyed{0};
        auto* app = new TwoWindowApp(&destroyed);
        auto ready = app->ready.get_future();
        auto run = std::async(std::launch::async, [app] { return app->RunApp(); });
        ASSERT_EQ(ready.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(app->CountWindows(), 2);
        if (bySignal)
            ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        else
            ASSERT_EQ(app->PostMessage(B_QUIT_REQUESTED), B_OK);
        ASSERT_EQ(run.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(run.get(), B_OK);
        EXPECT_EQ(destroyed.load(), 2);
        delete app;
        EXPECT_EQ(be_app, nullptr);
    }
}

// Show, Hide and SendBehind from another thread go straight to the screen,
// however long the window's own handler takes.
class BusyWindow : public BWindow {
public:
    BusyWindow() : BWindow(BRect(10, 10, 110, 110), "busy", B_BORDERED_WINDOW, 0) {}
    std::promise<void> entered;
    std::shared_future<void> release;
    void MessageReceived(BMessage* message) override
    {
        if (message->what != 1)
            return BWindow::MessageReceived(message);
        entered.set_value();
        release.wait();
    }
};

TEST_F(AppTest, ShowHideAndSendBehindDoNotWaitForABusyWindow)
{
    std::atomic<int> destroyed{0};
    auto* front = new CountingWindow("front", &destroyed);
    auto* busy = new BusyWindow;
    std::promise<void> release;
    busy->release = release.get_future().share();
    auto entered = busy->entered.get_future();
    WindowLink<BusyWindow> link;
    link = busy;
    const display::WindowId busyId = busy->DisplayId();
    front->Show();
    busy->Show();
    BMessage work(1);
    ASSERT_EQ(link->PostMessage(&work), B_OK);
    ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);

    auto calls = std::async(std::launch::async, [&] {
        link->Hide();
        link->Show();
        link->SendBehind(front);
    });
    const bool returned = calls.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(returned);
    auto stacking = fScreen->Stacking();
    auto at = std::find(stacking.begin(), stacking.end(), front->DisplayId());
    ASSERT_NE(at, stacking.end());
    ASSERT_NE(at + 1, stacking.end());
    EXPECT_EQ(*(at + 1), busy->DisplayId());
    EXPECT_TRUE(fScreen->Window(busy->DisplayId())->visible);
    release.set_value();

    // Once the window has quit, the link stays safe and does nothing.
    BMessage quit(kLooperQuitNow);
    ASSERT_EQ(link->PostMessage(&quit), B_OK);
    ASSERT_EQ(front->Port()->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    app::detail::JoinAllThreads();
    EXPECT_FALSE(link.IsValid());
    EXPECT_EQ(link->PostMessage(&work), B_BAD_PORT_ID);
    link->Show();
    EXPECT_FALSE(fScreen->Window(busyId).has_value());
}

}  // namespace
