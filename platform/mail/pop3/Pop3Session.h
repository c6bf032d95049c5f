#pragma once
// One POP3 session (RFC 1939, CAPA of RFC 2449, response codes of RFC 3206):
//
//   [TLS handshake]          implicit TLS (RFC 8314)
//   greeting                 "+OK ..."
//   CAPA                     STLS, PIPELINING, UIDL, USER, SASL, UTF8, LOGIN-DELAY
//   [STLS, handshake, CAPA]  everything read in the clear is dropped first
//   [UTF8]                   RFC 6856, where offered
//   AUTH (RFC 5034), APOP,   AUTHORIZATION -> TRANSACTION (Pop3Auth.cpp;
//   or USER, PASS              SignIn.h chooses which)
//   UIDL, LIST               the listing, pipelined when offered; never in
//                              the sign-in's flight (a server may hand the
//                              connection to another process after PASS and
//                              lose what came with it, as Courier does)
//   RETR ... DELE ...        sent by the caller in windows, answered in order
//   QUIT                     UPDATE: only now do the DELEs take effect
//
// Each call returns an Outcome: nothing, or a Failure that says what went
// wrong in our terms and carries the server's own words apart. Whatever the
// command, a read that fails is ConnectFailed (cut, timed out, transport
// error), ProtocolError (too long, malformed), DeliveryFailed (a body's
// consumer refused it), TooSlow or Cancelled; a send that fails is
// ConnectFailed, TooSlow or Cancelled. Not thread-safe.

#include "Connection.h"
#include "Listing.h"
#include "Outcome.h"
#include "ReplyReader.h"
#include "SaslClient.h"

#include <string>
#include <string_view>
#include <vector>

namespace mail::pop3 {

struct Capabilities {
    bool answered = false;  // CAPA itself was understood
    bool stls = false;
    bool pipelining = false;
    bool uidl = false;
    bool user = false;
    bool utf8 = false;
    std::vector<std::string> sasl;  // the SASL line's mechanisms, upper case
    int32_t loginDelaySeconds = 0;  // LOGIN-DELAY; 0 when not announced
};

// A server may list at most this many messages: the listing is held in
// memory (Listing.h: 17 bytes each and the UIDL's), and the count must fit
// an int32.
constexpr size_t kMaxMessages = 1000000;
// A listing's UIDLs may add up to this many bytes (a longer listing is a
// protocol error, nothing fetched or deleted): so that a million messages
// listed with 70-byte UIDLs cannot take the daemon past 64 MiB. It holds a
// million UIDLs of 25 bytes (Dovecot's have 16).
constexpr size_t kMaxListingUidlBytes = 24u << 20;
// CAPA is a handful of lines; this stops an endless reply.
constexpr size_t kMaxCapaLines = 128;
// A SASL line lists a handful of mechanisms; more is a hostile server.
constexpr size_t kMaxSaslMechanisms = 32;
// SCRAM needs three challenges, LOGIN two; a server that goes on is
// stringing us along.
constexpr int kMaxSaslRounds = 8;
// Challenges are short (a SCRAM nonce, an OAuth error report); this is
// Dovecot's own limit on a SASL line.
constexpr size_t kMaxChallengeLineBytes = 8192;
// Dovecot closes the connection, without a reply, on a response of 8192
// base64 characters or more; we fail with a reason before that.
constexpr size_t kMaxResponseBase64Bytes = 8191;
// RFC 5034: an AUTH command with its initial response stays within 255 octets.
constexpr size_t kMaxAuthCommandBytes = 255;

class Pop3Session {
public:
    Pop3Session(UniqueFd fd, std::chrono::milliseconds timeout) : connection_(std::move(fd), timeout) {}

