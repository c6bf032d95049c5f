#pragma once
// The client side of one SASL mechanism (RFC 4422), as the POP3 AUTH
// exchange (RFC 5034) drives it: an optional initial response, then one
// response per server challenge, until the server answers +OK or -ERR.
//
// Not thread-safe; one exchange owns its client.

#include <mail/Secret.h>
#include <posix/Result.h>

#include <string>
#include <string_view>

namespace mail::pop3 {

enum class ChannelBindingType { None, TlsUnique, TlsExporter };

// What ties a SCRAM-PLUS exchange to our TLS connection, so that a man in
// the middle who terminates TLS cannot relay it.
struct ChannelBinding {
    ChannelBindingType type = ChannelBindingType::None;
    std::string data;  // raw bytes of the binding (RFC 5929, RFC 9266)
};

// Why a mechanism has no response: it cannot start, or the challenge is
// unacceptable (a SCRAM server proof that does not verify, a second OAuth
// error report); or, Cancel, the exchange is over for the client, which
// ends it with "*" and takes the server's verdict (an OAuth error report
// answered so).
enum class SaslError { Unanswerable, Cancel };
// A response to send; it may carry the password or a token.
using SaslResponse = posix::Result<Secret, SaslError>;

class SaslClient {
public:
    virtual ~SaslClient() = default;
    // The mechanism's registered name, upper case.
    virtual const std::string& Name() const = 0;
    // True when the client speaks first (PLAIN, SCRAM, the OAuth ones): its
    // first response may ride on the AUTH command.
    virtual bool ClientFirst() const = 0;
    // The first response of a client-first mechanism.
    virtual SaslResponse Start() = 0;
    // The response to a decoded server challenge.
    virtual SaslResponse Step(std::string_view challenge) = 0;
    // True once the mechanism has checked the server (SCRAM's server
    // signature); a +OK before that is not enough for mechanisms that can.
    virtual bool ServerVerified() const { return true; }
    // True when the first response itself proves the secret (PLAIN, the
    // bearer tokens): a bare -ERR to it then refuses the credentials, not
    // the mechanism.
    virtual bool SecretInFirstResponse() const { return false; }
};

}  // namespace mail::pop3
