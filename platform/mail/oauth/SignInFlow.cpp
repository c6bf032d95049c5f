#include "SignInFlow.h"

#include "Browser.h"
#include "LoopbackRedirect.h"
#include "Random.h"

#include <thread>

namespace mail::oauth {

namespace {

using Clock = std::chrono::steady_clock;

// RFC 7636 asks for 43 to 128 characters: 32 random bytes give 43.
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 24;
// RFC 8628 3.5: slow_down adds five seconds to the interval.
constexpr std::chrono::seconds kSlowDownStep{5};

TokenReply Ended(OAuthStatus status, std::string detail)
{
    return TokenReply{status, {}, {}, std::move(detail)};
}

}  // namespace

std::string AuthorizationUrl(const OAuthConfig& config, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge, const std::string& loginHint)
{
    std::vector<std::pair<std::string, std::string>> fields = {
        {"response_type", "code"},       {"client_id", config.clientId},
        {"redirect_uri", redirectUri},   {"scope", config.endpoints.scope},
        {"state", state},                {"code_challenge", challenge},
        {"code_challenge_method", "S256"}};
    if (!loginHint.empty())
        fields.emplace_back("login_hint", loginHint);
    const std::string& endpoint = config.endpoints.authorization;
    std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + FormEncode(fields);
    if (!config.endpoints.extraAuthorizationParams.empty())
        url += "&" + config.endpoints.extraAuthorizationParams;
    return url;
}

TokenReply BrowserSignIn(const OAuthConfig& config, const std::string& loginHint,
                         std::chrono::milliseconds timeout, const BrowserShown& shown)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    if (config.endpoints.authorization.rfind("https://", 0) != 0)
        return Ended(OAuthStatus::Failed, "the authorization endpoint is not an https URL");
    std::optional<std::string> verifier = RandomToken(kVerifierBytes);
    std::optional<std::string> state = RandomToken(kStateBytes);
    if (!verifier || !state)
        return Ended(OAuthStatus::Failed, "no random numbers for the sign-in");
    LoopbackRedirect redirect;
    if (!redirect.Listen())
        return Ended(OAuthStatus::Failed, "cannot listen on 127.0.0.1 for the redirect");
    const std::string uri = redirect.RedirectUri();
    const std::string url = AuthorizationUrl(config, uri, *state, PkceChallenge(*verifier), loginHint);
    if (!OpenBrowser(url))
        return Ended(OAuthStatus::Failed, "no browser to open ($BROWSER, xdg-open)");
    if (shown)
        shown(url);
    RedirectResult back = redirect.Wait(*state, deadline);
    if (back.status != OAuthStatus::Ok)
        return Ended(back.status, back.detail);
    return RedeemCode(config, back.code, *verifier, uri);
}

TokenReply DeviceSignIn(const OAuthConfig& config, std::chrono::milliseconds timeout, const DeviceShown& shown)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    DeviceReply device = RequestDeviceCode(config);
    if (device.status != OAuthStatus::Ok)
        return Ended(device.status, device.detail);
    if (shown)
        shown(device.code);
    const Clock::time_point until = std::min(deadline, device.code.expiresAt);
    std::chrono::seconds interval = device.code.interval;
    for (;;) {
        if (Clock::now() + interval >= until)
            return Ended(OAuthStatus::TimedOut, "the device sign-in was not approved in time");
        std::this_thread::sleep_for(interval);
        TokenReply reply = PollDeviceCode(config, device.code.deviceCode);
        if (reply.status == OAuthStatus::SlowDown)
            interval += kSlowDownStep;
        else if (reply.status != OAuthStatus::Pending)
            return reply;
    }
}

}  // namespace mail::oauth
