#pragma once
// The token endpoint's grants (RFC 6749 4.1.3 and 6, RFC 7636, RFC 8628 3.4)
// and the device authorization request (RFC 8628 3.1). Every answer is
// untrusted: a token is taken only when it is a plain printable string,
// since it ends up inside a SASL response.

#include "OAuthConfig.h"

#include <mail/Secret.h>
#include <posix/Io.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mail::oauth {

enum class OAuthStatus {
    Ok,
    InvalidGrant,  // the code or refresh token is not (or no longer) valid
    Pending,       // device grant: the user has not approved yet
    SlowDown,      // device grant: poll less often
    Denied,        // the user (or the provider) said no
    Expired,       // the device code expired
    TimedOut,      // the user did not finish within the bound
    Cancelled,     // one of the cancel watches fired (the daemon stops, the client left)
    NoBrowser,     // the caller has no display to open a browser on
    Unreachable,   // the endpoint could not be reached (no network, refused, timed out)
    Failed,        // the endpoint failed otherwise, or answered nonsense
};

struct Tokens {
    Secret accessToken;   // bearer secrets: never logged
    Secret refreshToken;  // may be empty: keep the one we had
    std::chrono::system_clock::time_point expiresAt{};
    std::chrono::system_clock::time_point issuedAt{};  // unknown (epoch) for tokens stored before it was kept
    // Who issued them: the token endpoint and client ID (TokenStore.h's
    // IssuerOf). A refresh token goes to no other. Empty for tokens stored
    // before the issuer was kept with them.
    std::string issuer;
};

struct [[nodiscard]] TokenReply {
    OAuthStatus status = OAuthStatus::Failed;
    Tokens tokens;
    std::string error;   // the endpoint's error code ("invalid_client"), untrusted
    std::string detail;  // our words
    // Whom an OpenID Connect ID token in the answer names (IdToken.h);
    // empty without one. Untrusted, printable ASCII.
    std::vector<std::string> signedInAs{};
};

struct DeviceCode {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // with the code in it; may be empty
    std::chrono::seconds interval{5};
    std::chrono::steady_clock::time_point expiresAt{};
};

struct [[nodiscard]] DeviceReply {
    OAuthStatus status = OAuthStatus::Failed;
    DeviceCode code;
    std::string detail;
};

// Each request is bounded by config.httpTimeout and ends with Cancelled as
// soon as one of `cancel` fires. Any thread.
TokenReply RedeemCode(const OAuthConfig& config, const Secret& code, const std::string& verifier,
                      const std::string& redirectUri, std::span<const posix::Watch> cancel = {});
TokenReply Refresh(const OAuthConfig& config, const Secret& refreshToken,
                   std::span<const posix::Watch> cancel = {});
DeviceReply RequestDeviceCode(const OAuthConfig& config, std::span<const posix::Watch> cancel = {});
TokenReply PollDeviceCode(const OAuthConfig& config, const std::string& deviceCode,
                          std::span<const posix::Watch> cancel = {});

// Reads a token endpoint's answer (exposed for tests).
TokenReply ReadTokenAnswer(long httpStatus, std::string_view body);

}  // namespace mail::oauth
