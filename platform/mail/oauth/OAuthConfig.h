#pragma once
// What the OAuth 2.0 client needs to know of a provider and of the client
// that the user registered with it.
//
// The presets carry only the providers' public endpoints and scopes. There is
// no built-in client ID or secret: every user registers their own client
// (docs/mail-settings.md says how), so no secret ships with the program.

#include <posix/Result.h>

#include <chrono>
#include <string>
#include <string_view>

namespace mail::oauth {

struct Endpoints {
    std::string authorization;  // the user's browser goes here (RFC 6749, 4.1)
    std::string token;          // code, refresh and device grants are redeemed here
    std::string device;         // RFC 8628's device authorization endpoint; may be empty
    std::string scope;          // space-separated
    // Added to the authorization request: Google hands out a refresh token
    // only with access_type=offline, and again only with prompt=consent.
    std::string extraAuthorizationParams;
};

struct OAuthConfig {
    Endpoints endpoints;
    std::string clientId;
    std::string clientSecret;  // optional; some providers want one even for desktop clients
    std::string caFile;        // extra trust anchor for the endpoints; empty: system store
    std::chrono::milliseconds httpTimeout{30000};  // each request to the endpoints, whole
};

// The endpoints of "google" or "microsoft"; fails for any other name.
[[nodiscard]] posix::Result<Endpoints> ProviderPreset(std::string_view name);

}  // namespace mail::oauth
