#pragma once
// The daemon's end of the kit's socket: one daemon per user, found by a lock
// file beside the socket; a socket left by a dead daemon is replaced.

#include <app/SupportDefs.h>

#include <chrono>
#include <string>

namespace maild {

class DaemonSocket {
public:
    enum class OpenResult { Listening, AlreadyRunning, Failed };

    DaemonSocket() = default;
    ~DaemonSocket();  // removes the socket file and releases the lock
    DaemonSocket(const DaemonSocket&) = delete;
    DaemonSocket& operator=(const DaemonSocket&) = delete;

    // Prepares the private directory, takes the lock (AlreadyRunning when
    // another daemon holds it), writes our PID into the lock file, removes a
    // stale socket and listens. *error is set for Failed.
    [[nodiscard]] OpenResult Open(std::string* error);

    // Waits up to `timeout` for a client; returns its descriptor (a peer of
    // another user is refused and logged), or -1 on timeout or interruption.
    [[nodiscard]] int Accept(std::chrono::milliseconds timeout);

    int ListenDescriptor() const { return listenFd_; }

private:
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string socketPath_;
};

}  // namespace maild
