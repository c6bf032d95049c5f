#pragma once
// The loopback redirect of a native app (RFC 8252, 7.3): a listener on
// 127.0.0.1 and a port the system picks, waiting for the one request that
// the user's browser makes when the provider sends it back with the code.
//
// Requests for other paths (a favicon) get 404 and the wait goes on; the
// redirect itself (with our state) is answered with a short page and ends
// it. Not
// thread-safe; one sign-in owns its listener.

#include "TokenEndpoint.h"

#include <mail/Secret.h>
#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mail::oauth {

// A browser's request head is a few hundred bytes; this stops a hostile
// local client from growing our memory.
constexpr size_t kMaxRequestHeadBytes = 8192;

struct [[nodiscard]] RedirectResult {
    OAuthStatus status = OAuthStatus::Failed;  // Ok, Denied, TimedOut, Cancelled, Failed
    Secret code;                               // the authorization code when Ok
    std::string detail;                        // our words
    size_t foreignUsers = 0;                   // connections of another user, closed unheard
};

class LoopbackRedirect {
public:
    LoopbackRedirect() = default;
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    // Binds and listens; false when no socket can be had.
    [[nodiscard]] bool Listen();
    // "http://127.0.0.1:PORT/", for the authorization request.
    std::string RedirectUri() const;
    // Waits until `deadline` for the redirect, or until one of `cancel`
    // fires. Only a connection from a socket of our own user is heard
    // (LoopbackPeer.h); the others are closed at once. The state must be ours: a request with another one (a
    // forged request that tries to slip in someone else's code, or a stale tab) is refused and the wait goes
    // on.
    RedirectResult Wait(const std::string& state, posix::Deadline deadline,
                        std::span<const posix::Watch> cancel = {});

private:
    // Answers one complete request head; the result when it ends the wait.
    // *foreign is set for an answer with another state.
    std::optional<RedirectResult> Serve(int fd, const std::string& head, const std::string& state,
                                        bool* foreign);

    posix::UniqueFd fd_;
    uint16_t port_ = 0;
};

}  // namespace mail::oauth
