// Registers the Qt display as the backend of choice for a program that
// links it.

#include <display/Display.h>
#include <display/qt/QtDisplay.h>

namespace {

[[maybe_unused]] const bool gRegistered = [] {
    display::RegisterBackend(display::Backend{"qt", 10, [] { return display::qt::Create(); }});
    return true;
}();

}  // namespace
