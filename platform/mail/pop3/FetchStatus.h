#pragma once
// How a fetch (or one of its steps) ended.

namespace mail::pop3 {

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

}  // namespace mail::pop3
