#pragma once
// The daemon's main loop and its clients: the listening socket and the
// signals on the main thread, one thread per client, at most max_checks
// checks at once (the rest wait for a slot), and a stop that cancels every
// check and returns once their threads have ended.
//
// Each client's check is cancelled when the daemon stops or the client
// hangs up; a daemon started on demand ends after idle_exit_seconds
// without clients.

#include "DaemonSocket.h"
#include "OwnStackThread.h"

#include <posix/Io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

namespace mail::daemon {

class DaemonServer {
public:
    // `root`: the platform root this daemon serves; `idleExit` zero: never.
    DaemonServer(DaemonSocket& socket, std::string root, std::chrono::seconds idleExit);
    ~DaemonServer();  // stops and joins every client thread
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    // Serves until a signal arrives on `signalFd` or the daemon has been idle
    // for its time. Returns the process's exit status.
    int Run(int signalFd);

private:
    struct Client {
        OwnStackThread thread;
        std::atomic<bool> done{false};
    };
    void Serve(int fd);
    void ReapFinished();
    // Waits for a free check slot; false when the client left or the
    // daemon stops first.
    [[nodiscard]] bool TakeSlot(int maxChecks, int clientFd);
    void GiveSlot();

    DaemonSocket& socket_;
    const std::string root_;
    const std::chrono::seconds idleExit_;
    posix::Trigger stop_;
    std::list<Client> clients_;  // touched by the main thread only
    std::chrono::steady_clock::time_point lastActivity_;

    std::mutex slotsLock_;
    std::condition_variable slotFreed_;
    int running_ = 0;
};

}  // namespace mail::daemon
