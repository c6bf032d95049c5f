#pragma once
// The control block that a looper shares with every handle that posts to it.
// It outlives the looper, so a post after the looper has quit fails cleanly
// instead of touching freed memory. Internal to the app kit and its friends.

#include <app/Message.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class BHandler;
class BLooper;

namespace app::detail {

struct Envelope {
    BMessage message;
    BHandler* target = nullptr;  // nullptr: the looper itself
};

class Port {
public:
    // Copies the message into the queue and wakes the loop. Returns
    // B_BAD_PORT_ID once the port is closed; the message is dropped then.
    status_t Post(const BMessage& message, BHandler* target);

    // Waits until the queue holds something or the port is closed, then
    // takes everything out and marks the port busy. Empty on close.
    std::deque<Envelope> TakeAll();
    // Takes what is queued without waiting (the main loop's drain).
    std::deque<Envelope> TakeNow();
    // Called after a batch: idle again unless more has arrived.
    void Done();
    // Closes the port: later posts fail, queued messages are dropped.
    void Close();
    bool IsOpen() const;

    // Set while the looper's thread waits for the user (a waiting alert):
    // the looper counts as idle then although it is inside a handler.
    void BeginUserWait();
    void EndUserWait();
    // True when the looper cannot make progress without new input.
    bool IsIdle() const;

    // The main loop's port is woken through the display instead of `cv`.
    void SetWaker(std::function<void()> waker);

    // The function that starts the looper's thread; set by the looper.
    void SetStarter(std::function<void()> starter);
    // Starts the looper's thread once; later calls, and calls after the
    // port has closed, do nothing. Any thread; never touches a dead looper.
    void Start();
    bool Started() const;

private:
    mutable std::mutex fMutex;
    std::condition_variable fCv;
    std::deque<Envelope> fQueue;
    std::function<void()> fWaker;
    std::function<void()> fStarter;
    bool fOpen = true;
    bool fBusy = false;
    bool fStarted = false;
    int fUserWaits = 0;
};

// Called with every port that a looper makes, when a hook is installed: a
// test harness keeps them to wait until every looper is idle. Install it
// before the first looper exists; nullptr removes it. Without one, the
// platform keeps no list of its ports.
using PortCreatedHook = std::function<void(const std::shared_ptr<Port>&)>;
void SetPortCreatedHook(PortCreatedHook hook);
void NotifyPortCreated(const std::shared_ptr<Port>& port);

// Threads of loopers; joined when the application goes away.
void AdoptThread(std::function<void()> body);
void JoinAllThreads();

}  // namespace app::detail
