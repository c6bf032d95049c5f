#pragma once
// The two SASL mechanisms that carry an OAuth 2.0 bearer token: XOAUTH2
// (Google's, also Microsoft's) and OAUTHBEARER (RFC 7628). Both send the
// token in their first response. A server that refuses the token says why
// in a JSON challenge, which the client must answer before the server's
// -ERR comes: by ending the exchange with "*" (the default, measured), or
// as RFC 7628 describes, XOAUTH2 with an empty response, OAUTHBEARER with
// %x01.

#include "SaslClient.h"

#include <cstdint>
#include <string>

namespace mail::pop3 {

// How the client answers a server's error report (the JSON challenge):
// as RFC 7628 3.2.3 says (OAUTHBEARER %x01, XOAUTH2 an empty response), or
// by ending the exchange with "*" (RFC 5034 4). Measured against Dovecot's
// oauth2 passdb (bench_signin): see docs/mail-settings.md.
enum class ErrorAnswer { Rfc7628, Cancel };
// The answer every client of this process gives; the default is the
// measured choice. For the benchmark, which measures both.
void SetErrorAnswer(ErrorAnswer answer);
ErrorAnswer CurrentErrorAnswer();

enum class TokenVerdict {
    None,     // no error challenge seen
    Refused,  // the token is invalid or expired: a fresh one may do
    Other,    // refused for another reason (scope, the server's state)
};

class OAuthSaslClient final : public SaslClient {
public:
    enum class Kind { XOAuth2, OAuthBearer };
    // `host` and `port` go into OAUTHBEARER's key-value pairs.
    OAuthSaslClient(Kind kind, std::string user, Secret token, std::string host, uint16_t port);

    const std::string& Name() const override { return name_; }
    bool ClientFirst() const override { return true; }
    SaslResponse Start() override;
    // Any challenge is the server's error report: it is read for its status
    // and answered so that the server sends its -ERR. A second one is
    // Unanswerable.
    SaslResponse Step(std::string_view challenge) override;
    bool SecretInFirstResponse() const override { return true; }
    TokenVerdict Verdict() const { return verdict_; }

private:
    Kind kind_;
    std::string name_;
    std::string user_;
    Secret token_;
    std::string host_;
    uint16_t port_;
    bool answered_ = false;
    TokenVerdict verdict_ = TokenVerdict::None;
};

// The initial responses, exposed for tests.
Secret XOAuth2Response(const std::string& user, const Secret& token);
Secret OAuthBearerResponse(const std::string& user, const Secret& token, const std::string& host,
                           uint16_t port);
// Reads a decoded error challenge of either mechanism.
TokenVerdict ReadTokenError(std::string_view json);

}  // namespace mail::pop3
