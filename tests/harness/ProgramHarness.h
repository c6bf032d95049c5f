#pragma once
// Runs the whole program in the test's process, on the headless display, with
// real threads, in a working directory of its own; the test acts as the user.
//
// Each test runs in a process of its own (ctest runs gtest cases one by one),
// so the program's globals start fresh.

#include <interface/Window.h>
#include <display/headless/HeadlessDisplay.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

constexpr int kWaitMs = 10000;

// The headless display, noting which window's thread draws on it, so that a
// test can post to a window as the platform would (a code no control sends).
class RecordingDisplay : public display::headless::HeadlessDisplay {
public:
    void SetText(display::ViewId id, const std::string& text) override;
    void OpenAlert(display::AlertId id, display::WindowId owner, const std::string& title,
                   const std::string& text, display::AlertKind kind, bool waits,
                   std::function<void()> onOk) override;
    // Posts `what` to a window whose thread has drawn text or an alert;
    // B_BAD_PORT_ID before that, or once it is gone.
    status_t PostTo(display::WindowId window, uint32 what) const;

private:
    void NoteCallingWindow();

    mutable std::mutex fLoopersMutex;
    std::vector<std::pair<display::WindowId, WindowLink<BWindow>>> fLoopers;
};

struct Options {
    // Points the platform (BEOS_ROOT, XDG_RUNTIME_DIR) at directories of the
    // work dir, where no mail daemon runs. Mail tests set up their own.
    bool privatePlatform = true;
};

class Program {
public:
    // Changes into `workdir` (made if missing) and starts the program there.
    explicit Program(const std::filesystem::path& workdir, Options options = {});
    // Ends the program if it still runs (a quit request), then changes back.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    display::headless::HeadlessDisplay& Screen() { return *fScreen; }
    // The platform root in use (BEOS_ROOT).
    std::filesystem::path PlatformRoot() const;
    display::WindowId Editor() const { return fEditor; }
    display::WindowId Status() const { return fStatus; }

    // Waits until no window can make progress without the user.
    [[nodiscard]] bool Idle(int timeoutMs = kWaitMs);
    // Waits until the application's Run has returned and it is destroyed.
    [[nodiscard]] bool WaitEnded(int timeoutMs = kWaitMs);
    bool Ended() const { return fEnded.load(); }
    // Sends the quit request that a signal or the system would send.
    void RequestQuit();

    // The editor's view `name` as the screen shows it.
    display::headless::ViewState EditorView(const std::string& name) const;
    std::string EditorText(const std::string& name) const { return EditorView(name).desc.text; }
    std::vector<std::string> MenuLabels() const;
    std::string Report() const;  // the status window's text
    display::headless::WindowState EditorWindow() const;
    display::headless::WindowState StatusWindow() const;

    // User actions on the editor; each waits until the program is idle again.
    [[nodiscard]] bool Type(const std::string& view, const std::string& text);
    [[nodiscard]] bool Enter();
    [[nodiscard]] bool Click(const std::string& view);
    [[nodiscard]] bool Choose(const std::string& itemLabel);
    [[nodiscard]] bool ChooseIndex(size_t index);
    // Types into a field and commits it with Enter.
    [[nodiscard]] bool Commit(const std::string& view, const std::string& text);

    std::vector<display::headless::AlertState> Alerts() const { return fScreen->Alerts(); }
    // Presses OK on the oldest open alert; false when there is none.
    [[nodiscard]] bool PressOk();

    // Posts a message with code `what` to the editor and waits until idle.
    // False before the editor's thread has set a field's text (choose an
    // entry or commit first) and after the editor has closed.
    [[nodiscard]] bool PostToEditor(uint32 what);

private:
    RecordingDisplay* fScreen = nullptr;
    std::filesystem::path fOldDir;
    std::thread fThread;
    std::atomic<bool> fEnded{false};
    display::WindowId fEditor = 0;
    display::WindowId fStatus = 0;
};

}  // namespace harness
