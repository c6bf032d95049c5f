#include <app/Application.h>

#include <app/Port.h>
#include <app/Services.h>
#include <posix/SignalWatcher.h>
#include <display/Display.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

BApplication* be_app = nullptr;

class BApplication::MainLoop : public display::MainLoopClient {
public:
    explicit MainLoop(BApplication& app) : fApp(app) {}
    void DrainMainQueue() override
    {
        if (!fStarted) {
            fStarted = true;
            fApp.Lock();
            fApp.ReadyToRun();
            fApp.Unlock();
        }
        if (!fApp.HandleBatch(false))
            fApp.fDisplay->QuitMainLoop();
    }

private:
    BApplication& fApp;
    bool fStarted = false;
};

BApplication::BApplication(const char* signature)
    : BLooper("application"), fSignature(signature != nullptr ? signature : "")
{
    be_app = this;
    auto current = display::Current();
    fDisplay = current.ValueOr(nullptr);
    if (!current)
        std::fprintf(stderr, "%s\n", current.Failure().Message().c_str());
}

BApplication::~BApplication()
{
    // A window inside a service's call (a mail check) is let go first.
    app::detail::StopServices();
    EndWindows();
    app::detail::JoinServices();
    display::Shutdown();
    if (be_app == this)
        be_app = nullptr;
}

status_t BApplication::RunApp()
{
    if (fDisplay == nullptr)
        return B_ERROR;
    app::detail::StartServices();
    AdoptCallingThread();
    fMainLoop = std::make_unique<MainLoop>(*this);
    Port()->SetWaker([display = fDisplay] { display->Wake(); });
    fRunning = true;
    {
        posix::SignalWatcher signals(
            [this] { (void)PostMessage(B_QUIT_REQUESTED); });  // quitting already: nothing to add
        fDisplay->RunMainLoop(fMainLoop.get());
    }
    fRunning = false;
    return B_OK;
}

void BApplication::Run()
{
    if (fDisplay != nullptr) {
        (void)RunApp();  // its status is the loop's own end
        return;
    }
    // Windows made before Run end first, so that exit's destructors run alone.
    EndWindows();
    std::exit(kNoDisplayExitStatus);
}

void BApplication::EndWindows()
{
    {
        std::lock_guard lock(fWindowsMutex);
        for (BLooper* window : fWindows) {
            window->BLooper::Run();
            (void)window->Port()->Post(BMessage(kLooperQuitNow), nullptr);  // a window already gone has quit
        }
    }
    app::detail::JoinAllThreads();
}

void BApplication::Quit()
{
    BLooper::Quit();
}

void BApplication::ReadyToRun()
{
}

void BApplication::DispatchMessage(BMessage* message, BHandler* handler)
{
    switch (message->what) {
    case B_QUIT_REQUESTED:
        if (handler == this) {
            if (QuitRequested())
                AskWindowsToQuit();
            return;
        }
        break;
    case kAppWindowGone: WindowGone(); return;
    default: break;
    }
    BLooper::DispatchMessage(message, handler);
}

void BApplication::AskWindowsToQuit()
{
    // A window busy with a service (a mail check) must be let go first.
    if (!fQuitting)
        app::detail::StopServices();
    fQuitting = true;
    std::lock_guard lock(fWindowsMutex);
    for (BLooper* window : fWindows) {
        // A window that was never shown has no thread yet; start it so that
        // it can answer.
        window->BLooper::Run();
        (void)window->Port()->Post(BMessage(B_QUIT_REQUESTED), nullptr);  // a window already gone has quit
    }
    if (fWindows.empty())
        Quit();
}

void BApplication::WindowGone()
{
    if (fQuitting && CountWindows() == 0)
        Quit();
}

void BApplication::AddWindowLooper(BLooper* window)
{
    std::lock_guard lock(fWindowsMutex);
    fWindows.push_back(window);
}

void BApplication::RemoveWindowLooper(BLooper* window)
{
    {
        std::lock_guard lock(fWindowsMutex);
        std::erase(fWindows, window);
    }
    (void)Port()->Post(BMessage(kAppWindowGone), nullptr);  // the application quitting needs no word
}

int32 BApplication::CountWindows() const
{
    std::lock_guard lock(fWindowsMutex);
    return static_cast<int32>(fWindows.size());
}
