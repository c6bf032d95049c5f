/*
 * Joins a looper to a window on the display. The display's events are not handled where they
 * arrive: the sink packs each into a kDisplayEvent message for the window's port, and the window's
 * thread unpacks it in HandleDisplayEvent and calls a hook or the child view with the event's id.
 * Calls the other way go straight to the display, with Show, Hide and SendBehind passing through
 * the shared WindowCore. The child list has no lock and belongs to the window's thread, while
 * fFrameMutex guards the frame.
 */
#include <interface/Window.h>

#include <app/Application.h>
#include <app/Port.h>
#include <interface/View.h>

#include <algorithm>

namespace interface::detail {
// Counting starts at 1, which leaves 0 free to mean no view in EventFrom. The atomic counter lets
// several threads draw ids without getting the same one twice.
uint64 NextDisplayId()
{
    static std::atomic<uint64> next{1};
    return next.fetch_add(1);
}

void WindowCore::Show()
{
    hidden = false;
    // The first Show starts the window's thread.
    port->Start();
    // The port is started even without a display, so the window can still handle messages.
    if (display != nullptr)
        display->ShowWindow(id);
}

void WindowCore::Hide()
{
    hidden = true;
    if (display != nullptr)
        display->HideWindow(id);
}

void WindowCore::SendBehind(display::WindowId front)
{
    if (display != nullptr)
        display->SendBehind(id, front);
}

status_t PostToPort(const WindowCore& core, const BMessage* message)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    return core.port->Post(*message, nullptr);
}

bool PortOpen(const WindowCore& core)
{
    return core.port->IsOpen();
}

}  // namespace interface::detail

namespace {

display::WindowDesc DescFor(BRect frame, const char* title, window_type type, uint32 flags)
{
    display::WindowDesc desc;
    desc.frame = display::Rect{frame.left, frame.top, frame.right, frame.bottom};
    desc.title = title != nullptr ? title : "";
    desc.look = type == B_BORDERED_WINDOW ? display::WindowLook::Bordered : display::WindowLook::Titled;
    desc.resizable = (flags & B_NOT_RESIZABLE) == 0;
    return desc;
}

// EventFrom reads these fields back by name and type, so the two functions must change together.
BMessage EventMessage(const display::Event& event)
{
    BMessage message(kDisplayEvent);
    (void)message.AddInt32("kind", static_cast<int32>(event.kind));  // fresh message, own names: cannot fail
    (void)message.AddInt64("view", static_cast<int64>(event.view));  // cannot fail, as above
    (void)message.AddInt64("item", static_cast<int64>(event.item));  // cannot fail, as above
    (void)message.AddString("text", event.text);                     // cannot fail, as above
    (void)message.AddBool("value", event.value);                     // cannot fail, as above
    (void)message.AddFloat("x", event.x);                            // cannot fail, as above
    (void)message.AddFloat("y", event.y);                            // cannot fail, as above
    return message;
}

display::Event EventFrom(const BMessage& message)
{
    display::Event event;
    // A message without a kind gives -1 here, and a missing view gives 0, an id that NextDisplayId
    // does not hand out first or soon after.
    event.kind = static_cast<display::EventKind>(message.GetInt32("kind", -1));
    event.view = static_cast<display::ViewId>(message.GetInt64("view", 0));
    event.item = static_cast<display::ViewId>(message.GetInt64("item", 0));
    event.text = message.GetString("text");
    event.value = message.GetBool("value", false);
    event.x = message.GetFloat("x", 0);
    event.y = message.GetFloat("y", 0);
    return event;
}

}  // namespace

BWindow::BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32)
    : BLooper(title),
      fDisplay(display::Current().ValueOr(nullptr)),
      fId(interface::detail::NextDisplayId()),
      fTitle(title != nullptr ? title : ""),
      fType(type),
      fFlags(flags),
      fFrame(frame),
      fCore(std::make_shared<interface::detail::WindowCore>())
{
    fCore->display = fDisplay;
    fCore->id = fId;
    fCore->port = Port();
    if (fDisplay != nullptr) {
        // The sink holds only the port: events for a closed window are dropped.
        fDisplay->CreateWindow(
            fId, DescFor(frame, title, type, flags), [port = Port()](const display::Event& event) {
                (void)port->Post(EventMessage(event), nullptr);  // a closed window drops its events
            });
    }
    if (be_app != nullptr)
        be_app->AddWindowLooper(this);
}

BWindow::~BWindow()
{
    std::vector<BView*> children;
    // Emptying the list and clearing each fWindow keeps a child's destructor from calling
    // RemoveChild, which would change the list while it is being walked.
    children.swap(fChildren);
    for (BView* view : children) {
        view->fWindow = nullptr;  // the display drops the views with the window
        delete view;
    }
    if (fDisplay != nullptr)
        fDisplay->DestroyWindow(fId);
    // The core and the display's sink share the port and may outlive the window, so it must be
    // closed explicitly for later posts to fail.
    Port()->Close();
    if (be_app != nullptr)
        be_app->RemoveWindowLooper(this);
}

