/*
 * Sends the form posts of the OAuth grants and turns the JSON answers into statuses, tokens or a
 * device code. Each grant starts from ClientForm, adds its own fields and goes through Post, which
 * maps transport failures and leaves the HTTP status and body to ReadTokenAnswer. The device
 * authorization request has its own endpoint and answer, so it calls PostForm itself and checks
 * the fields with CheckDeviceCode. What the server sends is held to limits on characters, sizes
 * and lifetimes before it reaches the caller. Forms and parsed answers live in memory that is
 * wiped when freed.
 */
#include "TokenEndpoint.h"

#include "HttpsClient.h"
#include "IdToken.h"
#include "Random.h"
#include "SecretJson.h"

#include <algorithm>
#include <optional>

namespace mail::oauth {

namespace {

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

// Accepts 1 to 6000 visible ASCII characters, with no space. Empty text fails, so callers test
// optional fields for emptiness first. The two comparisons reject bytes from 0x80 up whether char
// is signed or not.
bool Printable(std::string_view text)
{
    return !text.empty() && text.size() <= kMaxTokenBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A number, or a number in a string (some endpoints send "3600").
std::optional<int64_t> NumberField(const SecretJson& object, const char* name)
{
    auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_string()) {
        const WipedString& text = it->get_ref<const WipedString&>();
        // At most nine digits, so stoll can neither overflow nor meet a sign or a blank: "3600"
        // gives 3600, while "-1", "3600s" and the empty string count as absent.
        if (!text.empty() && text.size() < 10 && std::all_of(text.begin(), text.end(), ::isdigit))
            return std::stoll(std::string(text.data(), text.size()));
    }
    return std::nullopt;
}

// Names outside this list, and the empty string of an answer without an error field, become
// Failed. Pending and SlowDown are the two that keep DeviceSignIn polling.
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

// The client's own fields, which every request carries.
Secret ClientForm(const OAuthConfig& config)
{
    Secret form;
    FormAppend(&form, "client_id", config.clientId);
    if (!config.clientSecret.empty())
        FormAppend(&form, "client_secret", config.clientSecret);
    return form;
}

// The answer's HTTP status is not judged here, because a refusal carries its reason in the JSON
// body; a device poll, for example, learns of authorization_pending that way. Among failures, a
// cancel takes precedence over an unreachable server.
TokenReply Post(const OAuthConfig& config, const Secret& form, std::span<const posix::Watch> cancel)
{
    HttpResponse http = PostForm(config.endpoints.token, form, config.caFile, config.httpTimeout, cancel);
    if (!http.ok)
        return TokenReply{http.cancelled     ? OAuthStatus::Cancelled
                          : http.unreachable ? OAuthStatus::Unreachable
                                             : OAuthStatus::Failed,
                          {},
                          {},
                          "token endpoint: " + http.detail};
    return ReadTokenAnswer(http.status, http.body.View());
}

// A device endpoint's answer as the sign-in needs it; the failure says in
// words what is wrong with it.
posix::Result<void, const char*> CheckDeviceCode(const DeviceCode& code)
{
    if (code.deviceCode.empty())
        return "holds no device_code";
    if (code.userCode.empty())
        return "holds no user_code";
    if (code.verificationUri.empty())
        return "holds no verification_uri";
    if (!Printable(code.deviceCode) || !Printable(code.userCode))
        return "holds a code with blanks, control or non-ASCII bytes";
    // The person opens it and signs in there: never over plain HTTP.
    if (code.verificationUri.rfind("https://", 0) != 0)
        return code.verificationUri.rfind("http://", 0) == 0
                   ? "names an http:// verification URI, not https://"
                   : "names a verification URI that is not https://";
    if (!Printable(code.verificationUri) ||
        (!code.verificationUriComplete.empty() && !Printable(code.verificationUriComplete)))
        return "holds a verification URI with blanks, control or non-ASCII bytes";
    // The complete URI is optional, but when present it is held to the same https rule, as it may
    // be opened in place of the plain one.
    if (!code.verificationUriComplete.empty() && code.verificationUriComplete.rfind("https://", 0) != 0)
        return "names a verification_uri_complete that is not https://";
    return {};
}

// With exceptions turned off, malformed text gives a discarded value instead of a throw, so
// callers must test is_discarded() before they use the result.
SecretJson Parse(std::string_view text)
{
    return SecretJson::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

// Every early return hands back a reply without tokens; they are moved in only once all checks
// have passed. Apart from the refusal branch, those returns leave the status at TokenReply's
// initial value.
TokenReply ReadTokenAnswer(long httpStatus, std::string_view body)
{
    TokenReply reply;
    SecretJson answer = Parse(body);
    if (answer.is_discarded() || !answer.is_object()) {
        reply.detail = "the token endpoint's answer is not JSON (HTTP " + std::to_string(httpStatus) + ")";
        return reply;
    }
    // Either sign is enough for a refusal: an error field counts even with HTTP 200, and any other
    // HTTP status counts even without one.
    if (std::string error = TextField(answer, "error"); !error.empty() || httpStatus != 200) {
        reply.status = StatusOfError(error);
        // The server's text is cut to 64 characters before it is kept; the status above is taken
        // from the full name.
        reply.error = error.size() <= 64 ? error : error.substr(0, 64);
        reply.detail = "the token endpoint refused (HTTP " + std::to_string(httpStatus) + ")";
        return reply;
    }
    std::string type = TextField(answer, "token_type");
    // The token type is case-insensitive in OAuth, so "Bearer" and "bearer" must both pass the
    // comparison below.
    std::transform(type.begin(), type.end(), type.begin(), ::tolower);
    Tokens tokens;
    tokens.accessToken = SecretField(answer, "access_token");
    tokens.refreshToken = SecretField(answer, "refresh_token");
    // A refresh token may be missing, as a refresh often returns just a new access token. It then
    // stays empty, and the caller has to go on using the one it holds.
    if (type != "bearer" || !Printable(tokens.accessToken.View()) ||
        (!tokens.refreshToken.Empty() && !Printable(tokens.refreshToken.View()))) {
        reply.detail = "the token endpoint's answer holds no usable bearer token";
        return reply;
    }
    int64_t lifetime = NumberField(answer, "expires_in").value_or(kDefaultLifetimeSeconds);
    // An expires_in of 90000 is cut to 86400, and a negative one becomes 0, which makes the token
    // expire the moment it is issued.
    lifetime = std::clamp<int64_t>(lifetime, 0, kMaxLifetimeSeconds);
    // Counted from when the answer is read, on the wall clock, so the times still mean something
    // to another run of the program.
    tokens.issuedAt = std::chrono::system_clock::now();
    tokens.expiresAt = tokens.issuedAt + std::chrono::seconds(lifetime);
    reply.status = OAuthStatus::Ok;
    reply.tokens = std::move(tokens);
    reply.signedInAs = IdTokenIdentities(SecretField(answer, "id_token").View());
    return reply;
}

// The code goes from one Secret into another and never through an ordinary string. redirectUri
// must equal the one in the authorization request, although nothing is redirected here.
TokenReply RedeemCode(const OAuthConfig& config, const Secret& code, const std::string& verifier,
                      const std::string& redirectUri, std::span<const posix::Watch> cancel)
{
    Secret form = ClientForm(config);
    FormAppend(&form, "grant_type", "authorization_code");
    FormAppend(&form, "code", code.View());
    FormAppend(&form, "code_verifier", verifier);
    FormAppend(&form, "redirect_uri", redirectUri);
    return Post(config, form, cancel);
}

TokenReply Refresh(const OAuthConfig& config, const Secret& refreshToken,
                   std::span<const posix::Watch> cancel)
{
    Secret form = ClientForm(config);
    FormAppend(&form, "grant_type", "refresh_token");
    FormAppend(&form, "refresh_token", refreshToken.View());
    return Post(config, form, cancel);
}

// Makes a single request and does not wait; pacing and repetition belong to the caller. Pending
// and SlowDown come back as ordinary statuses.
TokenReply PollDeviceCode(const OAuthConfig& config, const std::string& deviceCode,
                          std::span<const posix::Watch> cancel)
{
    Secret form = ClientForm(config);
    FormAppend(&form, "grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    FormAppend(&form, "device_code", deviceCode);
    return Post(config, form, cancel);
}

DeviceReply RequestDeviceCode(const OAuthConfig& config, std::span<const posix::Watch> cancel)
{
    DeviceReply reply;
    if (config.endpoints.device.empty()) {
        reply.detail = "the provider has no device authorization endpoint";
        return reply;
    }
    // This first request carries the scope; the later polls identify the grant by the device code
    // alone.
    Secret form = ClientForm(config);
    FormAppend(&form, "scope", config.endpoints.scope);
    HttpResponse http = PostForm(config.endpoints.device, form, config.caFile, config.httpTimeout, cancel);
    if (!http.ok) {
        reply.status = http.cancelled     ? OAuthStatus::Cancelled
                       : http.unreachable ? OAuthStatus::Unreachable
                                          : OAuthStatus::Failed;
        reply.detail = "device endpoint: " + http.detail;
        return reply;
    }
    SecretJson answer = Parse(http.body.View());
    if (http.status != 200 || answer.is_discarded() || !answer.is_object()) {
        reply.detail = "the device endpoint refused (HTTP " + std::to_string(http.status) + ")";
        return reply;
    }
    DeviceCode code;
    code.deviceCode = TextField(answer, "device_code");
    code.userCode = TextField(answer, "user_code");
    // Google names it verification_url, as the drafts did.
    code.verificationUri = TextField(answer, "verification_uri");
    if (code.verificationUri.empty())
        code.verificationUri = TextField(answer, "verification_url");
    code.verificationUriComplete = TextField(answer, "verification_uri_complete");
    // Without expires_in the code is taken to live 600 seconds; a claim of 7200 is cut to 1800.
    int64_t lifetime =
        std::clamp<int64_t>(NumberField(answer, "expires_in").value_or(600), 1, kMaxDeviceSeconds);
    // Five seconds is RFC 8628's default. The lower bound of 1 keeps an interval of 0 from turning
    // the caller's loop into constant polling. The upper bound holds for this starting value;
    // slow_down steps are added to it later.
    int64_t interval =
        std::clamp<int64_t>(NumberField(answer, "interval").value_or(5), 1, kMaxIntervalSeconds);
    if (auto checked = CheckDeviceCode(code); !checked) {
        reply.detail = std::string("the device endpoint's answer ") + checked.Failure();
        return reply;
    }
    code.interval = std::chrono::seconds(interval);
    // The steady clock fits a deadline used within this process: setting the system time neither
    // shortens nor extends the wait.
    code.expiresAt = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    reply.status = OAuthStatus::Ok;
    reply.code = std::move(code);
    return reply;
}

}  // namespace mail::oauth
