/*
 * Runs the real application on a thread of the test process, against a recording headless display,
 * and drives it as a user would. Each input goes to the display and then waits until the tracked
 * looper ports are idle, so a test can read the resulting state straight away. The display also
 * learns which looper belongs to which window from the calls the windows make, which lets a test
 * post messages to them. Working directory, environment, display and application object are
 * process-wide, so only one Program may live at a time.
 */
#include "ProgramHarness.h"

#include "main.h"

#include <app/Application.h>
#include <app/Port.h>
#include <interface/Window.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <fstream>
#include <cstdlib>
#include <stdexcept>

namespace harness {

namespace {

// Every looper's port, for waiting until the program has nothing left to do.
std::mutex gPortsMutex;
// Weak, so that tracking keeps no port alive after its looper is gone; AllIdle drops the expired
// ones.
std::vector<std::weak_ptr<app::detail::Port>> gPorts;

// Has to run before the program thread starts: a port created before the hook is in place is never
// tracked, and the idle wait would overlook its messages. The hook stays for the whole process,
// hence the once flag for later Programs.
void TrackPorts()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        app::detail::SetPortCreatedHook([](const std::shared_ptr<app::detail::Port>& port) {
            std::lock_guard lock(gPortsMutex);
            gPorts.push_back(port);
        });
    });
}

// A port that has gone counts as idle, and so does an empty list.
bool AllIdle()
{
    std::lock_guard lock(gPortsMutex);
    std::erase_if(gPorts, [](const std::weak_ptr<app::detail::Port>& p) { return p.expired(); });
    return std::all_of(gPorts.begin(), gPorts.end(), [](const std::weak_ptr<app::detail::Port>& weak) {
        auto port = weak.lock();
        return !port || port->IsIdle();
    });
}

