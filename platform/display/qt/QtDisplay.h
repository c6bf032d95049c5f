#pragma once
// The Qt backend of the display interface.

#include <display/Display.h>

#include <memory>
#include <string>

namespace display::qt {

// Builds the Qt display: constructs the process's QApplication and returns a
// Display whose widgets all live on the calling thread, which must be the
// main thread and the one that later calls RunMainLoop.
//
// Returns nullptr with *why (when given) set to a one-line reason when no
// display is reachable: none of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is
// set, the platform plugin is missing, or the X server refuses us. These are
// checked before QApplication exists, so Qt never aborts the process itself.
// Call at most once per process.
posix::Result<std::unique_ptr<Display>> Create();

}  // namespace display::qt
