/*
 * Holds the process's single display and the backends that can create one. Current chooses on its
 * first call and keeps the outcome, success or failure, until Shutdown; Install puts a ready
 * display in place of that choice. One mutex guards all of it and stays locked while a backend's
 * create runs, so create must not call back into these functions.
 */
#include <display/Display.h>

#include <algorithm>
#include <cerrno>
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

posix::Result<std::unique_ptr<Display>> Choose()
{
    std::vector<Backend>& backends = Backends();
    const char* wanted = std::getenv("CORVANE_DISPLAY");
    // An empty value counts as unset. A name that matches nothing is an error: no other backend is
    // tried.
    if (wanted != nullptr && wanted[0] != '\0') {
        for (const Backend& backend : backends) {
            if (backend.name == wanted)
                return backend.create();
        }
        return posix::Error(
            ENODEV,
            std::string("corvane: CORVANE_DISPLAY names no display backend of this program: ") + wanted);
    }
    // With priorities 0 and 10 the second wins; on a tie max_element gives the one registered
    // first. If its create fails, no lower one is tried.
    auto best = std::max_element(backends.begin(), backends.end(),
                                 [](const Backend& a, const Backend& b) { return a.priority < b.priority; });
    if (best == backends.end())
        return posix::Error(ENODEV,
                            "corvane: this build has no display backend; rebuild with -DCORVANE_QT=ON");
    return best->create();
}

}  // namespace

void RegisterBackend(Backend backend)
{
    std::lock_guard lock(gMutex);
    Backends().push_back(std::move(backend));
}

posix::Result<Display*> Current()
{
    std::lock_guard lock(gMutex);
    if (!gChosen) {
        gChosen = true;
        if (!gDisplay) {
            auto chosen = Choose();
            if (chosen)
                gDisplay = chosen.TakeValue();
            else
                gWhy = chosen.Failure().Message();
        }
    }
    if (!gDisplay)
        return posix::Error(ENODEV, gWhy);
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
    // Declared outside the locked block so that the display's destructor runs after the mutex is
    // released.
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
