#include "X11Stacking.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace display::qt {

namespace {

// The source indication of a pager: window managers apply restacks from
// pagers as asked, without focus-stealing rules.
constexpr long kSourcePager = 2;
// More atoms than any window manager advertises, more windows than anyone
// stacks: caps a property read.
constexpr long kMaxListEntries = 4096;

bool IsChildOfRoot(::Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return false;
    if (children != nullptr)
        XFree(children);
    return parent == root;
}

// Reads an atom or window list property of the root window.
std::vector<unsigned long> RootList(::Display* display, const char* name, Atom type)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                           kMaxListEntries, False, type, &actualType, &format, &count, &remaining,
                           &data) != Success)
        return values;
    if (data != nullptr && actualType == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data != nullptr)
        XFree(data);
    return values;
}

bool WindowManagerSupports(::Display* display, const char* feature)
{
    const Atom atom = XInternAtom(display, feature, False);
    for (unsigned long supported : RootList(display, "_NET_SUPPORTED", XA_ATOM))
        if (supported == atom)
            return true;
    return false;
}

void Restack(::Display* display, Window window, Window sibling, int detail)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = static_cast<long>(sibling);
    event.xclient.data.l[2] = detail;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
}

void RaiseToTop(::Display* display, Window window, bool viaRestack)
{
    if (viaRestack) {
        Restack(display, window, 0, Above);  // no sibling: plainly to the top
    } else {
        XRaiseWindow(display, window);  // a ConfigureRequest under a window manager
    }
}

// Under a reparenting manager a sibling names a frame we do not own
// (BadMatch), so it is asked instead; some managers (openbox) ignore the
// sibling of a restack and merely lower or raise. Hence, by the manager's
// stacking list (bottom first):
// - already directly behind: nothing to do (the usual case when the front
//   window has just lost the focus to another one above it);
// - front on top: raise `window`, then `front`, which every manager does;
// - otherwise a restack below the sibling, exact where it is honoured and
//   at least behind `front` where it means "lower".
void StackBehindManaged(::Display* display, Window window, Window front)
{
    const bool restack = WindowManagerSupports(display, "_NET_RESTACK_WINDOW");
    const std::vector<unsigned long> order = RootList(display, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    const auto at = [&](Window w) { return std::find(order.begin(), order.end(), w); };
    const auto frontAt = at(front), windowAt = at(window);
    if (frontAt != order.end() && windowAt != order.end() && windowAt + 1 == frontAt)
        return;
    if (!restack || order.empty() || order.back() == front) {
        RaiseToTop(display, window, restack);
        RaiseToTop(display, front, restack);
        return;
    }
    Restack(display, window, front, Below);
}

}  // namespace

posix::Result<> CanOpenX11Display()
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        return posix::Error(ENXIO, std::string("corvane: cannot open the X display \"") +
                                       (name != nullptr ? name : "") + "\"");
    }
    XCloseDisplay(display);
    return {};
}

void StackBehind(_XDisplay* display, unsigned long window, unsigned long front)
{
    if (IsChildOfRoot(display, window) && IsChildOfRoot(display, front)) {
        // Nobody reparents our windows: they are siblings, and the server
        // (or a non-reparenting manager) takes the order as asked.
        XWindowChanges changes{};
        changes.sibling = front;
        changes.stack_mode = Below;
        XConfigureWindow(display, window, CWSibling | CWStackMode, &changes);
    } else {
        StackBehindManaged(display, window, front);
    }
    XFlush(display);
}

}  // namespace display::qt
