#include "OAuthSasl.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace mail::pop3 {

namespace {

// RFC 5801's saslname: ',' and '=' are escaped in the authorization identity.
std::string SaslName(const std::string& user)
{
    std::string out;
    for (char c : user) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

}  // namespace

Secret XOAuth2Response(const std::string& user, const Secret& token)
{
    Secret out("user=" + user + "\x01" + "auth=Bearer ");
    out.Append(token.View());
    out.Append("\x01\x01");
    return out;
}

Secret OAuthBearerResponse(const std::string& user, const Secret& token, const std::string& host,
                           uint16_t port)
{
    // Dovecot refuses OAUTHBEARER without the a= identity, though RFC 7628
    // makes it optional; every server we know accepts it.
    std::string head = "n,a=" + SaslName(user) + ",\x01";
    if (!host.empty())
        head += "host=" + host + "\x01";
    if (port != 0)
        head += "port=" + std::to_string(port) + "\x01";
    Secret out(head + "auth=Bearer ");
    out.Append(token.View());
    out.Append("\x01\x01");
    return out;
}

TokenVerdict ReadTokenError(std::string_view text)
{
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return TokenVerdict::Other;
    auto status = json.find("status");
    if (status == json.end() || !status->is_string())
        return TokenVerdict::Other;
    const std::string& value = status->get_ref<const std::string&>();
    // OAUTHBEARER names RFC 6750's error codes; XOAUTH2 HTTP statuses.
    if (value == "invalid_token" || value == "401")
        return TokenVerdict::Refused;
    return TokenVerdict::Other;
}

namespace {
// Measured against Dovecot's oauth2 passdb (bench_signin, part 4): "*"
// has the -ERR at once, where the answer RFC 7628 describes lets Dovecot
// finish a failed login first, with its failure delay (2 s by default).
std::atomic<ErrorAnswer> gErrorAnswer{ErrorAnswer::Cancel};
}  // namespace

void SetErrorAnswer(ErrorAnswer answer)
{
    gErrorAnswer = answer;
}

ErrorAnswer CurrentErrorAnswer()
{
    return gErrorAnswer;
}

OAuthSaslClient::OAuthSaslClient(Kind kind, std::string user, Secret token, std::string host, uint16_t port)
    : kind_(kind),
      name_(kind == Kind::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER"),
      user_(std::move(user)),
      token_(std::move(token)),
      host_(std::move(host)),
      port_(port)
{
}

SaslResponse OAuthSaslClient::Start()
{
    return kind_ == Kind::XOAuth2 ? XOAuth2Response(user_, token_)
                                  : OAuthBearerResponse(user_, token_, host_, port_);
}

SaslResponse OAuthSaslClient::Step(std::string_view challenge)
{
    // One error report per exchange; a second challenge is a server that
    // does not follow either mechanism.
    if (answered_)
        return SaslError::Unanswerable;
    answered_ = true;
    verdict_ = ReadTokenError(challenge);
    if (CurrentErrorAnswer() == ErrorAnswer::Cancel)
        return SaslError::Cancel;
    return kind_ == Kind::XOAuth2 ? Secret() : Secret("\x01");
}

}  // namespace mail::pop3
