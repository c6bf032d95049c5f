#include <display/Display.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace display {

namespace {

std::mutex gMutex;
std::unique_ptr<Display> gDisplay;
bool gChosen = false;
bool gInstalled = false;
std::string gWhy;

// Registrations run during static initialisation: built on first use.
std::vector<Backend>& Backends()
{
    static std::vector<Backend> backends;
    return backends;
}

std::unique_ptr<Display> Choose(std::string* why)
{
    std::vector<Backend>& backends = Backends();
    const char* wanted = std::getenv("CORVANE_DISPLAY");
    if (wanted != nullptr && wanted[0] != '\0') {
        for (const Backend& backend : backends) {
            if (backend.name == wanted)
                return backend.create(why);
        }
        *why = std::string("corvane: CORVANE_DISPLAY names no display backend of this program: ") + wanted;
        return nullptr;
    }
    auto best = std::max_element(backends.begin(), backends.end(),
                                 [](const Backend& a, const Backend& b) { return a.priority < b.priority; });
    if (best == backends.end()) {
        *why = "corvane: this build has no display backend; rebuild with -DCORVANE_QT=ON";
        return nullptr;
    }
    return best->create(why);
}

}  // namespace

void RegisterBackend(Backend backend)
{
    std::lock_guard lock(gMutex);
    Backends().push_back(std::move(backend));
}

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
