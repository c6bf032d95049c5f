#pragma once
// One fetch of one POP3 mailbox: the daemon's entry into the POP3 client.
//
// Sequence: resolve (deadline) -> connect (deadline) -> implicit TLS, or
// greeting, CAPA, STLS, CAPA again -> [UTF8] -> sign-in (SignIn.h: SASL AUTH,
// APOP or USER/PASS) -> UIDL, LIST -> RETR
// pipelined in a bounded window, each message streamed into the sink ->
// sink.BeginCommit() per window, made durable while the next window arrives
// -> DELE of each window once it is durable -> ... -> QUIT, pipelined behind
// the last DELEs. No DELE is ever sent for a message that is not durable.
//
// Besides the deadline of each read and write, a fetch has an overall bound
// that a server sending a byte now and then cannot stretch: the login and
// the listing must end within kLoginBoundFactor read timeouts; after that,
// the time taken may never pass one more timeout plus the bytes received so
// far at the minimum rate, nor one more timeout plus the listed bytes (each
// size taken as at most kMaxMessageBytes) at it.

#include <mail/Secret.h>
#include <posix/Io.h>
#include <posix/Result.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

enum class TlsMode { Auto, Implicit, StartTls, None };

// How a host is signed in to (the `auth` setting).
enum class AuthKind {
    Auto,       // the strongest that the server offers (SignIn.h)
    User,       // USER/PASS
    Apop,       // APOP, RFC 1939
    Mechanism,  // one SASL mechanism by name (AuthSettings::mechanism)
    OAuth2,     // an OAuth 2.0 access token: OAUTHBEARER, else XOAUTH2
};

struct AuthSettings {
    AuthKind kind = AuthKind::Auto;
    std::string mechanism;  // upper-case SASL name when kind is Mechanism

