#pragma once
// Where a fetch gets the OAuth 2.0 access token of its user.

#include "FetchStatus.h"

#include <mail/Secret.h>

#include <string>

namespace mail::pop3 {

struct [[nodiscard]] TokenResult {
    FetchStatus status = FetchStatus::SignInNeeded;  // Ok, SignInNeeded, SignInFailed, ConnectFailed
    Secret accessToken;                              // a bearer secret: never logged
    std::string detail;                              // our words, for a log
};

// Gives a fetch the OAuth 2.0 access token of its user. Called on the
// fetch's thread, before AUTH and at most once more when the server refused
// the token; it must not wait for the user (the server would drop the
// session meanwhile): an interactive sign-in happens before the fetch.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    // `refused`: the server has just refused the token handed out before,
    // so a fresh one is needed (a refresh, never the same token again).
    virtual TokenResult AccessToken(bool refused) = 0;
};

}  // namespace mail::pop3
