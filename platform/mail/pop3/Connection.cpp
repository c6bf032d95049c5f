/*
 * Moves bytes between a non-blocking socket and the session, in the clear or through OpenSSL once
 * a TLS session exists. Fill and Send loop over single attempts that never wait themselves but
 * report what they need, and the loops then wait for that in one common place. That place applies
 * the call's own deadline, the fixed bound and the rate bound together. Received bytes go into the
 * shared input buffer and also count towards the rate bound, so progress in reading extends the
 * time allowed.
 */
#include "Connection.h"

#include <posix/Socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace mail::pop3 {

Connection::Connection(UniqueFd fd, std::chrono::milliseconds timeout)
    : fd_(std::move(fd)), timeout_(timeout), in_(kReceiveBufferBytes)
{
}

Connection::~Connection()
{
    // The TLS session goes before our reference to its context, and both before `fd_` closes the
    // socket, since members are destroyed after this body.
    if (ssl_)
        SSL_free(ssl_);
    if (ctx_)
        SSL_CTX_free(ctx_);
}

std::chrono::milliseconds TimeAtRate(int64_t bytes, int64_t bytesPerSecond)
{
    constexpr int64_t kMaxSeconds = 365LL * 24 * 3600;
    const int64_t rate = std::max<int64_t>(bytesPerSecond, 1);
    // Whole seconds and the remainder are converted apart, so that a huge `bytes` is never
    // multiplied by 1000. 2500 bytes at 1000 a second give 2 s and 500 ms.
    const int64_t seconds = std::min(bytes / rate, kMaxSeconds);
    const int64_t rest = seconds == kMaxSeconds ? 0 : bytes % rate * 1000 / rate;
    return std::chrono::milliseconds(seconds * 1000 + rest);
}

void Connection::SetRateBound(std::chrono::milliseconds grace, int64_t bytesPerSecond)
{
    rateStart_ = posix::Deadline::Clock::now();
    rateGrace_ = grace;
    // At least 1 also because 0 in `rate_` means that no rate bound is set.
    rate_ = std::max<int64_t>(bytesPerSecond, 1);
    receivedSinceRateStart_ = 0;
}

posix::Deadline Connection::Bound() const
{
    if (rate_ == 0)
        return bound_;
    // Worked out anew for each wait, as the count grows. With 30 s of grace and 1000 bytes a
    // second, 5000 bytes received move the limit to 35 s after the start.
    const auto earned = rateGrace_ + TimeAtRate(receivedSinceRateStart_, rate_);
    return posix::Deadline::Earlier(bound_, posix::Deadline::At(rateStart_ + earned));
}

IoResult Connection::Wait(short events, posix::Deadline deadline, short* revents)
{
    // Taken once, so that the check after a timeout looks at the same limit the wait used: if it
    // has passed the peer was too slow, otherwise the caller's deadline ran out.
    const posix::Deadline bound = Bound();
    switch (posix::WaitFor(fd_.Get(), events, posix::Deadline::Earlier(deadline, bound), cancel_, revents)) {
    case posix::WaitResult::Ready: return {};
    case posix::WaitResult::Cancelled: return IoError::Cancelled;
    case posix::WaitResult::TimedOut: return bound.Passed() ? IoError::TooSlow : IoError::TimedOut;
    case posix::WaitResult::Failed: break;
    }
    return IoError::Failed;
}

bool Connection::WaitForInput(std::chrono::milliseconds limit)
{
    // Bytes already buffered count as input, and the socket is not polled for them.
    if (in_.Size() != 0)
        return true;
    short revents = 0;
    return Wait(POLLIN, posix::Deadline::In(std::min(limit, timeout_)), &revents).Ok();
}

namespace {

// A server that writes a reply in pieces (a status line, then the body) and
// runs Nagle's algorithm holds each later piece until the earlier one is
// acknowledged; our delayed ACK then costs 40 ms a reply, every reply where
// the server does not pipeline (popa3d, solid-pop3d). So each read
// acknowledges at once. Linux leaves quick-ACK mode again by itself, hence
// after every read; where the option does not apply it fails harmlessly.
void AcknowledgeAtOnce(int fd)
{
    (void)posix::SetQuickAck(fd);
}

}  // namespace

