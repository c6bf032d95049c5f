#pragma once
// The daemon's end of the kit's socket: one daemon per user and platform
// root, found by a lock file beside the socket; a socket left by a dead
// daemon is replaced. Under systemd the listening socket may come from
// socket activation (LISTEN_FDS) instead; the lock is taken all the same.

#include <app/SupportDefs.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <string>

namespace mail::daemon {

class DaemonSocket {
public:
    // Why Open() did not end up listening.
    struct OpenFailure {
        bool alreadyRunning = false;  // another daemon holds the lock: not an error
        std::string why;
    };

    DaemonSocket() = default;
    ~DaemonSocket();  // removes a socket file it made and releases the lock
    DaemonSocket(const DaemonSocket&) = delete;
    DaemonSocket& operator=(const DaemonSocket&) = delete;

    // Prepares the private directory, takes the lock (alreadyRunning when
    // another daemon holds it), writes our PID into the lock file, and
    // listens: on the socket that systemd passed, else on a new one in
    // place of a stale one.
    posix::Result<void, OpenFailure> Open();

    // Takes a waiting client without blocking; returns its descriptor (a
    // peer of another user is refused and logged), or an invalid one.
    [[nodiscard]] posix::UniqueFd Accept();

    int ListenDescriptor() const { return listen_.Get(); }
    bool Activated() const { return activated_; }
    // The socket served: our standard path, or the one systemd passed.
    const std::string& Path() const { return socketPath_; }

private:
    posix::Result<> Bind();

    posix::UniqueFd lock_;
    posix::UniqueFd listen_;
    std::string socketPath_;
    bool activated_ = false;  // the socket is systemd's: never unlinked
};

}  // namespace mail::daemon
