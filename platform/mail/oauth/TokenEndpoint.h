#pragma once
// The token endpoint's grants (RFC 6749 4.1.3 and 6, RFC 7636, RFC 8628 3.4)
// and the device authorization request (RFC 8628 3.1). Every answer is
// untrusted: a token is taken only when it is a plain printable string,
// since it ends up inside a SASL response.

#include "OAuthConfig.h"

#include <chrono>
#include <string>

namespace mail::oauth {

enum class OAuthStatus {
    Ok,
    InvalidGrant,  // the code or refresh token is not (or no longer) valid
    Pending,       // device grant: the user has not approved yet
    SlowDown,      // device grant: poll less often
    Denied,        // the user (or the provider) said no
    Expired,       // the device code expired
    StateMismatch, // the redirect's state is not ours
    TimedOut,      // the user did not finish within the bound
    Failed,        // the endpoint could not be reached, or answered nonsense
};

struct Tokens {
    std::string accessToken;   // bearer secrets: never logged
    std::string refreshToken;  // may be empty: keep the one we had
    std::chrono::system_clock::time_point expiresAt{};
};

struct [[nodiscard]] TokenReply {
    OAuthStatus status = OAuthStatus::Failed;
    Tokens tokens;
    std::string error;   // the endpoint's error code ("invalid_client"), untrusted
    std::string detail;  // our words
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

TokenReply RedeemCode(const OAuthConfig& config, const std::string& code, const std::string& verifier,
                      const std::string& redirectUri);
TokenReply Refresh(const OAuthConfig& config, const std::string& refreshToken);
DeviceReply RequestDeviceCode(const OAuthConfig& config);
TokenReply PollDeviceCode(const OAuthConfig& config, const std::string& deviceCode);

// Reads a token endpoint's answer (exposed for tests).
TokenReply ReadTokenAnswer(long httpStatus, const std::string& body);

}  // namespace mail::oauth
