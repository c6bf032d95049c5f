#pragma once
// One POP3 session (RFC 1939, CAPA of RFC 2449, response codes of RFC 3206):
//
//   [TLS handshake]          implicit TLS (RFC 8314)
//   greeting                 "+OK ..."
//   CAPA                     STLS, PIPELINING, UIDL, USER
//   [STLS, handshake, CAPA]  everything read in the clear is dropped first
//   USER, PASS               AUTHORIZATION -> TRANSACTION
//   UIDL, LIST               the listing, pipelined when offered
//   RETR ... DELE ...        sent by the caller in windows, answered in order
//   QUIT                     UPDATE: only now do the DELEs take effect
//
// Each call returns an Outcome that says what went wrong in our terms and
// carries the server's own words apart. Not thread-safe.

#include "Connection.h"
#include "ReplyReader.h"

#include <string>
#include <string_view>
#include <vector>

namespace mail::pop3 {

struct [[nodiscard]] Outcome {
    FetchStatus status = FetchStatus::Ok;
    std::string serverText;  // untrusted; never a format string
    std::string detail;      // our words, for a log
    bool Ok() const { return status == FetchStatus::Ok; }
};

struct Capabilities {
    bool answered = false;  // CAPA itself was understood
    bool stls = false;
    bool pipelining = false;
    bool uidl = false;
};

struct MessageInfo {
    int32_t number = 0;
    int64_t size = 0;   // as LISTed: the server's count, a hint; sizes add up within int64
    std::string uidl;   // empty when the server has no UIDL
};

// A server may list at most this many messages: the listing is held in
// memory (about 100 bytes each), and the count must fit an int32.
constexpr size_t kMaxMessages = 1000000;
// CAPA is a handful of lines; this stops an endless reply.
constexpr size_t kMaxCapaLines = 128;
// RFC 1939: a unique-id is 1 to 70 characters from 0x21 to 0x7E.
constexpr size_t kMaxUidlBytes = 70;

class Pop3Session {
public:
    Pop3Session(UniqueFd fd, std::chrono::milliseconds timeout) : connection_(std::move(fd), timeout) {}

    // Implicit TLS, before the greeting; `limit` bounds a probe.
    Outcome Handshake(const TlsParams& params,
                      std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    Outcome Greeting();
    Outcome Capa(Capabilities* caps);
    // STLS, then the handshake. Bytes that follow the server's +OK in the
    // clear are an injection attempt and end the session with TlsFailed.
    Outcome Stls(const TlsParams& params);
    Outcome User(const std::string& user);
    Outcome Pass(const Secret& password);
    Outcome Listing(const Capabilities& caps, std::vector<MessageInfo>* messages);

    // Pipelining: the caller sends commands in batches and reads the
    // replies in the same order.
    Outcome Send(std::string_view commands);
    Outcome ReadRetr(BodyConsumer& consumer);
    Outcome ReadSimple();  // a one-line reply (DELE, QUIT); -ERR is ServerUnavailable
    Outcome Quit();

    bool Secure() const { return connection_.Secure(); }
    void SetCancel(std::span<const posix::Watch> cancel) { connection_.SetCancel(cancel); }
    void SetBound(posix::Deadline bound) { connection_.SetBound(bound); }
    // True once the server has sent something, waiting at most `limit`.
    [[nodiscard]] bool WaitForInput(std::chrono::milliseconds limit) { return connection_.WaitForInput(limit); }

private:
    Outcome Command(const std::string& line, Reply* reply);
    Outcome ReadUidl(std::vector<std::pair<int32_t, std::string>>* uidls);
    Outcome ReadList(std::vector<MessageInfo>* messages);

    Connection connection_;
    ReplyReader reader_{connection_};
};

// Our status for a failed read.
FetchStatus StatusOf(ReadStatus status);

}  // namespace mail::pop3
