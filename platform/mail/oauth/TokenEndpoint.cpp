#include "TokenEndpoint.h"

#include "HttpsClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mail::oauth {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// A lifetime beyond this is not believed; the token is refreshed by then.
constexpr int64_t kMaxLifetimeSeconds = 24 * 3600;
// An answer without expires_in: assume the common hour, and let a refusal
// by the server ask for a new one earlier.
constexpr int64_t kDefaultLifetimeSeconds = 3600;
// Bounds on what a device endpoint may ask of us.
constexpr int64_t kMaxDeviceSeconds = 1800;
constexpr int64_t kMaxIntervalSeconds = 60;
// Tokens and codes are a few hundred bytes to a few KB (Microsoft's JWTs).
constexpr size_t kMaxTokenBytes = 6000;

bool Printable(const std::string& text)
{
    return !text.empty() && text.size() <= kMaxTokenBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string StringField(const json& object, const char* name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number, or a number in a string (some endpoints send "3600").
std::optional<int64_t> NumberField(const json& object, const char* name)
{
    auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (!text.empty() && text.size() < 10 && std::all_of(text.begin(), text.end(), ::isdigit))
            return std::stoll(text);
    }
    return std::nullopt;
}

OAuthStatus StatusOfError(const std::string& error)
{
    if (error == "invalid_grant")
        return OAuthStatus::InvalidGrant;
    if (error == "authorization_pending")
        return OAuthStatus::Pending;
    if (error == "slow_down")
        return OAuthStatus::SlowDown;
    if (error == "access_denied")
        return OAuthStatus::Denied;
    if (error == "expired_token")
        return OAuthStatus::Expired;
    return OAuthStatus::Failed;
}

Fields WithClient(const OAuthConfig& config, Fields fields)
{
    fields.emplace_back("client_id", config.clientId);
    if (!config.clientSecret.empty())
        fields.emplace_back("client_secret", config.clientSecret);
    return fields;
}

TokenReply Post(const OAuthConfig& config, Fields fields)
{
    HttpResponse http = PostForm(config.endpoints.token, WithClient(config, std::move(fields)),
                                 config.caFile, config.httpTimeout);
    if (!http.ok)
        return TokenReply{OAuthStatus::Failed, {}, {}, "token endpoint: " + http.detail};
    return ReadTokenAnswer(http.status, http.body);
}

}  // namespace

TokenReply ReadTokenAnswer(long httpStatus, const std::string& body)
{
    TokenReply reply;
    json answer = json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        reply.detail = "the token endpoint's answer is not JSON (HTTP " + std::to_string(httpStatus) + ")";
        return reply;
    }
    if (std::string error = StringField(answer, "error"); !error.empty() || httpStatus != 200) {
        reply.status = StatusOfError(error);
        reply.error = error.size() <= 64 ? error : error.substr(0, 64);
        reply.detail = "the token endpoint refused (HTTP " + std::to_string(httpStatus) + ")";
        return reply;
    }
    std::string type = StringField(answer, "token_type");
    std::transform(type.begin(), type.end(), type.begin(), ::tolower);
    Tokens tokens;
    tokens.accessToken = StringField(answer, "access_token");
    tokens.refreshToken = StringField(answer, "refresh_token");
    if (type != "bearer" || !Printable(tokens.accessToken) ||
        (!tokens.refreshToken.empty() && !Printable(tokens.refreshToken))) {
        reply.detail = "the token endpoint's answer holds no usable bearer token";
        return reply;
    }
    int64_t lifetime = NumberField(answer, "expires_in").value_or(kDefaultLifetimeSeconds);
    lifetime = std::clamp<int64_t>(lifetime, 0, kMaxLifetimeSeconds);
    tokens.expiresAt = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    reply.status = OAuthStatus::Ok;
    reply.tokens = std::move(tokens);
    return reply;
}

TokenReply RedeemCode(const OAuthConfig& config, const std::string& code, const std::string& verifier,
                      const std::string& redirectUri)
{
    return Post(config, {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"redirect_uri", redirectUri}});
}

TokenReply Refresh(const OAuthConfig& config, const std::string& refreshToken)
{
    return Post(config, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

TokenReply PollDeviceCode(const OAuthConfig& config, const std::string& deviceCode)
{
    return Post(config, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                         {"device_code", deviceCode}});
}

DeviceReply RequestDeviceCode(const OAuthConfig& config)
{
    DeviceReply reply;
    if (config.endpoints.device.empty()) {
        reply.detail = "the provider has no device authorization endpoint";
        return reply;
    }
    HttpResponse http = PostForm(config.endpoints.device, WithClient(config, {{"scope", config.endpoints.scope}}),
                                 config.caFile, config.httpTimeout);
    if (!http.ok) {
        reply.detail = "device endpoint: " + http.detail;
        return reply;
    }
    json answer = json::parse(http.body, nullptr, false);
    if (http.status != 200 || answer.is_discarded() || !answer.is_object()) {
        reply.detail = "the device endpoint refused (HTTP " + std::to_string(http.status) + ")";
        return reply;
    }
    DeviceCode code;
    code.deviceCode = StringField(answer, "device_code");
    code.userCode = StringField(answer, "user_code");
    // Google names it verification_url, as the drafts did.
    code.verificationUri = StringField(answer, "verification_uri");
    if (code.verificationUri.empty())
        code.verificationUri = StringField(answer, "verification_url");
    code.verificationUriComplete = StringField(answer, "verification_uri_complete");
    int64_t lifetime = std::clamp<int64_t>(NumberField(answer, "expires_in").value_or(600), 1, kMaxDeviceSeconds);
    int64_t interval = std::clamp<int64_t>(NumberField(answer, "interval").value_or(5), 1, kMaxIntervalSeconds);
    if (!Printable(code.deviceCode) || !Printable(code.userCode) ||
        code.verificationUri.rfind("https://", 0) != 0 || !Printable(code.verificationUri) ||
        (!code.verificationUriComplete.empty() && !Printable(code.verificationUriComplete))) {
        reply.detail = "the device endpoint's answer is incomplete";
        return reply;
    }
    code.interval = std::chrono::seconds(interval);
    code.expiresAt = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    reply.status = OAuthStatus::Ok;
    reply.code = std::move(code);
    return reply;
}

}  // namespace mail::oauth