void BWindow::Show()
{
    fCore->Show();
}

void BWindow::Hide()
{
    fCore->Hide();
}

void BWindow::SendBehind(const BWindow* window)
{
    if (window != nullptr)
        fCore->SendBehind(window->fId);
}

void BWindow::MoveTo(BPoint point)
{
    {
        // The frame changes at once, so Frame() gives the new place before the message below is
        // handled. The lock is released before the display is called.
        std::lock_guard lock(fFrameMutex);
        fFrame.OffsetTo(point.x, point.y);
    }
    if (fDisplay != nullptr)
        fDisplay->MoveWindow(fId, point.x, point.y);
    // FrameMoved follows every move, the program's own included.
    display::Event moved;
    // Going through the port makes FrameMoved run on the window's thread, whichever thread called
    // MoveTo.
    moved.kind = display::EventKind::Moved;
    moved.x = point.x;
    moved.y = point.y;
    (void)Port()->Post(EventMessage(moved), nullptr);  // a closed window drops its events
}

BRect BWindow::Frame() const
{
    std::lock_guard lock(fFrameMutex);
    return fFrame;
}

BRect BWindow::Bounds() const
{
    BRect frame = Frame();
    return BRect(0, 0, frame.Width(), frame.Height());
}

void BWindow::AddChild(BView* view)
{
    // A view already in a window is refused, since two windows would otherwise both delete it.
    if (view == nullptr || view->fWindow != nullptr)
        return;
    view->fWindow = this;
    AddHandler(view);
    fChildren.push_back(view);
    if (fDisplay != nullptr)
        fDisplay->AddView(fId, view->fId, view->Describe());
    // Last, so that the hook finds Window() and Screen() set and the display already knowing the
    // view's id.
    view->AttachedToWindow();
}

// The view is not deleted: ownership passes back to the caller. A view's own destructor also comes
// through here.
bool BWindow::RemoveChild(BView* view)
{
    auto it = std::find(fChildren.begin(), fChildren.end(), view);
    if (it == fChildren.end())
        return false;
    fChildren.erase(it);
    if (fDisplay != nullptr)
        fDisplay->RemoveView(view->fId);
    view->fWindow = nullptr;
    return true;
}

BView* BWindow::ChildAt(int32 index) const
{
    if (index < 0 || index >= CountChildren())
        return nullptr;
    return fChildren[static_cast<size_t>(index)];
}

// With duplicate names the first in child order wins; a null name finds nothing.
BView* BWindow::FindView(const char* name) const
{
    for (BView* view : fChildren)
        if (name != nullptr && std::string(view->Name()) == name)
            return view;
    return nullptr;
}

// Null for an unknown id, which is how an event still queued when its view was removed gets
// dropped.
BView* BWindow::ViewById(display::ViewId id) const
{
    for (BView* view : fChildren)
        if (view->fId == id)
            return view;
    return nullptr;
}

void BWindow::FrameMoved(BPoint)
{
}

void BWindow::WindowActivated(bool)
{
}

// Agrees to close by default; an override that returns false keeps the window open.
bool BWindow::QuitRequested()
{
    return true;
}

void BWindow::MessageReceived(BMessage* message)
{
    BLooper::MessageReceived(message);
}

void BWindow::Quit()
{
    // On its own thread the window leaves the screen before the looper's shutdown begins, rather
    // than staying visible until DestroyWindow.
    if (IsLooperThread() && fDisplay != nullptr)
        fDisplay->HideWindow(fId);
    BLooper::Quit();
}

void BWindow::DispatchMessage(BMessage* message, BHandler* handler)
{
    // Only display events addressed to the window itself are taken here; everything else follows
    // the looper's normal dispatch.
    if (message->what == kDisplayEvent && handler == this) {
        HandleDisplayEvent(*message);
        return;
    }
    BLooper::DispatchMessage(message, handler);
}

void BWindow::HandleDisplayEvent(const BMessage& message)
{
    const display::Event event = EventFrom(message);
    switch (event.kind) {
    case display::EventKind::Moved: {
        {
            std::lock_guard lock(fFrameMutex);
            fFrame.OffsetTo(event.x, event.y);
        }
        // Called after the lock is released, because an override may call Frame() or MoveTo(),
        // which lock the same non-recursive mutex.
        FrameMoved(BPoint(event.x, event.y));
        return;
    }
    case display::EventKind::Activated:
    case display::EventKind::Deactivated:
        WindowActivated(event.kind == display::EventKind::Activated);
        return;
    case display::EventKind::CloseRequested:
        // Quit can destroy the window, so nothing after it may touch a member; this function and
        // DispatchMessage both return at once.
        if (QuitRequested())
            Quit();
        return;
    default:
        // Clicks, toggles and text edits arrive here and go to the child they name.
        if (BView* view = ViewById(event.view))
            view->HandleDisplayEvent(event);
        return;
    }
}