bool WaitUntilAllIdle(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Idle must hold on two looks in a row: a handler that has just posted
    // and finished leaves the next queue non-empty, so one look would do,
    // but the second costs nothing and guards against a wake in flight.
    int calm = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // A busy look starts the count again: idle, busy, idle, idle gives 1, 0, 1, 2 and succeeds
        // on the fourth look.
        calm = AllIdle() ? calm + 1 : 0;
        if (calm >= 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0. WaitUntilAllIdle differs there: it looks at the clock first.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

void RecordingDisplay::SetText(display::ViewId id, const std::string& text)
{
    NoteCallingWindow();
    HeadlessDisplay::SetText(id, text);
}

void RecordingDisplay::OpenAlert(display::AlertId id, display::WindowId owner, const std::string& title,
                                 const std::string& text, display::AlertKind kind, bool waits,
                                 std::function<void()> onOk)
{
    NoteCallingWindow();
    HeadlessDisplay::OpenAlert(id, owner, title, text, kind, waits, std::move(onOk));
}

// Relies on being called on the window's own thread, where LooperForThread finds it. The cast
// gives null both for a thread without a looper and for a looper that is no window, and neither is
// recorded.
void RecordingDisplay::NoteCallingWindow()
{
    auto* window = dynamic_cast<BWindow*>(BLooper::LooperForThread());
    if (window == nullptr)
        return;
    std::lock_guard lock(fLoopersMutex);
    for (const auto& known : fLoopers)
        if (known.first == window->DisplayId())
            return;
    WindowLink<BWindow> link;
    link = window;
    fLoopers.emplace_back(window->DisplayId(), std::move(link));
}

// Reaches only windows that have already set a text or opened an alert through this display; for
// any other the answer is B_BAD_PORT_ID.
status_t RecordingDisplay::PostTo(display::WindowId window, uint32 what) const
{
    std::lock_guard lock(fLoopersMutex);
    BMessage message(what);
    for (const auto& known : fLoopers)
        if (known.first == window)
            return known.second.Post(&message);
    return B_BAD_PORT_ID;
}

Program::Program(const std::filesystem::path& workdir, Options options)
{
    TrackPorts();
    std::filesystem::create_directories(workdir);
    if (options.privatePlatform) {
        // Made absolute before the working directory changes below: a relative "t1" would
        // afterwards lead to t1/t1/platform-root.
        const auto root = std::filesystem::absolute(workdir) / "platform-root";
        const auto run = std::filesystem::absolute(workdir) / "run";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        setenv("BEOS_ROOT", root.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // No daemon for these runs: a check finds none, as on a machine
        // where the user turned the service off.
        const auto settings = root / "home/config/settings/Mail";
        std::filesystem::create_directories(settings);
        std::ofstream(settings / "mail_daemon.conf") << "[daemon]\nautostart = no\n";
    }
    fOldDir = std::filesystem::current_path();
    std::filesystem::current_path(workdir);
    // Install takes ownership, so the plain pointer is kept for the harness's own calls. The
    // display must be in place before the thread starts and the program opens its windows.
    auto screen = std::make_unique<RecordingDisplay>();
    fScreen = screen.get();
    display::Install(std::move(screen));
    // The application is created, run and deleted on this one thread. fEnded is set last, so
    // WaitEnded succeeds only once the application object is destroyed.
    fThread = std::thread([this] {
        BMyApplication* app = new BMyApplication();
        app->Run();
        delete app;
        fEnded = true;
    });
    const bool up = WaitFor(
        [this] {
            return fScreen->FindWindow("Corvane").has_value() &&
                   fScreen->FindWindow("MailWindow").has_value();
        },
        kWaitMs);
    // The windows appear while ReadyToRun still runs (the editor not yet
    // shown). The application handles a message only after ReadyToRun has
    // returned, so idle after this post means the program is fully up.
    constexpr uint32 kStartBarrier = 0x68424152;  // 'hBAR', handled by no one
    if (up)
        (void)be_app->PostMessage(kStartBarrier);  // a barrier: handled by no one
    if (!up || !Idle())
        throw std::runtime_error("the program did not come up");
    fEditor = fScreen->FindWindow("Corvane")->id;
    fStatus = fScreen->FindWindow("MailWindow")->id;
}

Program::~Program()
{
    if (!fEnded) {
        // Dismiss alerts that would keep a window waiting, then quit.
        for (int i = 0; i < 100 && PressOk(); ++i) {
        }
        RequestQuit();
        (void)WaitEnded();  // tearing down: its verdict is not asked
    }
    if (fThread.joinable())
        fThread.join();
    // Only after the join: until its thread has ended, the program may still use names relative to
    // the work directory.
    std::filesystem::current_path(fOldDir);
}

std::filesystem::path Program::PlatformRoot() const
{
    const char* root = std::getenv("BEOS_ROOT");
    return root != nullptr ? std::filesystem::path(root) : std::filesystem::path();
}

bool Program::Idle(int timeoutMs)
{
    return WaitUntilAllIdle(timeoutMs);
}

bool Program::WaitEnded(int timeoutMs)
{
    return WaitFor([this] { return fEnded.load(); }, timeoutMs);
}

void Program::RequestQuit()
{
    if (be_app != nullptr)
        (void)be_app->PostMessage(B_QUIT_REQUESTED);  // quitting already: nothing to add
}

display::headless::ViewState Program::EditorView(const std::string& name) const
{
    auto view = fScreen->FindView(fEditor, name);
    if (!view)
        throw std::runtime_error("no view " + name);
    return *view;
}

std::vector<std::string> Program::MenuLabels() const
{
    std::vector<std::string> labels;
    for (const auto& item : EditorView("MenuField").items)
        labels.push_back(item.second);
    return labels;
}

// Empty both when the view is missing and when it shows no text.
std::string Program::Report() const
{
    auto view = fScreen->FindView(fStatus, "myView");
    return view ? view->desc.text : std::string();
}

display::headless::WindowState Program::EditorWindow() const
{
    return fScreen->Window(fEditor).value();
}

display::headless::WindowState Program::StatusWindow() const
{
    return fScreen->Window(fStatus).value();
}

// False when the display did not take the input or when the program failed to settle in time; the
// other input calls answer the same way.
bool Program::Type(const std::string& view, const std::string& text)
{
    return fScreen->Type(fEditor, view, text) && Idle();
}

bool Program::Enter()
{
    return fScreen->PressEnter(fEditor) && Idle();
}

bool Program::Click(const std::string& view)
{
    return fScreen->Click(fEditor, view) && Idle();
}

bool Program::Choose(const std::string& itemLabel)
{
    return fScreen->Choose(fEditor, "MenuField", itemLabel) && Idle();
}

bool Program::ChooseIndex(size_t index)
{
    return fScreen->ChooseIndex(fEditor, "MenuField", index) && Idle();
}

// Typing has settled before Enter is pressed, so the program handles Enter with the new text in
// place.
bool Program::Commit(const std::string& view, const std::string& text)
{
    return Type(view, text) && Enter();
}

// Answers one alert, the first listed. Waiting for idle lets an alert opened in response show up
// for the next call, which the destructor's loop needs.
bool Program::PressOk()
{
    auto alerts = fScreen->Alerts();
    if (alerts.empty())
        return false;
    return fScreen->PressOk(alerts.front().id) && Idle();
}

bool Program::PostToEditor(uint32 what)
{
    return fScreen->PostTo(fEditor, what) == B_OK && Idle();
}

}  // namespace harness
