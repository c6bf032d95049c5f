// The user's side of the headless display: actions that a test performs and
// that reach the windows as events, exactly as a real screen sends them.
#include <display/headless/HeadlessDisplay.h>

#include <algorithm>

namespace display::headless {

// Turns user actions into model changes followed by events. An action takes the lock, checks its
// target, updates the model and then calls Send, which copies the window's sink and calls it
// unlocked, so the sink may read the display or even destroy the window. Pointers and references
// into the maps may therefore be stale after Send or FocusView, and code that goes on must look
// its target up again by id. An event for a window that has gone is dropped silently.
void HeadlessDisplay::Send(Lock& lock, WindowId window, const Event& event)
{
    Window_* w = FindWindowLocked(window);
    if (w == nullptr)
        return;
    EventSink sink = w->sink;
    lock.unlock();
    if (sink)
        sink(event);
    lock.lock();
}

// Moves the focus to `view`; a text control that loses it is committed.
bool HeadlessDisplay::FocusView(Lock& lock, Window_& window, ViewId view)
{
    const WindowId id = window.state.id;
    ViewId old = window.state.focus;
    if (old == view)
        return true;
    // Changed before the event goes out, so a sink that reads the window already sees the new
    // focus. An old focus of 0 means none, and then nothing is committed.
    window.state.focus = view;
    auto it = fViews.find(old);
    if (it != fViews.end() && it->second.desc.kind == ViewKind::TextControl) {
        Event event;
        event.kind = EventKind::TextCommitted;
        event.view = old;
        Send(lock, id, event);
    }
    return true;
}

bool HeadlessDisplay::Type(WindowId window, const std::string& view, const std::string& text)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    ViewState* v = FindViewLocked(window, view);
    if (w == nullptr || v == nullptr || !w->state.visible || v->desc.kind != ViewKind::TextControl)
        return false;
    // Saved now because FocusView may release the lock to commit the old control, and v may not
    // survive that.
    const ViewId id = v->id;
    FocusView(lock, *w, id);
    // The commit's sink may have removed this view; then nothing is typed and no TextEdited is
    // sent, though the commit has already gone out.
    auto it = fViews.find(id);
    if (it == fViews.end())
        return false;
    it->second.desc.text = text;
    Event event;
    event.kind = EventKind::TextEdited;
    event.view = id;
    event.text = text;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::PressEnter(WindowId window)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || !w->state.visible)
        return false;
    // With no focus the id is 0 and no view is found. Enter commits but leaves the focus where it
    // is, so a later change of focus commits the control again.
    auto it = fViews.find(w->state.focus);
    if (it == fViews.end() || it->second.desc.kind != ViewKind::TextControl)
        return false;
    Event event;
    event.kind = EventKind::TextCommitted;
    event.view = it->first;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::PressTab(WindowId window)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || !w->state.visible)
        return false;
    std::vector<ViewId> order;
    for (ViewId id : w->state.views)
        if (auto it = fViews.find(id); it != fViews.end() && it->second.desc.navigable)
            order.push_back(id);
    if (order.empty())
        return false;
    auto at = std::find(order.begin(), order.end(), w->state.focus);
    // Wraps at the end, and starts at the front when the focus is none or not navigable. With
    // order 3, 5, 8, focus 5 goes to 8, while 8 and 0 go to 3. A lone view that has the focus
    // keeps it, without an event.
    ViewId next = (at == order.end() || at + 1 == order.end()) ? order.front() : *(at + 1);
    return FocusView(lock, *w, next);
}

bool HeadlessDisplay::Click(WindowId window, const std::string& view)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    ViewState* v = FindViewLocked(window, view);
    if (w == nullptr || v == nullptr || !w->state.visible)
        return false;
    Event event;
    event.view = v->id;
    if (v->desc.kind == ViewKind::Button) {
        event.kind = EventKind::Clicked;
    } else if (v->desc.kind == ViewKind::CheckBox) {
        // The box flips its mark on the screen at once, as a real one does.
        v->desc.value = !v->desc.value;
        event.kind = EventKind::Toggled;
        // Carries the value after the flip: clicking an unset box sends true.
        event.value = v->desc.value;
    } else {
        return false;
    }
    // Buttons and the box take focus by Tab only: a click leaves it alone.
    Send(lock, window, event);
    return true;
}

