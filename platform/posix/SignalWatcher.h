#pragma once
// Turns SIGINT and SIGTERM into a callback on a thread of its own, so that
// a program can treat them as a quit request (a signal handler itself
// may do almost nothing).

#include <atomic>
#include <functional>
#include <thread>

namespace posix {

class SignalWatcher {
public:
    // Installs the handlers; `onSignal` runs on the watcher's thread for
    // each signal. Only one watcher may exist at a time.
    explicit SignalWatcher(std::function<void()> onSignal);
    // Restores the previous handlers and ends the thread.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    std::function<void()> fOnSignal;
    std::thread fThread;
    bool fInstalled = false;
    // Set before the stop byte: a pipe full of pending signals has no room
    // for that byte, but the thread reads on and sees this.
    std::atomic<bool> fStopping{false};
};

}  // namespace posix
