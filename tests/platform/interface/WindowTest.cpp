// Windows and the application on the headless display: quitting, and the
// calls that other threads make on a window.
#include <app/Application.h>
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
// Upper limit for the waits on futures in the test bodies; a wait ends as soon as its future is
// ready, so the full span is spent only on failure.
constexpr auto kDeadline = 10s;

// Windows on the headless display, with an application running on a thread.
class AppTest : public ::testing::Test {
protected:
    // Installs one headless display for the whole process and hands it to each test. GoogleTest
    // builds a new fixture object per test, so fScreen starts as null each time and is refilled
    // from the static sScreen.
    void SetUp() override
    {
        static bool installed = false;
        if (!installed) {
            auto screen = std::make_unique<display::headless::HeadlessDisplay>();
            // The raw pointer has to be taken before the move below, which leaves `screen` empty.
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

// Counts its own destruction. The counter is only borrowed, so it must outlive the window.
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
        // Quitting must destroy this window too: the test expects a count of 2, not just the one
        // on the screen.
        new CountingWindow("never shown", fDestroyed);
        // Set last, so that whoever waits on the future finds both windows already made.
        ready.set_value();
    }
    std::promise<void> ready;

private:
    std::atomic<int>* fDestroyed;
};

// Runs the same quit twice, once by message and once by signal. The second round can only start
// from a clean state, which is why the first must end with be_app null.
TEST_F(AppTest, QuitRequestClosesEveryWindowAndEndsRun)
{
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "posted quit request");
        std::atomic<int> destroyed{0};
        auto* app = new TwoWindowApp(&destroyed);
        // Taken before the run thread starts, so that only this thread touches the promise until
        // ReadyToRun fulfils it.
        auto ready = app->ready.get_future();
        auto run = std::async(std::launch::async, [app] { return app->RunApp(); });
        ASSERT_EQ(ready.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(app->CountWindows(), 2);
        // The signal goes to the test process itself; with the default action for SIGTERM the
        // whole test run would end here.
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
    // Message 1 reports that the handler was entered, then blocks the handler until the test
    // fulfils `release`. Other messages take the normal way.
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
    // Kept by value, because `busy` must not be dereferenced once the window has quit.
    const display::WindowId busyId = busy->DisplayId();
    front->Show();
    busy->Show();
    BMessage work(1);
    ASSERT_EQ(link.Post(&work), B_OK);
    ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);

    // Called while the handler is known to be blocked, so a call that waited for the window would
    // run into the deadline.
    auto calls = std::async(std::launch::async, [&] {
        link.Hide();
        link.Show();
        link.SendBehind(front);
    });
    const bool returned = calls.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(returned);
    auto stacking = fScreen->Stacking();
    auto at = std::find(stacking.begin(), stacking.end(), front->DisplayId());
    ASSERT_NE(at, stacking.end());
    ASSERT_NE(at + 1, stacking.end());
    // The entry right after `front` must be `busy`, which SendBehind(front) placed there.
    EXPECT_EQ(*(at + 1), busy->DisplayId());
    EXPECT_TRUE(fScreen->Window(busy->DisplayId())->visible);
    release.set_value();

    // Once the window has quit, the link stays safe and does nothing.
    BMessage quit(kLooperQuitNow);
    ASSERT_EQ(link.Post(&quit), B_OK);
    ASSERT_EQ(front->Port()->Post(BMessage(kLooperQuitNow), nullptr), B_OK);
    // Both windows end on their own threads; the checks below, and the end of the local counter,
    // have to come after that.
    app::detail::JoinAllThreads();
    EXPECT_FALSE(link.IsValid());
    EXPECT_EQ(link.Post(&work), B_BAD_PORT_ID);
    link.Show();
    EXPECT_FALSE(fScreen->Window(busyId).has_value());
}

}  // namespace
