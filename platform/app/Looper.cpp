/*
 * Runs a looper's thread from its start to the looper's own deletion. The constructor gives the
 * port a starter; Run fires it, and the new thread enters Loop, which takes batches from the port
 * and dispatches each message under the lock. Quitting is a flag that HandleBatch reads between
 * messages, so a quit takes effect once the current dispatch has returned.
 */
#include <app/Looper.h>

#include <app/Port.h>
#include <posix/ThreadName.h>

namespace {
thread_local BLooper* tCurrentLooper = nullptr;
}

BLooper* BLooper::LooperForThread()
{
    return tCurrentLooper;
}

BHandler::BHandler(const char* name) : fName(name != nullptr ? name : "")
{
}

BHandler::~BHandler() = default;

void BHandler::MessageReceived(BMessage*)
{
}

BLooper::BLooper(const char* name) : BHandler(name), fPort(std::make_shared<app::detail::Port>())
{
    fLooper = this;
    // The port starts the thread, so that a handle can start it without
    // touching the looper object (Show from another window).
    fPort->SetStarter([this] {
        app::detail::AdoptThread([this] {
            posix::NameThisThread(Name());
            Loop();
        });
    });
    app::detail::NotifyPortCreated(fPort);
}

BLooper::~BLooper()
{
    fPort->Close();
}

void BLooper::Run()
{
    fPort->Start();
}

void BLooper::Quit()
{
    // A quit from another thread comes back here through DispatchMessage, then on the looper's own
    // thread, and sets the flag.
    if (IsLooperThread()) {
        fQuitting = true;
        return;
    }
    (void)fPort->Post(BMessage(kLooperQuitNow), nullptr);  // a looper already gone has quit
}

bool BLooper::QuitRequested()
{
    return true;
}

status_t BLooper::PostMessage(uint32 what)
{
    BMessage message(what);
    return PostMessage(&message);
}

status_t BLooper::PostMessage(const BMessage* message, BHandler* handler, BHandler* replyTo)
{
    if (message == nullptr || replyTo != nullptr)
        return B_BAD_VALUE;
    if (handler != nullptr && handler != this && handler->Looper() != this)
        return B_BAD_HANDLER;
    // The looper itself is queued as a null target, which HandleBatch turns back into this.
    return fPort->Post(*message, handler == this ? nullptr : handler);
}

void BLooper::DispatchMessage(BMessage* message, BHandler* handler)
{
    switch (message->what) {
    case kLooperQuitNow: Quit(); return;
    case B_QUIT_REQUESTED:
        if (handler == this) {
            if (QuitRequested())
                Quit();
            return;
        }
        break;
    default: break;
    }
    handler->MessageReceived(message);
}

bool BLooper::Lock()
{
    fLock.lock();
    fLockOwner = std::this_thread::get_id();
    ++fLockDepth;
    return true;
}

void BLooper::Unlock()
{
    // The owner is cleared before the last unlock; done afterwards, it could erase the id of the
    // next thread to lock.
    if (--fLockDepth == 0)
        fLockOwner = std::thread::id();
    fLock.unlock();
}

bool BLooper::IsLocked() const
{
    return fLockOwner.load() == std::this_thread::get_id();
}

bool BLooper::HandleBatch(bool wait)
{
    auto batch = wait ? fPort->TakeAll() : fPort->TakeNow();
    // After a wait an empty batch means a closed port; without one it only means that nothing was
    // queued.
    if (wait && batch.empty())
        return false;  // closed
    for (auto& envelope : batch) {
        // If the first of three messages quits, the other two are dropped.
        if (fQuitting)
            break;
        Lock();
        BHandler* target = envelope.target != nullptr ? envelope.target : this;
        fCurrent = &envelope.message;
        DispatchMessage(&envelope.message, target);
        fCurrent = nullptr;
        Unlock();
    }
    if (fQuitting) {
        fPort->Close();
        return false;
    }
    fPort->Done();
    return true;
}

void BLooper::Loop()
{
    fThread = std::this_thread::get_id();
    tCurrentLooper = this;
    while (HandleBatch(true)) {
    }
    // The thread-local pointer is cleared after the delete, so that destructors still find this
    // looper through LooperForThread.
    delete this;
    tCurrentLooper = nullptr;
}

void BLooper::AdoptCallingThread()
{
    fThread = std::this_thread::get_id();
    tCurrentLooper = this;
}
