/*
 * Queues messages for one looper and keeps the process's list of looper threads. Post adds an
 * envelope and wakes the loop, which takes the whole queue as a batch and calls Done after
 * handling it; Close ends this for good. fMutex guards a port's state, gRegistryMutex the thread
 * list and the hook, and callbacks run with neither held.
 */
#include <app/Port.h>

#include <thread>
#include <vector>

namespace app::detail {

status_t Port::Post(const BMessage& message, BHandler* target)
{
    std::function<void()> waker;
    {
        std::lock_guard lock(fMutex);
        if (!fOpen)
            return B_BAD_PORT_ID;
        fQueue.push_back(Envelope{message, target});
        waker = fWaker;
        // Notified under the lock: once it is released the looper may take
        // the message, quit and free this port, and nothing here may touch
        // it after that. The caller's reference need not outlive the post.
        fCv.notify_one();
    }
    // The copy is called after the lock is released, so the waker may itself use this port.
    if (waker)
        waker();
    return B_OK;
}

std::deque<Envelope> Port::TakeAll()
{
    std::unique_lock lock(fMutex);
    fCv.wait(lock, [this] { return !fQueue.empty() || !fOpen; });
    std::deque<Envelope> batch;
    if (fOpen) {
        batch.swap(fQueue);
        fBusy = true;
    }
    return batch;
}

std::deque<Envelope> Port::TakeNow()
{
    std::lock_guard lock(fMutex);
    std::deque<Envelope> batch;
    // No test of fOpen is needed: Close empties the queue and Post adds nothing afterwards.
    batch.swap(fQueue);
    if (!batch.empty())
        fBusy = true;
    return batch;
}

void Port::Done()
{
    std::lock_guard lock(fMutex);
    fBusy = false;
}

void Port::Close()
{
    // Declared outside the lock's scope, so that the dropped messages are destroyed after the
    // mutex is released.
    std::deque<Envelope> dropped;
    {
        std::lock_guard lock(fMutex);
        fOpen = false;
        fBusy = false;
        dropped.swap(fQueue);
    }
    fCv.notify_all();
}

bool Port::IsOpen() const
{
    std::lock_guard lock(fMutex);
    return fOpen;
}

void Port::BeginUserWait()
{
    std::lock_guard lock(fMutex);
    ++fUserWaits;
}

void Port::EndUserWait()
{
    std::lock_guard lock(fMutex);
    --fUserWaits;
}

bool Port::IsIdle() const
{
    std::lock_guard lock(fMutex);
    if (!fOpen || fUserWaits > 0)
        return true;
    // A looper that has not started cannot handle its queue yet: it waits
    // for its first Show, which only the program or the user can bring.
    if (!fStarted)
        return true;
    return fQueue.empty() && !fBusy;
}

void Port::SetWaker(std::function<void()> waker)
{
    std::lock_guard lock(fMutex);
    fWaker = std::move(waker);
    // A loop with a waker already has its thread, so a later Start must do nothing.
    fStarted = true;
}

void Port::SetStarter(std::function<void()> starter)
{
    std::lock_guard lock(fMutex);
    fStarter = std::move(starter);
}

void Port::Start()
{
    std::function<void()> starter;
    {
        std::lock_guard lock(fMutex);
        if (fStarted || !fOpen || !fStarter)
            return;
        // Set under the lock before the starter runs, so that two simultaneous calls start one
        // thread.
        fStarted = true;
        starter = std::move(fStarter);
    }
    starter();
}

bool Port::Started() const
{
    std::lock_guard lock(fMutex);
    return fStarted;
}

namespace {

std::mutex gRegistryMutex;
std::vector<std::thread> gThreads;
PortCreatedHook gPortCreated;

}  // namespace

void SetPortCreatedHook(PortCreatedHook hook)
{
    std::lock_guard lock(gRegistryMutex);
    gPortCreated = std::move(hook);
}

void NotifyPortCreated(const std::shared_ptr<Port>& port)
{
    PortCreatedHook hook;
    {
        std::lock_guard lock(gRegistryMutex);
        hook = gPortCreated;
    }
    if (hook)
        hook(port);
}

void AdoptThread(std::function<void()> body)
{
    std::lock_guard lock(gRegistryMutex);
    gThreads.emplace_back(std::move(body));
}

void JoinAllThreads()
{
    // A thread may adopt another before it ends, so the list is taken again until it is empty. The
    // mutex is free during the joins because AdoptThread needs it.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(gRegistryMutex);
            threads.swap(gThreads);
        }
        if (threads.empty())
            return;
        // A thread cannot join itself, so the caller's own entry is detached.
        for (auto& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
            else if (t.joinable())
                t.detach();
    }
}

}  // namespace app::detail