    // Implicit TLS, before the greeting; `limit` bounds a probe.
    Outcome Handshake(const TlsParams& params,
                      std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    Outcome Greeting();  // keeps the APOP timestamp, when the greeting has one
    Outcome Capa(Capabilities* caps);
    // STLS, then the handshake. Bytes that follow the server's +OK in the
    // clear are an injection attempt and end the session with TlsFailed.
    Outcome Stls(const TlsParams& params);
    Outcome User(const std::string& user);
    Outcome Pass(const Secret& password);
    // USER and PASS in one flight, for a server that pipelines: both are
    // still the AUTHORIZATION state. A refused USER or PASS is reported as
    // User() and Pass() report it.
    Outcome UserPass(const std::string& user, const Secret& password);
    // APOP user digest (RFC 1939); needs the greeting's timestamp.
    Outcome Apop(const std::string& user, const Secret& password);
    // RFC 6856; a refusal is not an error (the session stays in ASCII).
    Outcome Utf8();
    // One AUTH exchange (RFC 5034) driven by `client`. A refused sign-in is
    // WrongPassword ([AUTH] or no code), MailboxInUse, LoginDelay or
    // ServerUnavailable; a mechanism that the server turns down before
    // anything secret was sent is SignInUnsupported; a challenge that is
    // not base64, or one too many, is ProtocolError (after "*" cancelled it).
    // *refusedEarly (when given) tells a -ERR that came before any proof of
    // the password went out: a verdict on the mechanism or its channel
    // binding, not on the password.
    Outcome Authenticate(SaslClient& client, bool* refusedEarly = nullptr);
    // UIDL and LIST, right after the sign-in. A server that accepted the
    // sign-in and then never answers broke the protocol: that is
    // ProtocolError with its last words (the sign-in's reply), not a failed
    // connection. A cut connection stays ConnectFailed.
    Outcome Listing(const Capabilities& caps, pop3::Listing* messages);
    // The listing's commands for these capabilities.
    static std::string ListingCommands(const Capabilities& caps);

    // Pipelining: the caller sends commands in batches and reads the
    // replies in the same order.
    Outcome Send(std::string_view commands);
    Outcome ReadRetr(BodyConsumer& consumer);
    // A status line (the greeting, of DELE or QUIT, or before a LIST or
    // RETR body), kept in *reply when given; -ERR is ServerUnavailable.
    Outcome ReadSimple(Reply* reply = nullptr);
    Outcome Quit();

    bool Secure() const { return connection_.Secure(); }
    void SetCancel(std::span<const posix::Watch> cancel) { connection_.SetCancel(cancel); }
    void SetBound(posix::Deadline bound) { connection_.SetBound(bound); }
    void SetRateBound(std::chrono::milliseconds grace, int64_t bytesPerSecond)
    {
        connection_.SetRateBound(grace, bytesPerSecond);
    }
    // True once the server has sent something, waiting at most `limit`.
    [[nodiscard]] bool WaitForInput(std::chrono::milliseconds limit)
    {
        return connection_.WaitForInput(limit);
    }
    const std::string& ApopTimestamp() const { return apopTimestamp_; }
    // The TLS channel binding for SCRAM-PLUS: tls-exporter under TLS 1.3,
    // tls-unique under 1.2; None without TLS.
    ChannelBinding Binding() const { return connection_.Binding(); }
    ChannelBinding UniqueBinding() const { return connection_.UniqueBinding(); }

private:
    // The reader's calls, with a failed read as an Outcome.
    Outcome ReadReply(Reply* reply);
    Outcome ReadListLine(std::string* line, bool* end);
    Outcome ReadPassReply();
    Outcome Command(const std::string& line, Reply* reply);
    Outcome ReadUidl(pop3::Listing* messages);
    Outcome ReadList(pop3::Listing* messages);
    Outcome Exchange(SaslClient& client, bool sentInitial, Secret pending, bool* refusedEarly);
    void CancelAuth();

    Connection connection_;
    ReplyReader reader_{connection_};
    std::string apopTimestamp_;
    std::string lastReplyText_;     // of the last status line read
    bool awaitingListing_ = false;  // nothing read since the sign-in's verdict
};

// Our status for a failed read.
FetchStatus StatusOf(ReadError error);
// A failed read as a Failure: that status, and our words for the error.
Failure ReadFailure(ReadError error);
// Our status for a -ERR to PASS, APOP or AUTH (RFC 2449, RFC 3206): only
// [AUTH], or no code at all, says the password is wrong.
FetchStatus LoginRefusal(const Reply& reply);
// The timestamp of an APOP greeting ("<1896.697170952@dbc.mtview.ca.us>"),
// or empty when the greeting has none.
std::string ApopTimestampOf(const std::string& greetingText);

}  // namespace mail::pop3
