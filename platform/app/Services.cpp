/*
 * Keeps one process-wide list of services and takes it through start, stop and join. StartServices
 * calls each begin that is set and gives each start a thread, StopServices calls the stops once
 * per run, and JoinServices waits for the threads. One mutex guards the list and is held during
 * begin and stop, so neither may call back into these functions.
 */
#include <app/Services.h>

#include <posix/ThreadName.h>

#include <mutex>
#include <thread>
#include <vector>

namespace app {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<Service> services;
    std::vector<std::thread> starters;
    bool stopped = false;
};

// Built on first use: registrations run during static initialisation, in
// an order between files that nothing fixes.
Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterService(Service service)
{
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    r.services.push_back(std::move(service));
}

namespace detail {

void StartServices()
{
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    r.stopped = false;
    for (const Service& service : r.services) {
        if (service.begin)
            service.begin();
        if (service.start) {
            // Captures copies, because a later registration may move the services within the
            // vector.
            r.starters.emplace_back([start = service.start, name = "start " + service.name] {
                posix::NameThisThread(name);
                start();
            });
        }
    }
}

void StopServices()
{
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    if (r.stopped)
        return;
    r.stopped = true;
    for (const Service& service : r.services) {
        if (service.stop)
            service.stop();
    }
}

void JoinServices()
{
    Registry& r = TheRegistry();
    std::vector<std::thread> starters;
    {
        // Takes the threads out under the lock but joins without it, so a start that is still
        // running can use the registry.
        std::lock_guard guard(r.lock);
        starters.swap(r.starters);
    }
    for (std::thread& thread : starters)
        thread.join();
}

}  // namespace detail

}  // namespace app
