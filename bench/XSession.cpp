/*
 * Keeps a log of top-level windows being mapped and unmapped on a private desktop, and drives that
 * desktop through xdotool. Turn is the only reader of X events: it passes new windows to Track and
 * map news to Record, which appends to changes_. The Since queries only search that log, so they
 * see nothing new until somebody calls Turn; AwaitMapped and AwaitSettled call it themselves in 10
 * ms steps. The log is not trimmed, so callers tell one measurement from the next by the time they
 * pass as `since`.
 */
#include "XSession.h"

#include "BenchTools.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <poll.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kXdotoolTimeout{10};
// A window counts as settled when its place held for this long.
constexpr auto kSettledFor = 150ms;

// Windows come and go between our requests; a request about one that is
// gone fails, which only means it is gone.
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

}  // namespace

std::unique_ptr<XSession> XSession::Start(const std::string& logDir, std::string* error)
{
    std::unique_ptr<XSession> session(new XSession());
    session->logDir_ = logDir;
    session->desktop_ = fixture::XDesktop::Start(logDir, 1280, 800, error);
    if (!session->desktop_)
        return nullptr;
    session->x_ = XOpenDisplay(session->desktop_->DisplayName().c_str());
    if (session->x_ == nullptr) {
        *error = "cannot open " + session->desktop_->DisplayName();
        return nullptr;
    }
    // Xlib's error handler is one per process, and the default one exits the program on an error
    // such as BadWindow.
    XSetErrorHandler(&IgnoreErrors);
    XSelectInput(session->x_, DefaultRootWindow(session->x_), SubstructureNotifyMask);
    // Waits until the server has taken the selection, so a window created after Start returns is
    // reported.
    XSync(session->x_, False);
    return session;
}

XSession::~XSession()
{
    if (x_ != nullptr)
        XCloseDisplay(x_);
}

bool XSession::Turn(std::chrono::milliseconds timeout, int otherFd)
{
    auto handle = [this] {
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            switch (event.type) {
            case CreateNotify:
                if (event.xcreatewindow.parent == DefaultRootWindow(x_))
                    Track(event.xcreatewindow.window);
                break;
            case MapNotify:
                // Our own selection on the window; the root's copy of an
                // unframed window's map is the same news.
                if (event.xmap.event == event.xmap.window)
                    Record(event.xmap.window, true);
                break;
            case UnmapNotify:
                if (event.xunmap.event == event.xunmap.window)
                    Record(event.xunmap.window, false);
                break;
            default: break;
            }
        }
    };
    // Xlib may have read events into its own queue already, and poll would not see those on the
    // socket. XPending also flushes our requests, which the server must have before we sleep.
    handle();
    pollfd fds[2] = {{ConnectionNumber(x_), POLLIN, 0}, {otherFd, POLLIN, 0}};
    ::poll(fds, otherFd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    handle();
    return otherFd >= 0 && (fds[1].revents & POLLIN) != 0;
}

void XSession::Track(unsigned long window)
{
    // Select first, ask second: a window mapped between the two shows up in the attributes, and
    // one mapped later sends an event. If both tell of the same map, Record drops the second. The
    // selection is on the window itself, so it still reports after the window manager has moved it
    // into a frame.
    XSelectInput(x_, window, StructureNotifyMask);
    // It may have been mapped before our selection took effect.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x_, window, &attributes) != 0 && attributes.map_state == IsViewable)
        Record(window, true);
}

void XSession::Record(unsigned long window, bool mapped)
{
    const auto it = std::find(mapped_.begin(), mapped_.end(), window);
    // News that changes nothing is dropped, so a window's entries in changes_ alternate between
    // mapped and unmapped.
    if (mapped == (it != mapped_.end()))
        return;
    if (mapped)
        mapped_.push_back(window);
    else
        mapped_.erase(it);
    // The name is asked for only on mapping, as an unmapped window may be gone already; its entry
    // has an empty name and is matched by window. The members are evaluated in order, so the time
    // is taken after NameOf's requests.
    changes_.push_back(Change{window, mapped ? NameOf(window) : std::string(), mapped, Clock::now()});
}

