#pragma once
// BWindow: a looper with a place on the screen.
//
// A window starts hidden; its first Show starts its thread. Its state (its
// views, a subclass's members) belongs to that thread. Show, Hide, SendBehind
// and MoveTo may be called from any thread and never wait for the window's
// handler: they go straight to the display. Closing asks QuitRequested; a
// window that quits is destroyed on its own thread, with its child views.

#include <app/Looper.h>
#include <display/Display.h>
#include <interface/Geometry.h>
#include <interface/InterfaceDefs.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BView;

namespace app::detail {
class Port;
}

namespace interface::detail {
// What other threads may use of a window: its place on the display and its
// port. It outlives the window, so a handle never touches a closed one.
struct WindowCore {
    display::Display* display = nullptr;
    display::WindowId id = 0;
    std::shared_ptr<app::detail::Port> port;
    std::atomic<bool> hidden{true};

    void Show();
    void Hide();
    void SendBehind(display::WindowId front);
};
status_t PostToPort(const WindowCore& core, const BMessage* message);
bool PortOpen(const WindowCore& core);
}  // namespace interface::detail

class BWindow : public BLooper {
public:
    BWindow(BRect frame, const char* title, window_type type, uint32 flags,
            uint32 workspace = B_CURRENT_WORKSPACE);
    ~BWindow() override;

    void Show();
    void Hide();
    bool IsHidden() const { return fCore->hidden.load(); }
    // Stacks this window directly behind `window`.
    void SendBehind(const BWindow* window);
    // Puts the content area's left-top at the screen point; FrameMoved follows.
    void MoveTo(BPoint point);
    void MoveTo(float x, float y) { MoveTo(BPoint(x, y)); }

    BRect Frame() const;   // content area, screen coordinates
    BRect Bounds() const;  // content area, window coordinates
    const char* Title() const { return fTitle.c_str(); }
    window_type Type() const { return fType; }
    uint32 Flags() const { return fFlags; }

    // Appends a view; child order is keyboard navigation order. The window
    // owns its children. Call on the window's thread or before it runs.
    void AddChild(BView* view);
    bool RemoveChild(BView* view);
    int32 CountChildren() const { return static_cast<int32>(fChildren.size()); }
    BView* ChildAt(int32 index) const;
    BView* FindView(const char* name) const;

    // Hooks, called on the window's thread.
    virtual void FrameMoved(BPoint newPosition);
    virtual void WindowActivated(bool active);
    bool QuitRequested() override;
    void MessageReceived(BMessage* message) override;
    void DispatchMessage(BMessage* message, BHandler* handler) override;
    void Quit() override;

    display::WindowId DisplayId() const { return fId; }
    display::Display* Screen() const { return fDisplay; }
    const std::shared_ptr<interface::detail::WindowCore>& Core() const { return fCore; }

private:
    void HandleDisplayEvent(const BMessage& message);
    BView* ViewById(display::ViewId id) const;

    display::Display* fDisplay;
    display::WindowId fId;
    std::string fTitle;
    window_type fType;
    uint32 fFlags;
    mutable std::mutex fFrameMutex;
    BRect fFrame;
    std::shared_ptr<interface::detail::WindowCore> fCore;
    std::vector<BView*> fChildren;
};

// A link from one window to another that stays safe after the target has
// closed: posts then fail with B_BAD_PORT_ID and Show, Hide and SendBehind do
// nothing. Any thread; none of it waits for the target's handler. Calls on
// the link read as such (link.Post(&message)), never as calls on the window.
template <typename T>
class WindowLink {
public:
    WindowLink() = default;
    WindowLink& operator=(T* window)
    {
        fWindow = window;
        fCore = window != nullptr ? window->Core() : nullptr;
        return *this;
    }
    explicit operator bool() const { return fWindow != nullptr; }
    // NOTE: the raw window; only for its own thread or while it surely lives.
    T* Pointer() const { return fWindow; }

    void Show() const
    {
        if (fCore)
            fCore->Show();
    }
    void Hide() const
    {
        if (fCore)
            fCore->Hide();
    }
    void SendBehind(const BWindow* front) const
    {
        if (fCore && front != nullptr)
            fCore->SendBehind(front->DisplayId());
    }
    // Posts a copy of `message` to the target window itself.
    status_t Post(const BMessage* message) const
    {
        if (!fCore)
            return B_BAD_PORT_ID;
        return interface::detail::PostToPort(*fCore, message);
    }
    bool IsValid() const;

private:
    T* fWindow = nullptr;
    std::shared_ptr<interface::detail::WindowCore> fCore;
};

template <typename T>
bool WindowLink<T>::IsValid() const
{
    return fCore && interface::detail::PortOpen(*fCore);
}

namespace interface::detail {
// Ids for windows, views and menu items, unique in the process.
uint64 NextDisplayId();
}  // namespace interface::detail
