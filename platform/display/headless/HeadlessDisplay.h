#pragma once
// An in-memory display: it keeps a model of the screen built from the
// commands, and lets a test act as the user (type, click, choose, move,
// close, press OK), which sends the same events a real screen would.
//
// Every member may be called from any thread. Readers return copies.

#include <display/Display.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace display::headless {

struct ViewState {
    ViewId id = 0;
    WindowId window = 0;
    ViewDesc desc;                                      // label, text, value as they stand now
    std::vector<std::pair<ViewId, std::string>> items;  // menu field items, in order
    // What the screen shows of the text: hidden typing shows one bullet per
    // character (of UTF-8), as the Qt display does.
    std::string ShownText() const;
};

struct WindowState {
    WindowId id = 0;
    WindowDesc desc;  // frame as it stands now
    bool visible = false;
    bool active = false;
    std::vector<ViewId> views;  // child order
    ViewId focus = 0;
};

struct AlertState {
    AlertId id = 0;
    WindowId owner = 0;
    std::string title;
    std::string text;
    AlertKind kind = AlertKind::Info;
    bool waits = false;
};

class HeadlessDisplay : public Display {
public:
    HeadlessDisplay() = default;
    ~HeadlessDisplay() override = default;

    // Display commands.
    void CreateWindow(WindowId id, const WindowDesc& desc, EventSink sink) override;
    void DestroyWindow(WindowId id) override;
    void ShowWindow(WindowId id) override;
    void HideWindow(WindowId id) override;
    void MoveWindow(WindowId id, float x, float y) override;
    void SendBehind(WindowId id, WindowId front) override;
    void AddView(WindowId window, ViewId id, const ViewDesc& desc) override;
    void RemoveView(ViewId id) override;
    void SetLabel(ViewId id, const std::string& label) override;
    void SetText(ViewId id, const std::string& text) override;
    void SetValue(ViewId id, bool value) override;
    void InsertText(ViewId id, int32_t offset, const std::string& text) override;
    void DeleteText(ViewId id, int32_t start, int32_t end) override;
    void SetTextViewFlags(ViewId id, bool editable, bool selectable) override;
    void AddMenuItem(ViewId field, ViewId item, const std::string& label) override;
    void RemoveMenuItem(ViewId field, ViewId item) override;
    void SetMenuItemLabel(ViewId field, ViewId item, const std::string& label) override;
    void OpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                   AlertKind kind, bool waits, std::function<void()> onOk) override;
    void RunMainLoop(MainLoopClient* client) override;
    void Wake() override;
    void QuitMainLoop() override;

    // Reading the screen.
    std::optional<WindowState> FindWindow(const std::string& title) const;
    std::optional<WindowState> Window(WindowId id) const;
    std::optional<ViewState> FindView(WindowId window, const std::string& name) const;
    std::optional<ViewState> View(ViewId id) const;
    std::vector<AlertState> Alerts() const;
    // Every window, hidden ones included, from the front to the back.
    std::vector<WindowId> Stacking() const;
    bool MainLoopRunning() const;

    // Acting as the user. Each returns false when its target is missing or
    // cannot take the action (a hidden window, a view of the wrong kind).
    // Typing focuses the control first (leaving the focused one commits it)
    // and replaces its whole text, as select-all and type would.
    bool Type(WindowId window, const std::string& view, const std::string& text);
    bool PressEnter(WindowId window);                      // commits the focused text control
    bool PressTab(WindowId window);                        // focus to the next view in child order
    bool Click(WindowId window, const std::string& view);  // a button or the check box
    bool Choose(WindowId window, const std::string& field, const std::string& itemLabel);
    bool ChooseIndex(WindowId window, const std::string& field, size_t index);
    bool MoveByUser(WindowId window, float x, float y);
    bool Activate(WindowId window);  // deactivates the active one first
    bool Deactivate(WindowId window);
    bool Close(WindowId window);
    bool PressOk(AlertId alert);

private:
    struct Window_ {
        WindowState state;
        EventSink sink;
    };
    struct Alert_ {
        AlertState state;
        std::function<void()> onOk;
    };
    using Lock = std::unique_lock<std::mutex>;

    Window_* FindWindowLocked(WindowId id);
    ViewState* FindViewLocked(WindowId window, const std::string& name);
    void Raise(WindowId id);
    // Sends an event with the lock released, so a sink may call back in.
    void Send(Lock& lock, WindowId window, const Event& event);
    bool FocusView(Lock& lock, Window_& window, ViewId view);

    mutable std::mutex fMutex;
    std::condition_variable fCv;
    std::map<WindowId, Window_> fWindows;
    std::map<ViewId, ViewState> fViews;
    std::vector<Alert_> fAlerts;
    std::vector<WindowId> fStacking;  // front first
    bool fWake = false;
    bool fQuit = false;
    bool fLoopRunning = false;
};

}  // namespace display::headless