std::string XSession::NameOf(unsigned long window)
{
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        Atom type;
        int format;
        unsigned long count = 0, rest;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 1024 bytes of a name are read. On failure
        // data stays null, and format is not looked at.
        XGetWindowProperty(x_, window, XInternAtom(x_, property, False), 0, 256, False, AnyPropertyType,
                           &type, &format, &count, &rest, &data);
        std::string name =
            data != nullptr && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data != nullptr)
            XFree(data);
        if (!name.empty())
            return name;
    }
    return {};
}

std::optional<XSession::Change> XSession::MappedSince(const std::string& name, Clock::time_point since) const
{
    for (const Change& change : changes_)
        if (change.mapped && change.at >= since && change.name == name)
            return change;
    return std::nullopt;
}

std::optional<XSession::Change> XSession::AnyMappedSince(Clock::time_point since) const
{
    for (const Change& change : changes_)
        if (change.mapped && change.at >= since)
            return change;
    return std::nullopt;
}

bool XSession::UnmappedSince(unsigned long window, Clock::time_point since) const
{
    for (const Change& change : changes_)
        if (!change.mapped && change.at >= since && change.window == window)
            return true;
    return false;
}

std::optional<XSession::Change> XSession::AwaitMapped(const std::string& name, Clock::time_point since,
                                                      Clock::time_point deadline)
{
    for (;;) {
        // Looked up before the deadline is checked, so a window already in the log is found even
        // when the deadline has passed.
        if (auto seen = MappedSince(name, since))
            return seen;
        if (Clock::now() >= deadline)
            return std::nullopt;
        (void)Turn(10ms);  // the loop checks the deadline
    }
}

bool XSession::AwaitSettled(unsigned long window, Clock::time_point deadline, int* x, int* y)
{
    int lastX = 0, lastY = 0;
    auto since = Clock::now();
    bool known = false;
    while (Clock::now() < deadline) {
        (void)Turn(10ms);  // the loop checks the deadline
        const Window parent = fixture::ParentOf(x_, window);
        int nowX = 0, nowY = 0;
        Window child;
        XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &nowX, &nowY, &child);
        // A parent other than the root means the window manager has framed the window. The first
        // framed reading and each move restart the wait: framed at 0 ms and moved at 20 ms, it
        // settles at 170 ms at the earliest.
        if (parent == 0 || parent == DefaultRootWindow(x_) || !known || nowX != lastX || nowY != lastY) {
            known = parent != 0 && parent != DefaultRootWindow(x_);
            lastX = nowX;
            lastY = nowY;
            since = Clock::now();
            continue;
        }
        if (Clock::now() - since >= kSettledFor) {
            *x = nowX;
            *y = nowY;
            return true;
        }
    }
    return false;
}

bool XSession::Xdotool(std::vector<std::string> args)
{
    // Returns when xdotool has ended; events that arrive meanwhile are read, and stamped, by the
    // next Turn.
    args.insert(args.begin(), "xdotool");
    return RunProcess(args, "", logDir_ + "/xdotool.log", kXdotoolTimeout) == 0;
}

bool XSession::MoveMouse(int x, int y)
{
    // xdotool's --sync waits for a move that never comes when the pointer
    // is there already.
    Window root, child;
    // If the query fails, these stay -1, which matches no place on the screen, and xdotool is run.
    int nowX = -1, nowY = -1, winX, winY;
    unsigned int mask;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &nowX, &nowY, &winX, &winY, &mask);
    if (nowX == x && nowY == y)
        return true;
    return Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

bool XSession::Click()
{
    return Xdotool({"click", "1"});
}

bool XSession::Keys(const std::vector<std::string>& names)
{
    // --clearmodifiers lifts modifiers that are held down while the keys are sent, so they do not
    // change their meaning.
    std::vector<std::string> args = {"key", "--clearmodifiers"};
    args.insert(args.end(), names.begin(), names.end());
    return Xdotool(args);
}

}  // namespace bench
