/*
 * Applies display commands to an in-memory model: maps of windows and views, a list of open alerts
 * and a front-to-back stacking order. Each command or reader takes the one mutex for its whole
 * access, and a command for an unknown window or view is ignored. None of the commands here sends
 * an event, so a change made by the program is not reported back to it. The main loop shares that
 * mutex and sleeps on a condition variable until Wake or QuitMainLoop sets a flag.
 */
#include <display/headless/HeadlessDisplay.h>

#include <algorithm>

namespace display::headless {

// Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. "aé" is the
// bytes 61 C3 A9: 61 and C3 each add a bullet and A9 adds none, so two are shown.
std::string ViewState::ShownText() const
{
    if (!desc.hideTyping)
        return desc.text;
    std::string bullets;
    for (char byte : desc.text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)  // a character's first byte
            bullets += "\u2022";
    return bullets;
}

// The caller must hold fMutex, which is not recursive. The pointer stays good while other windows
// come and go, but once the lock is released another thread may erase this one.
HeadlessDisplay::Window_* HeadlessDisplay::FindWindowLocked(WindowId id)
{
    auto it = fWindows.find(id);
    return it != fWindows.end() ? &it->second : nullptr;
}

// The caller must hold fMutex. The map is ordered by id, so when two views of a window share a
// name, the one with the lowest id is found.
ViewState* HeadlessDisplay::FindViewLocked(WindowId window, const std::string& name)
{
    for (auto& [id, view] : fViews)
        if (view.window == window && view.desc.name == name)
            return &view;
    return nullptr;
}

// Inserts the id even if it was not stacked before, so callers first check that the window exists.
void HeadlessDisplay::Raise(WindowId id)
{
    std::erase(fStacking, id);
    fStacking.insert(fStacking.begin(), id);
}

void HeadlessDisplay::CreateWindow(WindowId id, const WindowDesc& desc, EventSink sink)
{
    Lock lock(fMutex);
    Window_ window;
    window.state.id = id;
    window.state.desc = desc;
    window.sink = std::move(sink);
    fWindows[id] = std::move(window);
    // A new window is hidden and goes to the back; ShowWindow brings it to the front.
    fStacking.push_back(id);
}

// Clears every trace of the window under one lock, so no reader sees a view or an alert whose
// window is half gone. Its alerts are dropped without calling their onOk; an alert with owner 0
// outlives the other windows.
void HeadlessDisplay::DestroyWindow(WindowId id)
{
    Lock lock(fMutex);
    fWindows.erase(id);
    std::erase(fStacking, id);
    std::erase_if(fViews, [id](const auto& entry) { return entry.second.window == id; });
    std::erase_if(fAlerts, [id](const Alert_& alert) { return alert.state.owner == id; });
}

void HeadlessDisplay::ShowWindow(WindowId id)
{
    Lock lock(fMutex);
    if (Window_* window = FindWindowLocked(id)) {
        window->state.visible = true;
        Raise(id);
    }
}

void HeadlessDisplay::HideWindow(WindowId id)
{
    Lock lock(fMutex);
    // The place in the stacking order is kept while the window is hidden, but showing it again
    // raises it.
    if (Window_* window = FindWindowLocked(id))
        window->state.visible = false;
}

void HeadlessDisplay::MoveWindow(WindowId id, float x, float y)
{
    Lock lock(fMutex);
    if (Window_* window = FindWindowLocked(id)) {
        Rect& frame = window->state.desc.frame;
        // The new Rect is complete before it is assigned, so Width and Height still read the old
        // frame. Moving (10, 10, 110, 60) to (20, 30) gives (20, 30, 120, 80).
        frame = Rect{x, y, x + frame.Width(), y + frame.Height()};
    }
}

void HeadlessDisplay::SendBehind(WindowId id, WindowId front)
{
    Lock lock(fMutex);
    // A window cannot go behind itself: once erased, it would not be found below, and it + 1 would
    // point past the end.
    if (FindWindowLocked(id) == nullptr || FindWindowLocked(front) == nullptr || id == front)
        return;
    std::erase(fStacking, id);
    // Searched only after the erase, which shifts positions. With A, B, C stacked, sending A
    // behind C leaves B, C, then inserts at 2 for B, C, A.
    auto it = std::find(fStacking.begin(), fStacking.end(), front);
    fStacking.insert(it + 1, id);
}

void HeadlessDisplay::AddView(WindowId window, ViewId id, const ViewDesc& desc)
{
    Lock lock(fMutex);
    Window_* w = FindWindowLocked(window);
    if (w == nullptr)
        return;
    ViewState view;
    view.id = id;
    view.window = window;
    view.desc = desc;
    fViews[id] = std::move(view);
    // The map is sorted by id, so child order, which Tab follows, is kept in this separate list.
    w->state.views.push_back(id);
}

void HeadlessDisplay::RemoveView(ViewId id)
{
    Lock lock(fMutex);
    auto it = fViews.find(id);
    if (it == fViews.end())
        return;
    // The window must forget the view too, or its child list and focus would name a view that no
    // longer exists. A focused text control removed this way is not committed.
    if (Window_* w = FindWindowLocked(it->second.window)) {
        std::erase(w->state.views, id);
        if (w->state.focus == id)
            w->state.focus = 0;
    }
    fViews.erase(it);
}

void HeadlessDisplay::SetLabel(ViewId id, const std::string& label)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end())
        it->second.desc.label = label;
}

