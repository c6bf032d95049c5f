#include <display/Display.h>

#include <display/headless/HeadlessDisplay.h>
#ifdef CORVANE_HAVE_QT
#include <display/qt/QtDisplay.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace display {

namespace {

std::mutex gMutex;
std::unique_ptr<Display> gDisplay;
bool gChosen = false;
bool gInstalled = false;
std::string gWhy;

std::unique_ptr<Display> Choose(std::string* why)
{
    const char* wanted = std::getenv("CORVANE_DISPLAY");
    if (wanted != nullptr && std::strcmp(wanted, "headless") == 0)
        return std::make_unique<headless::HeadlessDisplay>();
#ifdef CORVANE_HAVE_QT
    return qt::Create(why);
#else
    *why = "corvane: this build has no display backend; rebuild with -DCORVANE_QT=ON";
    return nullptr;
#endif
}

}  // namespace

Display* Current(std::string* why)
{
    std::lock_guard lock(gMutex);
    if (!gChosen) {
        gChosen = true;
        if (!gDisplay)
            gDisplay = Choose(&gWhy);
    }
    if (!gDisplay && why != nullptr)
        *why = gWhy;
    return gDisplay.get();
}

void Install(std::unique_ptr<Display> display)
{
    std::lock_guard lock(gMutex);
    gDisplay = std::move(display);
    gChosen = true;
    gInstalled = true;
}

void Shutdown()
{
    std::unique_ptr<Display> doomed;
    {
        std::lock_guard lock(gMutex);
        if (gInstalled)
            return;
        doomed = std::move(gDisplay);
        gChosen = false;
    }
}

}  // namespace display
