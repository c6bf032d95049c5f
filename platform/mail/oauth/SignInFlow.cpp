/*
 * Runs a user's sign-in from start to finish on the calling thread and returns the tokens or the
 * reason there are none. The browser way draws a verifier and a state, starts the loopback
 * listener, sends the browser to the provider and redeems the code that comes back. The device way
 * fetches a code, hands it to the caller to show, then polls until the provider decides or time
 * runs out. Both leave the HTTP exchanges to the token endpoint functions and pass them the
 * caller's cancel watches.
 */
#include "SignInFlow.h"

#include "LoopbackRedirect.h"
#include "Random.h"

namespace mail::oauth {

namespace {

// RFC 7636 asks for 43 to 128 characters: 32 random bytes give 43.
constexpr size_t kVerifierBytes = 32;
// 24 bytes divide evenly by three, so the state is 32 base64url characters with no padding to
// strip.
constexpr size_t kStateBytes = 24;
// RFC 8628 3.5: slow_down adds five seconds to the interval.
constexpr std::chrono::seconds kSlowDownStep{5};

// A reply without tokens; the two empty initializers are positional and must keep matching
// TokenReply's field order.
TokenReply Ended(OAuthStatus status, std::string detail)
{
    return TokenReply{status, {}, {}, std::move(detail)};
}

}  // namespace

std::string AuthorizationUrl(const OAuthConfig& config, const std::string& redirectUri,
                             const std::string& state, const std::string& challenge,
                             const std::string& loginHint)
{
    std::vector<std::pair<std::string, std::string>> fields = {{"response_type", "code"},
                                                               {"client_id", config.clientId},
                                                               {"redirect_uri", redirectUri},
                                                               {"scope", config.endpoints.scope},
                                                               {"state", state},
                                                               {"code_challenge", challenge},
                                                               {"code_challenge_method", "S256"}};
    if (!loginHint.empty())
        fields.emplace_back("login_hint", loginHint);
    const std::string& endpoint = config.endpoints.authorization;
    std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + FormEncode(fields);
    // Appended as it stands because it is already encoded: FormEncode would turn the '=' and '&'
    // of "access_type=offline&prompt=consent" into escapes.
    if (!config.endpoints.extraAuthorizationParams.empty())
        url += "&" + config.endpoints.extraAuthorizationParams;
    return url;
}

TokenReply BrowserSignIn(const OAuthConfig& config, const std::string& loginHint,
                         const SignInOptions& options)
{
    const posix::Deadline deadline = posix::Deadline::In(options.timeout);
    if (config.endpoints.authorization.rfind("https://", 0) != 0)
        return Ended(OAuthStatus::Failed, "the authorization endpoint is not an https URL");
    if (!CanShowBrowser(options.session))
        return Ended(OAuthStatus::NoBrowser,
                     "no display to open a browser on (mailcheck --device signs in without one)");
    posix::Result<std::string> verifier = RandomToken(kVerifierBytes);
    posix::Result<std::string> state = RandomToken(kStateBytes);
    if (!verifier || !state)
        return Ended(OAuthStatus::Failed, "no random numbers for the sign-in");
    posix::Result<std::string> challenge = PkceChallenge(verifier.Value());
    if (!challenge)
        return Ended(OAuthStatus::Failed, "no PKCE challenge for the sign-in");
    // The listener must exist before the URL is built, because the redirect URI carries the port
    // the system picked. It is also ready before the browser starts, so an early redirect queues
    // until Wait takes it.
    LoopbackRedirect redirect;
    if (!redirect.Listen())
        return Ended(OAuthStatus::Failed, "cannot listen on 127.0.0.1 for the redirect");
    const std::string uri = redirect.RedirectUri();
    const std::string url = AuthorizationUrl(config, uri, state.Value(), challenge.Value(), loginHint);
    if (!OpenBrowser(url, options.session))
        return Ended(OAuthStatus::NoBrowser, "no browser to open ($BROWSER, xdg-open)");
    if (options.browserShown)
        options.browserShown(url);
    RedirectResult back = redirect.Wait(state.Value(), deadline, options.cancel);
    if (back.status != OAuthStatus::Ok)
        return Ended(back.status, back.detail);
    // The verifier and the URI must be the very ones behind the authorization request; the
    // provider compares both when it redeems the code.
    return RedeemCode(config, back.code, verifier.Value(), uri, options.cancel);
}

TokenReply DeviceSignIn(const OAuthConfig& config, const SignInOptions& options)
{
    const posix::Deadline deadline = posix::Deadline::In(options.timeout);
    DeviceReply device = RequestDeviceCode(config, options.cancel);
    if (device.status != OAuthStatus::Ok)
        return Ended(device.status, device.detail);
    if (options.deviceShown)
        options.deviceShown(device.code);
    // Whichever ends first counts, the user's time or the life of the device code.
    const posix::Deadline until =
        posix::Deadline::Earlier(deadline, posix::Deadline::At(device.code.expiresAt));
    std::chrono::seconds interval = device.code.interval;
    for (;;) {
        // Gives up at once when the next poll would fall at or after the end, instead of sleeping
        // towards it. With a 5-second interval and 12 seconds left, polls go out at about 5 and 10
        // seconds, and the third round returns TimedOut.
        if (posix::Deadline::In(interval).When() >= until.When())
            return Ended(OAuthStatus::TimedOut, "the device sign-in was not approved in time");
        // Nothing to read: the wait is the interval, ended early by a cancel.
        if (posix::WaitFor(-1, 0, posix::Deadline::In(interval), options.cancel) ==
            posix::WaitResult::Cancelled)
            return Ended(OAuthStatus::Cancelled, "cancelled");
        TokenReply reply = PollDeviceCode(config, device.code.deviceCode, options.cancel);
        // The longer interval stays for all later polls: from 5 seconds, two slow_down answers
        // lead to 15. Pending keeps the interval, and any other status, success or failure, ends
        // the sign-in.
        if (reply.status == OAuthStatus::SlowDown)
            interval += kSlowDownStep;
        else if (reply.status != OAuthStatus::Pending)
            return reply;
    }
}

}  // namespace mail::oauth
