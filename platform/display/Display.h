#pragma once
// The display interface: what the interface kit asks of a screen, and what
// the screen reports back.
//
// Commands come from any thread (mostly window threads) and are applied by
// the backend in the order they were issued; none of them blocks on a
// window's handler. Events go the other way: the backend calls the window's
// EventSink, which posts them into that window's queue, so the window's
// thread sees user input in the order the user acted.

#include <posix/Result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace display {

using WindowId = uint64_t;
using ViewId = uint64_t;  // views and menu items share one id space
using AlertId = uint64_t;

struct Rect {
    float left = 0, top = 0, right = 0, bottom = 0;
    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
};

enum class WindowLook { Titled, Bordered };

struct WindowDesc {
    Rect frame;  // content area, screen coordinates
    std::string title;
    WindowLook look = WindowLook::Titled;
    bool resizable = true;
};

enum class ViewKind { Plain, Button, TextControl, CheckBox, MenuField, TextView };

struct ViewDesc {
    ViewKind kind = ViewKind::Plain;
    std::string name;
    Rect frame;               // window coordinates
    std::string label;        // button, check box, text control, menu field label
    std::string text;         // text control or text view content
    bool value = false;       // check box
    bool hideTyping = false;  // text control: password echo
    std::string menuTitle;    // menu field: the pop-up's title
    bool editable = true;     // text view
    bool selectable = true;   // text view
    bool navigable = true;    // takes focus by keyboard navigation
};

enum class AlertKind { Info, Warning };

enum class EventKind {
    TextEdited,      // view, text: the whole new text of a text control
    TextCommitted,   // view: Enter pressed or focus left a text control
    Clicked,         // view: a button
    Toggled,         // view, value: the check box's new value
    ItemChosen,      // view: the menu field, item: the chosen item's id
    Moved,           // x, y: the content area's new left-top, screen coordinates
    Activated,       // the window became active
    Deactivated,     // the window stopped being active
    CloseRequested,  // the user asked to close the window
};

struct Event {
    EventKind kind = EventKind::Clicked;
    ViewId view = 0;
    ViewId item = 0;
    std::string text;
    bool value = false;
    float x = 0, y = 0;
};

// Called by the backend, on any of its threads, for each event of one window.
// Must not block; the interface kit's sink only posts into a queue.
using EventSink = std::function<void(const Event&)>;

// Receives the main thread's turn: the application's queue is drained there.
class MainLoopClient {
public:
    virtual ~MainLoopClient() = default;
    // Called on the main loop's thread after Wake(), and once at the start.
    virtual void DrainMainQueue() = 0;
};

class Display {
public:
    virtual ~Display() = default;

    // Windows. A window is created hidden.
    virtual void CreateWindow(WindowId id, const WindowDesc& desc, EventSink sink) = 0;
    virtual void DestroyWindow(WindowId id) = 0;  // with its views and alerts; no more events
    virtual void ShowWindow(WindowId id) = 0;
    virtual void HideWindow(WindowId id) = 0;
    virtual void MoveWindow(WindowId id, float x, float y) = 0;  // content area's left-top
    // Stacks `id` directly behind `front`.
    virtual void SendBehind(WindowId id, WindowId front) = 0;

    // Views, in child order: the order of AddView is keyboard navigation order.
    virtual void AddView(WindowId window, ViewId id, const ViewDesc& desc) = 0;
    virtual void RemoveView(ViewId id) = 0;
    virtual void SetLabel(ViewId id, const std::string& label) = 0;
    virtual void SetText(ViewId id, const std::string& text) = 0;  // text control or text view
    virtual void SetValue(ViewId id, bool value) = 0;
    virtual void InsertText(ViewId id, int32_t offset, const std::string& text) = 0;  // text view
    virtual void DeleteText(ViewId id, int32_t start, int32_t end) = 0;               // text view
    virtual void SetTextViewFlags(ViewId id, bool editable, bool selectable) = 0;

    // Menu field items, appended in order.
    virtual void AddMenuItem(ViewId field, ViewId item, const std::string& label) = 0;
    virtual void RemoveMenuItem(ViewId field, ViewId item) = 0;
    virtual void SetMenuItemLabel(ViewId field, ViewId item, const std::string& label) = 0;

    // Alerts. `owner` is the window whose handler opened it, 0 for none;
    // `waits` tells whether that handler blocks until OK. `onOk` is called
    // once, on any thread, when OK is pressed; the alert is then gone.
    virtual void OpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                           AlertKind kind, bool waits, std::function<void()> onOk) = 0;

    // The main loop, run on the thread that called BApplication::Run.
    virtual void RunMainLoop(MainLoopClient* client) = 0;
    // Thread-safe: makes the main loop call client->DrainMainQueue() soon.
    virtual void Wake() = 0;
    // Thread-safe: makes RunMainLoop return once the queue is drained.
    virtual void QuitMainLoop() = 0;
};

// A backend that Current() may choose. A backend registers itself from a
// static object in its own registration library (corvane_display_qt_backend,
// corvane_display_headless_backend), which a program links to have it: the
// app kit knows only this interface.
struct Backend {
    std::string name;  // what CORVANE_DISPLAY names
    int priority = 0;  // the highest is chosen when nothing is named
    // The display, or why there is none here.
    std::function<posix::Result<std::unique_ptr<Display>>()> create;
};
void RegisterBackend(Backend backend);

// The process's display, chosen once: the one a test installed, else the
// backend that CORVANE_DISPLAY names, else the registered backend of the
// highest priority. Fails, with the same reason on every call, when there is
// none (no backend linked, or none that reaches a display).
posix::Result<Display*> Current();

// Installs a display for this process (tests); takes ownership. Must be
// called before the application is created.
void Install(std::unique_ptr<Display> display);

// Destroys the display that Current chose, on the calling thread (the main
// thread, once every window is gone): a toolkit must not be torn down by the
// process's exit handlers. An installed display stays for its installer.
void Shutdown();

}  // namespace display
