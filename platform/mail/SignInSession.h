#pragma once
// The caller's graphical session, as an OAuth 2.0 sign-in in the browser
// needs it. The mail daemon may run without a display of its own (started
// by systemd, or long before the desktop session): a check asked for by an
// application opens the browser where that application runs. The kit sends
// these variables with each request; only a peer of the same user is
// served, so nothing is handed to the browser that the caller could not
// run itself.

#include <cstddef>

namespace mail {

// What a browser needs to find the user's screen and their choice of
// browser. Nothing else of the caller's environment travels.
inline constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "BROWSER",
                                                    "DBUS_SESSION_BUS_ADDRESS"};
// A longer value is not a display or a command line that we pass on.
constexpr size_t kMaxSessionValueBytes = 1024;

}  // namespace mail
