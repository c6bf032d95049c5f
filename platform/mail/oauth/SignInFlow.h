#pragma once
// The two ways a user signs in for the first time (or again, after the
// refresh token was revoked):
//
//   browser  authorization-code grant with PKCE (RFC 7636) and a loopback
//            redirect (RFC 8252): open the browser, wait for the one
//            redirect, check its state, redeem the code.
//   device   device authorization grant (RFC 8628): show a code and a URL,
//            poll the token endpoint at the interval the provider asks for.
//
// Both block the calling thread until the user finishes, the timeout ends
// (TimedOut) or one of the cancel watches fires (Cancelled); any thread may
// run one. Their callbacks run on that thread.

#include "Browser.h"
#include "TokenEndpoint.h"

#include <posix/Io.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mail::oauth {

// Called once the browser was asked to open `url`, so the caller can tell
// the user that the check waits for the sign-in in the browser.
using BrowserShown = std::function<void(const std::string& url)>;
// Called with the code to enter and where to enter it.
using DeviceShown = std::function<void(const DeviceCode& code)>;

enum class Interaction { Browser, Device };

struct SignInOptions {
    Interaction how = Interaction::Browser;
    std::chrono::milliseconds timeout{300000};  // how long the user may take
    BrowserSession session;                     // where the browser shows
    std::vector<posix::Watch> cancel;           // ends the wait: the daemon stops, the client left
    BrowserShown browserShown;
    DeviceShown deviceShown;
};

// `loginHint`: the account's user name, so the provider preselects it.
TokenReply BrowserSignIn(const OAuthConfig& config, const std::string& loginHint,
                         const SignInOptions& options);
TokenReply DeviceSignIn(const OAuthConfig& config, const SignInOptions& options);

// The authorization request's URL (exposed for tests).
std::string AuthorizationUrl(const OAuthConfig& config, const std::string& redirectUri,
                             const std::string& state, const std::string& challenge,
                             const std::string& loginHint);

}  // namespace mail::oauth
