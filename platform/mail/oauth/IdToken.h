#pragma once
// The account that an OpenID Connect ID token (a JWT, RFC 7519) says the
// person signed in as: its `email`, `preferred_username` and `upn`
// (Microsoft's) claims. A sign-in is bound to the account's user name by
// them: tokens of another account chosen in the browser are never stored.
//
// The signature is not verified: the token comes straight from the token
// endpoint over TLS, certificate and host name checked, which OpenID
// Connect Core 1.0, 3.1.3.7 (6) lets a client take in place of it.

#include <string>
#include <string_view>
#include <vector>

namespace mail::oauth {

// A claim longer than this is no user name.
constexpr size_t kMaxIdentityBytes = 256;

// The claims that name the account, in the order above; empty when the
// token is not a JWT with a JSON payload, or names none.
std::vector<std::string> IdTokenIdentities(std::string_view idToken);

// Empty when `identities` is empty (the provider gave no ID token) or one
// of them is `user` (ASCII case aside); else our words for the user.
std::string WrongAccount(const std::vector<std::string>& identities, const std::string& user);

}  // namespace mail::oauth
