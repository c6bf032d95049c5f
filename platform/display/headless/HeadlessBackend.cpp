// Registers the headless display as a backend of low priority: a program
// that links it can run without a screen when CORVANE_DISPLAY=headless.

#include <display/Display.h>
#include <display/headless/HeadlessDisplay.h>

namespace {

[[maybe_unused]] const bool gRegistered = [] {
    display::RegisterBackend(display::Backend{
        "headless", 0, []() -> posix::Result<std::unique_ptr<display::Display>> {
            return std::unique_ptr<display::Display>(std::make_unique<display::headless::HeadlessDisplay>());
        }});
    return true;
}();

}  // namespace
