#pragma once
// The backend's few direct X11 requests. Kept apart from every Qt source:
// Xlib's macros (None, Bool, Status, ...) break Qt's headers.

#include <posix/Result.h>

#include <string>

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name, declared without Xlib.h

namespace display::qt {

// Whether an X server answers on $DISPLAY. On failure *why (when given)
// holds a one-line reason. Any thread; opens and closes its own connection.
posix::Result<> CanOpenX11Display();

// Stacks the top-level `window` directly behind `front`, both mapped
// top-level windows of this client on `display`, moving `front` only when
// it is on top anyway (X11Stacking.cpp says how, per window manager).
// Returns at once; the window manager applies it later. GUI thread (the
// connection's owner).
void StackBehind(_XDisplay* display, unsigned long window, unsigned long front);

}  // namespace display::qt