void HeadlessDisplay::SetText(ViewId id, const std::string& text)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end())
        it->second.desc.text = text;
}

void HeadlessDisplay::SetValue(ViewId id, bool value)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end())
        it->second.desc.value = value;
}

void HeadlessDisplay::InsertText(ViewId id, int32_t offset, const std::string& text)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end()) {
        std::string& s = it->second.desc.text;
        // Offsets count bytes. std::string::insert throws past the end, so the offset is clamped:
        // in "abc", -1 inserts at the front and 10 appends.
        size_t at = std::clamp<size_t>(offset < 0 ? 0 : static_cast<size_t>(offset), 0, s.size());
        s.insert(at, text);
    }
}

void HeadlessDisplay::DeleteText(ViewId id, int32_t start, int32_t end)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end()) {
        std::string& s = it->second.desc.text;
        // Both ends are clamped to the text: on "hello", 2 to 100 becomes 2 to 5 and leaves "he".
        // An empty or reversed range deletes nothing.
        size_t from = std::min<size_t>(start < 0 ? 0 : static_cast<size_t>(start), s.size());
        size_t to = std::min<size_t>(end < 0 ? 0 : static_cast<size_t>(end), s.size());
        if (to > from)
            s.erase(from, to - from);
    }
}

void HeadlessDisplay::SetTextViewFlags(ViewId id, bool editable, bool selectable)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(id); it != fViews.end()) {
        it->second.desc.editable = editable;
        it->second.desc.selectable = selectable;
    }
}

void HeadlessDisplay::AddMenuItem(ViewId field, ViewId item, const std::string& label)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(field); it != fViews.end())
        it->second.items.emplace_back(item, label);
}

void HeadlessDisplay::RemoveMenuItem(ViewId field, ViewId item)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(field); it != fViews.end())
        std::erase_if(it->second.items, [item](const auto& entry) { return entry.first == item; });
}

void HeadlessDisplay::SetMenuItemLabel(ViewId field, ViewId item, const std::string& label)
{
    Lock lock(fMutex);
    if (auto it = fViews.find(field); it != fViews.end())
        for (auto& entry : it->second.items)
            if (entry.first == item)
                entry.second = label;
}

void HeadlessDisplay::OpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                                AlertKind kind, bool waits, std::function<void()> onOk)
{
    Lock lock(fMutex);
    // onOk is kept beside the visible state and runs only from PressOk; Alerts copies the state
    // alone.
    fAlerts.push_back(Alert_{AlertState{id, owner, title, text, kind, waits}, std::move(onOk)});
}

void HeadlessDisplay::RunMainLoop(MainLoopClient* client)
{
    {
        Lock lock(fMutex);
        fLoopRunning = true;
        fQuit = false;
    }
    // Called without the lock, because draining may issue display commands that take it.
    client->DrainMainQueue();
    Lock lock(fMutex);
    while (!fQuit) {
        fCv.wait(lock, [this] { return fWake || fQuit; });
        // Cleared before the drain, not after: a Wake that comes during the drain then sets it
        // again and causes another pass, so its work is not missed. Several wakes before one pass
        // cost a single drain.
        fWake = false;
        lock.unlock();
        // A wait ended by QuitMainLoop also comes through here, so the queue is drained once more
        // before the loop condition sees fQuit.
        client->DrainMainQueue();
        lock.lock();
    }
    fLoopRunning = false;
}

void HeadlessDisplay::Wake()
{
    {
        Lock lock(fMutex);
        // Set under the lock so that the change cannot fall between the loop's check of the flags
        // and its going to sleep, where the notification would be lost.
        fWake = true;
    }
    fCv.notify_all();
}

void HeadlessDisplay::QuitMainLoop()
{
    {
        Lock lock(fMutex);
        fQuit = true;
    }
    fCv.notify_all();
}

std::optional<WindowState> HeadlessDisplay::FindWindow(const std::string& title) const
{
    Lock lock(fMutex);
    // Goes by ascending id, so of several windows with the same title the lowest id is returned.
    // Hidden windows are found too.
    for (const auto& [id, window] : fWindows)
        if (window.state.desc.title == title)
            return window.state;
    return std::nullopt;
}

std::optional<WindowState> HeadlessDisplay::Window(WindowId id) const
{
    Lock lock(fMutex);
    auto it = fWindows.find(id);
    return it != fWindows.end() ? std::optional(it->second.state) : std::nullopt;
}

std::optional<ViewState> HeadlessDisplay::FindView(WindowId window, const std::string& name) const
{
    Lock lock(fMutex);
    for (const auto& [id, view] : fViews)
        if (view.window == window && view.desc.name == name)
            return view;
    return std::nullopt;
}

std::optional<ViewState> HeadlessDisplay::View(ViewId id) const
{
    Lock lock(fMutex);
    auto it = fViews.find(id);
    return it != fViews.end() ? std::optional(it->second) : std::nullopt;
}

std::vector<AlertState> HeadlessDisplay::Alerts() const
{
    Lock lock(fMutex);
    std::vector<AlertState> alerts;
    for (const auto& alert : fAlerts)
        alerts.push_back(alert.state);
    return alerts;
}

std::vector<WindowId> HeadlessDisplay::Stacking() const
{
    Lock lock(fMutex);
    return fStacking;
}

bool HeadlessDisplay::MainLoopRunning() const
{
    Lock lock(fMutex);
    return fLoopRunning;
}

}  // namespace display::headless
