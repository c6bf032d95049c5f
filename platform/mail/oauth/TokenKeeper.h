#pragma once
// The access token of one host and user for a fetch: taken from the store
// while it lives, refreshed silently shortly before its end or when the
// server has refused it, and replaced by a new sign-in only when the
// refresh token itself is refused.
//
//   AccessToken()   silent only (a fetch holds an open session meanwhile)
//   SignIn()        the interactive sign-in, before a fetch, at most once
//                   per check: a refused refresh token leads to one new
//                   sign-in, never to a loop
//
// Not thread-safe; one check owns its keeper (the store it shares is).
// Refreshes of one host and user are serialised across the process's
// keepers, so that two checks never spend one refresh token twice.

#include "SignInFlow.h"
#include "TokenStore.h"

#include <mail/pop3/Fetch.h>
#include <posix/Io.h>

#include <vector>

namespace mail::oauth {

// Refreshed this long before its announced end: a token that expires during
// the exchange costs a refusal, and Dovecot adds a penalty to every one.
constexpr std::chrono::seconds kRefreshAhead{300};

class TokenKeeper final : public TokenSource {
public:
    // `cancel` ends a refresh's request early (the check is cancelled).
    TokenKeeper(TokenStore& store, OAuthConfig config, std::string host, std::string user,
                std::vector<posix::Watch> cancel = {});

    // TokenSource: SignInNeeded when there is no refresh token or it was
    // refused (it is then forgotten); SignInFailed when the endpoint fails
    // (the refresh token is kept for the next check); Cancelled.
    TokenResult AccessToken(bool refused) override;
    // Runs the interactive sign-in and stores its tokens. Ok, SignInNeeded
    // (the user did not finish in time), Cancelled or SignInFailed.
    [[nodiscard]] FetchStatus SignIn(const SignInOptions& options, std::string* detail);
    // A silent token if there is one, else one interactive sign-in.
    [[nodiscard]] FetchStatus Ensure(const SignInOptions& options, std::string* detail);

private:
    TokenResult Store(const TokenReply& reply, const Secret& previousRefresh);

    TokenStore& store_;
    OAuthConfig config_;
    std::string host_;
    std::string user_;
    std::vector<posix::Watch> cancel_;
    bool signedIn_ = false;  // this check already ran its one sign-in
    Secret handed_;          // the access token this keeper last handed out
};

}  // namespace mail::oauth