// The index counts from 0 in the order the items were added. The choice is not stored in the
// model; it is only reported, by the item's id.
bool HeadlessDisplay::ChooseIndex(WindowId window, const std::string& field, size_t index)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    ViewState* v = FindViewLocked(window, field);
    if (w == nullptr || v == nullptr || !w->state.visible || v->desc.kind != ViewKind::MenuField ||
        index >= v->items.size())
        return false;
    Event event;
    event.kind = EventKind::ItemChosen;
    event.view = v->id;
    event.item = v->items[index].first;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::Choose(WindowId window, const std::string& field, const std::string& itemLabel)
{
    size_t index = 0;
    {
        Lock lock(fMutex);
        ViewState* v = FindViewLocked(window, field);
        if (v == nullptr)
            return false;
        // Of several items with the same label, the first is chosen.
        auto it = std::find_if(v->items.begin(), v->items.end(),
                               [&](const auto& item) { return item.second == itemLabel; });
        if (it == v->items.end())
            return false;
        index = static_cast<size_t>(it - v->items.begin());
    }
    // Called after the lock is released, since ChooseIndex takes the same non-recursive mutex. It
    // also does the checks left out here, for visibility and the kind of view, and tests the index
    // against the items again.
    return ChooseIndex(window, field, index);
}

bool HeadlessDisplay::MoveByUser(WindowId window, float x, float y)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || !w->state.visible)
        return false;
    Rect& frame = w->state.desc.frame;
    // Same arithmetic as MoveWindow, keeping the size, but a move by the user is also reported to
    // the window.
    frame = Rect{x, y, x + frame.Width(), y + frame.Height()};
    Event event;
    event.kind = EventKind::Moved;
    event.x = x;
    event.y = y;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::Activate(WindowId window)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || !w->state.visible || w->state.active)
        return w != nullptr && w->state.active;
    // A click raises and activates at once; the windows hear of it after.
    Raise(window);
    w->state.active = true;
    WindowId previous = 0;
    // At most one other window can be active, because this method alone sets the flag and clears
    // the former holder under the same lock; hence the break at the first match.
    for (auto& [id, other] : fWindows) {
        if (other.state.active && id != window) {
            other.state.active = false;
            previous = id;
            break;
        }
    }
    Event event;
    // Both flags are already settled, so either sink sees the final state. The old window hears
    // first; if its sink destroys the new one, the second Send finds no window and does nothing.
    if (previous != 0) {
        event.kind = EventKind::Deactivated;
        Send(lock, previous, event);
    }
    event.kind = EventKind::Activated;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::Deactivate(WindowId window)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || !w->state.active)
        return false;
    // No other window becomes active in its place.
    w->state.active = false;
    Event event;
    event.kind = EventKind::Deactivated;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::Close(WindowId window)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr || w->state.desc.look != WindowLook::Titled)
        return false;  // only a titled window has a close box
    // Only a request: the window stays in the model until the program calls DestroyWindow.
    Event event;
    event.kind = EventKind::CloseRequested;
    Send(lock, window, event);
    return true;
}

bool HeadlessDisplay::PressOk(AlertId alert)
{
    std::function<void()> onOk;
    {
        Lock lock(fMutex);
        auto it = std::find_if(fAlerts.begin(), fAlerts.end(),
                               [alert](const Alert_& a) { return a.state.id == alert; });
        if (it == fAlerts.end())
            return false;
        // The callback is moved out and the alert erased under the lock, so a second press of the
        // same alert returns false and onOk runs once. It is called unlocked and may open another
        // alert.
        onOk = std::move(it->onOk);
        fAlerts.erase(it);
    }
    if (onOk)
        onOk();
    return true;
}

}  // namespace display::headless
