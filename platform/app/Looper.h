#pragma once
// BLooper: one thread and one message queue.
//
// Messages are handled one at a time, in the order they were posted, on the
// looper's own thread, with the looper's lock held. A looper deletes itself
// on its own thread when it quits, so a subclass's destructor runs there.

#include <app/Handler.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace app::detail {
class Port;
}

// The platform's quit request: asks a looper (or the application) to quit.
constexpr uint32 B_QUIT_REQUESTED = 0x5F515251;  // '_QRQ'

class BLooper : public BHandler {
public:
    explicit BLooper(const char* name = nullptr);
    ~BLooper() override;

    // Starts the looper's thread; later calls do nothing. Any thread.
    virtual void Run();
    // Asks the looper to end: from its own thread it ends after the current
    // message; from another thread a quit is queued and Quit returns at once.
    // The looper then deletes itself on its thread; later posts fail.
    virtual void Quit();
    // Asked on the looper's thread when a B_QUIT_REQUESTED arrives; true
    // lets it quit. The default says yes.
    virtual bool QuitRequested();

    // Copies the message into the queue and returns at once. `handler` must
    // belong to this looper (nullptr: the looper itself); a reply target is
    // not supported and must be nullptr. Returns B_OK, B_BAD_PORT_ID when the
    // looper has quit, B_BAD_HANDLER for a foreign handler. Any thread, as
    // long as the caller knows the looper object is alive; otherwise post
    // through the looper's Port() (a window: through a WindowLink).
    status_t PostMessage(uint32 what);
    status_t PostMessage(const BMessage* message, BHandler* handler = nullptr, BHandler* replyTo = nullptr);

    // Routes a message to its handler; subclasses intercept platform codes.
    virtual void DispatchMessage(BMessage* message, BHandler* handler);

    // The looper's lock, held while a message is handled. Recursive.
    bool Lock();
    void Unlock();
    bool IsLocked() const;  // by the calling thread

    // The message being handled, on the looper's thread; nullptr otherwise.
    BMessage* CurrentMessage() const { return fCurrent; }
    bool IsLooperThread() const { return std::this_thread::get_id() == fThread.load(); }

    const std::shared_ptr<app::detail::Port>& Port() const { return fPort; }

    // Makes `handler` belong to this looper, so that it can be a post's target.
    void AddHandler(BHandler* handler) { handler->fLooper = this; }

    // The looper whose thread is the calling thread, or nullptr.
    static BLooper* LooperForThread();

protected:
    // Handles one batch of queued messages; returns false when quitting.
    bool HandleBatch(bool wait);
    bool Quitting() const { return fQuitting; }
    // Makes the calling thread this looper's thread (the application's loop).
    void AdoptCallingThread();

private:
    void Loop();

    std::shared_ptr<app::detail::Port> fPort;
    std::recursive_mutex fLock;
    std::atomic<std::thread::id> fThread{};
    std::atomic<std::thread::id> fLockOwner{};
    int fLockDepth = 0;
    BMessage* fCurrent = nullptr;
    bool fQuitting = false;
};

// Internal code: quit unconditionally (a Quit from another thread).
constexpr uint32 kLooperQuitNow = 0x5F515549;  // '_QUI'
