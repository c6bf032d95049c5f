#pragma once
// One connection to a POP3 server: a non-blocking socket, optionally TLS over
// it, and the receive buffer the reply reader parses. Every read and write
// waits at most the connection's timeout, each with a fresh deadline, and
// never past the connection's bound (IoError::TooSlow) or a fired cancel
// watch (IoError::Cancelled).
//
// Not thread-safe; owned by one session.

#include "InputBuffer.h"
#include "Outcome.h"
#include "SaslClient.h"
#include "Socket.h"

#include <posix/Deadline.h>
#include <posix/Io.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace mail::pop3 {

// Big enough for many small pipelined messages per read; replies and body
// chunks are parsed in place, so this is all the memory a fetch needs.
constexpr size_t kReceiveBufferBytes = 256 * 1024;

struct TlsParams {
    std::string host;       // for SNI and the name check
    std::string caFile;     // extra trust anchors; empty: system store only
    std::string pinSha256;  // hex SHA-256 of the certificate's DER; replaces the CA check
};

// How long `bytes` take at `bytesPerSecond` (at least 1), at most a year:
// past that a bound means nothing, and the sums must stay in range.
std::chrono::milliseconds TimeAtRate(int64_t bytes, int64_t bytesPerSecond);

class Connection final : public Source {
public:
    Connection(UniqueFd fd, std::chrono::milliseconds timeout);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs the TLS handshake as a client and checks the certificate. The
    // receive buffer must be empty (nothing read in the clear survives).
    // Fails with TlsFailed or CertificateFailed, or, when the server stops
    // answering or hangs up, with ConnectFailed (TooSlow, Cancelled); a
    // handshake that must finish within `limit` (a probe) gives up with
    // ConnectFailed then. The failure has no server text.
    Outcome StartTls(const TlsParams& params,
                     std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    bool Secure() const { return ssl_ != nullptr; }
    // The channel binding of the established TLS session (RFC 9266's
    // tls-exporter under TLS 1.3, RFC 5929's tls-unique before it); type
    // None without TLS or when OpenSSL cannot give it.
    ChannelBinding Binding() const;
    // RFC 5929's tls-unique whatever the version (our own Finished message,
    // the first of a full handshake before TLS 1.3, the client's under it),
    // for a server that takes no other; None without TLS.
    ChannelBinding UniqueBinding() const;

    // Watches that end every later wait with Cancelled (copied).
    void SetCancel(std::span<const posix::Watch> cancel) { cancel_.assign(cancel.begin(), cancel.end()); }
    // No wait goes past `bound`; one that would ends with TooSlow.
    void SetBound(posix::Deadline bound) { bound_ = bound; }
    // From now on, no wait goes past `grace` plus the bytes received since
    // at `bytesPerSecond` (at least 1), counted from now, either: a peer
    // earns its time by sending, so a trickle is cut however much it has
    // promised.
    void SetRateBound(std::chrono::milliseconds grace, int64_t bytesPerSecond);
    // Waits until the server has sent something, at most `limit`: false when
    // it has not (the buffer is left as it is).
    [[nodiscard]] bool WaitForInput(std::chrono::milliseconds limit);

    InputBuffer& In() override { return in_; }
    IoResult Fill() override;
    // Writes all of `data`. While the socket is full it keeps receiving into
    // the buffer, so a server that answers pipelined commands while we still
    // send cannot deadlock us. Fails as Fill() does.
    IoResult Send(std::string_view data);

private:
    enum class Want { Read, Write, Done, Closed, Error };
    Want ReadOnce(size_t* received);
    Want WriteOnce(const char* data, size_t length, size_t* written);
    IoResult Wait(short events, posix::Deadline deadline, short* revents);
    // The earlier of the bound and the rate bound as it stands.
    posix::Deadline Bound() const;

    UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    std::vector<posix::Watch> cancel_;
    posix::Deadline bound_ = posix::Deadline::Never();
    // The rate bound: off while rate_ is 0.
    posix::Deadline::Clock::time_point rateStart_;
    std::chrono::milliseconds rateGrace_{0};
    int64_t rate_ = 0;
    int64_t receivedSinceRateStart_ = 0;
    InputBuffer in_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace mail::pop3