Connection::Want Connection::ReadOnce(size_t* received)
{
    size_t room = in_.MakeRoom();
    if (room == 0)
        return Want::Error;  // a caller's limit should have stopped earlier
    if (!ssl_) {
        posix::Result<size_t> n = posix::Receive(fd_.Get(), std::span<char>(in_.Tail(), room));
        if (n && n.Value() > 0) {
            AcknowledgeAtOnce(fd_.Get());
            *received = n.Value();
            in_.Received(*received);
            receivedSinceRateStart_ += static_cast<int64_t>(*received);
            return Want::Done;
        }
        if (n)
            return Want::Closed;
        // An empty socket is no failure: the caller waits and tries again. A successful receive of
        // zero bytes, handled above, is the peer's end of stream.
        return n.Failure().code == EAGAIN || n.Failure().code == EWOULDBLOCK ? Want::Read : Want::Error;
    }
    // SSL_get_error also looks at this thread's error queue, so a stale entry from an earlier call
    // would turn a mere "try again" into an error.
    ERR_clear_error();
    int n = SSL_read_ex(ssl_, in_.Tail(), room, received) == 1 ? 1 : 0;
    if (n == 1) {
        AcknowledgeAtOnce(fd_.Get());
        in_.Received(*received);
        // Counts decrypted bytes, not the TLS records that carried them.
        receivedSinceRateStart_ += static_cast<int64_t>(*received);
        return Want::Done;
    }
    switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    // TLS may have to write before it can read on, so a read can ask for a writable socket, and a
    // write for a readable one.
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    case SSL_ERROR_ZERO_RETURN: return Want::Closed;
    default: return Want::Error;
    }
}

Connection::Want Connection::WriteOnce(const char* data, size_t length, size_t* written)
{
    if (!ssl_) {
        posix::Result<size_t> n = posix::Send(fd_.Get(), std::string_view(data, length));
        if (n) {
            *written = n.Value();
            return Want::Done;
        }
        return n.Failure().code == EAGAIN || n.Failure().code == EWOULDBLOCK ? Want::Write : Want::Error;
    }
    ERR_clear_error();
    // `written` may be less than `length`, since the context allows partial writes; Send goes on
    // with the rest.
    if (SSL_write_ex(ssl_, data, length, written) == 1)
        return Want::Done;
    switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    default: return Want::Error;
    }
}

IoResult Connection::Fill()
{
    posix::Deadline deadline = posix::Deadline::In(timeout_);
    for (;;) {
        size_t received = 0;
        // Reads before waiting: OpenSSL may hold bytes it has already taken from the socket, and a
        // poll would not report those.
        Want want = ReadOnce(&received);
        if (want == Want::Done)
            return {};
        if (want == Want::Closed)
            return IoError::Closed;
        if (want == Want::Error)
            return IoError::Failed;
        short revents = 0;
        TRY(Wait(want == Want::Read ? POLLIN : POLLOUT, deadline, &revents));
    }
}

IoResult Connection::Send(std::string_view data)
{
    // One deadline for the whole of `data`; a partial write does not renew it.
    posix::Deadline deadline = posix::Deadline::In(timeout_);
    while (!data.empty()) {
        size_t written = 0;
        Want want = WriteOnce(data.data(), data.size(), &written);
        if (want == Want::Error)
            return IoError::Failed;
        if (want == Want::Done) {
            data.remove_prefix(written);
            continue;
        }
        // Blocked: also take in what the server sends meanwhile (while there
        // is room), so that it is never stuck writing to us either.
        short events = want == Want::Read ? POLLIN : POLLOUT;
        // With a full buffer we wait for the write alone; asking for input we cannot store would
        // wake us at once, over and over.
        if (in_.MakeRoom() > 0)
            events |= POLLIN;
        short revents = 0;
        TRY(Wait(events, deadline, &revents));
        // When the write itself wanted input, the next WriteOnce consumes it. Otherwise one read
        // drains what came, and a read that would block is no error here: the loop just tries the
        // write again.
        if ((revents & POLLIN) && want != Want::Read) {
            size_t received = 0;
            Want got = ReadOnce(&received);
            if (got == Want::Closed)
                return IoError::Closed;
            if (got == Want::Error)
                return IoError::Failed;
        }
    }
    return {};
}

}  // namespace mail::pop3
