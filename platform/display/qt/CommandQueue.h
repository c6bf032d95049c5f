#pragma once
// Runs functions on the GUI thread in the order they were posted, from
// whichever threads posted them.
//
// Posting touches no Qt object: it appends under our own mutex and, when
// the queue was empty, adds to a wake-up counter that a socket notifier on the GUI
// thread watches. So no window thread ever enters Qt, whose locks neither
// we nor the thread sanitizer can see.

#include <posix/Result.h>
#include <posix/WakeCounter.h>

#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace display::qt {

class CommandQueue {
public:
    // Builds the queue for the calling (GUI) thread, which needs a
    // QCoreApplication. Returns nullptr with *why set when the wake-up
    // descriptor cannot be made.
    static posix::Result<std::unique_ptr<CommandQueue>> Make();
    ~CommandQueue();  // GUI thread; commands still pending are dropped

    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Any thread. The function runs on the GUI thread when its event loop
    // next turns, after every function posted before it.
    void Post(std::function<void()> command);
    // GUI thread, before the loop runs: `hook` is called after each turn's
    // functions have run.
    void OnTurnEnd(std::function<void()> hook);

private:
    explicit CommandQueue(posix::WakeCounter wake);
    void Drain();  // GUI thread

    posix::WakeCounter wake_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> turnEnd_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;  // guarded by mutex_
    bool wakePending_ = false;                   // guarded by mutex_
};

}  // namespace display::qt