    // True when signing in takes an OAuth 2.0 token rather than the password.
    bool UsesToken() const
    {
        return kind == AuthKind::OAuth2 ||
               (kind == AuthKind::Mechanism && (mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER"));
    }
};

struct ServerSettings {
    std::string host;             // name or address, without the port
    uint16_t port = 0;            // 0: implicit TLS on 995, then STLS on 110
    TlsMode tls = TlsMode::Auto;  // Auto: 995 implicit, any other port STLS
    std::string caFile;           // extra trust anchor (PEM); empty: system store only
    // Hex SHA-256 of the server certificate (DER; colons allowed); empty: none.
    // A matching pin is trusted on its own (self-signed servers): the CA and
    // host name checks are then skipped, and any other certificate fails.
    std::string pinSha256;
    // Only then may a password or token go out readably (USER/PASS, PLAIN,
    // LOGIN, XOAUTH2, OAUTHBEARER) without TLS.
    bool allowPlaintextPassword = false;
    AuthSettings auth;
    std::chrono::milliseconds timeout{30000};  // connect and every read and write
};

class TokenSource;

struct Credentials {
    std::string user;
    Secret password;  // never logged, never in an error text
    // Hands out access tokens when the host signs in with OAuth 2.0; not
    // owned, and must outlive the fetch.
    TokenSource* tokens = nullptr;
};

enum class FetchStatus {
    Ok,
    UnknownHost,        // the name does not resolve
    ConnectFailed,      // refused, unreachable, reset, timed out, cut
    UnknownUser,        // -ERR to USER
    WrongPassword,      // -ERR [AUTH] or plain -ERR to PASS
    MailboxInUse,       // [IN-USE]
    ServerUnavailable,  // [SYS/TEMP], [SYS/PERM], other server-side refusal
    TlsFailed,          // handshake failed, STLS missing when required
    CertificateFailed,  // untrusted certificate, wrong host name, pin mismatch
    ProtocolError,      // malformed or over-long reply
    DeliveryFailed,     // the sink could not store or make durable a message
    BadCredentials,     // CR, LF or NUL in user or password: nothing sent
    PlaintextRefused,   // the server offers no TLS and plaintext is not allowed
    TooSlow,            // the overall bound of the fetch passed
    Cancelled,          // one of the cancel watches fired
    SignInNeeded,       // no access token, and none can be had without the user
    SignInFailed,       // the authorization server or the SASL exchange failed
    SignInUnreachable,  // the token endpoint could not be reached: tokens kept
    KeyringLocked,      // the secret is in a keyring that stayed locked or out of reach
    NoPassword,         // none in the account, the keyring or the password command
    SignInUnsupported,  // the server offers no way of signing in that we may use
    LoginDelay,         // [LOGIN-DELAY]: the server wants a longer pause between logins
};

// A listed message that stayed on the server because it refused a command
// for it, or because what came was not the listed message (sizeDiffers:
// stored all the same, never deleted); the rest of the fetch went on.
struct SkippedMessage {
    int32_t number = 0;
    std::string uidl;        // untrusted (printable ASCII, as listed)
    bool retr = true;        // RETR refused, else DELE
    std::string serverText;  // untrusted
    bool sizeDiffers = false;
    int64_t listedSize = 0;    // sizeDiffers: as LISTed
    int64_t receivedSize = 0;  // sizeDiffers: as stored (LF line ends)
};

struct [[nodiscard]] TokenResult {
    FetchStatus status = FetchStatus::SignInNeeded;  // Ok, SignInNeeded, SignInFailed, ConnectFailed
    Secret accessToken;                              // a bearer secret: never logged
    std::string detail;                              // our words, for a log
};

// Gives a fetch the OAuth 2.0 access token of its user. Called on the
// fetch's thread, before AUTH and at most once more when the server refused
// the token; it must not wait for the user (the server would drop the
// session meanwhile): an interactive sign-in happens before the fetch.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    // `refused`: the server has just refused the token handed out before,
    // so a fresh one is needed (a refresh, never the same token again).
    virtual TokenResult AccessToken(bool refused) = 0;
};

// A hostile server may refuse every one of a million messages: only the
// first few of each kind (RETR, DELE, size) are named, the rest counted.
constexpr int32_t kMaxNamedSkipped = 5;

struct FetchResult {
    FetchStatus status = FetchStatus::Ok;
    int32_t delivered = 0;                // messages handed to the sink and committed
    std::string serverText;               // the server's own words, untrusted; never a format string
    std::string detail;                   // our own words on a failure, for a log; never a secret
    std::vector<SkippedMessage> skipped;  // at most kMaxNamedSkipped of each kind
    // How many of each kind there were in all.
    int32_t refusedRetrs = 0;
    int32_t refusedDeles = 0;
    int32_t sizesDiffering = 0;
    // Messages the server listed under a UIDL that it gave another listed
    // message too; they were told apart by their bytes.
    int32_t sharedUidls = 0;
    // Listed messages, those that carried a UIDL, and those new to the sink.
    int32_t listed = 0;
    int32_t listedWithUidl = 0;
    int32_t listedNew = 0;
    // Left on the server unfetched for FetchOptions::skipLargerThan.
    int32_t tooLarge = 0;
    // Known messages deleted because the sink found them Expired().
    int32_t expired = 0;
    // The sink NeedsUidls() and the listing had none: nothing was fetched.
    bool noUidls = false;
    // The server's LOGIN-DELAY (RFC 2449) in seconds when it announced one; 0 otherwise.
    int32_t loginDelaySeconds = 0;
    std::string mechanism;   // how the session signed in ("SCRAM-SHA-256", "USER"); empty before
    std::string signInNote;  // why that is not the mechanism first tried (server words inside); or empty
};

struct FetchOptions {
    // No DELE, but of known messages the sink finds Expired(). Known() is
    // asked either way: a known message is never fetched again, and without
    // keepOnServer it is deleted (an earlier fetch stored it but was cut
    // before its QUIT).
    bool keepOnServer = false;
    // RETRs in flight when the server pipelines (1 to 1024), and messages
    // per commit batch either way.
    int window = 32;
    // Messages listed larger than this (bytes; 0: none) are neither
    // fetched nor deleted.
    int64_t skipLargerThan = 0;
    // Only the listing: Known() sees it, nothing is fetched or deleted.
    bool listOnly = false;
    // After the listing the fetch may take one more read timeout plus the
    // bytes received since at this rate (bytes per second, at least 1), and
    // never more than one more read timeout plus the listed bytes at it.
    int64_t minRateBytes = 1024;
    // Any of these turning ready ends the fetch at its next wait with
    // Cancelled: nothing uncommitted has been deleted, no QUIT is sent.
    std::vector<posix::Watch> cancel;
};

// The login and the listing together may take this many read timeouts.
constexpr int kLoginBoundFactor = 4;

struct Progress {
    int32_t message = 0;  // 1-based, 0 before the first
    int32_t messages = 0;
    int64_t bytes = 0;
    int64_t totalBytes = 0;
};

// Receives messages, one at a time, as their bytes arrive (un-stuffed, CRLF
// as sent by the server turned into LF). Implemented by the daemon's delivery.
class MailSink {
public:
    virtual ~MailSink() = default;
    // True when the message with this UIDL and listed size was delivered by
    // an earlier check and must not be fetched again (keep-on-server). Asked
    // only for UIDLs that no other listed message shares.
    virtual bool Known(std::string_view uidl, int64_t size) = 0;
    // Asked once the listing is in: true when a listing without a single
    // UIDL must fetch nothing (keep-on-server with a list of known UIDLs:
    // everything would come again).
    virtual bool NeedsUidls() { return false; }
    // With keepOnServer, asked of each known message: true when it has been
    // kept long enough and is deleted now.
    virtual bool Expired(std::string_view uidl)
    {
        (void)uidl;
        return false;
    }
    // Begins a message; `size` is the server's announced size (a hint).
    // `uidl` is empty when the server has none or shares it among messages.
    // Each step's error says why in our words (no server text).
    virtual posix::Result<> Begin(std::string_view uidl, int64_t size) = 0;
    virtual posix::Result<> Write(const char* data, size_t length) = 0;
    // The message is complete; it may stay pending until Commit().
    virtual posix::Result<> End() = 0;
    // The message just ended came with another size than listed, so it may
    // not be the listed one: it is kept, but its UIDL must not count as
    // fetched (the listed message is fetched again next time).
    virtual void NotListed() {}
    // Drops a begun message (connection lost in the middle, or Begin or
    // Write refused). Also called after a Begin that failed.
    virtual void Abort() = 0;
    // Begins making every ended message durable, as one batch, and returns
    // without waiting where the sink can: the fetch reads on meanwhile.
    // Batches become durable in the order they were begun. Fails when a
    // failure is known already.
    virtual posix::Result<> BeginCommit() = 0;
    struct Durability {
        int batches = 0;      // begun batches that are durable, counted from the first
        bool failed = false;  // the next one failed: it and every later one never will be
        posix::Error error;   // failed: why
    };
    // How far the begun batches are; with `wait`, first waits until every
    // begun batch is durable or one has failed.
    [[nodiscard]] virtual Durability Durable(bool wait) = 0;
    // Makes every ended message durable before it returns.
    posix::Result<> Commit()
    {
        if (posix::Result<> begun = BeginCommit(); !begun)
            return begun;
        Durability durable = Durable(true);
        if (durable.failed)
            return durable.error;
        return {};
    }
};

using ProgressFn = std::function<void(const Progress&)>;

// The port that a mailbox of these settings is known by: the given one, or
// for port 0 the one a fetch tries first, 995 for auto and implicit TLS and
// 110 for STLS or none (auto may still fall back to 110 when 995 cannot be
// reached). Two settings that name one mailbox give one port.
uint16_t MailboxPort(const ServerSettings& server);

// Runs one whole fetch on the calling thread and blocks until it has ended;
// several fetches may run at once on different threads. Every failure is a
// status: nothing is thrown. `delivered` counts the committed messages, also
// when a later step failed. The progress callback runs on the calling thread.
// With TLS, bytes that follow the server's +OK to STLS before the handshake
// are taken as an injection attempt: TlsFailed, nothing more is sent.
// A password goes out readable only with TlsMode::None and
// allowPlaintextPassword; any other mode without TLS is PlaintextRefused.
[[nodiscard]] FetchResult Fetch(const ServerSettings& server, const Credentials& credentials,
                                const FetchOptions& options, MailSink& sink, const ProgressFn& progress = {});

}  // namespace mail
