#pragma once
// Where a mailbox is and how to reach it: host, port, TLS, trust and the
// way of signing in, as the account settings give them.

#include <chrono>
#include <cstdint>
#include <string>

namespace mail::pop3 {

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

}  // namespace mail::pop3
