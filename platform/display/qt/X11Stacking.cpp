#include "X11Stacking.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace display::qt {

namespace {

// The source indication of a pager: window managers apply restacks from
// pagers as asked, without focus-stealing rules.
constexpr long kSourcePager = 2;
// More atoms than any window manager advertises; caps the property read.
constexpr long kMaxSupportedAtoms = 4096;

bool IsChildOfRoot(::Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    return parent == root;
}

bool WindowManagerSupports(::Display* display, Atom feature) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, kMaxSupportedAtoms, False,
                           XA_ATOM, &type, &format, &count, &remaining, &data) != Success)
        return false;
    bool found = false;
    if (data != nullptr && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == feature;
    }
    if (data != nullptr) XFree(data);
    return found;
}

void RaiseToTop(::Display* display, Window window, bool viaRestack) {
    if (!viaRestack) {
        XRaiseWindow(display, window);  // a ConfigureRequest under a window manager
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = 0;  // no sibling: plainly to the top
    event.xclient.data.l[2] = Above;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

bool CanOpenX11Display(std::string* why) {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        if (why != nullptr) {
            const char* name = std::getenv("DISPLAY");
            *why = std::string("cannot open the X display \"") + (name != nullptr ? name : "") + "\"";
        }
        return false;
    }
    XCloseDisplay(display);
    return true;
}

void StackBehind(_XDisplay* display, unsigned long window, unsigned long front) {
    if (IsChildOfRoot(display, window) && IsChildOfRoot(display, front)) {
        // Nobody reparents our windows: they are siblings, and the server
        // (or a non-reparenting manager) takes the order as asked.
        XWindowChanges changes{};
        changes.sibling = front;
        changes.stack_mode = Below;
        XConfigureWindow(display, window, CWSibling | CWStackMode, &changes);
    } else {
        // Under a reparenting manager a sibling names a frame we do not own
        // (BadMatch), and some managers ignore it in a restack message.
        const bool viaRestack =
            WindowManagerSupports(display, XInternAtom(display, "_NET_RESTACK_WINDOW", False));
        RaiseToTop(display, window, viaRestack);
        RaiseToTop(display, front, viaRestack);
    }
    XFlush(display);
}

}  // namespace display::qt
